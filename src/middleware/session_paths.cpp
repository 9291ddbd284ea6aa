#include "middleware/session_paths.h"

#include "http/context.h"

namespace latchkey::middleware {
namespace {

constexpr std::string_view kSessionPrefix = "/oauth/session/";
constexpr std::array<std::string_view, 11> kFixedSessionRoutes = {kSessionLoginRoute,
                                                                  kSessionAttachRoute,
                                                                  kSessionApproveRoute,
                                                                  kSessionSecondFactorRoute,
                                                                  kSessionSecondFactorPasskeyRoute,
                                                                  kSessionEnrolTOTPRoute,
                                                                  kSessionPasskeyOptionsRoute,
                                                                  kSessionPasskeyRoute,
                                                                  kSessionContinueRoute,
                                                                  kSessionSignOutRoute,
                                                                  kSessionLogoutRoute};

}  // namespace

std::string LoggedPath(std::string_view path) {
  const std::string normal = http::NormalizePath(path);
  if (!normal.starts_with(kSessionPrefix)) return std::string(path);
  for (std::string_view fixed : kFixedSessionRoutes) {
    if (normal == fixed) return std::string(path);
  }
  return std::string(kSessionTokenRoute);
}

}  // namespace latchkey::middleware
