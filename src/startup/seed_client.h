// Registration of the client application named in the settings: every start
// stores a fresh hash of the configured secret and replaces the client's name
// and lists, so changing the settings and restarting is how the client is
// administered.
#pragma once

#include "config/config.h"
#include "repositories/oauth_repository.h"
#include "util/error.h"

namespace latchkey::startup {

// Upserts the configured client as trusted, once every redirect address has
// passed the check every client's addresses pass. Lists are stored as JSON arrays in
// the order of the setting, an absent list as JSON null; the secret is stored
// only as its hash (empty for an empty secret).
[[nodiscard]] Error seedClient(repositories::OAuthRepo& repo, const config::ClientConf& client);

}  // namespace latchkey::startup
