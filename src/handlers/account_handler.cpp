#include "handlers/account_handler.h"

#include <array>
#include <optional>

#include <boost/json/array.hpp>

#include "handlers/caller.h"
#include "handlers/positions_handler.h"
#include "models/api_error.h"
#include "models/inputs.h"
#include "util/time.h"

namespace latchkey::handlers {
namespace {

// The text members of a JSON body, each required; nullopt (ErrBadRequest
// attached) when the body or a member is missing or of the wrong kind.
template <std::size_t N>
std::optional<std::array<std::string, N>> requiredTexts(http::Context& c, const std::array<const char*, N>& keys) {
  auto body = models::ParseJSONObject(c.Body());
  if (!body) {
    c.AttachError(models::ErrBadRequest);
    return std::nullopt;
  }
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto v = models::GetRequiredString(*body, keys[i]);
    if (!v) {
      c.AttachError(models::WithMessage(models::ErrBadRequest, std::string(keys[i]) + " is required"));
      return std::nullopt;
    }
    out[i] = std::move(*v);
  }
  return out;
}

// A wrong current password is a refused credential: the sign-in limit in
// front of the route counts it.
void attach(http::Context& c, Error err) {
  if (err == models::ErrUnauthorized) c.credentials_refused = true;
  c.AttachError(std::move(err));
}

// An address a mail can be sent to: some text, an @ with text on both
// sides, no blank or control character.
bool plausibleAddress(std::string_view email) {
  if (email.size() < 3 || email.size() > 254) return false;
  const auto at = email.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return false;
  for (unsigned char ch : email) {
    if (ch <= 0x20 || ch == 0x7f || ch == '<' || ch == '>' || ch == ',' || ch == '"' || ch == '\\') return false;
  }
  return true;
}

}  // namespace

std::string ShortUserAgent(std::string_view agent) {
  constexpr std::size_t kMax = 80;
  if (agent.size() <= kMax) return std::string(agent);
  std::size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(agent[n]) & 0xC0) == 0x80) --n;
  return std::string(agent.substr(0, n)) + "…";
}

UUID AccountHandler::currentSession(const http::Context& c, const UUID& user) {
  const std::string token = SigninCookieValue(c);
  if (token.empty()) return NilUUID();
  auto session = signins_->Resolve(token);
  if (!session || session->UserID != user) return NilUUID();
  return session->ID;
}

void AccountHandler::RequestPasswordReset(http::Context& c) {
  auto in = requiredTexts<1>(c, {"email"});
  if (!in) return;
  if (Error err = links_->RequestPasswordReset((*in)[0], localeFromRequest(c))) return c.AttachError(std::move(err));
  // The same answer whether an account has the address or not.
  c.JSON(202, boost::json::object{{"message",
                                   "If an account has this address, a link to reset its password is on "
                                   "its way"}});
}

void AccountHandler::ConfirmPasswordReset(http::Context& c) {
  auto in = requiredTexts<2>(c, {"token", "password"});
  if (!in) return;
  if (Error err = links_->ResetPassword((*in)[0], (*in)[1], localeFromRequest(c))) return c.AttachError(std::move(err));
  c.Status(204);
}

void AccountHandler::VerifyEmail(http::Context& c) {
  auto in = requiredTexts<1>(c, {"token"});
  if (!in) return;
  if (Error err = links_->VerifyEmail((*in)[0])) return c.AttachError(std::move(err));
  c.Status(204);
}

void AccountHandler::ResendVerification(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  if (Error err = links_->ResendVerification(*id, localeFromRequest(c))) return c.AttachError(std::move(err));
  c.JSON(202, boost::json::object{{"message", "A verification link is on its way"}});
}

void AccountHandler::ChangeEmail(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto in = requiredTexts<2>(c, {"email", "current_password"});
  if (!in) return;
  if (!plausibleAddress((*in)[0])) {
    return c.AttachError(models::WithMessage(models::ErrBadRequest, "email is not an address"));
  }
  if (Error err = links_->RequestEmailChange(*id, (*in)[0], (*in)[1], localeFromRequest(c))) {
    return attach(c, std::move(err));
  }
  c.JSON(202, boost::json::object{{"message", "A link to confirm the new address is on its way"}});
}

void AccountHandler::ChangePassword(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto in = requiredTexts<2>(c, {"current_password", "new_password"});
  if (!in) return;
  if (Error err = links_->ChangePassword(*id, (*in)[0], (*in)[1], currentSession(c, *id), localeFromRequest(c))) {
    return attach(c, std::move(err));
  }
  c.Status(204);
}

void AccountHandler::ListSessions(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto sessions = signins_->List(*id);
  if (!sessions) return c.AttachError(sessions.error());
  const UUID current = currentSession(c, *id);
  boost::json::array out;
  for (const auto& s : *sessions) {
    out.push_back(boost::json::object{{"id", ToString(s.ID)},
                                      {"created_at", FormatRFC3339(s.CreatedAt)},
                                      {"last_seen_at", FormatRFC3339(s.LastSeenAt)},
                                      {"address", s.Address},
                                      {"user_agent", ShortUserAgent(s.UserAgent)},
                                      {"current", s.ID == current}});
  }
  c.JSON(200, out);
}

void AccountHandler::EndSession(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto session = ParseUUID(c.Param("id"));
  if (!session) return c.AttachError(models::ErrNotFound);
  if (Error err = signins_->End(*id, *session)) return c.AttachError(std::move(err));
  c.Status(204);
}

void AccountHandler::EndOtherSessions(http::Context& c) {
  auto id = CallerID(c);
  if (!id) return;
  auto ended = signins_->EndAllExcept(*id, currentSession(c, *id));
  if (!ended) return c.AttachError(ended.error());
  c.Status(204);
}

}  // namespace latchkey::handlers
