/*
 * Tests the router: routingPath's choice between the sent and the decoded path, the set of known
 * methods, dispatch through a root router with middlewares and a /v1 sub-router, parameter
 * capture, not-found and method-not-allowed handling, and static segments winning over parameters.
 * It also covers the quick synchronous side, which either answers or declines without touching the
 * response, so the coroutine handler can take the same request. Recorder captures the response,
 * and each label handler writes its name and parameters so the body shows which handler ran.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

namespace {

namespace asio = boost::asio;
using ostrel::http::Handler;
using ostrel::http::Headers;
using ostrel::http::QuickHandler;
using ostrel::http::Request;
using ostrel::http::ResponseWriter;
using ostrel::router::Router;

// The first status wins, and a write with no status set implies 200. h is exposed so tests can
// check that nothing was set.
struct Recorder : ResponseWriter {
  Headers h;
  int status = 0;
  std::string body;
  Headers& header() override { return h; }
  void writeHeader(int s) override {
    if (!status) status = s;
  }
  void write(std::string_view b) override {
    if (!status) status = 200;
    body.append(b);
  }
};

// A handler that writes its label and the parameters it was given.
Handler label(std::string name) {
  // name is captured by value, so the handler outlives label's argument.
  return [name](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string out = name;
    // Expected outputs list parameters in path order (subID before cid), so params must keep that
    // order.
    for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
    w.write(out);
    co_return;
  };
}

// The gateway's own shape: two root routes, a /v1 sub-router behind a
// middleware that marks the answer, and the same not-found handler for both
// cases on both routers.
struct Tree {
  Router root;
  Router v1;
  Handler h;
  // Collects the marks that middlewares and the mount wrapper leave, in the order they ran.
  std::string trace;

  Tree() {
    // The first middleware registered ends up outermost: the trace reads outer> before inner>.
    root.use([this](Handler next) -> Handler {
      return [this, next](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        trace += "outer>";
        co_await next(w, r);
      };
    });
    root.use([this](Handler next) -> Handler {
      return [this, next](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        trace += "inner>";
        co_await next(w, r);
      };
    });
    root.notFound(label("notfound"));
    root.methodNotAllowed(label("notallowed"));
    root.handle("GET", "/health", label("health"));
    root.handle("GET", "/capport/api", label("capport"));
    v1.notFound(label("v1-notfound"));
    v1.methodNotAllowed(label("v1-notallowed"));
    v1.handle("PUT", "/subscriptions/{subID}", label("putsub"));
    v1.handle("GET", "/subscriptions/{subID}", label("getsub"));
    v1.handle("PUT", "/subscriptions/{subID}/lines/{cid}", label("link"));
    v1.handle("DELETE", "/subscriptions/{subID}/lines/{cid}", label("unlink"));
    v1.handle("PUT", "/subscriptions/{subID}/wall", label("wall"));
    v1.handle("PUT", "/subscriptions/{subID}/lines/{cid}/tier", label("tier"));
    v1.handle("GET", "/lookup/public-endpoint", label("lookup"));
    Handler sub = v1.handler();
    // The wrapper logs routePath, the part after /v1, which is "/" for both /v1 and /v1/. It then
    // hands the request to the sub-router.
    root.mount("/v1", [this, sub](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      trace += "auth(" + r.routePath + ")>";
      co_await sub(w, r);
    });
    // Taken last, after every middleware, route and mount is registered.
    h = root.handler();
  }

  // Runs one request on a fresh io_context. The handlers never wait on I/O, so the coroutine ends
  // within ioc.run(). Only the body is returned.
  std::string run(std::string method, std::string rawPath, std::string path) {
    Request r;
    r.method = std::move(method);
    r.rawPath = std::move(rawPath);
    r.path = std::move(path);
    Recorder w;
    asio::io_context ioc;
    asio::co_spawn(ioc, h(w, r), asio::detached);
    ioc.run();
    return w.body;
  }
};

// The sent form is kept when its escaping differs from what the decoded path would need. %2F, %42,
// %68 and %3B are kept as sent. %20 decodes to a space, which would be escaped the same way
// anyway, so the decoded path is used. An empty raw path becomes "/".
TEST(RoutingPath, PicksSentFormOnlyWhenEscapingDiffers) {
  struct Case {
    const char* raw;
    const char* decoded;
    const char* want;
  } cases[] = {
      {"/v1/subscriptions/a%2Fb/wall", "/v1/subscriptions/a/b/wall", "/v1/subscriptions/a%2Fb/wall"},
      {"/v1/subscriptions/A%42C/wall", "/v1/subscriptions/ABC/wall", "/v1/subscriptions/A%42C/wall"},
      {"/v1/subscriptions/a%20b/wall", "/v1/subscriptions/a b/wall", "/v1/subscriptions/a b/wall"},
      {"/%68ealth", "/health", "/%68ealth"},
      {"/a%3Bb", "/a;b", "/a%3Bb"},
      {"/x$&+,:;=@-._~", "/x$&+,:;=@-._~", "/x$&+,:;=@-._~"},
      {"", "/", "/"},
      {"/health", "/health", "/health"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrel::router::routingPath(c.raw, c.decoded), c.want) << c.raw;
  }
}

// Only these exact upper-case words count; case variants, unlisted methods and a trailing space
// are unknown.
TEST(KnownMethod, TenExactWords) {
  for (const char* m : {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "QUERY", "TRACE"}) {
    EXPECT_TRUE(ostrel::router::knownMethod(m)) << m;
  }
  for (const char* m : {"get", "Get", "FOO", "", "PROPFIND", "GET "}) {
    EXPECT_FALSE(ostrel::router::knownMethod(m)) << m;
  }
}

// Each case gets a fresh Tree. An unknown or lower-case method gets the root's notallowed even on
// an unknown path. HEAD is not implied by GET, and paths get no cleanup of case, slashes or
// escapes: /%68ealth misses /health. An empty {subID} segment still matches. /v1x does not enter
// the /v1 mount, so mounts match only on a segment boundary.
TEST(Router, Table) {
  struct Case {
    const char* method;
    const char* raw;
    const char* decoded;
    const char* want;
  } cases[] = {
      {"GET", "/health", "/health", "health"},
      {"HEAD", "/health", "/health", "notallowed"},
      {"POST", "/health", "/health", "notallowed"},
      {"get", "/health", "/health", "notallowed"},
      {"FOO", "/nothing", "/nothing", "notallowed"},
      {"GET", "/health/", "/health/", "notfound"},
      {"GET", "/Health", "/Health", "notfound"},
      {"GET", "//health", "//health", "notfound"},
      {"GET", "/%68ealth", "/health", "notfound"},
      {"GET", "", "/", "notfound"},
      {"GET", "/capport/api", "/capport/api", "capport"},
      {"PUT", "/v1/subscriptions/a%2Fb/wall", "/v1/subscriptions/a/b/wall", "wall subID=a%2Fb"},
      {"PUT", "/v1/subscriptions/A%42C/wall", "/v1/subscriptions/ABC/wall", "wall subID=A%42C"},
      {"PUT", "/v1/subscriptions/a%20b/wall", "/v1/subscriptions/a b/wall", "wall subID=a b"},
      {"PUT", "/v1/subscriptions//wall", "/v1/subscriptions//wall", "wall subID="},
      {"GET", "/v1/subscriptions/", "/v1/subscriptions/", "v1-notfound"},
      {"GET", "/v1/subscriptions/S/", "/v1/subscriptions/S/", "v1-notfound"},
      {"GET", "/v1/subscriptions/S", "/v1/subscriptions/S", "getsub subID=S"},
      {"POST", "/v1/subscriptions/S", "/v1/subscriptions/S", "v1-notallowed"},
      {"PUT", "/v1/subscriptions/S/lines/C%2F1", "/v1/subscriptions/S/lines/C/1", "link subID=S cid=C%2F1"},
      {"DELETE", "/v1/subscriptions/S/lines/C", "/v1/subscriptions/S/lines/C", "unlink subID=S cid=C"},
      {"PUT", "/v1/subscriptions/S/lines//tier", "/v1/subscriptions/S/lines//tier", "tier subID=S cid="},
      {"PUT", "/v1/subscriptions/S/lines/C/tier/", "/v1/subscriptions/S/lines/C/tier/", "v1-notfound"},
      {"GET", "/v1/lookup/public-endpoint", "/v1/lookup/public-endpoint", "lookup"},
      {"GET", "/v1", "/v1", "v1-notfound"},
      {"GET", "/v1/", "/v1/", "v1-notfound"},
      {"QUERY", "/v1/nothing", "/v1/nothing", "v1-notfound"},
      {"GET", "/v1x", "/v1x", "notfound"},
      {"GET", "/v1x/subscriptions/S", "/v1x/subscriptions/S", "notfound"},
  };
  for (const auto& c : cases) {
    Tree t;
    EXPECT_EQ(t.run(c.method, c.raw, c.decoded), c.want) << c.method << " " << c.raw;
  }
}

// An unknown method stops at the root after both middlewares and never reaches the mount.
TEST(Router, MiddlewaresWrapEverythingAndMountSeesTheRest) {
  struct Case {
    const char* method;
    const char* raw;
    const char* trace;
  } cases[] = {
      {"GET", "/health", "outer>inner>"},
      {"GET", "/nothing", "outer>inner>"},
      {"get", "/v1/subscriptions/S", "outer>inner>"},  // unknown method never reaches the mount
      {"GET", "/v1", "outer>inner>auth(/)>"},
      {"GET", "/v1/", "outer>inner>auth(/)>"},
      {"PUT", "/v1/subscriptions/a%2Fb/wall", "outer>inner>auth(/subscriptions/a%2Fb/wall)>"},
  };
  for (const auto& c : cases) {
    Tree t;
    std::string decoded = c.raw;
    // Only the %2F case needs a decoded form that differs from the raw one.
    if (decoded.find("%2F") != std::string::npos) decoded = "/v1/subscriptions/a/b/wall";
    t.run(c.method, c.raw, decoded);
    EXPECT_EQ(t.trace, c.trace) << c.method << " " << c.raw;
  }
}

// The parameter route is registered first, yet the static one wins, so precedence does not follow
// registration order.
TEST(Router, StaticSegmentBeatsParameter) {
  Router r;
  r.handle("GET", "/a/{x}", label("param"));
  r.handle("GET", "/a/b", label("static"));
  Handler h = r.handler();
  Request req;
  req.method = "GET";
  req.rawPath = req.path = "/a/b";
  Recorder w;
  asio::io_context ioc;
  asio::co_spawn(ioc, h(w, req), asio::detached);
  ioc.run();
  EXPECT_EQ(w.body, "static");
}

// A quick handler that writes its label and parameters, or declines
// (returns false) without writing.
QuickHandler quickLabel(std::string name, bool answers = true) {
  // A declining handler returns false before writing anything.
  return [name, answers](ResponseWriter& w, Request& r) {
    if (!answers) return false;
    std::string out = name;
    for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
    w.write(out);
    return true;
  };
}

// Routes registered with a quick handler answer synchronously. A route without one, a
// method-not-allowed handled only by the coroutine side, or a declining quick handler makes q
// return false. The default not-found answers on the quick side with "404 page not found\n".
// Passing v1.quick() to mount lets quick answers reach into the sub-router.
TEST(Router, QuickSideAnswersOrLeavesTheRequestAsItCame) {
  Router root;
  Router v1;
  root.methodNotAllowed(label("notallowed"));  // the not-found is the default, quick too
  root.handle("GET", "/health", label("health"), quickLabel("q-health"));
  root.handle("GET", "/slow", label("slow"));
  v1.handle("GET", "/s/{id}", label("s"), quickLabel("q-s"));
  v1.handle("PUT", "/s/{id}", label("put-s"), quickLabel("q-put-s", false));
  v1.handle("GET", "/slowsub/{id}", label("slowsub"));
  root.mount("/v1", v1.handler(), v1.quick());
  const Handler h = root.handler();
  const QuickHandler q = root.quick();
  struct Case {
    const char* method;
    const char* path;
    bool quick;        // the quick side answers
    const char* want;  // the answer, from whichever side gives it
  } cases[] = {
      {"GET", "/health", true, "q-health"},     {"GET", "/nothing", true, "404 page not found\n"},
      {"POST", "/health", false, "notallowed"}, {"GET", "/slow", false, "slow"},
      {"GET", "/v1/s/7", true, "q-s id=7"},     {"GET", "/v1/slowsub/7", false, "slowsub id=7"},
      {"PUT", "/v1/s/7", false, "put-s id=7"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.rawPath = r.path = c.path;
    Recorder w;
    // On a decline, the same Recorder and Request go to the coroutine side, and the body comes
    // from there.
    EXPECT_EQ(q(w, r), c.quick) << c.method << " " << c.path;
    if (!c.quick) {
      // Declined: nothing written; the coroutine side takes the same request
      // on from where the quick side stopped.
      EXPECT_EQ(w.status, 0) << c.path;
      EXPECT_TRUE(w.h.all().empty()) << c.path;
      asio::io_context ioc;
      asio::co_spawn(ioc, h(w, r), asio::detached);
      ioc.run();
    }
    EXPECT_EQ(w.body, c.want) << c.method << " " << c.path;
  }
}

// With middlewares on the root, the quick side declines even for a not-found. It leaves routePath
// empty and resume null, so the request then takes its full coroutine path through every
// middleware.
TEST(Router, QuickSideDeclinesBehindMiddlewares) {
  Tree t;
  Request r;
  r.method = "GET";
  r.rawPath = r.path = "/nothing";
  Recorder w;
  EXPECT_FALSE(t.root.quick()(w, r));
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(r.routePath, "");
  EXPECT_EQ(r.resume, nullptr);
  // The same request then passes through every middleware.
  asio::io_context ioc;
  asio::co_spawn(ioc, t.h(w, r), asio::detached);
  ioc.run();
  EXPECT_EQ(w.body, "notfound");
  EXPECT_EQ(t.trace, "outer>inner>");
}

}  // namespace
