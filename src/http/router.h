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

#include <memory>
#include <string>
#include <string_view>

#include "http/context.h"

namespace latchkey::http {

class Router;

class RouteGroup {
 public:
  RouteGroup(Router* router, std::string prefix, HandlersChain middlewares);

  RouteGroup Group(std::string_view prefix, HandlersChain middlewares = {}) const;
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
  void Handle(std::string_view method, std::string_view path, HandlersChain chain);

  // Runs one request through the router; client_ip is the resolved client
  // address of the request.
  Response Dispatch(Request request, std::string client_ip) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace latchkey::http
