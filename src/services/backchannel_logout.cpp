/*
 * Stores a logout notice as JSON and later turns that JSON back into a notice, which is signed and
 * posted to the client. Encoder and decoder share five member names, so renaming one means
 * changing both, and payloads stored under the old name would stop decoding. Delivery sorts its
 * failures by wrapping ErrUndeliverable only where a repeat cannot help.
 */
#include "services/backchannel_logout.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "services/outbox.h"
#include "util/form_post.h"

namespace latchkey::services {

std::string EncodeLogoutNotice(const LogoutNotice& notice) {
  return boost::json::serialize(boost::json::object{{"client_id", notice.ClientID},
                                                    {"alg", notice.Alg},
                                                    {"uri", notice.URI},
                                                    {"sub", notice.Subject},
                                                    {"sid", notice.SessionID}});
}

Result<LogoutNotice> DecodeLogoutNotice(std::string_view payload) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(payload, ec);
  // Malformed JSON and JSON that is not an object both leave o null, so the loop below reports
  // them as a notice without client_id, the first key it asks for.
  const boost::json::object* o = ec ? nullptr : v.if_object();
  auto text = [o](std::string_view key) -> const boost::json::string* {
    const auto* member = o == nullptr ? nullptr : o->if_contains(key);
    return member == nullptr ? nullptr : member->if_string();
  };
  LogoutNotice n;
  for (auto [key, field] : {std::pair{"client_id", &n.ClientID}, std::pair{"alg", &n.Alg}, std::pair{"uri", &n.URI},
                            std::pair{"sub", &n.Subject}, std::pair{"sid", &n.SessionID}}) {
    const auto* value = text(key);
    // An absent member and one that is not a string fail alike; an empty string passes.
    if (value == nullptr) return Fail(NewError(std::string("logout notice without ") + key));
    *field = std::string(*value);
  }
  return n;
}

BackchannelLogout::BackchannelLogout(std::shared_ptr<IDTokens> tokens, std::chrono::milliseconds timeout)
    : tokens_(std::move(tokens)), timeout_(timeout) {}

Error BackchannelLogout::Deliver(std::string_view payload) const {
  auto decoded = DecodeLogoutNotice(payload);
  if (!decoded) return Wrap(ErrorText(decoded.error()) + ": ", ErrUndeliverable);
  const LogoutNotice& notice = *decoded;
  // An algorithm name that does not parse falls back to RS256 instead of failing the delivery.
  const jose::Algorithm alg = jose::ParseAlgorithm(notice.Alg).value_or(jose::Algorithm::RS256);
  ASSIGN_OR_RETURN(std::string token, tokens_->SignLogoutToken(notice.ClientID, alg, notice.Subject, notice.SessionID));
  auto status = PostForm(notice.URI, {{"logout_token", token}}, timeout_);
  if (!status) return Wrap("back-channel logout of " + notice.ClientID + ": ", status.error());
  if (*status >= 200 && *status < 300) return Ok();
  const std::string answer = "back-channel logout of " + notice.ClientID + ": answered " + std::to_string(*status);
  // A 404 ends the delivery here, while 408, 429, 302 or 503 reach the plain error below and stay
  // open to another try.
  if (*status >= 400 && *status < 500 && *status != 408 && *status != 429) return Wrap(answer + ": ", ErrUndeliverable);
  return NewError(answer);
}

}  // namespace latchkey::services
