// The daemon end to end: routing, middlewares and refusals over real TLS, the
// same table over HTTP/1.1 and HTTP/2, with the scripted fake core behind it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "support/fake_core.h"

namespace ostrel::e2e {
namespace {

using testing::FakeAnswer;
using testing::FakeCore;

// Every accepted row sends this exact token, and the refused rows vary only the scheme word or the
// spacing around it, so the comparison runs over bytes outside ASCII.
const std::string kToken = "tok-\xE2\x9C\x93";  // a token with a non-ASCII byte
const std::string kAuth = "Authorization: Bearer " + kToken;

std::string baseYaml(const FakeCore& core) {
  return "listen_addr: \":0\"\n"
         "portal_token: \"" +
         kToken +
         "\"\n"
         "core_url: " +
         core.url() +
         "\n"
         "core_token: core-secret\n"
         "max_body_bytes: 64\n"
         "capport_enabled: true\n"
         "capport_portal_url: https://portal.example/start?a=1&b=2\n";
}

// Each test runs once over HTTP/1.1 and once over HTTP/2. Both share one daemon and one fake core
// for the whole suite. The core is reset before every test, but the daemon's log keeps growing
// across tests.
class Front : public ::testing::TestWithParam<Proto> {
 protected:
  static void SetUpTestSuite() {
    core_ = std::make_unique<FakeCore>();
    daemon_ = std::make_unique<Daemon>(baseYaml(*core_));
  }
  static void TearDownTestSuite() {
    daemon_.reset();
    core_.reset();
  }
  void SetUp() override {
    // A daemon that never logged its start-up line has no port. Asserting here stops the test with
    // the daemon's standard error instead of a later curl failure.
    ASSERT_TRUE(daemon_->started()) << daemon_->err();
    core_->reset();
  }

  Reply call(Call c) {
    // Paths, and the empty URL, get the daemon's https base prepended, so a test can still pass a
    // full URL to reach another host form. The protocol always comes from the test parameter. A
    // transport error fails the test, but the reply is still returned so the later checks report
    // too.
    if (c.url.empty() || c.url.front() == '/') {
      c.url = daemon_->base() + c.url;
    }
    c.proto = GetParam();
    Reply r = send(c);
    EXPECT_EQ(r.error, "") << c.method << " " << c.url;
    return r;
  }

  // The audit line of the most recent request.
  static std::string lastAudit() {
    std::string last;
    // Each call rescans the whole standard output and keeps the last matching line. The result is
    // empty when none has been logged, so the callers' find checks fail rather than crash.
    for (const auto& l : daemon_->logLines()) {
      if (l.find("\"msg\":\"oss\"") != std::string::npos) {
        last = l;
      }
    }
    return last;
  }

  // Inline statics let one daemon and one core outlive the individual tests. Teardown destroys the
  // daemon before the core it calls.
  static inline std::unique_ptr<FakeCore> core_;
  static inline std::unique_ptr<Daemon> daemon_;
};

// An absent body sends no body, while an empty string sends a zero-length body with
// Content-Length.
struct Row {
  std::string method, path;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  long status;
  std::string answer;  // the whole body
  std::string reason;  // "" when admitted
};

TEST_P(Front, RefusalsAndRoutingTable) {
  // Refusal bodies are fixed JSON with a trailing newline, compared byte for byte.
  const std::string nf = "{\"error\":\"not found\"}\n";
  const std::string ua = "{\"error\":\"unauthorized\"}\n";
  const std::string tl = "{\"error\":\"request body too large\"}\n";
  // Matching is exact: a trailing slash, case, a doubled slash, an escaped letter, a lowercase or
  // unknown method and HEAD all fall to 404, and HEAD gets an empty body. A lowercase method under
  // /v1 is 404 even without a token. An unknown /v1 path is 401 without a token and 404 with one.
  // The body cap comes first: 65 bytes is 413 on any path, while 64 passes on to routing.
  const std::vector<Row> rows = {
      {"GET", "/health", {}, {}, 200, "{\"status\":\"ok\"}\n", ""},
      {"POST", "/health", {}, "", 404, nf, "unlisted"},
      {"PUT", "/health", {}, "{}", 404, nf, "unlisted"},
      {"GET", "/health/", {}, {}, 404, nf, "unlisted"},
      {"GET", "/Health", {}, {}, 404, nf, "unlisted"},
      {"GET", "//health", {}, {}, 404, nf, "unlisted"},
      {"GET", "/%68ealth", {}, {}, 404, nf, "unlisted"},
      {"HEAD", "/health", {}, {}, 404, "", "unlisted"},
      {"FOO", "/health", {}, {}, 404, nf, "unlisted"},
      {"get", "/health", {}, {}, 404, nf, "unlisted"},
      {"get", "/v1/subscriptions/S", {}, {}, 404, nf, "unlisted"},
      {"GET", "/v1/subscriptions/S", {}, {}, 401, ua, "bad_token"},
      {"GET", "/v1/subscriptions/S", {"Authorization: bearer " + kToken}, {}, 401, ua, "bad_token"},
      {"GET", "/v1/subscriptions/S", {"Authorization: Bearer  " + kToken}, {}, 401, ua, "bad_token"},
      {"GET", "/v1/subscriptions/S", {"Authorization: Bearer wrong"}, {}, 401, ua, "bad_token"},
      {"GET", "/v1/subscriptions/S", {"Authorization: Bearer "}, {}, 401, ua, "bad_token"},
      {"POST", "/v1/subscriptions/S", {kAuth}, "", 404, nf, "unlisted"},
      {"GET", "/v1", {kAuth}, {}, 404, nf, "unlisted"},
      {"GET", "/v1/", {kAuth}, {}, 404, nf, "unlisted"},
      {"GET", "/v1/nothing", {kAuth}, {}, 404, nf, "unlisted"},
      {"GET", "/v1/subscriptions/S/", {kAuth}, {}, 404, nf, "unlisted"},
      {"GET", "/v1/subscriptions/", {kAuth}, {}, 404, nf, "unlisted"},
      {"GET", "/v1", {}, {}, 401, ua, "bad_token"},
      {"GET", "/v1/", {}, {}, 401, ua, "bad_token"},
      {"GET", "/v1/nothing", {}, {}, 401, ua, "bad_token"},
      {"GET", "/v1/subscriptions/S/", {}, {}, 401, ua, "bad_token"},
      {"POST", "/nothing", {}, std::string(65, 'x'), 413, tl, "body_too_large"},
      {"PUT", "/v1/subscriptions/S", {}, std::string(65, 'x'), 413, tl, "body_too_large"},
      {"POST", "/nothing", {}, std::string(64, 'x'), 404, nf, "unlisted"},
      {"POST", "/capport/api", {}, "", 404, nf, "unlisted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    Reply r = call({.method = row.method, .url = row.path, .headers = row.headers, .body = row.body});
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.answer);
    // Every answer, refusals included, is JSON and carries neither Allow nor WWW-Authenticate.
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers.count("allow"), 0u);
    EXPECT_EQ(r.headers.count("www-authenticate"), 0u);
    std::string audit = lastAudit();
    std::string verdict = row.reason.empty() ? "admitted" : "refused";
    // The audit line must have method right after verdict and dur_ms right after status. A
    // refusal's reason must be the last field, closed by the brace.
    EXPECT_NE(audit.find("\"verdict\":\"" + verdict + "\",\"method\":\"" + row.method + "\""), std::string::npos)
        << audit;
    EXPECT_NE(audit.find("\"status\":" + std::to_string(row.status) + ",\"dur_ms\":"), std::string::npos) << audit;
    if (row.reason.empty()) {
      EXPECT_EQ(audit.find("\"reason\""), std::string::npos) << audit;
    } else {
      EXPECT_NE(audit.find("\"reason\":\"" + row.reason + "\"}"), std::string::npos) << audit;
    }
  }
  EXPECT_EQ(core_->requestCount(), 0u) << "no refusal here calls the core";
}

TEST_P(Front, HealthAuditLineShape) {
  Reply r = call({.url = "/health"});
  // Checks that curl really negotiated the parameter's protocol, so the H2 runs cannot pass over
  // HTTP/1.1.
  EXPECT_EQ(r.httpVersion, GetParam() == Proto::H2 ? "2" : "1.1");
  std::string audit = lastAudit();
  // time must be the first field. The fixed sequence below pins the order of the rest.
  EXPECT_EQ(audit.rfind("{\"time\":\"", 0), 0u) << audit;
  EXPECT_NE(audit.find("\",\"level\":\"INFO\",\"msg\":\"oss\",\"verdict\":\"admitted\",\"method\":\"GET\","
                       "\"path\":\"/health\",\"status\":200,\"dur_ms\":"),
            std::string::npos)
      << audit;
}

TEST_P(Front, BearerTokenAloneIsAccepted) {
  // The core answers lines as null. The daemon returns an empty array, fills the two flags the
  // core omitted with false, and writes its keys in sorted order.
  core_->onPrefix("GET", "/v0/subscriptions/portal/", {200, R"({"subscription":{"tenant":"T"},"lines":null})"});
  // The token is sent with no Bearer word at all, and this is accepted, unlike the lowercase or
  // double-spaced scheme rows in the table.
  Reply r = call({.url = "/v1/subscriptions/S", .headers = {"Authorization: " + kToken}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"abuse_isolated\":false,\"internet_active\":false,\"lines\":[],\"subscription_id\":\"S\","
            "\"tenant\":\"T\"}\n");
  ASSERT_EQ(core_->requestCount(), 1u);
  auto req = core_->last();
  EXPECT_EQ(req.target, "/v0/subscriptions/portal/S");
  // The portal token is not forwarded. The core gets the configured core token instead.
  EXPECT_EQ(req.header("Authorization").value_or(""), "Bearer core-secret");
}

// Which subscription ID a wall request reaches the core with, by the path sent.
TEST_P(Front, RoutingPathFormReachesTheCore) {
  struct Case {
    std::string path, corePath, auditPath;
  };
  // The audit path is always the decoded form. Toward the core, a%2Fb becomes a%252Fb and A%42C
  // becomes A%2542C, with % escaped as %25. a%20b arrives unchanged. An empty ID still reaches the
  // core as the bare prefix.
  const std::vector<Case> cases = {
      {"/v1/subscriptions/a%2Fb/wall", "/v0/subscriptions/portal/a%252Fb", "/v1/subscriptions/a/b/wall"},
      {"/v1/subscriptions/A%42C/wall", "/v0/subscriptions/portal/A%2542C", "/v1/subscriptions/ABC/wall"},
      {"/v1/subscriptions/a%20b/wall", "/v0/subscriptions/portal/a%20b", "/v1/subscriptions/a b/wall"},
      {"/v1/subscriptions//wall", "/v0/subscriptions/portal/", "/v1/subscriptions//wall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    core_->reset();
    Reply r = call({.method = "PUT",
                    .url = c.path,
                    .headers = {kAuth},
                    .body = R"({"internet_active":true,"abuse_isolated":false})"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"lines_skipped\":0,\"lines_updated\":0,\"walled_state\":\"none\"}\n");
    auto reqs = core_->requests();
    // A wall change first reads the subscription, then writes it, both at the same core path.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, c.corePath);
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].target, c.corePath);
    EXPECT_NE(lastAudit().find("\"path\":\"" + c.auditPath + "\""), std::string::npos) << lastAudit();
  }
}

TEST_P(Front, ChunkedBodyPastTheCapIsABadBody) {
  // The body is 91 bytes, sent chunked with no declared length, so it cannot be refused up front
  // with 413. The test expects a 400 invalid-body answer with reason schema, and no core call.
  std::string body = "{\"tier\":\"" + std::string(80, 'g') + "\"}";
  Reply r = call({.method = "PUT", .url = "/v1/subscriptions/S/lines/L/tier", .headers = {kAuth}, .chunked = body});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"invalid request body\"}\n");
  EXPECT_NE(lastAudit().find("\"reason\":\"schema\""), std::string::npos);
  EXPECT_EQ(core_->requestCount(), 0u);
}

TEST_P(Front, LookupSendsTheCanonicalAddress) {
  core_->onPrefix(
      "GET", "/v0/mapping/reverse",
      {200, R"({"circuit_id":"C1","subscription":{"portal_subscription_id":"S1"},"matched_prefix":"2001:db8::/56"})"});
  Reply r = call(
      {.url = "/v1/lookup/public-endpoint?ip=2001:DB8:0:0:0:0:0:1&at=2024-05-01T10:00:00%2B02:00", .headers = {kAuth}});
  EXPECT_EQ(r.status, 200);
  // matched_prefix is renamed to matched, and the nested portal_subscription_id is lifted to the
  // top level.
  EXPECT_EQ(r.body, "{\"circuit_id\":\"C1\",\"matched\":\"2001:db8::/56\",\"portal_subscription_id\":\"S1\"}\n");
  ASSERT_EQ(core_->requestCount(), 1u);
  // Toward the core the query is rebuilt with keys in sorted order, at before ip. The address is
  // compressed to 2001:db8::1, and every colon and + is escaped.
  EXPECT_EQ(core_->last().target, "/v0/mapping/reverse?at=2024-05-01T10%3A00%3A00%2B02%3A00&ip=2001%3Adb8%3A%3A1");
}

TEST_P(Front, CapportAsksForTheDevicesOwnAddress) {
  // The core reports the line as no_service, which the answer below turns into captive true.
  core_->onPrefix("GET", "/v0/mapping/reverse", {200, R"({"line":{"walled_state":"no_service"}})"});
  Reply r = call({.url = "/capport/api"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/captive+json");
  EXPECT_EQ(r.headers["cache-control"], "private, max-age=30");
  EXPECT_EQ(r.body,
            "{\"can-extend-session\":false,\"captive\":true,"
            "\"user-portal-url\":\"https://portal.example/start?a=1\\u0026b=2\"}\n");
  ASSERT_EQ(core_->requestCount(), 1u);
  // A dual-stack listener sees an IPv4 client as ::ffff:127.0.0.1; the core is
  // asked for the plain IPv4 address and the client's port.
  EXPECT_EQ(core_->last().target, "/v0/mapping/reverse?ip=127.0.0.1&port=" + std::to_string(r.localPort));
}

TEST_P(Front, CapportFromIPv6SendsNoPort) {
  // A core 404 is not passed on: the client still gets 200 with captive false.
  core_->onPrefix("GET", "/v0/mapping/reverse", {404, "no line"});
  // Uses send directly, because call would prepend the IPv4 base. Without an IPv6 loopback the
  // connection fails and the test is skipped.
  Call c{.url = daemon_->base("::1") + "/capport/api"};
  c.proto = GetParam();
  Reply r = send(c);
  if (!r.error.empty()) {
    GTEST_SKIP() << "no IPv6 loopback here: " << r.error;
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"can-extend-session\":false,\"captive\":false,"
            "\"user-portal-url\":\"https://portal.example/start?a=1\\u0026b=2\"}\n");
  ASSERT_EQ(core_->requestCount(), 1u);
  // For an IPv6 source the address is escaped and no port is sent.
  EXPECT_EQ(core_->last().target, "/v0/mapping/reverse?ip=%3A%3A1");
  // The failed lookup is logged with the source address and the core's status and body.
  EXPECT_TRUE(
      daemon_->waitForLog("\"msg\":\"capport: no line for source\",\"ip\":\"::1\",\"err\":\"core 404: no line\""));
}

// Each instantiation gets the suffix h1 or h2 from name.
INSTANTIATE_TEST_SUITE_P(Protocols, Front, ::testing::Values(Proto::H1, Proto::H2),
                         [](const auto& p) { return std::string(name(p.param)); });

// Switched-off route groups answer as unlisted paths, without asking for a token.
TEST(FrontSwitches, RoutesOffAreUnlisted) {
  FakeCore core;
  // A separate daemon with its own fake core, since the suite's daemon has these routes on. No
  // token is sent, so a 404 rather than a 401 shows the routes are absent, not guarded.
  Daemon d("listen_addr: 127.0.0.1:0\nportal_token: t\ncore_url: " + core.url() +
           "\ncore_token: c\nportal_routes_enabled: false\n");
  ASSERT_TRUE(d.started()) << d.err();
  for (Proto p : {Proto::H1, Proto::H2}) {
    for (const char* path : {"/v1/subscriptions/S", "/v1/lookup/public-endpoint", "/capport/api"}) {
      Reply r = send({.url = d.base() + path, .proto = p});
      EXPECT_EQ(r.status, 404) << path;
      EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n");
    }
  }
  EXPECT_EQ(core.requestCount(), 0u);
}

}  // namespace
}  // namespace ostrel::e2e
