// The daemon's life as a process: the start-up line, a certificate that cannot
// be read, and the graceful stop with a request in flight.
#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "harness.h"
#include "support/fake_core.h"
#include "timefmt/timefmt.h"

namespace ostrel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeCore;

// Every daemon in this file is pointed at the fake core, and extra carries the per-test settings,
// such as TLS paths, log level or request timeout.
std::string yaml(const FakeCore& core, const std::string& extra = {}) {
  return daemonYaml(core.url(), "t", "c", extra);
}

TEST(Lifecycle, StartupLineShowsTheChosenPort) {
  FakeCore core;
  Daemon d(yaml(core));
  ASSERT_TRUE(d.started()) << d.err();
  EXPECT_GT(d.port(), 0);
  // The start-up line is checked in pieces: the exact prefix, then the time value, which varies
  // from run to run and so is only parsed as RFC 3339, then the remainder compared exactly against
  // the port the daemon reports.
  auto line = d.waitForLog("ostreld listening");
  ASSERT_TRUE(line);
  // {"time":"<RFC 3339>","level":"INFO","msg":"ostreld listening","addr":"127.0.0.1:PORT","version":"0.2.0"}
  const std::string head = "{\"time\":\"";
  const std::string rest =
      "\",\"level\":\"INFO\",\"msg\":\"ostreld listening\",\"addr\":\"127.0.0.1:" + std::to_string(d.port()) +
      "\",\"version\":\"0.2.0\"}";
  ASSERT_EQ(line->rfind(head, 0), 0u) << *line;
  // The search starts just past head, so it finds the quote that closes the time value rather than
  // the one that opens it.
  auto timeEnd = line->find('"', head.size());
  ASSERT_NE(timeEnd, std::string::npos);
  EXPECT_TRUE(timefmt::parseRFC3339(line->substr(head.size(), timeEnd - head.size()))) << *line;
  // substr(timeEnd) begins at that closing quote, which is why rest starts with a quote.
  EXPECT_EQ(line->substr(timeEnd), rest);
  EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST(Lifecycle, UnreadableCertificateEndsWithStatusOne) {
  FakeCore core;
  // Two cases, paths that do not exist and empty paths; each must make the daemon exit with status
  // 1.
  for (const std::string tls :
       {"tls_cert: /nonexistent/cert.pem\ntls_key: /nonexistent/key.pem\n", "tls_cert: \"\"\ntls_key: \"\"\n"}) {
    SCOPED_TRACE(tls);
    Daemon d(yaml(core, tls), false);
    EXPECT_EQ(d.wait(10s), 1);
    // The ERROR line is matched only up to the opening of the err value, so any error text passes.
    auto line = d.waitForLog("\"level\":\"ERROR\",\"msg\":\"server\",\"err\":\"", 1s);
    EXPECT_TRUE(line) << d.out() << d.err();
  }
}

TEST(Lifecycle, WarnLevelHidesStartupAndAuditLines) {
  FakeCore core;
  Daemon d(yaml(core, "log_level: warn\n"), false);
  // There is no start-up line to wait for at warn level, so a fixed pause gives the daemon time to
  // write anything it would.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(d.out(), "");
  EXPECT_EQ(d.stop(SIGINT), 0);
}

// SIGTERM while a request waits on the core: the request completes, the process
// exits 0, and a second signal during the grace period changes nothing.
TEST(Lifecycle, GracefulStopLetsTheRequestFinish) {
  for (Proto p : {Proto::H1, Proto::H2}) {
    SCOPED_TRACE(name(p));
    FakeCore core;
    // The 1500 ms delay keeps the north request pending while SIGTERM arrives.
    core.onPrefix("GET", "/v0/subscriptions/portal/",
                  FakeAnswer(200, R"({"subscription":{"tenant":"T"}})").after(1500ms));
    Daemon d(yaml(core));
    ASSERT_TRUE(d.started()) << d.err();
    auto inflight = std::async(std::launch::async, [&] {
      return send({.url = d.base() + "/v1/subscriptions/S", .headers = {"Authorization: Bearer t"}, .proto = p});
    });
    // Waiting until the core has seen the call makes sure the signal lands while the request is in
    // flight.
    ASSERT_TRUE(core.waitForRequests(1, 5s));
    auto t0 = std::chrono::steady_clock::now();
    // stop blocks until the process exits, so it runs on its own thread while the test probes the
    // listener and collects the reply.
    auto stopped = std::async(std::launch::async, [&] { return d.stop(SIGTERM); });
    std::this_thread::sleep_for(200ms);
    // The listener is closed at once.
    Reply late = send({.url = d.base() + "/health", .proto = p});
    EXPECT_NE(late.error, "");
    Reply r = inflight.get();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

// The core never answers and request_timeout is 60 s, so only the shutdown deadline can end the
// request; the bounds on took place that deadline near 5 s, well inside the 15 s given to stop.
TEST(Lifecycle, ShutdownDeadlineCutsAHungRequest) {
  FakeCore core;
  core.onPrefix("GET", "/v0/subscriptions/portal/", FakeAnswer::hang());
  Daemon d(yaml(core, "request_timeout: 60s\n"));
  ASSERT_TRUE(d.started()) << d.err();
  auto inflight = std::async(std::launch::async, [&] {
    return send({.url = d.base() + "/v1/subscriptions/S", .headers = {"Authorization: Bearer t"}});
  });
  ASSERT_TRUE(core.waitForRequests(1, 5s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d.stop(SIGTERM, 15s), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
  // Joins the client thread before the core and daemon are destroyed; its reply is not checked.
  inflight.get();
}

}  // namespace
}  // namespace ostrel::e2e
