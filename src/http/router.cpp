#include "http/router.h"

#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>

namespace latchkey::http {
namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

struct Route {
  std::string pattern;
  std::vector<std::string> param_names;  // in the order of the ":name" segments
  HandlersChain own;                     // group middlewares and the route's chain
  HandlersChain chain;                   // global middlewares followed by own
  std::size_t body_limit = 0;
};

// One level of a method's segment tree. Static segments win over a parameter
// at the same level; the matcher backtracks to the parameter when the static
// branch leads nowhere.
struct SegmentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, SegmentHash, std::equal_to<>> statics;
  std::unique_ptr<Node> param;
  Route* route = nullptr;
};

const Route* Match(const Node& node, const std::vector<std::string_view>& segments, std::size_t i,
                   std::vector<std::string_view>& values) {
  if (i == segments.size()) return node.route;
  const std::string_view seg = segments[i];
  if (auto it = node.statics.find(seg); it != node.statics.end()) {
    if (const Route* r = Match(*it->second, segments, i + 1, values)) return r;
  }
  if (node.param && !seg.empty()) {
    values.push_back(seg);
    if (const Route* r = Match(*node.param, segments, i + 1, values)) return r;
    values.pop_back();
  }
  return nullptr;
}

std::string JoinPaths(std::string_view prefix, std::string_view path) {
  if (path.empty()) return std::string(prefix);
  std::string out(prefix);
  if (out.ends_with('/') && path.starts_with('/')) out.pop_back();
  if (!out.ends_with('/') && !path.starts_with('/')) out.push_back('/');
  out.append(path);
  return out;
}

HandlersChain Concat(const HandlersChain& a, const HandlersChain& b) {
  HandlersChain out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

struct Router::Impl {
  HandlersChain global;
  std::vector<std::unique_ptr<Route>> routes;
  std::map<std::string, Node, std::less<>> trees;  // by method

  const Route* Find(std::string_view method, std::string_view path, std::vector<std::string_view>& values) const {
    auto tree = trees.find(method);
    if (tree == trees.end()) return nullptr;
    return Match(tree->second, SplitPath(path), 0, values);
  }
};

RouteGroup::RouteGroup(Router* router, std::string prefix, HandlersChain middlewares, std::size_t body_limit)
    : router_(router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)), body_limit_(body_limit) {}

RouteGroup RouteGroup::Group(std::string_view prefix, HandlersChain middlewares) const {
  return RouteGroup(router_, JoinPaths(prefix_, prefix), Concat(middlewares_, middlewares), body_limit_);
}

RouteGroup RouteGroup::WithBodyLimit(std::size_t limit) const {
  return RouteGroup(router_, prefix_, middlewares_, limit);
}

void RouteGroup::Handle(std::string_view method, std::string_view path, HandlersChain chain) const {
  router_->Handle(method, JoinPaths(prefix_, path), Concat(middlewares_, chain), body_limit_);
}

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Use(HandlerFunc middleware) {
  impl_->global.push_back(std::move(middleware));
  // Routes registered before this call get the middleware too, so the order
  // of Use and Handle calls does not matter.
  for (auto& route : impl_->routes) route->chain = Concat(impl_->global, route->own);
}

RouteGroup Router::Group(std::string_view prefix, HandlersChain middlewares) {
  return RouteGroup(this, JoinPaths("", prefix), std::move(middlewares));
}

void Router::Handle(std::string_view method, std::string_view path, HandlersChain chain, std::size_t body_limit) {
  std::string pattern(path);
  if (!pattern.starts_with('/')) pattern.insert(pattern.begin(), '/');

  auto route = std::make_unique<Route>();
  route->pattern = pattern;
  route->body_limit = body_limit;
  route->own = std::move(chain);
  route->chain = Concat(impl_->global, route->own);

  Node* node = &impl_->trees[std::string(method)];
  for (std::string_view seg : SplitPath(pattern)) {
    if (seg.starts_with(':')) {
      route->param_names.emplace_back(seg.substr(1));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      auto& child = node->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // A second registration of the same method and pattern replaces the first.
  node->route = route.get();
  impl_->routes.push_back(std::move(route));
}

RouteInfo Router::Lookup(std::string_view method, std::string_view target) const {
  std::vector<std::string_view> ignored;
  const std::string path = RequestPath(target);
  const Route* route = impl_->Find(method, path, ignored);
  if (route == nullptr) return {};
  return {true, route->body_limit};
}

Response Router::Dispatch(Request request, std::string client_ip) const {
  Context c(std::move(request), std::move(client_ip));
  const std::string_view method = c.Method();
  const std::string& path = c.Path();

  // Other spellings of a path ("//oauth/x", "/oauth/./x", "oauth/x") are
  // refused rather than matched: routes, limits and logs then all see one.
  // The global middlewares still run, so the request is logged.
  if (!IsNormalPath(path)) {
    c.SetRoute("", {}, &impl_->global);
    c.Res().result(beast_http::status::bad_request);
    c.Run();
    if (!c.Written()) c.Data(400, "text/plain", "400 Bad Request");
    return c.TakeResponse();
  }

  std::vector<std::string_view> values;
  if (const Route* route = impl_->Find(method, path, values)) {
    std::vector<std::pair<std::string, std::string>> params;
    params.reserve(values.size());
    for (std::size_t i = 0; i < values.size() && i < route->param_names.size(); ++i) {
      params.emplace_back(route->param_names[i], std::string(values[i]));
    }
    c.SetRoute(route->pattern, std::move(params), &route->chain);
    c.Run();
    return c.TakeResponse();
  }

  // A path that is registered for this method with or without a trailing
  // slash is sent there, before any middleware runs.
  if (path != "/" && !path.empty()) {
    std::string other = path.ends_with('/') ? path.substr(0, path.size() - 1) : path + "/";
    std::vector<std::string_view> ignored;
    if (impl_->Find(method, other, ignored) != nullptr) {
      boost::urls::url location;
      location.set_path(other);
      std::string_view target = c.Req().target();
      if (const auto q = target.find('?'); q != std::string_view::npos && q + 1 < target.size()) {
        if (auto query = boost::urls::make_pct_string_view(target.substr(q + 1))) {
          location.set_encoded_query(*query);
        }
      }
      Response res;
      res.version(c.Req().version());
      res.result(method == "GET" ? beast_http::status::moved_permanently : beast_http::status::temporary_redirect);
      res.set(beast_http::field::location, location.buffer());
      return res;
    }
  }

  // No route: the global middlewares run with the status already 404, so
  // they log it; the body is added unless one of them wrote a response.
  c.SetRoute("", {}, &impl_->global);
  c.Res().result(beast_http::status::not_found);
  c.Run();
  if (!c.Written()) c.Data(404, "text/plain", "404 page not found");
  return c.TakeResponse();
}

}  // namespace latchkey::http
