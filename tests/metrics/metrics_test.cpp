// The registry: counts from many threads summed at scrape time, label sets,
// histogram buckets, and the text that a Prometheus server accepts.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "core/client.h"
#include "metrics/metrics.h"
#include "router/router.h"

namespace {

using namespace std::chrono_literals;
using CoreOp = ostrel::core::Operation;
using ostrel::metrics::CoreOutcome;
using ostrel::metrics::LabelSet;
using ostrel::metrics::Protocol;
using ostrel::metrics::Registry;

// The daemon's label sets, each from the module that owns it, as run
// registers them.
void label(Registry& r) {
  // labels returns an error that tests false on success; the same values can be registered again
  // without error, as LabelSetsRefusedAtRegistration shows, which lets the global registry be
  // labelled more than once.
  ASSERT_FALSE(r.labels(LabelSet::Method, ostrel::router::kMethods));
  ASSERT_FALSE(r.labels(LabelSet::Refusal, ostrel::api::kRefusalReasons));
  ASSERT_FALSE(r.labels(LabelSet::CoreOperation, ostrel::core::kOperations));
}

// render appends the scrape text to the string it is given.
std::string rendered(const Registry& r) {
  std::string out;
  r.render(out);
  return out;
}

// The value of the sample written exactly as `series` (name and labels), or -1
// when the scrape has no such line.
double sample(const std::string& scrape, const std::string& series) {
  // Scans line by line; HELP and TYPE comment lines start with "#", so they never match a series
  // name.
  std::istringstream in(scrape);
  std::string line;
  while (std::getline(in, line)) {
    // The space check rejects a longer series sharing the prefix: the name
    // "ostreld_tls_handshake_failures_total" does not match a line where "{" follows it.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  // -1 tells a missing series from one present with value 0.
  return -1;
}

// Four threads each record 1000 of every kind of event while the main thread scrapes; the final
// scrape must show the sums, 4000 each.
TEST(Registry, ThreadsCountApartAndTheScrapeSumsThem) {
  Registry reg;
  label(reg);
  // route returns an index for a route pattern, which requests then carry.
  const int wall = reg.route("/v1/subscriptions/{subID}/wall");
  const int health = reg.route("/health");
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        reg.request(wall, "PUT", 200, "", 3ms);
        reg.request(health, "GET", 200, "", 100us);
        // The unmatched route renders as route="unmatched"; the "unlisted" reason also counts a
        // refusal.
        reg.request(ostrel::metrics::kUnmatchedRoute, "POST", 404, "unlisted", 50us);
        // 20ms lies above the 0.01 bound and within 0.025, which the bucket checks below rely on.
        reg.coreCall(CoreOp::PutLinePolicy, CoreOutcome::Status5xx, 20ms);
      }
      // Per thread: one h2 connection left open and one HTTP/1.1 connection opened and closed, so
      // h2 shows 4 open and HTTP/1.1 shows 0 open but 4 in total.
      reg.connectionOpened(Protocol::Http2);
      reg.connectionOpened(Protocol::Http1);
      reg.connectionClosed(Protocol::Http1);
      reg.tlsHandshakeFailed();
    });
  }
  // Scrapes while the threads count must neither block them nor tear values.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(rendered(reg).empty());
  for (auto& t : threads) t.join();

  const std::string s = rendered(reg);
  const double n = kThreads * kEach;
  EXPECT_EQ(
      sample(s, R"(ostreld_http_requests_total{route="/v1/subscriptions/{subID}/wall",method="PUT",status="200"})"), n);
  EXPECT_EQ(sample(s, R"(ostreld_http_requests_total{route="/health",method="GET",status="200"})"), n);
  EXPECT_EQ(sample(s, R"(ostreld_http_requests_total{route="unmatched",method="POST",status="404"})"), n);
  // A route, method and status combination never recorded has no line at all, while a registered
  // refusal reason never counted shows 0.
  EXPECT_EQ(sample(s, R"(ostreld_http_requests_total{route="/health",method="GET",status="404"})"), -1);
  EXPECT_EQ(sample(s, R"(ostreld_http_refusals_total{reason="unlisted"})"), n);
  EXPECT_EQ(sample(s, R"(ostreld_http_refusals_total{reason="schema"})"), 0);
  EXPECT_EQ(sample(s, R"(ostreld_http_request_duration_seconds_count{route="/v1/subscriptions/{subID}/wall"})"), n);
  // 4000 × 0.003 s = 12 s; the tolerance allows for floating-point sums.
  EXPECT_NEAR(sample(s, R"(ostreld_http_request_duration_seconds_sum{route="/v1/subscriptions/{subID}/wall"})"),
              n * 0.003, 1e-9);
  EXPECT_EQ(sample(s, R"(ostreld_core_calls_total{operation="PutLinePolicy",outcome="5xx"})"), n);
  EXPECT_EQ(sample(s, R"(ostreld_core_calls_total{operation="PutLinePolicy",outcome="ok"})"), 0);
  // Buckets are cumulative: none of the 20ms calls is at or below 0.01, and all of them are at or
  // below 0.025.
  EXPECT_EQ(sample(s, R"(ostreld_core_call_duration_seconds_bucket{operation="PutLinePolicy",le="0.01"})"), 0);
  EXPECT_EQ(sample(s, R"(ostreld_core_call_duration_seconds_bucket{operation="PutLinePolicy",le="0.025"})"), n);
  EXPECT_EQ(sample(s, R"(ostreld_connections_open{protocol="h2"})"), kThreads);
  EXPECT_EQ(sample(s, R"(ostreld_connections_open{protocol="http/1.1"})"), 0);
  EXPECT_EQ(sample(s, R"(ostreld_connections_total{protocol="http/1.1"})"), kThreads);
  EXPECT_EQ(sample(s, "ostreld_tls_handshake_failures_total"), kThreads);
  EXPECT_EQ(sample(s, "ostreld_http_requests_unlabelled_total"), 0);
}

// Equal patterns share an index, different ones get their own, and methods and reasons outside the
// registered sets render as "other".
TEST(Registry, LabelsComeFromFixedSets) {
  Registry reg;
  label(reg);
  EXPECT_EQ(reg.route("/a"), reg.route("/a"));
  EXPECT_NE(reg.route("/a"), reg.route("/b"));
  const int quoted = reg.route("/q\"\\\n");

  struct Case {
    std::string method;
    std::string reason;
    std::string wantMethod;
    std::string wantReason;
  };
  // Methods must match the router's list exactly, case included; a reason outside the refusal set
  // becomes "other".
  const Case cases[] = {
      {"GET", "schema", "GET", "schema"},
      {"get", "bad_token", "other", "bad_token"},  // the router's methods are upper case exactly
      {"FOO", "status", "other", "status"},
      {"QUERY", "made_up", "QUERY", "other"},
  };
  for (const auto& c : cases) reg.request(quoted, c.method, 418, c.reason, 1ms);
  const std::string s = rendered(reg);
  for (const auto& c : cases) {
    EXPECT_GE(
        sample(s, R"(ostreld_http_requests_total{route="/q\"\\\n",method=")" + c.wantMethod + R"(",status="418"})"), 1)
        << c.method;
    EXPECT_GE(sample(s, R"(ostreld_http_refusals_total{reason=")" + c.wantReason + R"("})"), 1) << c.reason;
  }
  // "get" and "FOO" both land on method="other", so that series counts 2.
  EXPECT_EQ(sample(s, R"(ostreld_http_requests_total{route="/q\"\\\n",method="other",status="418"})"), 2);

  // Past the table's room every further pattern counts as unmatched.
  Registry full;
  // A registry without patterns gives the first one index 1; route 0 renders as "unmatched", as
  // the request below with index 0 shows.
  for (int i = 1; i < 63; ++i) ASSERT_EQ(full.route("/r" + std::to_string(i)), i);
  // Index 63 is the last room in the table.
  EXPECT_EQ(full.route("/r63"), 63);
  EXPECT_EQ(full.route("/r64"), ostrel::metrics::kUnmatchedRoute);
  // A pattern already in the table keeps its index after the table is full.
  EXPECT_EQ(full.route("/r1"), 1);
}

TEST(Registry, LabelSetsRefusedAtRegistration) {
  using Values = std::vector<std::string_view>;
  struct Case {
    const char* name;
    Values values;
    std::string want;  // the error, "" for none
  };
  const Case cases[] = {
      {"a repeated value", {"a", "b", "a"}, R"(metrics: refusal reason labels: "a" given twice)"},
      {"an empty value", {"a", ""}, R"(metrics: refusal reason labels: "" is not a value of its own)"},
      {"other", {"other"}, R"(metrics: refusal reason labels: "other" is not a value of its own)"},
      {"more than the room", Values(16, "x"), "metrics: refusal reason labels: more than 15"},
  };
  for (const auto& c : cases) {
    Registry reg;
    // text() is the error message, empty when registration succeeded.
    EXPECT_EQ(reg.labels(LabelSet::Refusal, c.values).text(), c.want) << c.name;
    // Nothing was registered: the set still takes a list.
    EXPECT_FALSE(reg.labels(LabelSet::Refusal, Values{"z"})) << c.name;
  }

  Registry reg;
  ASSERT_FALSE(reg.labels(LabelSet::Refusal, Values{"a", "b"}));
  // The identical list again is accepted, but the same values in another order are refused, so
  // order matters.
  EXPECT_FALSE(reg.labels(LabelSet::Refusal, Values{"a", "b"}));  // the same again
  EXPECT_EQ(reg.labels(LabelSet::Refusal, Values{"b", "a"}).text(),
            "metrics: refusal reason labels: registered before with other values");
  EXPECT_FALSE(reg.labels(LabelSet::CoreOperation, Values{"a"})) << "each set is registered on its own";
  // "b" is in the set and counts under itself; "c" is not and counts under "other".
  reg.request(0, "GET", 401, "b", 1ms);
  reg.request(0, "GET", 401, "c", 1ms);
  const std::string s = rendered(reg);
  // Reasons render in registration order, zeros included, with "other" last.
  EXPECT_NE(s.find("ostreld_http_refusals_total{reason=\"a\"} 0\nostreld_http_refusals_total{reason=\"b\"} 1\n"
                   "ostreld_http_refusals_total{reason=\"other\"} 1\n"),
            std::string::npos)
      << s;
  // No method registered: every method counts as "other".
  EXPECT_EQ(sample(s, R"(ostreld_http_requests_total{route="unmatched",method="other",status="401"})"), 2);
}

// Peer source, proxy header failure and TLS handshake counters each render under the label name
// written for their enum value.
TEST(Registry, PeerSourcesProxyFailuresAndHandshakes) {
  using ostrel::metrics::PeerSource;
  using ostrel::metrics::ProxyFailure;
  Registry reg;
  // Each label counted a different number of times, so that a swapped label shows.
  const std::pair<PeerSource, const char*> sources[] = {{PeerSource::Direct, "direct"},
                                                        {PeerSource::ProxyV1, "proxy_v1"},
                                                        {PeerSource::ProxyV2, "proxy_v2"},
                                                        {PeerSource::Local, "local"}};
  const std::pair<ProxyFailure, const char*> failures[] = {
      {ProxyFailure::Missing, "missing"},  {ProxyFailure::Malformed, "malformed"},
      {ProxyFailure::TooLong, "too_long"}, {ProxyFailure::Unsupported, "unsupported"},
      {ProxyFailure::Timeout, "timeout"},  {ProxyFailure::Closed, "closed"}};
  // A second thread counts each source once more, so each total is the main thread's i + 1 plus
  // one, i + 2.
  std::thread other([&] {
    for (int i = 0; i < 4; ++i) reg.connectionSource(sources[i].first);
  });
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k <= i; ++k) reg.connectionSource(sources[i].first);
  }
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k <= i; ++k) reg.proxyHeaderFailed(failures[i].first);
  }
  // false counts as kind="full" and true as kind="resumed".
  reg.tlsHandshake(false);
  reg.tlsHandshake(true);
  reg.tlsHandshake(true);
  other.join();
  const std::string s = rendered(reg);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sample(s, std::string(R"(ostreld_connection_sources_total{source=")") + sources[i].second + "\"}"), i + 2)
        << sources[i].second;
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(sample(s, std::string(R"(ostreld_proxy_header_failures_total{reason=")") + failures[i].second + "\"}"),
              i + 1)
        << failures[i].second;
  }
  EXPECT_EQ(sample(s, R"(ostreld_tls_handshakes_total{kind="full"})"), 1);
  EXPECT_EQ(sample(s, R"(ostreld_tls_handshakes_total{kind="resumed"})"), 2);
}

// A bucket counts a duration at or below its bound: 500µs falls in le="0.0005" itself, 501µs only
// from 0.001 up, zero and negative durations in the lowest bucket, and 10.001s only in +Inf.
TEST(Registry, HistogramBucketsIncludeTheirUpperBound) {
  struct Case {
    std::chrono::nanoseconds took;
    const char* firstBucket;  // the smallest le whose cumulative count includes it
  };
  const Case cases[] = {
      {0ns, "0.0005"}, {-5ms, "0.0005"}, {500us, "0.0005"}, {501us, "0.001"},
      {1ms, "0.001"},  {10s, "10"},      {10001ms, "+Inf"},
  };
  const char* bounds[] = {"0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
                          "0.25",   "0.5",   "1",      "2.5",   "5",    "10",    "+Inf"};
  for (const auto& c : cases) {
    Registry reg;
    label(reg);
    reg.coreCall(CoreOp::LineStatus, CoreOutcome::Ok, c.took);
    const std::string s = rendered(reg);
    bool reached = false;
    for (const char* le : bounds) {
      // Once the first bucket is reached, every larger bound must also show 1, since buckets are
      // cumulative.
      reached = reached || std::string(le) == c.firstBucket;
      EXPECT_EQ(sample(s, std::string(R"(ostreld_core_call_duration_seconds_bucket{operation="LineStatus",le=")") + le +
                              "\"}"),
                reached ? 1 : 0)
          << c.took.count() << "ns, le=" << le;
    }
  }
}

TEST(Registry, OutcomeForStatus) {
  struct Case {
    int status;
    CoreOutcome want;
  };
  // 2xx maps to Ok, other statuses from 100 to 599 to their class, and anything outside, 0 and 600
  // included, to TransportError.
  const Case cases[] = {{200, CoreOutcome::Ok},
                        {299, CoreOutcome::Ok},
                        {101, CoreOutcome::Status1xx},
                        {304, CoreOutcome::Status3xx},
                        {404, CoreOutcome::Status4xx},
                        {599, CoreOutcome::Status5xx},
                        {600, CoreOutcome::TransportError},
                        {0, CoreOutcome::TransportError}};
  for (const auto& c : cases) EXPECT_EQ(ostrel::metrics::outcomeForStatus(c.status), c.want) << c.status;
}

TEST(Scrape, ProcessSeriesAndBuildInfo) {
  const std::string s = ostrel::metrics::scrape("0.2.0");
  EXPECT_EQ(sample(s, R"(ostreld_build_info{version="0.2.0"})"), 1);
  // A second argument adds a loop_hooks label to the build info line.
  EXPECT_EQ(sample(ostrel::metrics::scrape("0.2.0", "descriptor_slots"),
                   R"(ostreld_build_info{version="0.2.0",loop_hooks="descriptor_slots"})"),
            1);
  // Resident memory above 1 MiB and more than two open descriptors hold for any running test
  // process.
  EXPECT_GT(sample(s, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(sample(s, "process_open_fds"), 2);
  EXPECT_GE(sample(s, "process_cpu_seconds_total"), 0);
  const double start = sample(s, "process_start_time_seconds");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time must fall within the last hour and not more than a second after now.
  EXPECT_GT(start, now - 3600) << "the test process started within the hour";
  EXPECT_LE(start, now + 1);
}

// The daemon's scrape of the global registry; promtool (Debian package
// prometheus) is the reference reader of the format.
TEST(Scrape, GlobalRegistryAcceptedByPromtool) {
  // The global registry is shared by the whole process, so these counts add to whatever else has
  // been recorded there.
  Registry& reg = Registry::global();
  label(reg);
  const int r = reg.route("/v1/subscriptions/{subID}/lines/{cid}");
  reg.request(r, "DELETE", 409, "not_member", 2ms);
  // "BREW" is not in the router's methods and counts as "other".
  reg.request(r, "BREW", 404, "unlisted", 1ms);
  reg.coreCall(CoreOp::UnlinkLine, CoreOutcome::Timeout, 10s);
  reg.connectionOpened(Protocol::Http1);
  reg.setWorkers(4);
  // The timer starts at construction and records its outcome and elapsed time when finish is
  // called; the 2ms sleep makes the duration sum at least 0.002.
  ostrel::metrics::CoreTimer timer(CoreOp::MappingReverse);
  std::this_thread::sleep_for(2ms);
  timer.finish(CoreOutcome::Cancelled);
  // mkstemp replaces the X's with a unique name and creates the file; it is closed here and
  // written later by path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostreld-scrape-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  const char* path = tmpl.c_str();
  const std::string scraped = ostrel::metrics::scrape("0.2.0");
  EXPECT_EQ(sample(scraped, R"(ostreld_core_calls_total{operation="MappingReverse",outcome="cancelled"})"), 1);
  EXPECT_GE(sample(scraped, R"(ostreld_core_call_duration_seconds_sum{operation="MappingReverse"})"), 0.002);
  // The checks on the scrape itself have already run when the test skips for want of promtool.
  if (std::system("promtool --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  std::ofstream(path) << scraped;
  // promtool reads the metrics from standard input; 2>&1 captures its warnings too, and the test
  // expects none.
  std::string cmd = std::string("promtool check metrics <") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string said;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) said += buf;
  int rc = ::pclose(p);
  // The file is removed before the expectations, so a failure does not leave it behind.
  std::remove(path);
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(said, "");
}

}  // namespace
