// The metrics listener end to end: a table of north requests with known
// outcomes (core answers and a core time-out included), over HTTP/1.1 and
// HTTP/2, then a scrape whose counters must match the table exactly: the
// requests, refusals and core calls (a scrape promtool accepts), and the
// connections and handshakes by protocol.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/fake_core.h"

namespace ostrel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeCore;

const std::string kAuth = "Authorization: Bearer tok";

// Every sample of a scrape, by its series text (name and labels as written).
std::map<std::string, double> samples(const std::string& scrape) {
  std::map<std::string, double> out;
  std::istringstream in(scrape);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// The value of a series, or -1 when the scrape lacks it.
double value(const std::map<std::string, double>& s, const std::string& series) {
  auto it = s.find(series);
  return it == s.end() ? -1 : it->second;
}

// What promtool says of a scrape (empty when it has nothing to say), and
// whether it accepted it.
std::pair<bool, std::string> promtoolCheck(const std::string& scrape) {
  std::string path = (std::filesystem::temp_directory_path() / "ostreld-e2e-scrape-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) return {false, "mkstemp failed"};
  ::close(fd);
  std::ofstream(path) << scrape;
  std::string cmd = "promtool check metrics <" + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string said;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) said += buf;
  int rc = ::pclose(p);
  std::remove(path.c_str());
  return {rc == 0, said};
}

struct Row {
  Proto proto;
  std::string method, path;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  std::optional<FakeAnswer> core;  // the core's answer, when the row reaches it
  long status;
  std::string route;             // the label it is counted under
  std::string reason;            // "" when admitted
  std::string coreOutcome = {};  // the GetSubscription outcome, when it reaches the core
};

// The configuration of a daemon on the fake core, with its metrics listener.
std::string config(const FakeCore& core) {
  return "listen_addr: 127.0.0.1:0\nportal_token: tok\ncore_url: " + core.url() +
         "\ncore_token: c\nmax_body_bytes: 64\nrequest_timeout: 500ms\nmetrics_listen: 127.0.0.1:0\n";
}

// The scrape address the daemon logged; empty when it logged none.
std::string metricsURL(Daemon& d) {
  auto line = d.waitForLog("\"msg\":\"metrics listening\"");
  if (!line) return "";
  const auto at = line->find("\"addr\":\"") + 8;
  return "http://" + line->substr(at, line->find('"', at) - at) + "/metrics";
}

// What sending the table should leave in the scrape.
struct Served {
  std::size_t rows = 0;
  std::map<std::string, double> want;  // request series
  std::map<std::string, double> perRoute;
  std::map<std::string, double> refusals;
  std::map<std::string, double> coreOutcomes;
  double h1 = 0, h2 = 0;
  std::size_t coreCalls = 0;
};

// Sends every row of the table, each on a connection of its own, checking its
// answer; the counts the scrape must then show.
Served serveTable(FakeCore& core, Daemon& d) {
  const std::string sub = R"({"subscription":{"tenant":"T"},"lines":null})";
  const std::string subRoute = "/v1/subscriptions/{subID}";
  const std::vector<Row> rows = {
      {Proto::H1, "GET", "/health", {}, {}, {}, 200, "/health", ""},
      {Proto::H2, "GET", "/health", {}, {}, {}, 200, "/health", ""},
      {Proto::H2, "GET", "/v1/subscriptions/S", {}, {}, {}, 401, "unmatched", "bad_token"},
      {Proto::H1, "GET", "/v1/subscriptions/S", {"Authorization: Bearer no"}, {}, {}, 401, "unmatched", "bad_token"},
      {Proto::H1, "GET", "/nothing", {}, {}, {}, 404, "unmatched", "unlisted"},
      {Proto::H2, "HEAD", "/health", {}, {}, {}, 404, "unmatched", "unlisted"},
      {Proto::H1, "BREW", "/health", {}, {}, {}, 404, "unmatched", "unlisted"},
      {Proto::H2, "POST", "/nothing", {}, std::string(65, 'x'), {}, 413, "unmatched", "body_too_large"},
      {Proto::H2, "PUT", "/v1/subscriptions/S", {kAuth}, "{", {}, 400, subRoute, "schema"},
      {Proto::H2, "GET", "/v1/subscriptions/S", {kAuth}, {}, FakeAnswer(200, sub), 200, subRoute, "", "ok"},
      {Proto::H1, "GET", "/v1/subscriptions/S", {kAuth}, {}, FakeAnswer(200, sub), 200, subRoute, "", "ok"},
      {Proto::H2,
       "GET",
       "/v1/subscriptions/S",
       {kAuth},
       {},
       FakeAnswer(500, "boom"),
       502,
       subRoute,
       "core_unavailable",
       "5xx"},
      {Proto::H1,
       "GET",
       "/v1/subscriptions/S",
       {kAuth},
       {},
       FakeAnswer(404, "{}"),
       404,
       subRoute,
       "unknown_target",
       "4xx"},
      {Proto::H2,
       "GET",
       "/v1/subscriptions/S",
       {kAuth},
       {},
       FakeAnswer::hang(),
       502,
       subRoute,
       "core_unavailable",
       "timeout"},
  };

  Served out;
  out.rows = rows.size();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    if (row.core) {
      core.push(*row.core);
      ++out.coreCalls;
      out.coreOutcomes[row.coreOutcome] += 1;
    }
    Reply r = send({.method = row.method,
                    .url = d.base() + row.path,
                    .headers = row.headers,
                    .body = row.body,
                    .proto = row.proto});
    EXPECT_EQ(r.error, "");
    if (!r.error.empty()) continue;
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.httpVersion, row.proto == Proto::H2 ? "2" : "1.1");
    const std::string method = row.method == "BREW" ? "other" : row.method;
    out.want["ostreld_http_requests_total{route=\"" + row.route + "\",method=\"" + method + "\",status=\"" +
             std::to_string(row.status) + "\"}"] += 1;
    out.perRoute[row.route] += 1;
    if (!row.reason.empty()) out.refusals[row.reason] += 1;
    (row.proto == Proto::H2 ? out.h2 : out.h1) += 1;
  }
  EXPECT_EQ(core.requestCount(), out.coreCalls);
  return out;
}

// A daemon that has served the table.
class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    d = std::make_unique<Daemon>(config(core));
    ASSERT_TRUE(d->started()) << d->err();
    url = metricsURL(*d);
    ASSERT_NE(url, "");
    served = serveTable(core, *d);
    ASSERT_FALSE(HasFailure());
  }

  FakeCore core;
  std::unique_ptr<Daemon> d;
  std::string url;
  Served served;
};

TEST_F(Metrics, RequestsRefusalsAndCoreCallsMatchTheTable) {
  Reply scraped = send({.url = url, .proto = Proto::H1});
  ASSERT_EQ(scraped.status, 200) << scraped.error;
  const auto got = samples(scraped.body);

  double requests = 0;
  for (const auto& [series, v] : got) {
    if (series.rfind("ostreld_http_requests_total{", 0) == 0) {
      requests += v;
      EXPECT_EQ(served.want.count(series), 1u) << "unexpected " << series << " " << v;
    }
  }
  EXPECT_EQ(requests, static_cast<double>(served.rows));
  for (const auto& [series, n] : served.want) EXPECT_EQ(value(got, series), n) << series;
  for (const auto& [route, n] : served.perRoute) {
    EXPECT_EQ(value(got, "ostreld_http_request_duration_seconds_count{route=\"" + route + "\"}"), n) << route;
  }
  for (const char* reason : {"bad_token", "body_too_large", "core_unavailable", "no_subscriber", "not_member", "schema",
                             "unknown_target", "unknown_tier", "unlisted", "status", "other"}) {
    const double n = served.refusals.count(reason) ? served.refusals[reason] : 0;
    EXPECT_EQ(value(got, std::string("ostreld_http_refusals_total{reason=\"") + reason + "\"}"), n) << reason;
  }
  // Only GetSubscription was called, with the outcomes of the table.
  for (const char* op : {"UpsertSubscription", "GetSubscription", "LinkLine", "UnlinkLine", "PutLinePolicy",
                         "LineStatus", "MappingReverse"}) {
    const bool get = std::string(op) == "GetSubscription";
    for (const char* outcome : {"ok", "1xx", "3xx", "4xx", "5xx", "timeout", "cancelled", "transport_error"}) {
      const double n = get && served.coreOutcomes.count(outcome) ? served.coreOutcomes[outcome] : 0;
      EXPECT_EQ(
          value(got, std::string("ostreld_core_calls_total{operation=\"") + op + "\",outcome=\"" + outcome + "\"}"), n)
          << op << " " << outcome;
    }
    EXPECT_EQ(value(got, std::string("ostreld_core_call_duration_seconds_count{operation=\"") + op + "\"}"),
              get ? static_cast<double>(served.coreCalls) : 0)
        << op;
  }
  // The time-out took at least the configured 500 ms.
  EXPECT_GE(value(got, R"(ostreld_core_call_duration_seconds_sum{operation="GetSubscription"})"), 0.5);
  EXPECT_EQ(value(got, "ostreld_http_requests_unlabelled_total"), 0);

  if (std::system("promtool --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  auto [accepted, said] = promtoolCheck(scraped.body);
  EXPECT_TRUE(accepted) << said;
  EXPECT_EQ(said, "");
}

TEST_F(Metrics, ConnectionsAndHandshakesByProtocol) {
  // A client that speaks plain HTTP to the TLS listener fails the handshake.
  Reply plain = send({.url = "http://" + d->addr() + "/health", .proto = Proto::H1});
  EXPECT_NE(plain.error, "");

  Reply scraped = send({.url = url, .proto = Proto::H1});
  ASSERT_EQ(scraped.status, 200) << scraped.error;
  const auto got = samples(scraped.body);

  // Each request of the table came on a connection of its own; the failed
  // handshake and the scrape (on the metrics listener) open none that counts.
  EXPECT_EQ(value(got, R"(ostreld_connections_total{protocol="http/1.1"})"), served.h1);
  EXPECT_EQ(value(got, R"(ostreld_connections_total{protocol="h2"})"), served.h2);
  EXPECT_EQ(value(got, "ostreld_tls_handshake_failures_total"), 1);

  // Every client has left: the open connections drain to none, by protocol.
  double open = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    const auto later = samples(send({.url = url, .proto = Proto::H1}).body);
    open = value(later, R"(ostreld_connections_open{protocol="http/1.1"})") +
           value(later, R"(ostreld_connections_open{protocol="h2"})");
    if (open == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(open, 0);
}

}  // namespace
}  // namespace ostrel::e2e
