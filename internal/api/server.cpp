// The handler tree: the Server record, the root router behind the audit and
// the body cap, the /v1 sub-router behind auth, and /health.
#include <string>
#include <utility>

#include "api/server.h"
#include "metrics/metrics.h"

namespace ostrel::api {

Server::Server(config::Config cfg, std::shared_ptr<core::Client> core, std::shared_ptr<log::Logger> log, Clock clock)
    : cfg_(std::move(cfg)),
      core_(std::move(core)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : Clock(timefmt::now)) {}

Handler Server::bind(Method m) const {
  return [this, m](ResponseWriter& w, Request& r) { return (this->*m)(w, r); };
}

Handler Server::bindRoute(std::string_view pattern, Method m) const {
  // Adds no coroutine frame: it returns the method's own awaitable.
  const int label = metrics::Registry::global().route(pattern);
  return [this, m, label](ResponseWriter& w, Request& r) {
    r.marks.routeLabel = label;
    return (this->*m)(w, r);
  };
}

void Server::routeV1(router::Router& r, std::string_view method, std::string_view pattern, Method m) const {
  r.handle(method, pattern, bindRoute(std::string(kV1Prefix).append(pattern), m));
}

void Server::routes(router::Router& r) const {
  routesSeeding(r);
  routesPolicy(r);
  routesLookup(r);
}

asio::awaitable<void> Server::handleHealth(ResponseWriter& w, Request&) const {
  co_return writeJSONText(w, 200, "{\"status\":\"ok\"}\n");
}

namespace {

// What the root handler keeps alive: the record and both routers, which hold
// handlers that refer to the record.
struct Tree {
  std::shared_ptr<const Server> server;
  router::Router root;
  router::Router v1;
};

}  // namespace

std::pair<Handler, router::Router> newRouter(config::Config cfg, std::shared_ptr<core::Client> core,
                                             std::shared_ptr<log::Logger> log, Clock clock) {
  auto t = std::make_shared<Tree>();
  t->server = std::make_shared<const Server>(std::move(cfg), std::move(core), std::move(log), std::move(clock));
  const Server* s = t->server.get();
  const Handler notFound = s->bind(&Server::notFound);

  t->root.notFound(notFound);
  t->root.methodNotAllowed(notFound);
  t->root.handle("GET", "/health", s->bindRoute("/health", &Server::handleHealth));
  if (s->cfg().CapportEnabled) {
    t->root.handle("GET", "/capport/api", s->bindRoute("/capport/api", &Server::handleCapport));
  }

  t->v1.notFound(notFound);
  t->v1.methodNotAllowed(notFound);
  s->routes(t->v1);
  if (s->cfg().PortalRoutesEnabled) {
    t->root.mount(kV1Prefix, s->auth(t->v1.handler()));
  }

  // The audit and the body cap wrap the root's routing in one step.
  Handler h = [t](ResponseWriter& w, Request& r) { return t->server->serve(t->root, w, r); };
  return {std::move(h), t->v1};
}

http::Handler New(config::Config cfg, std::shared_ptr<core::Client> core, std::shared_ptr<log::Logger> log) {
  return newRouter(std::move(cfg), std::move(core), std::move(log)).first;
}

}  // namespace ostrel::api
