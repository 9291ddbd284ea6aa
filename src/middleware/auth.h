// Bearer authentication of the account and administration API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/context.h"
#include "repositories/oauth_repository.h"
#include "services/service.h"

namespace latchkey::middleware {

// Validates the token, checks requiredScopes, the token's client (active) and
// its user, then sets user_id, is_admin and client_trusted; otherwise attaches ErrUnauthorized,
// ErrInsufficientScope or ErrForbidden and aborts.
http::HandlerFunc authMiddleware(std::shared_ptr<services::Service> svc, std::shared_ptr<repositories::OAuthRepo> repo,
                                 std::vector<std::string> requiredScopes);

}  // namespace latchkey::middleware
