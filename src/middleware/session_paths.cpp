#include "middleware/session_paths.h"

namespace latchkey::middleware {
namespace {

constexpr std::string_view kSessionPrefix = "/oauth/session/";
constexpr std::array<std::string_view, 3> kFixedSessionRoutes = {kSessionLoginRoute, kSessionAttachRoute,
                                                                 kSessionApproveRoute};

}  // namespace

std::string_view LoggedPath(std::string_view path) {
  if (!path.starts_with(kSessionPrefix)) return path;
  for (std::string_view fixed : kFixedSessionRoutes) {
    if (path == fixed) return path;
  }
  return kSessionTokenRoute;
}

}  // namespace latchkey::middleware
