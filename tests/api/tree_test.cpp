// The handler tree without the core: routing rules, the middlewares, the
// audit line, and every refusal an endpoint makes before it calls the core.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "api/server.h"
#include "harness.h"
#include "metrics/metrics.h"

namespace ostrel::api {
namespace {

using namespace testing;

// Builds the expected audit line as logTail leaves it: the fields from level on, dur_ms as N, and
// a reason only when one is given; the comparison is on whole strings, so field order must match
// the logger's exactly.
std::string auditLine(std::string_view verdict, std::string_view method, std::string_view path, int status,
                      std::string_view reason = {}) {
  std::string s = "{\"level\":\"INFO\",\"msg\":\"oss\",\"verdict\":\"" + std::string(verdict) + "\",\"method\":\"" +
                  std::string(method) + "\",\"path\":\"" + std::string(path) +
                  "\",\"status\":" + std::to_string(status) + ",\"dur_ms\":N";
  if (!reason.empty()) s += ",\"reason\":\"" + std::string(reason) + "\"";
  return s + "}";
}

const std::string notFoundBody = "{\"error\":\"not found\"}\n";
const std::string unauthorizedBody = "{\"error\":\"unauthorized\"}\n";
// The token is the one testConfig sets, in the Bearer form.
const std::pair<std::string, std::string> goodToken{"Authorization", "Bearer s3cret"};

// Each test gets its own loop, log capture and router; the router has no core and a fixed clock,
// and build can be called again to swap the configuration before any call.
class Tree : public ::testing::Test {
 protected:
  void build(config::Config cfg = testConfig()) {
    // newRouter returns a pair; only its handler is used here.
    handler_ = newRouter(std::move(cfg), nullptr, logs_.logger, [] { return timefmt::Time{1714550400, 0}; }).first;
  }
  // serve restarts ioc_ and runs it until the handler ends, so calls run one after another on the
  // shared loop.
  Answer call(Call c) { return serve(ioc_, handler_, c); }
  void SetUp() override { build(); }

  asio::io_context ioc_;
  LogCapture logs_;
  http::Handler handler_;
};

// Health answers in one write and leaves exactly one audit line.
TEST_F(Tree, Health) {
  Answer a = call({.method = "GET", .target = "/health"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(a.writes, 1);
  auto lines = logs_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(logTail(lines[0]), auditLine("admitted", "GET", "/health", 200));
}

// Routes match exactly on method and raw path: no case folding, no trailing or doubled slash, no
// percent-escaped form, no HEAD for GET, no Allow header for a wrong method. Unknown methods are
// refused as unlisted even under /v1 without a token, ahead of the token guard.
TEST_F(Tree, UnlistedPathsAndMethods) {
  const std::pair<std::string, std::string> cases[] = {
      {"POST", "/health"},
      {"PUT", "/health"},
      {"GET", "/health/"},
      {"GET", "/Health"},
      {"GET", "//health"},
      {"GET", "/%68ealth"},
      {"HEAD", "/health"},
      {"FOO", "/health"},
      {"get", "/health"},
      {"FOO", "/v1/subscriptions/S"},
      {"get", "/v1/lookup/public-endpoint"},
      {"POST", "/capport/api"},
      {"GET", "/nothing"},
  };
  for (const auto& [method, target] : cases) {
    Answer a = call({.method = method, .target = target});
    EXPECT_EQ(a.status, 404) << method << " " << target;
    EXPECT_EQ(a.body, notFoundBody) << method << " " << target;
    EXPECT_FALSE(a.headers.get("Allow")) << method << " " << target;
    // take also clears the capture, so each case sees only its own line.
    auto lines = logs_.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"verdict\":\"refused\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"reason\":\"unlisted\""), std::string::npos) << lines[0];
  }
}

// Under /v1 the token guard runs before routing, so even paths that do not exist answer 401
// without a good token. The header must be exactly the token, or Bearer, one space and the token;
// a lowercase scheme, a doubled or trailing space, a near token, or a second Authorization header
// fails, and no challenge header is sent.
TEST_F(Tree, TokenGuardsEverythingUnderV1) {
  const std::string targets[] = {"/v1", "/v1/", "/v1/nothing", "/v1/subscriptions/S/", "/v1/subscriptions/S/wall"};
  const std::vector<std::pair<std::string, std::string>> badHeaders[] = {
      {},
      {{"Authorization", ""}},
      {{"Authorization", "Bearer "}},
      {{"Authorization", "bearer s3cret"}},
      {{"Authorization", "Bearer  s3cret"}},
      {{"Authorization", "Bearer s3cre"}},
      {{"Authorization", "Bearer s3cret "}},
      {{"Authorization", "Bearer x"}, {"Authorization", "Bearer s3cret"}},
  };
  for (const auto& t : targets) {
    for (const auto& hs : badHeaders) {
      Answer a = call({.method = "POST", .target = t, .headers = hs});
      EXPECT_EQ(a.status, 401) << t;
      EXPECT_EQ(a.body, unauthorizedBody) << t;
      EXPECT_FALSE(a.headers.get("WWW-Authenticate"));
      auto lines = logs_.take();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(logTail(lines[0]), auditLine("refused", "POST", t, 401, "bad_token"));
    }
  }
  // With a good token (with or without the word Bearer) nothing of these matches.
  for (const auto& token : {"Bearer s3cret", "s3cret"}) {
    // Past the guard the same paths reach routing and are unlisted.
    for (const auto& t : {"/v1", "/v1/", "/v1/nothing", "/v1/subscriptions/S/"}) {
      Answer a = call({.method = "GET", .target = t, .headers = {{"Authorization", token}}});
      EXPECT_EQ(a.status, 404) << t;
      EXPECT_EQ(a.body, notFoundBody);
    }
    // A method the path does not take gets 404 without an Allow header, as outside /v1.
    Answer a = call({.method = "POST", .target = "/v1/subscriptions/S", .headers = {{"Authorization", token}}});
    EXPECT_EQ(a.status, 404);
    EXPECT_FALSE(a.headers.get("Allow"));
  }
}

// With both route groups off, /v1 paths give 404 without any token and the capport path is gone
// too.
TEST_F(Tree, DisabledRoutes) {
  config::Config cfg = testConfig();
  cfg.PortalRoutesEnabled = false;
  cfg.CapportEnabled = false;
  build(cfg);
  for (const auto& t : {"/v1/subscriptions/S", "/v1", "/capport/api"}) {
    Answer a = call({.method = "GET", .target = t});
    EXPECT_EQ(a.status, 404) << t;
    EXPECT_EQ(a.body, notFoundBody);
  }
}

// The declared length is checked before routing and auth: 11 over a cap of 10 gives 413 on an
// unknown path, a guarded one and /health alike.
TEST_F(Tree, DeclaredBodyAboveTheCap) {
  config::Config cfg = testConfig();
  cfg.MaxBodyBytes = 10;
  build(cfg);
  for (const auto& t : {"/nothing", "/v1/subscriptions/S/wall", "/health"}) {
    Answer a = call({.method = "PUT", .target = t, .body = std::string(11, ' ')});
    EXPECT_EQ(a.status, 413) << t;
    EXPECT_EQ(a.body, "{\"error\":\"request body too large\"}\n");
    auto lines = logs_.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(logTail(lines[0]), auditLine("refused", "PUT", t, 413, "body_too_large"));
  }
  // Equal to the cap passes on to routing (and to auth).
  Answer a = call({.method = "PUT", .target = "/v1/subscriptions/S/wall", .body = std::string(10, ' ')});
  EXPECT_EQ(a.status, 401);
  // A declared length is refused on its own, whatever comes.
  a = call({.method = "GET", .target = "/health", .declared = 11});
  EXPECT_EQ(a.status, 413);
}

// With cap -1 even a declared length of 0 is too large, since 0 > -1, so a plain GET gets 413.
TEST_F(Tree, NegativeCap) {
  config::Config cfg = testConfig();
  cfg.MaxBodyBytes = -1;
  build(cfg);
  // Every request that declares a length, no body at all included.
  Answer a = call({.method = "GET", .target = "/health"});
  EXPECT_EQ(a.status, 413);
  // Without a declared length the body fails at its first byte.
  a = call({.method = "PUT",
            .target = "/v1/subscriptions/S/wall",
            .body = "{\"internet_active\":true,\"abuse_isolated\":false}",
            .chunked = true,
            .headers = {goodToken}});
  // The chunked body has no declared length, so it passes the size check and fails inside body
  // decoding, which answers 400 rather than 413.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":\"invalid request body\"}\n");
}

// The body is 51 bytes, 9 before the 40 g's and 2 after, over a cap of 20; sent chunked, it
// becomes a schema refusal with 400, not a 413.
TEST_F(Tree, ChunkedBodyPastTheCapIsABadBody) {
  config::Config cfg = testConfig();
  cfg.MaxBodyBytes = 20;
  build(cfg);
  Answer a = call({.method = "PUT",
                   .target = "/v1/subscriptions/S/lines/C/tier",
                   .body = "{\"tier\":\"" + std::string(40, 'g') + "\"}",
                   .chunked = true,
                   .headers = {goodToken}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":\"invalid request body\"}\n");
  auto lines = logs_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(logTail(lines[0]), auditLine("refused", "PUT", "/v1/subscriptions/S/lines/C/tier", 400, "schema"));
}

// The audit line shows the decoded path, a%2Fb logged as a/b, while the empty object fails the
// presence check of the wall body.
TEST_F(Tree, AuditLogsTheDecodedPath) {
  Answer a = call({.method = "PUT", .target = "/v1/subscriptions/a%2Fb/wall", .body = "{}", .headers = {goodToken}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":\"internet_active and abuse_isolated required\"}\n");
  auto lines = logs_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(logTail(lines[0]), auditLine("refused", "PUT", "/v1/subscriptions/a/b/wall", 400, "schema"));
}

// audit decides the verdict from the status alone: 401, 403, 404 and 413 are refused with reason
// status, while 500 and 201 are admitted. A Server built directly wraps each inline handler here.
TEST_F(Tree, AuditStatusReason) {
  Server s(testConfig(), nullptr, logs_.logger, {});
  for (int status : {401, 403, 404, 413, 500, 201}) {
    http::Handler h = s.audit([status](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      w.writeHeader(status);
      co_return;
    });
    serve(ioc_, h, {.method = "DELETE", .target = "/x"});
    auto lines = logs_.take();
    ASSERT_EQ(lines.size(), 1u);
    const bool refused = status == 401 || status == 403 || status == 404 || status == 413;
    EXPECT_EQ(logTail(lines[0]),
              auditLine(refused ? "refused" : "admitted", "DELETE", "/x", status, refused ? "status" : ""));
  }
  // A refusal keeps its own reason whatever the status.
  http::Handler h = s.audit([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    // refuse plants its own reason, so this 502 is logged as refused with core_unavailable instead
    // of being judged by status.
    refuse(w, r, 502, Refusal::CoreUnavailable, "core unavailable");
    co_return;
  });
  serve(ioc_, h, {.method = "GET", .target = "/y"});
  auto lines = logs_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(logTail(lines[0]), auditLine("refused", "GET", "/y", 502, "core_unavailable"));
}

// Audit lines are written at INFO, so a logger set to WARN gets nothing even for a refused
// request.
TEST_F(Tree, AuditQuietAboveInfo) {
  LogCapture warnOnly(log::Level::Warn);
  handler_ = newRouter(testConfig(), nullptr, warnOnly.logger).first;
  call({.method = "GET", .target = "/nothing"});
  EXPECT_TRUE(warnOnly.take().empty());
}

// Each body is refused with 400 and reason schema: missing or null required fields name what is
// required, unknown keys, wrong types and empty bodies give the generic message, an empty or null
// tier counts as missing, and the link endpoint refuses any body, even one space.
TEST_F(Tree, BodyRefusalsBeforeTheCore) {
  struct Case {
    std::string target;
    std::string body;
    std::string want;
  } cases[] = {
      {"/v1/subscriptions/S", "{}", "tenant, internet_active, abuse_isolated required"},
      {"/v1/subscriptions/S", R"({"tenant":"t","internet_active":null,"abuse_isolated":false})",
       "tenant, internet_active, abuse_isolated required"},
      {"/v1/subscriptions/S", R"({"tenant":"t","internet_active":true,"abuse_isolated":false,"x":1})",
       "invalid request body"},
      {"/v1/subscriptions/S", R"({"tenant":"t","internet_active":"true","abuse_isolated":false})",
       "invalid request body"},
      {"/v1/subscriptions/S", "", "invalid request body"},
      {"/v1/subscriptions/S/wall", R"({"internet_active":true})", "internet_active and abuse_isolated required"},
      {"/v1/subscriptions/S/wall", R"({"internet_active":true,"abuse_isolated":true,"tenant":"t"})",
       "invalid request body"},
      {"/v1/subscriptions/S/lines/C/tier", R"({"tier":""})", "tier required"},
      {"/v1/subscriptions/S/lines/C/tier", R"({"tier":null})", "tier required"},
      {"/v1/subscriptions/S/lines/C/tier", R"({"tier":"gold"} x)", "invalid request body"},
      {"/v1/subscriptions/S/lines/C", " ", "link takes no body"},
      {"/v1/subscriptions/S/lines/C", "{}", "link takes no body"},
  };
  for (const auto& c : cases) {
    Answer a = call({.method = "PUT", .target = c.target, .body = c.body, .headers = {goodToken}});
    EXPECT_EQ(a.status, 400) << c.target << " " << c.body;
    EXPECT_EQ(a.body, "{\"error\":\"" + c.want + "\"}\n") << c.target << " " << c.body;
    auto lines = logs_.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"reason\":\"schema\""), std::string::npos);
  }
}

// An unknown key is reported before a bad value that comes earlier, and the first unknown key in
// order wins; keys are percent-decoded and escaped like other JSON text in the message. A repeated
// ip uses its first value. IPv4 needs a port, IPv6 and v4-mapped forms take none; leading zeros,
// brackets, ';' separators, ports like -1, +80 or 65536, and at without a time, without a zone or
// with a numeric offset fail.
TEST_F(Tree, LookupQueryRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"ip=192.0.2.1", "port required for IPv4"},
      {"ip=2001:db8::1&port=443", "port not applicable to IPv6"},
      {"ip=::ffff:192.0.2.1&port=80", "port not applicable to IPv6"},
      {"ip=192.0.2.01&port=80", "bad ip"},
      {"ip=192.0.2&port=80", "bad ip"},
      {"ip=[2001:db8::1]", "bad ip"},
      {"", "bad ip"},
      {"ip=", "bad ip"},
      {"ip=192.0.2.1;port=80", "bad ip"},
      {"ip=192.0.2.1&port=65536", "bad port"},
      {"ip=192.0.2.1&port=-1", "bad port"},
      {"ip=192.0.2.1&port=+80", "bad port"},
      {"ip=192.0.2.1&port=8a", "bad port"},
      {"ip=192.0.2.1&port=80&at=2024-05-01", "bad at (RFC3339)"},
      {"ip=192.0.2.1&port=80&at=2024-05-01T10:00:00", "bad at (RFC3339)"},
      {"ip=192.0.2.1&port=80&at=2024-05-01T10:00:00+02:00", "bad at (RFC3339)"},
      {"ip=bad&zz=1&port=x", "unknown query parameter: zz"},
      {"IP=192.0.2.1&port=80", "unknown query parameter: IP"},
      {"b=1&a=2", "unknown query parameter: b"},
      {"%41%3C=1", "unknown query parameter: A\\u003c"},
      {"=x", "unknown query parameter: "},
      {"ip=bad&ip=192.0.2.1&port=80", "bad ip"},
  };
  for (const auto& [query, want] : cases) {
    Answer a = call({.method = "GET", .target = "/v1/lookup/public-endpoint?" + query, .headers = {goodToken}});
    EXPECT_EQ(a.status, 400) << query;
    EXPECT_EQ(a.body, "{\"error\":\"" + want + "\"}\n") << query;
    auto lines = logs_.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"reason\":\"schema\""), std::string::npos);
  }
}

TEST_F(Tree, CapportUnparsablePeer) {
  // Each peer address fails to parse, which logs a WARN line before the audit line and answers as
  // not captive with the portal URL, its '&' escaped.
  for (const auto& remote : {"", "192.0.2.10", "pipe:<x>"}) {
    Answer a = call({.method = "GET", .target = "/capport/api", .remoteAddr = remote});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/captive+json");
    EXPECT_EQ(a.headers.get("Cache-Control"), "private, max-age=30");
    EXPECT_EQ(a.body,
              "{\"can-extend-session\":false,\"captive\":false,"
              "\"user-portal-url\":\"https://portal.example/?a=1\\u0026b=2\"}\n");
    auto lines = logs_.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(logTail(lines[0]), "{\"level\":\"WARN\",\"msg\":\"capport: unparsable RemoteAddr\",\"remote\":\"" +
                                     std::string(remote) + "\"}");
    EXPECT_EQ(logTail(lines[1]), auditLine("admitted", "GET", "/capport/api", 200));
  }
}

}  // namespace
// The request counts of the process's registry, by series.
std::map<std::string, std::string> requestCounts() {
  // Renders the process-wide registry as text and keeps each line of the request counter, keyed by
  // series name and labels, with its value as text split off at the last space.
  std::string text;
  metrics::Registry::global().render(text);
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("ostreld_http_requests_total{")) continue;
    const auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

// What one answer left behind: the answer, the log lines (durations blanked)
// and the request counts that changed.
struct Trace {
  Answer answer;
  std::vector<std::string> lines;
  std::map<std::string, std::string> counted;
};

// Builds the tree with both a coroutine handler and a quick path; the registry is process-wide, so
// counts are compared before and after each run rather than read outright.
class QuickTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = newTree(testConfig(), nullptr, logs_.logger, [] { return timefmt::Time{1714550400, 0}; });
  }
  template <class Run>
  Trace traced(Run run) {
    const auto before = requestCounts();
    Trace t;
    t.answer = run();
    for (const auto& l : logs_.take()) t.lines.push_back(logTail(l));
    for (const auto& [series, n] : requestCounts()) {
      auto it = before.find(series);
      if (it == before.end() || it->second != n) t.counted[series] = n;
    }
    return t;
  }

  asio::io_context ioc_;
  LogCapture logs_;
  api::Tree tree_;
};

// One request offered to the quick side alone.
struct Offered {
  // quick runs at construction with no loop; r.body points at this object's own body, so an
  // Offered must stay where it was made.
  Offered(const api::Tree& t, const Call& c) : body(c.body.value_or("")) {
    prepare(c, r);
    r.body = &body;
    answered = t.quick(w, r);
  }
  http::Request r;
  StringBody body;
  Recorder w;
  bool answered = false;
};

// The quick side must give the same status, body, headers, write count and log line as the
// handler, without reading the body. The slow side runs first, so the shared series already holds
// its count and the quick run must land exactly one above it.
TEST_F(QuickTree, AnswersAsTheHandlerDoes) {
  const Call cases[] = {
      {.method = "GET", .target = "/health"},
      {.method = "POST", .target = "/health"},
      {.method = "FOO", .target = "/health"},
      {.method = "GET", .target = "/%68ealth"},
      {.method = "GET", .target = "/nothing?x=1"},
      {.method = "GET", .target = "/v1/lookup/public-endpoint?ip=192.0.2.1&port=80"},
      {.method = "PUT", .target = "/v1/subscriptions/S", .headers = {{"Authorization", "Bearer x"}}},
      {.method = "GET", .target = "/v1/nothing", .headers = {goodToken}},
      {.method = "POST", .target = "/v1/subscriptions/S", .headers = {goodToken}},
      {.method = "GET", .target = "/health", .declared = 65537},
      {.method = "PUT", .target = "/v1/subscriptions/S", .declared = 65537, .headers = {goodToken}},
  };
  for (const Call& c : cases) {
    const std::string what = c.method + " " + c.target;
    // The coroutine side first, then the quick side on a request of its own.
    const Trace slow = traced([&] { return serve(ioc_, tree_.handler, c); });
    const Trace quick = traced([&] {
      Offered o(tree_, c);
      EXPECT_TRUE(o.answered) << what;
      EXPECT_EQ(o.body.reads, 0) << what;
      return answerOf(o.w);
    });
    EXPECT_EQ(quick.answer.status, slow.answer.status) << what;
    EXPECT_EQ(quick.answer.body, slow.answer.body) << what;
    EXPECT_EQ(quick.answer.headers.all(), slow.answer.headers.all()) << what;
    EXPECT_EQ(quick.answer.writes, slow.answer.writes) << what;
    ASSERT_EQ(slow.lines.size(), 1u) << what;
    EXPECT_EQ(quick.lines, slow.lines) << what;
    // The same series went up by one on each side.
    ASSERT_EQ(slow.counted.size(), 1u) << what;
    ASSERT_EQ(quick.counted.size(), 1u) << what;
    EXPECT_EQ(quick.counted.begin()->first, slow.counted.begin()->first) << what;
    EXPECT_EQ(std::stoll(quick.counted.begin()->second), std::stoll(slow.counted.begin()->second) + 1) << what;
  }
}

// When quick declines it must leave no mark: no status, headers, log line, count, route label or
// refusal cell.
TEST_F(QuickTree, DeclinesWhatTheCoreAnswersUntouched) {
  // Requests that reach a handler which may call the core; each goes on to
  // the coroutine side with the same request afterwards.
  const Call cases[] = {
      {.method = "GET", .target = "/capport/api"},
      {.method = "PUT", .target = "/v1/subscriptions/S/wall", .body = "{}", .headers = {goodToken}},
      {.method = "GET", .target = "/v1/lookup/public-endpoint?ip=192.0.2.1", .headers = {goodToken}},
  };
  for (const Call& c : cases) {
    const std::string what = c.method + " " + c.target;
    const auto before = requestCounts();
    Offered o(tree_, c);
    http::Request& r = o.r;
    Recorder& w = o.w;
    EXPECT_FALSE(o.answered) << what;
    EXPECT_EQ(w.status, 0) << what;
    EXPECT_TRUE(w.headers.all().empty()) << what;
    EXPECT_TRUE(logs_.take().empty()) << what;
    EXPECT_EQ(requestCounts(), before) << what;
    EXPECT_EQ(r.marks.routeLabel, 0) << what;
    EXPECT_EQ(r.marks.refusal, nullptr) << what;
    if (c.target.starts_with("/capport")) continue;  // needs a core to go on
    // A fresh serve gives the answer expected from the handler; its log line is dropped so the
    // next take counts only the handler's.
    const Answer fresh = serve(ioc_, tree_.handler, c);
    logs_.take();
    // The declined request and recorder go on to the handler unchanged and must end with the same
    // 400 as the fresh one.
    runVoid(ioc_, tree_.handler(w, r));
    EXPECT_EQ(w.status, fresh.status) << what;
    EXPECT_EQ(w.body, fresh.body) << what;
    EXPECT_EQ(w.status, 400) << what;
    EXPECT_EQ(logs_.take().size(), 1u) << what;
  }
}

}  // namespace ostrel::api
