// The handler tree: the Server record, the root router behind the audit and
// the body cap, the /v1 sub-router behind auth, and /health; each with the
// quick side that gives what needs no core call at once.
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

void Server::answerHealth(ResponseWriter& w, Request&) const { writeJSONText(w, 200, "{\"status\":\"ok\"}\n"); }

void Server::give(Answer m, int routeLabel, ResponseWriter& w, Request& r) const {
  if (routeLabel) r.marks.routeLabel = routeLabel;
  (this->*m)(w, r);
}

asio::awaitable<void> Server::giveAsHandler(Answer m, int routeLabel, ResponseWriter& w, Request& r) const {
  give(m, routeLabel, w, r);
  co_return;
}

Server::Bound Server::bindAnswer(Answer m, std::string_view pattern) const {
  const int label = pattern.empty() ? 0 : metrics::Registry::global().route(pattern);
  return {[this, m, label](ResponseWriter& w, Request& r) { return giveAsHandler(m, label, w, r); },
          [this, m, label](ResponseWriter& w, Request& r) {
            give(m, label, w, r);
            return true;
          }};
}

namespace {

// What the root handlers keep alive: the record and both routers, which hold
// handlers that refer to the record.
struct Routers {
  std::shared_ptr<const Server> server;
  router::Router root;
  router::Router v1;
};

}  // namespace

Tree newTree(config::Config cfg, std::shared_ptr<core::Client> core, std::shared_ptr<log::Logger> log, Clock clock) {
  auto t = std::make_shared<Routers>();
  t->server = std::make_shared<const Server>(std::move(cfg), std::move(core), std::move(log), std::move(clock));
  const Server* s = t->server.get();
  const Server::Bound notFound = s->bindAnswer(&Server::refuseUnlisted);
  const Server::Bound health = s->bindAnswer(&Server::answerHealth, "/health");

  t->root.notFound(notFound.handler, notFound.quick);
  t->root.methodNotAllowed(notFound.handler, notFound.quick);
  t->root.handle("GET", "/health", health.handler, health.quick);
  if (s->cfg().CapportEnabled) {
    t->root.handle("GET", "/capport/api", s->bindRoute("/capport/api", &Server::handleCapport));
  }

  t->v1.notFound(notFound.handler, notFound.quick);
  t->v1.methodNotAllowed(notFound.handler, notFound.quick);
  s->routes(t->v1);
  if (s->cfg().PortalRoutesEnabled) {
    t->root.mount(kV1Prefix, s->auth(t->v1.handler()), s->authQuick(t->v1.quick()));
  }

  // The audit and the body cap wrap the root's routing in one step.
  Tree tree;
  tree.handler = [t](ResponseWriter& w, Request& r) { return t->server->serve(t->root, w, r); };
  tree.quick = [t](ResponseWriter& w, Request& r) { return t->server->serveQuick(t->root, w, r); };
  tree.v1 = t->v1;
  return tree;
}

std::pair<Handler, router::Router> newRouter(config::Config cfg, std::shared_ptr<core::Client> core,
                                             std::shared_ptr<log::Logger> log, Clock clock) {
  Tree t = newTree(std::move(cfg), std::move(core), std::move(log), std::move(clock));
  return {std::move(t.handler), std::move(t.v1)};
}

Entry New(config::Config cfg, std::shared_ptr<core::Client> core, std::shared_ptr<log::Logger> log) {
  Tree t = newTree(std::move(cfg), std::move(core), std::move(log));
  return {std::move(t.handler), std::move(t.quick)};
}

}  // namespace ostrel::api
