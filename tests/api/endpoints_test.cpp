// The endpoints against a scripted core over real HTTP: answers, refusals,
// log lines, and the exact sequence of core calls each request makes.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "api/server.h"
#include "harness.h"
#include "support/fake_core.h"

namespace ostrel::api {
namespace {

using namespace testing;
using ostrel::testing::FakeAnswer;
using ostrel::testing::FakeCore;

// 2024-05-01T08:00:00Z
constexpr timefmt::Time kNow{1714550400, 0};

// msg is pasted in raw, so this only fits messages with no quote or backslash.
std::string errorBody(std::string_view msg) { return "{\"error\":\"" + std::string(msg) + "\"}\n"; }

// The expected ERROR line once logTail has dropped the time. path is the gateway's request path,
// without the query string.
std::string southLine(std::string_view err, std::string_view path) {
  return "{\"level\":\"ERROR\",\"msg\":\"south call failed\",\"err\":\"" + std::string(err) + "\",\"path\":\"" +
         std::string(path) + "\"}";
}

// id 42 is what LinkLine expects to be sent as subscription_id, and tenant "T" is what the wall
// upsert is expected to send back.
const std::string kSub =
    R"({"id":42,"portal_subscription_id":"P","tenant":"T","internet_active":true,"abuse_isolated":false})";

// lines is pasted in as raw JSON, so callers can pass "null" as well as an array.
std::string envelope(std::string_view lines) {
  return "{\"subscription\":" + kSub + ",\"lines\":" + std::string(lines) + "}";
}

class Endpoints : public ::testing::Test {
 protected:
  // Tests that need another configuration call build again, which replaces handler_.
  void SetUp() override { build(testConfig()); }

  void build(config::Config cfg) {
    // Each core call gets 500 ms, which is what lets a hanging FakeAnswer turn into a time-out.
    // ASSERT_FALSE returns from build on failure.
    auto [client, err] = core::Client::New(core_.url(), "coretok", std::chrono::milliseconds(500));
    ASSERT_FALSE(err) << err.text();
    // The fixed clock makes the captive-portal times exact: walled_until 08:01:30.7Z against kNow
    // (08:00:00Z) gives 90 seconds remaining.
    handler_ = newRouter(std::move(cfg), client, logs_.logger, [] { return kNow; }).first;
  }

  // Every call carries the bearer token, so the requests reach the endpoint handlers.
  Answer call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    return serve(ioc_, handler_,
                 {.method = std::move(method),
                  .target = std::move(target),
                  .body = std::move(body),
                  .headers = {{"Authorization", "Bearer s3cret"}}});
  }

  /// "METHOD target" of every core request so far, then forgets them.
  std::vector<std::string> coreCalls() {
    std::vector<std::string> out;
    for (const auto& r : core_.requests()) out.push_back(r.method + " " + r.target);
    // The full requests are kept before reset, so bodies can be checked by index. Tests also call
    // this just to clear the count before the next request.
    lastRequests_ = core_.requests();
    core_.reset();
    return out;
  }

  /// The log lines (time dropped) other than the audit line, which must be last.
  std::vector<std::string> logLines(std::string_view wantReason) {
    // take empties the capture, and logTail strips the time from each line.
    auto lines = logs_.take();
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(logTail(l));
    EXPECT_FALSE(out.empty());
    // Returning early avoids calling back() on an empty vector.
    if (out.empty()) return out;
    const std::string audit = out.back();
    out.pop_back();
    EXPECT_NE(audit.find("\"msg\":\"oss\""), std::string::npos) << audit;
    // An empty wantReason means an admitted request, with no "reason" key at all.
    if (wantReason.empty()) {
      EXPECT_NE(audit.find("\"verdict\":\"admitted\""), std::string::npos) << audit;
      EXPECT_EQ(audit.find("\"reason\""), std::string::npos) << audit;
    } else {
      EXPECT_NE(audit.find("\"verdict\":\"refused\""), std::string::npos) << audit;
      EXPECT_NE(audit.find("\"reason\":\"" + std::string(wantReason) + "\""), std::string::npos) << audit;
    }
    return out;
  }

  FakeCore core_;
  LogCapture logs_;
  asio::io_context ioc_;
  http::Handler handler_;
  // The requests seen by the latest coreCalls, in order.
  std::vector<ostrel::testing::FakeRequest> lastRequests_;
};

// ---- Subscription seeding ------------------------------------------------------

TEST_F(Endpoints, PutSubscriptionShowsWhatTheCoreStored) {
  // The id is used as its raw text "a%2Fb", so its '%' is escaped to %25 on the way to the core.
  core_.on(
      "PUT", "/v0/subscriptions/portal/a%252Fb",
      {200, R"({"id":7,"portal_subscription_id":"zz","tenant":"T2","internet_active":false,"abuse_isolated":true})"});
  Answer a = call("PUT", "/v1/subscriptions/a%2Fb", R"({"tenant":"","internet_active":true,"abuse_isolated":false})");
  EXPECT_EQ(a.status, 200);
  // Flags and tenant come from the core's stored record, while subscription_id echoes the
  // requested id, not the core's "zz". Keys are written in sorted order.
  EXPECT_EQ(a.body,
            "{\"abuse_isolated\":true,\"internet_active\":false,\"subscription_id\":\"a%2Fb\",\"tenant\":\"T2\"}\n");
  EXPECT_EQ(coreCalls(), std::vector<std::string>{"PUT /v0/subscriptions/portal/a%252Fb"});
  // The forwarded body has its keys sorted and keeps the empty tenant.
  EXPECT_EQ(lastRequests_[0].body, R"({"abuse_isolated":false,"internet_active":true,"tenant":""})");
  EXPECT_TRUE(logLines("").empty());
}

TEST_F(Endpoints, PutSubscriptionCoreFailures) {
  // The core's 400 and 404 map to the same client statuses without an ERROR line. Any other status
  // gives 502 and logs "core <status>: <body>".
  struct Case {
    FakeAnswer answer;
    int status;
    std::string message;
    std::string reason;
    std::string logged;  // the err of the ERROR line, when one is written
  } cases[] = {
      {{400, "bad id"}, 400, "invalid subscription id", "schema", ""},
      {{404, "nope"}, 404, "unknown subscription or line", "unknown_target", ""},
      {{409, "busy"}, 502, "core unavailable", "core_unavailable", "core 409: busy"},
      {{500, "boom"}, 502, "core unavailable", "core_unavailable", "core 500: boom"},
  };
  for (auto& c : cases) {
    // The queued answer serves the one upsert each case makes.
    core_.push(c.answer);
    Answer a = call("PUT", "/v1/subscriptions/S", R"({"tenant":"t","internet_active":true,"abuse_isolated":true})");
    EXPECT_EQ(a.status, c.status) << c.message;
    EXPECT_EQ(a.body, errorBody(c.message));
    EXPECT_EQ(coreCalls().size(), 1u);
    auto lines = logLines(c.reason);
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{southLine(c.logged, "/v1/subscriptions/S")});
    }
  }
}

TEST_F(Endpoints, PutSubscriptionBadBodyMakesNoCall) {
  // A missing field, a null flag and an empty body are all refused before any core call. take
  // discards each audit line.
  for (const char* body : {"{}", R"({"tenant":"t","internet_active":null,"abuse_isolated":false})", ""}) {
    Answer a = call("PUT", "/v1/subscriptions/S", std::string(body));
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_TRUE(coreCalls().empty());
    logs_.take();
  }
}

TEST_F(Endpoints, GetSubscriptionWithLineStatuses) {
  core_.on("GET", "/v0/subscriptions/portal/S",
           {200, envelope(R"([{"circuit_id":"L1","tier":"gold","walled_state":"none"},)"
                          R"({"circuit_id":"a/b","tier":"","walled_state":"no_service"},)"
                          R"({"circuit_id":"L3","tier":"t<3","walled_state":""}])")});
  core_.on("GET", "/v0/lines/L1/status", {200, R"({"leases":null,"other":1,"public_endpoint":{"port":5.0}})"});
  core_.on("GET", "/v0/lines/a%2Fb/status", {500, "down"});
  core_.on("GET", "/v0/lines/L3/status", {200, R"({"leases":[{"ip":"10.0.0.1","n":1e21}],"x":true})"});
  Answer a = call("GET", "/v1/subscriptions/S");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"abuse_isolated\":false,\"internet_active\":true,\"lines\":["
            "{\"circuit_id\":\"L1\",\"leases\":null,\"public_endpoint\":{\"port\":5},\"tier\":\"gold\",\"walled_"
            "state\":\"none\"},"
            "{\"circuit_id\":\"a/b\",\"tier\":\"\",\"walled_state\":\"no_service\"},"
            "{\"circuit_id\":\"L3\",\"leases\":[{\"ip\":\"10.0.0.1\",\"n\":1e+21}],\"tier\":\"t\\u003c3\",\"walled_"
            "state\":\"\"}"
            "],\"subscription_id\":\"S\",\"tenant\":\"T\"}\n");
  EXPECT_EQ(coreCalls(), (std::vector<std::string>{"GET /v0/subscriptions/portal/S", "GET /v0/lines/L1/status",
                                                   "GET /v0/lines/a%2Fb/status", "GET /v0/lines/L3/status"}));
  EXPECT_TRUE(logLines("").empty());  // a failed status call is not logged
}

TEST_F(Endpoints, GetSubscriptionWithoutLines) {
  // A null lines value is answered like an empty list.
  for (const char* lines : {"[]", "null"}) {
    core_.on("GET", "/v0/subscriptions/portal/S", {200, envelope(lines)});
    Answer a = call("GET", "/v1/subscriptions/S");
    EXPECT_EQ(a.body,
              "{\"abuse_isolated\":false,\"internet_active\":true,\"lines\":[],\"subscription_id\":\"S\",\"tenant\":"
              "\"T\"}\n");
    EXPECT_EQ(coreCalls().size(), 1u);
    logs_.take();
  }
}

TEST_F(Endpoints, GetSubscriptionTimesOut) {
  // The hanging answer outlives the 500 ms per-call limit, so the call fails as a time-out.
  core_.push(FakeAnswer::hang());
  Answer a = call("GET", "/v1/subscriptions/S");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, errorBody("core unavailable"));
  auto lines = logLines("core_unavailable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"south call failed\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"path\":\"/v1/subscriptions/S\""), std::string::npos);
}

// Cancellation (the client left, RST_STREAM, the server's deadline or shutdown
// cut) while a core call runs: that call fails with "context canceled" like
// any core failure, no core call starts after it, and whatever the handler
// answers, it is audited once.
TEST_F(Endpoints, CancelledRequestFailsItsCoreCallsAuditedOnce) {
  const std::string twoLines = envelope(R"([{"circuit_id":"L1","tier":"","walled_state":"none"},)"
                                        R"({"circuit_id":"L2","tier":"","walled_state":"none"}])");
  struct Case {
    const char* name;
    std::vector<FakeAnswer> core;  // in call order; the last one hangs
    int status;
    std::vector<std::string> logged;  // besides the audit line
    std::string reason;
  } cases[] = {
      {"during the subscription call",
       {FakeAnswer::hang()},
       502,
       {southLine("context canceled", "/v1/subscriptions/S")},
       "core_unavailable"},
      // The first line's status fails (a line is listed without it); the
      // second line's status call never starts.
      {"during a line status call", {{200, twoLines}, FakeAnswer::hang()}, 200, {}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers are consumed in call order; the last one hangs, keeping that call in flight.
    for (auto& a : c.core) core_.push(a);
    http::Request r;
    prepare({.method = "GET", .target = "/v1/subscriptions/S", .headers = {{"Authorization", "Bearer s3cret"}}}, r);
    // body is referenced by r and lives until the loop iteration ends, after the io_context has
    // stopped running the handler.
    StringBody body("");
    r.body = &body;
    Recorder w;
    asio::cancellation_signal cancel;
    bool done = false;
    std::exception_ptr ex;
    // The bound slot carries cancel.emit into the handler's pending core call. The completion
    // records any escaping exception and marks the handler done.
    asio::co_spawn(ioc_, handler_(w, r), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     ex = e;
                     done = true;
                   }));
    // restart is needed before each run_for, because the io_context may have stopped after running
    // out of work.
    ioc_.restart();
    // The context runs in 10 ms steps, up to about 5 s, until every scripted request has reached
    // the fake core. Only then is the hanging call known to be in flight.
    for (int i = 0; i < 500 && core_.requestCount() < c.core.size(); ++i) ioc_.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(core_.requestCount(), c.core.size());
    cancel.emit(asio::cancellation_type::terminal);
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(done);
    // The handler turns the cancellation into an answer, so no exception escapes the coroutine.
    EXPECT_FALSE(ex);
    EXPECT_EQ(w.status, c.status);
    // The call count stays at the number of scripted answers; in the second case, L2's status is
    // never requested.
    EXPECT_EQ(coreCalls().size(), c.core.size());
    EXPECT_EQ(logLines(c.reason), c.logged);
  }
}

// Linking reads the subscription first to learn its core id (42). The answer keeps only circuit_id
// and tier, dropping walled_state.
TEST_F(Endpoints, LinkLine) {
  core_.on("GET", "/v0/subscriptions/portal/S", {200, envelope("[]")});
  core_.on("PUT", "/v0/lines/a%2Fb/subscription", {200, R"({"circuit_id":"a/b","tier":"silver","walled_state":"x"})"});
  Answer a = call("PUT", "/v1/subscriptions/S/lines/a%2Fb");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"circuit_id\":\"a/b\",\"tier\":\"silver\"}\n");
  EXPECT_EQ(coreCalls(),
            (std::vector<std::string>{"GET /v0/subscriptions/portal/S", "PUT /v0/lines/a%2Fb/subscription"}));
  EXPECT_EQ(lastRequests_[1].body, R"({"subscription_id":42})");
  logLines("");

  // The core refusing the link is a core failure; an unknown subscription a 404.
  core_.on("GET", "/v0/subscriptions/portal/S", {200, envelope("[]")});
  // Unlike a 404, a 409 on the link is a core failure: 502 with an ERROR line.
  core_.on("PUT", "/v0/lines/L/subscription", {409, "taken"});
  a = call("PUT", "/v1/subscriptions/S/lines/L");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(logLines("core_unavailable"),
            std::vector<std::string>{southLine("core 409: taken", "/v1/subscriptions/S/lines/L")});
  coreCalls();
  // The 404 answers the subscription read for X, so no link call follows.
  core_.push({404, ""});
  a = call("PUT", "/v1/subscriptions/X/lines/L");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, errorBody("unknown subscription or line"));
  EXPECT_EQ(coreCalls().size(), 1u);
  EXPECT_TRUE(logLines("unknown_target").empty());
}

// The DELETE is sent only when the circuit id is among the subscription's lines. Lines without
// tier or walled_state still count.
TEST_F(Endpoints, UnlinkLine) {
  core_.on("GET", "/v0/subscriptions/portal/S",
           {200, envelope(R"([{"circuit_id":"ABC"},{"circuit_id":"a/b","tier":"gold"}])")});
  core_.on("DELETE", "/v0/lines/a%2Fb/subscription", {200, R"({"circuit_id":"a/b","tier":"bronze"})"});
  Answer a = call("DELETE", "/v1/subscriptions/S/lines/a%2Fb");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"circuit_id\":\"a/b\",\"tier\":\"bronze\"}\n");
  EXPECT_EQ(coreCalls(),
            (std::vector<std::string>{"GET /v0/subscriptions/portal/S", "DELETE /v0/lines/a%2Fb/subscription"}));
  logLines("");

  core_.on("GET", "/v0/subscriptions/portal/S", {200, envelope(R"([{"circuit_id":"ABC"}])")});
  // Membership is case-sensitive: "abc" does not match "ABC", so the answer is 409 with no DELETE
  // and no ERROR line.
  a = call("DELETE", "/v1/subscriptions/S/lines/abc");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, errorBody("line not linked to this subscription"));
  EXPECT_EQ(coreCalls(), std::vector<std::string>{"GET /v0/subscriptions/portal/S"});
  EXPECT_TRUE(logLines("not_member").empty());
}

// ---- Line policy ------------------------------------------------------------------

std::string fiveLines() {
  // Five lines, L1 to L5, all with walled_state "none", so none is skipped.
  std::string l = "[";
  for (int i = 1; i <= 5; ++i) {
    if (i > 1) l += ",";
    l += R"({"circuit_id":"L)" + std::to_string(i) + R"(","tier":"t","walled_state":"none"})";
  }
  return envelope(l + "]");
}

TEST_F(Endpoints, WallStopsAtTheFirstFailedLine) {
  core_.on("GET", "/v0/subscriptions/portal/S", {200, fiveLines()});
  // The order is: read the subscription, upsert it with the new flags, then PUT each line's policy
  // in list order. The 500 on L3 ends the run, so L4 and L5 are never called.
  core_.on("PUT", "/v0/lines/L3/policy", {500, "boom"});
  Answer a = call("PUT", "/v1/subscriptions/S/wall", R"({"internet_active":false,"abuse_isolated":false})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, errorBody("core unavailable"));
  EXPECT_EQ(coreCalls(), (std::vector<std::string>{"GET /v0/subscriptions/portal/S", "PUT /v0/subscriptions/portal/S",
                                                   "PUT /v0/lines/L1/policy", "PUT /v0/lines/L2/policy",
                                                   "PUT /v0/lines/L3/policy"}));
  // The tenant goes back as read, with the new flags.
  EXPECT_EQ(lastRequests_[1].body, R"({"abuse_isolated":false,"internet_active":false,"tenant":"T"})");
  // With both flags false, the policy sent is "no_service".
  EXPECT_EQ(lastRequests_[2].body, R"({"walled_state":"no_service"})");
  EXPECT_EQ(logLines("core_unavailable"),
            std::vector<std::string>{southLine("core 500: boom", "/v1/subscriptions/S/wall")});
}

TEST_F(Endpoints, WallSkipsOnlyNotActivated) {
  core_.on("GET", "/v0/subscriptions/portal/S",
           {200, envelope(R"([{"circuit_id":"A","walled_state":"not_activated"},)"
                          R"({"circuit_id":"B","walled_state":"Not_activated"},)"
                          R"({"circuit_id":"C","walled_state":"not_activated "},)"
                          R"({"circuit_id":"D","walled_state":"not_activated"}])")});
  // Only the exact text "not_activated" is skipped. B (other case) and C (trailing space) are
  // updated, giving 2 skipped and 2 updated. The flags true and true yield "abuse_ack_pending".
  Answer a = call("PUT", "/v1/subscriptions/S/wall", R"({"internet_active":true,"abuse_isolated":true})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"lines_skipped\":2,\"lines_updated\":2,\"walled_state\":\"abuse_ack_pending\"}\n");
  EXPECT_EQ(coreCalls(), (std::vector<std::string>{"GET /v0/subscriptions/portal/S", "PUT /v0/subscriptions/portal/S",
                                                   "PUT /v0/lines/B/policy", "PUT /v0/lines/C/policy"}));
  logLines("");

  // No lines: the flags are still stored.
  core_.on("GET", "/v0/subscriptions/portal/S", {200, envelope("[]")});
  a = call("PUT", "/v1/subscriptions/S/wall", R"({"internet_active":true,"abuse_isolated":false})");
  EXPECT_EQ(a.body, "{\"lines_skipped\":0,\"lines_updated\":0,\"walled_state\":\"none\"}\n");
  // Two calls: the read and the upsert.
  EXPECT_EQ(coreCalls().size(), 2u);
  logLines("");
}

TEST_F(Endpoints, WallCoreRefusals) {
  // A 400 to the upsert is a core failure here.
  core_.on("GET", "/v0/subscriptions/portal/S", {200, fiveLines()});
  // Unlike the PUT subscription endpoint, a 400 on the wall upsert becomes 502, and no line policy
  // follows it.
  core_.on("PUT", "/v0/subscriptions/portal/S", {400, "bad"});
  Answer a = call("PUT", "/v1/subscriptions/S/wall", R"({"internet_active":true,"abuse_isolated":false})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(coreCalls().size(), 2u);
  logLines("core_unavailable");
  // An unknown subscription: no upsert.
  core_.push({404, ""});
  a = call("PUT", "/v1/subscriptions/S/wall", R"({"internet_active":true,"abuse_isolated":false})");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, errorBody("unknown subscription or line"));
  EXPECT_EQ(coreCalls().size(), 1u);
  logLines("unknown_target");
}

TEST_F(Endpoints, Tier) {
  core_.on("GET", "/v0/subscriptions/portal/S",
           {200, envelope(R"([{"circuit_id":"x"},{"circuit_id":"a/b","tier":"gold"}])")});
  // The tier is forwarded exactly as given, even " ", and the answer carries the core's "GOLD".
  core_.on("PUT", "/v0/lines/a%2Fb/policy", {200, R"({"circuit_id":"a/b","tier":"GOLD","walled_state":"none"})"});
  Answer a = call("PUT", "/v1/subscriptions/S/lines/a%2Fb/tier", R"({"tier":" "})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"circuit_id\":\"a/b\",\"tier\":\"GOLD\"}\n");
  EXPECT_EQ(coreCalls(), (std::vector<std::string>{"GET /v0/subscriptions/portal/S", "PUT /v0/lines/a%2Fb/policy"}));
  EXPECT_EQ(lastRequests_[1].body, R"({"tier":" "})");
  logLines("");

  struct Case {
    std::string cid;
    std::optional<FakeAnswer> policy;
    int status;
    std::string message;
    std::string reason;
    std::size_t calls;
  } cases[] = {
      {"X", std::nullopt, 404, "unknown subscription or line", "not_member", 1},
      {"x", FakeAnswer{400, "no such tier"}, 400, "unknown tier", "unknown_tier", 2},
      {"x", FakeAnswer{404, ""}, 404, "unknown subscription or line", "unknown_target", 2},
      {"x", FakeAnswer{503, "later"}, 502, "core unavailable", "core_unavailable", 2},
  };
  for (auto& c : cases) {
    // The subscription lists only "x". "X" fails the exact membership check after the read alone,
    // which is why it needs no scripted PUT.
    core_.on("GET", "/v0/subscriptions/portal/S", {200, envelope(R"([{"circuit_id":"x"}])")});
    if (c.policy) core_.on("PUT", "/v0/lines/x/policy", *c.policy);
    a = call("PUT", "/v1/subscriptions/S/lines/" + c.cid + "/tier", R"({"tier":"gold"})");
    EXPECT_EQ(a.status, c.status) << c.reason;
    EXPECT_EQ(a.body, errorBody(c.message));
    EXPECT_EQ(coreCalls().size(), c.calls) << c.reason;
    logLines(c.reason);
  }
}

// ---- Lookup -----------------------------------------------------------------------

TEST_F(Endpoints, LookupAsksTheCoreCanonically) {
  const std::pair<std::string, std::string> cases[] = {
      {"ip=192.0.2.1&port=0", "ip=192.0.2.1&port=0"},
      {"ip=192.0.2.1&port=0080", "ip=192.0.2.1&port=80"},
      {"ip=2001:DB8:0:0:0:0:0:1", "ip=2001%3Adb8%3A%3A1"},
      {"ip=2001:db8::1&port=", "ip=2001%3Adb8%3A%3A1"},
      {"ip=::ffff:192.0.2.1", "ip=%3A%3Affff%3A192.0.2.1"},
      {"ip=fe80::1%25eth0", "ip=fe80%3A%3A1%25eth0"},
      {"port=8080&ip=192.0.2.7&at=2024-05-01T10:00:00%2B02:00&ip=x",
       "at=2024-05-01T10%3A00%3A00%2B02%3A00&ip=192.0.2.7&port=8080"},
      {"ip=192.0.2.1&port=1&at=", "ip=192.0.2.1&port=1"},
  };
  for (const auto& [query, sent] : cases) {
    core_.push({200, "{}"});
    Answer a = call("GET", "/v1/lookup/public-endpoint?" + query);
    EXPECT_EQ(a.status, 200) << query;
    EXPECT_EQ(coreCalls(), std::vector<std::string>{"GET /v0/mapping/reverse?" + sent}) << query;
    logLines("");
  }
}

TEST_F(Endpoints, LookupAnswers) {
  // circuit_id is copied as any JSON value. portal_subscription_id comes only from a subscription
  // object holding it. When inside_addr is present, even as null, it becomes "matched"; otherwise
  // matched_prefix does. With neither, the key is left out.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", R"({"circuit_id":null,"portal_subscription_id":null})"},
      {"null", R"({"circuit_id":null,"portal_subscription_id":null})"},
      {R"({"circuit_id":"C","subscription":{"portal_subscription_id":"P","id":1},"inside_addr":null,"matched_prefix":"10.0.0.0/8","x":1})",
       R"({"circuit_id":"C","matched":null,"portal_subscription_id":"P"})"},
      {R"({"circuit_id":7,"subscription":"P","matched_prefix":"a&b"})",
       R"({"circuit_id":7,"matched":"a\u0026b","portal_subscription_id":null})"},
      {R"({"subscription":null,"inside_addr":{"ip":"10.0.0.2","port":1.5}})",
       R"({"circuit_id":null,"matched":{"ip":"10.0.0.2","port":1.5},"portal_subscription_id":null})"},
      {R"({"subscription":{}})", R"({"circuit_id":null,"portal_subscription_id":null})"},
  };
  for (const auto& [core, want] : cases) {
    core_.push({200, core});
    Answer a = call("GET", "/v1/lookup/public-endpoint?ip=2001:db8::1");
    EXPECT_EQ(a.status, 200) << core;
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.body, want + "\n") << core;
    coreCalls();
    logLines("");
  }
}

TEST_F(Endpoints, LookupCoreFailures) {
  struct Case {
    FakeAnswer answer;
    int status;
    std::string reason;
    bool logged;
  } cases[] = {
      {{404, ""}, 404, "no_subscriber", false},      {{409, ""}, 404, "no_subscriber", false},
      {{400, "bad"}, 502, "core_unavailable", true}, {{500, "boom"}, 502, "core_unavailable", true},
      {{200, "[1]"}, 502, "core_unavailable", true},
  };
  for (auto& c : cases) {
    core_.push(c.answer);
    Answer a = call("GET", "/v1/lookup/public-endpoint?ip=2001:db8::1");
    EXPECT_EQ(a.status, c.status) << c.reason;
    EXPECT_EQ(a.body, errorBody(c.status == 404 ? "no subscriber" : "core unavailable"));
    auto lines = logLines(c.reason);
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
    coreCalls();
  }
}

// ---- Captive portal ---------------------------------------------------------------

class Capport : public Endpoints {
 protected:
  // The device request carries no Authorization header; its source is the given peer address.
  Answer ask(std::string remote = "192.0.2.10:40000") {
    return serve(ioc_, handler_, {.method = "GET", .target = "/capport/api", .remoteAddr = std::move(remote)});
  }
  static std::string base() {
    return R"({"can-extend-session":false,"captive":false,"user-portal-url":"https://portal.example/?a=1\u0026b=2"})"
           "\n";
  }
};

TEST_F(Capport, PeerAddressToTheCore) {
  // An IPv4-mapped peer is sent as plain IPv4. IPv6 is lower-cased and compressed and sent without
  // the port.
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.10:40000", "ip=192.0.2.10&port=40000"},
      {"[::ffff:192.0.2.10]:40000", "ip=192.0.2.10&port=40000"},
      {"[2001:DB8::5]:1234", "ip=2001%3Adb8%3A%3A5"},
  };
  for (const auto& [remote, sent] : cases) {
    Answer a = ask(remote);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/captive+json");
    EXPECT_EQ(a.headers.get("Cache-Control"), "private, max-age=30");
    EXPECT_EQ(a.body, base());
    EXPECT_EQ(coreCalls(), std::vector<std::string>{"GET /v0/mapping/reverse?" + sent}) << remote;
    logLines("");
  }
}

TEST_F(Capport, CoreFailureGivesTheBaseAnswer) {
  // A failed core call still gives the device a 200 base answer. It logs an INFO line, not an
  // ERROR, and the request is audited as admitted.
  core_.push({500, "boom"});
  Answer a = ask();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, base());
  EXPECT_EQ(logLines(""), std::vector<std::string>{"{\"level\":\"INFO\",\"msg\":\"capport: no line for source\","
                                                   "\"ip\":\"192.0.2.10\",\"err\":\"core 500: boom\"}"});
}

TEST_F(Capport, Decision) {
  const std::string portal = R"("user-portal-url":"https://portal.example/?a=1\u0026b=2")";
  const std::string captiveNoTime = R"({"can-extend-session":false,"captive":true,)" + portal + "}\n";
  // The captive answer with a deadline. Its keys are in sorted order, so the expire fields sit
  // between captive and user-portal-url.
  auto timed = [&](std::string_view expire, std::string_view secs) {
    return R"({"can-extend-session":false,"captive":true,"expire-date":")" + std::string(expire) +
           R"(","seconds-remaining":)" + std::string(secs) + "," + portal + "}\n";
  };
  // Captive means walled_state is a string other than exactly "none" ("None" is captive). A
  // walled_until strictly after kNow adds the whole-second UTC time and the whole seconds left:
  // 08:00:00.4Z gives 0, and 12:30:00.999+02:00 gives 10:30:00Z and 9000. At or before kNow, the
  // answer is the base one. For year 9999, the nanosecond span saturates at the int64 limit,
  // 9223372036854775807 ns, which is 9223372036 s. An unusable walled_until means captive without
  // times. Any other shape gives the base answer.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"line":{"walled_state":"abuse_ack_pending","walled_until":"2024-05-01T08:01:30.7Z"}})",
       timed("2024-05-01T08:01:30Z", "90")},
      {R"({"line":{"walled_state":"abuse_ack_pending","walled_until":"2024-05-01T08:00:00.4Z"}})",
       timed("2024-05-01T08:00:00Z", "0")},
      {R"({"line":{"walled_state":"no_service","walled_until":"2024-05-01T12:30:00.999+02:00"}})",
       timed("2024-05-01T10:30:00Z", "9000")},
      {R"({"line":{"walled_state":"no_service","walled_until":"9999-12-31T23:59:59Z"}})",
       timed("9999-12-31T23:59:59Z", "9223372036")},
      {R"({"line":{"walled_state":"no_service","walled_until":"2024-05-01T08:00:00Z"}})", base()},
      {R"({"line":{"walled_state":"no_service","walled_until":"2024-05-01T07:59:59.999Z"}})", base()},
      {R"({"line":{"walled_state":"none","walled_until":"2024-05-02T08:00:00Z"}})", base()},
      {R"({"line":{"walled_state":"no_service"}})", captiveNoTime},
      {R"({"line":{"walled_state":"None"}})", captiveNoTime},
      {R"({"line":{"walled_state":"no_service","walled_until":"soon"}})", captiveNoTime},
      {R"({"line":{"walled_state":"no_service","walled_until":""}})", captiveNoTime},
      {R"({"line":{"walled_state":"no_service","walled_until":5}})", captiveNoTime},
      {R"({"line":{"walled_state":7}})", base()},
      {R"({"line":"no_service"})", base()},
      {R"({"walled_state":"no_service"})", base()},
      {"null", base()},
  };
  for (const auto& [core, want] : cases) {
    core_.push({200, core});
    Answer a = ask();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, want) << core;
    coreCalls();
    EXPECT_TRUE(logLines("").empty());
  }
}

TEST_F(Capport, VenueWhenConfigured) {
  config::Config cfg = testConfig();
  cfg.CapportVenueURL = "https://venue.example/<x>";
  build(cfg);
  core_.push({200, R"({"line":{"walled_state":"no_service","walled_until":"2024-05-01T08:01:00Z"}})"});
  Answer a = ask();
  EXPECT_EQ(
      a.body,
      R"({"can-extend-session":false,"captive":true,"expire-date":"2024-05-01T08:01:00Z","seconds-remaining":60,)"
      R"("user-portal-url":"https://portal.example/?a=1\u0026b=2","venue-info-url":"https://venue.example/\u003cx\u003e"})"
      "\n");
}

}  // namespace
}  // namespace ostrel::api

namespace ostrel::api {
namespace {

// The budget of core calls in flight, seen from the handlers: one slot, which
// the captive portal may use too.
TEST(CoreBudget, RefusalsAnswerLikeAnUnreachableCore) {
  using namespace std::chrono_literals;
  FakeCore core;
  // Every answer is delayed 400 ms, past the client's 250 ms limit, so an admitted call always
  // times out.
  core.setDefault(FakeAnswer(200, R"({"line":{"walled_state":"no_service"}})").after(400ms));
  auto [client, err] = core::Client::New(core.url(), "coretok", 250ms, {1, 100, 0});
  ASSERT_FALSE(err) << err.text();
  LogCapture logs;
  http::Handler h = newRouter(testConfig(), client, logs.logger, [] { return kNow; }).first;
  asio::io_context ioc;
  const Call device{.target = "/capport/api", .remoteAddr = "192.0.2.10:40000"};
  const Call lookup{.target = "/v1/lookup/public-endpoint?ip=2001:db8::1",
                    .headers = {{"Authorization", "Bearer s3cret"}}};
  const std::string base =
      R"({"can-extend-session":false,"captive":false,"user-portal-url":"https://portal.example/?a=1\u0026b=2"})"
      "\n";
  // Keeps only the captured lines that contain msg, dropping the rest, time stripped.
  auto lines = [&](std::string_view msg) {
    std::vector<std::string> out;
    for (const auto& l : logs.take()) {
      if (l.find(msg) != std::string::npos) out.push_back(logTail(l));
    }
    return out;
  };

  // Two devices at once: the first holds the slot (and times out at the core),
  // the second is answered at once with the base answer.
  auto t0 = std::chrono::steady_clock::now();
  // serveTogether runs both requests at once. The refused device finishes first, which is why
  // "core busy" is logged before the time-out.
  std::vector<Answer> a = serveTogether(ioc, h, {device, device});
  EXPECT_EQ(a[0].status, 200);
  EXPECT_EQ(a[1].status, 200);
  EXPECT_EQ(a[0].body, base);
  EXPECT_EQ(a[1].body, base);
  EXPECT_EQ(
      lines("capport: no line for source"),
      (std::vector<std::string>{
          R"({"level":"INFO","msg":"capport: no line for source","ip":"192.0.2.10","err":"core busy"})",
          R"({"level":"INFO","msg":"capport: no line for source","ip":"192.0.2.10","err":"core call timed out after 250 ms"})"}));
  // Only the request holding the slot reached the core.
  EXPECT_EQ(core.requests().size(), 1u);
  core.reset();
  core.setDefault(FakeAnswer(200, "{}").after(400ms));

  // Two lookups at once: the second waits for the slot, and its time-out
  // passes first.
  a = serveTogether(ioc, h, {lookup, lookup});
  for (const Answer& x : a) {
    EXPECT_EQ(x.status, 502);
    EXPECT_EQ(x.body, errorBody("core unavailable"));
  }
  // Here the time-out of the request holding the slot is logged before the waiting request's "core
  // busy".
  EXPECT_EQ(lines("south call failed"),
            (std::vector<std::string>{southLine("core call timed out after 250 ms", "/v1/lookup/public-endpoint"),
                                      southLine("core busy", "/v1/lookup/public-endpoint")}));
  EXPECT_EQ(core.requests().size(), 1u);
  // The whole test ends well under 2 s, since every failure comes at about 250 ms rather than
  // after the 400 ms answers.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace ostrel::api
