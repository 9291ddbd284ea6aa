#include "startup/seed_client.h"

#include "models/records.h"
#include "services/helpers.h"
#include "util/web_address.h"

namespace latchkey::startup {

Error seedClient(repositories::OAuthRepo& repo, const config::ClientConf& client) {
  // The seeded client's addresses follow the rules of every other client.
  for (const auto& uri : client.RedirectURIs.value_or(std::vector<std::string>{})) {
    if (std::string problem = WebAddressProblem(uri); !problem.empty()) {
      return NewError("CLIENT_REDIRECT_URIS: \"" + uri + "\" " + problem);
    }
  }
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
