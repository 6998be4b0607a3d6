// Method and path-pattern routing with one-segment parameters, sub-routers
// mounted under a prefix, and middlewares applied in the order attached.
//
// Rules clients can observe:
//  1. The routing path is the path as sent whenever escapePath(decoded path)
//     differs from it, else the decoded path; an empty path is "/".
//  2. Only CONNECT DELETE GET HEAD OPTIONS PATCH POST PUT QUERY TRACE, exactly,
//     are methods; anything else goes to the method-not-allowed handler.
//  3. Patterns match the whole path byte for byte; nothing is cleaned.
//  4. "{name}" matches one segment (up to the next '/' or the end), taken
//     unchanged; it may be empty when more path follows, not at the end.
//  5. A mount "/p" takes "/p", "/p/" and every path beginning "/p/" for every
//     method, and hands the rest (the rest of "/p" being "/") to its handler.
//  6. A path that matches only patterns of other methods goes to the
//     method-not-allowed handler, one that matches nothing to not-found.
//
// Each handler may come with a quick handler (http::QuickHandler) that answers
// without suspending when it can; the router's quick side routes the same way
// and offers the request to the quick handler of what it picked. When that
// declines, the routing stays done: Request::resume names the handler that
// takes the request on, and the router's handler (or pick) starts there.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace ostrel::router {

using http::Handler;
using http::QuickHandler;
using Middleware = std::function<Handler(Handler)>;

/// Rule 1: the routing path of a request (from rawPath and path).
std::string routingPath(std::string_view rawPath, std::string_view decodedPath);

/// Rule 2: the methods, exactly.
inline constexpr std::array<std::string_view, 10> kMethods = {"CONNECT", "DELETE", "GET", "HEAD",  "OPTIONS",
                                                              "PATCH",   "POST",   "PUT", "QUERY", "TRACE"};
bool knownMethod(std::string_view method);

class Router {
 public:
  Router();
  /// Attaches a middleware; the first attached is the outermost. Attach all
  /// before the first route.
  void use(Middleware m);
  void notFound(Handler h, QuickHandler quick = {});
  void methodNotAllowed(Handler h, QuickHandler quick = {});
  void handle(std::string_view method, std::string_view pattern, Handler h, QuickHandler quick = {});
  /// Mounts h under prefix for every method (rule 5).
  void mount(std::string_view prefix, Handler h, QuickHandler quick = {});

  /// The router as a handler: at the root it computes the routing path into
  /// Request::routePath; mounted, it matches the rest it is given. Middlewares
  /// wrap the whole routing step. Call after all routes are registered; the
  /// router must outlive the handler.
  Handler handler();
  /// The router's quick side: routes as handler() does and offers the request
  /// to the quick handler of what it picked. When that declines (or there is
  /// none), Request::routePath and Request::params stay as routed and
  /// Request::resume names the handler picked, unless the quick handler named
  /// one further on. A router with middlewares declines every request
  /// untouched, as they may want to see it. The router must outlive it.
  QuickHandler quick();
  /// The quick side as one call, without the middlewares (as pick is to
  /// handler()). The router must outlive the call.
  bool answerQuick(http::ResponseWriter& w, http::Request& r) const;
  /// The routing step alone, without the middlewares: the handler that takes
  /// r (never empty), with Request::routePath and Request::params set as
  /// handler() sets them; for a request the quick side declined, the one it
  /// named in Request::resume (which is cleared). The router must outlive the
  /// reference.
  const Handler& pick(http::Request& r) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::router
