// Router matches a request to a route by method and path (":name" segments
// match one non-empty segment) and runs the global middlewares, the route's
// group middlewares and its handler as one chain. Unmatched requests run the
// global middlewares and answer 404 "404 page not found"; a path that differs
// from a registered one only by a trailing slash is redirected (301 for GET,
// 307 otherwise) before any middleware runs. Read-only once serving starts.
//
//   Router r;
//   r.Use(LoggingMiddleware());
//   auto api = r.Group("/api/v1");
//   api.GET("/me", {auth, profile});
//   Response res = r.Dispatch(std::move(req), "127.0.0.1");
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/context.h"

namespace latchkey::http {

class Router;

// What the server needs to know of a request before it reads the body.
struct RouteInfo {
  bool matched = false;        // a route runs it (otherwise a 404 or a redirect, which need no worker)
  std::size_t body_limit = 0;  // the route's body limit in bytes; 0: none of its own
};

class RouteGroup {
 public:
  RouteGroup(Router* router, std::string prefix, HandlersChain middlewares, std::size_t body_limit = 0);

  RouteGroup Group(std::string_view prefix, HandlersChain middlewares = {}) const;
  // The same group whose routes registered from now on take bodies of at most
  // limit bytes.
  RouteGroup WithBodyLimit(std::size_t limit) const;
  // Registers method + prefix + path with the group's middlewares followed by
  // chain. An empty path registers the group's own path.
  void Handle(std::string_view method, std::string_view path, HandlersChain chain) const;
  void GET(std::string_view path, HandlersChain chain) const { Handle("GET", path, std::move(chain)); }
  void POST(std::string_view path, HandlersChain chain) const { Handle("POST", path, std::move(chain)); }
  void PUT(std::string_view path, HandlersChain chain) const { Handle("PUT", path, std::move(chain)); }
  void PATCH(std::string_view path, HandlersChain chain) const { Handle("PATCH", path, std::move(chain)); }
  void DELETE(std::string_view path, HandlersChain chain) const { Handle("DELETE", path, std::move(chain)); }

 private:
  Router* router_;
  std::string prefix_;
  HandlersChain middlewares_;
  std::size_t body_limit_ = 0;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middlewares, run for every request that is not redirected.
  void Use(HandlerFunc middleware);
  RouteGroup Group(std::string_view prefix, HandlersChain middlewares = {});
  // body_limit 0: the route has no body limit of its own.
  void Handle(std::string_view method, std::string_view path, HandlersChain chain, std::size_t body_limit = 0);

  // The route a request with this method and target would run, if any.
  RouteInfo Lookup(std::string_view method, std::string_view target) const;

  // Runs one request through the router; client_ip is the resolved client
  // address of the request.
  Response Dispatch(Request request, std::string client_ip) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace latchkey::http
