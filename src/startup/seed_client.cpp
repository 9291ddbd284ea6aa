#include "startup/seed_client.h"

#include "models/records.h"
#include "services/helpers.h"

namespace latchkey::startup {

Error seedClient(repositories::OAuthRepo& repo, const config::ClientConf& client) {
  ASSIGN_OR_RETURN(std::string hashed, services::HashClientSecret(client.Secret));

  // Only what the settings say is filled in; the store assigns the id, the
  // times and, for a new client, the active flag.
  models::OAuthClient record;
  record.ClientID = client.ID;
  record.ClientSecret = std::move(hashed);
  record.Name = client.Name;
  record.RedirectURIs = models::EncodeScopes(client.RedirectURIs);
  record.GrantTypes = models::EncodeScopes(client.GrantTypes);
  record.Scopes = models::EncodeScopes(client.Scopes);
  record.Trusted = true;
  return repo.UpsertClient(record);
}

}  // namespace latchkey::startup
