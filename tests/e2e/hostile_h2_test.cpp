// Hostile HTTP/2 clients against the real daemon over loopback: each row opens
// one connection, misbehaves on many streams, and asserts that every stream is
// ended (reset, or answered) within its bound, that the idle connection is then
// closed, and that the daemon's resident memory stays within a fixed bound
// while it happens.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "hostile.h"
#include "support/fake_core.h"
#include "support/h2_wire.h"

namespace ostrel::e2e {
namespace {

using namespace std::chrono_literals;
namespace w = testing::h2wire;
using Clock = std::chrono::steady_clock;

// request_timeout -4s: the read and write time-outs come out at 1 s.
constexpr auto kReadWrite = 1000ms;

// The daemon: the child of this process called ostreld.
pid_t daemonPid() {
  DIR* d = ::opendir("/proc");
  pid_t found = -1;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos || line.substr(line.find('(') + 1, close - line.find('(') - 1) != "ostreld") {
      continue;
    }
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid()) found = static_cast<pid_t>(std::stol(e->d_name));
  }
  if (d) ::closedir(d);
  return found;
}

using hostile::RssWatch;

const std::string kToken = "hostile-token";

// A 4000-byte field put in the dynamic table by the first stream, then
// referenced by its one-byte index 255 times in every stream's block.
std::string hpackRepeated(std::uint32_t id) {
  std::string b = w::requestBlock("GET", "/health");
  std::size_t refs = 255;
  if (id == 1) {
    b += w::hpLiteral("x-pad", std::string(4000, 'p'), true);
    --refs;
  }
  for (std::size_t i = 0; i < refs; ++i) b += w::hpIndexed(62);
  return w::frame(w::kHeaders, w::kEndHeaders | w::kEndStream, id, b);
}

struct Row {
  std::string name;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> settings;  // the client's SETTINGS
  std::function<std::string(std::uint32_t id)> request;           // the bytes for one stream
  int streams;
  std::set<std::uint32_t> codes;    // RST_STREAM codes that may end a stream
  bool answerEnds;                  // an answer with END_STREAM ends the stream too
  std::chrono::milliseconds bound;  // every stream ended within this
  long rssBoundKiB;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class HostileH2 : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    core_ = std::make_unique<testing::FakeCore>();
    daemon_ = std::make_unique<Daemon>(daemonYaml(core_->url(), kToken, "core", "request_timeout: -4s\n"));
  }
  static void TearDownTestSuite() {
    daemon_.reset();
    core_.reset();
  }
  static inline std::unique_ptr<testing::FakeCore> core_;
  static inline std::unique_ptr<Daemon> daemon_;
};

TEST_P(HostileH2, StreamsEndWithinBoundMemoryStaysBounded) {
  const Row& row = GetParam();
  ASSERT_TRUE(daemon_->started()) << daemon_->err();
  pid_t pid = daemonPid();
  ASSERT_GT(pid, 0);

  w::Client c(daemon_->port(), row.settings);
  ASSERT_TRUE(c.ok());
  // Let the settings exchange finish before the clock starts.
  ASSERT_TRUE(c.until([](const w::Frame& f) { return f.type == w::kSettings && (f.flags & w::kAck); }, 2s));

  std::map<std::uint32_t, Clock::duration> ended;  // stream id -> when it ended
  std::map<std::uint32_t, std::uint32_t> resetWith;
  long growth = 0;
  auto t0 = Clock::now();
  {
    RssWatch rss(pid);
    std::string burst;
    for (int i = 0; i < row.streams; ++i) burst += row.request(static_cast<std::uint32_t>(2 * i + 1));
    ASSERT_TRUE(c.send(burst));
    // Read until every stream has ended, the connection ends, or twice the
    // bound passes (so a daemon that never ends them shows how far it got).
    auto limit = t0 + 2 * row.bound;
    while (ended.size() < static_cast<std::size_t>(row.streams)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
      if (left.count() <= 0) break;
      auto f = c.next(left);
      if (!f) break;
      if (f->id == 0 || ended.count(f->id)) continue;
      bool end = f->type == w::kRstStream ||
                 (row.answerEnds && (f->flags & w::kEndStream) && (f->type == w::kData || f->type == w::kHeaders));
      if (!end) continue;
      ended[f->id] = Clock::now() - t0;
      if (f->type == w::kRstStream) resetWith[f->id] = f->errorCode();
    }
    growth = rss.growthKiB();
  }
  auto last = std::chrono::duration_cast<std::chrono::milliseconds>(
      ended.empty() ? Clock::duration::zero() : std::max_element(ended.begin(), ended.end(), [](auto& a, auto& b) {
                                                  return a.second < b.second;
                                                })->second);
  std::map<std::uint32_t, int> byCode;
  for (auto [id, code] : resetWith) ++byCode[code];
  std::string codes;
  for (auto [code, n] : byCode) codes += " code " + std::to_string(code) + " x" + std::to_string(n);
  std::printf("[ figures  ] %s: %zu/%d streams ended, last after %lld ms, resets:%s; RSS +%ld KiB\n", row.name.c_str(),
              ended.size(), row.streams, static_cast<long long>(last.count()), codes.c_str(), growth);

  EXPECT_EQ(ended.size(), static_cast<std::size_t>(row.streams)) << "streams left open";
  EXPECT_LE(last, row.bound);
  for (auto [id, code] : resetWith) {
    EXPECT_TRUE(row.codes.count(code)) << "stream " << id << " reset with code " << code;
  }
  EXPECT_LE(growth, row.rssBoundKiB) << "RSS grew by " << growth << " KiB";

  // With nothing left open the connection idles out within the read time-out.
  auto idle = Clock::now();
  bool closed = c.waitClosed(kReadWrite + 1500ms);
  std::printf(
      "[ figures  ] %s: connection %s %lld ms after its last stream\n", row.name.c_str(),
      closed ? "closed" : "still open",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idle).count()));
  EXPECT_TRUE(closed);
}

std::vector<Row> rows() {
  const std::string auth = "Bearer " + kToken;
  return {
      // GET answered at once; the request side, never ended, is reset without
      // error a moment later.
      {"request_side_left_open",
       {},
       [](std::uint32_t id) { return w::frame(w::kHeaders, w::kEndHeaders, id, w::requestBlock("GET", "/health")); },
       200,
       {w::kNoError},
       false,
       1000ms,
       16 * 1024},
      // A handler waiting for a body that never comes: reset at the read time-out.
      {"body_never_sent",
       {},
       [auth](std::uint32_t id) {
         std::string b = w::requestBlock("PUT", "/v1/subscriptions/s" + std::to_string(id) + "/wall");
         b += w::hpNamed(23, auth);  // authorization
         b += w::hpNamed(28, "40");  // content-length
         return w::frame(w::kHeaders, w::kEndHeaders, id, b);
       },
       100,
       {w::kCancel},
       false,
       kReadWrite + 500ms,
       16 * 1024},
      // Window 0: the answer can never leave; reset at the write time-out.
      {"answer_never_read",
       {{w::kInitialWindowSize, 0}},
       [](std::uint32_t id) {
         return w::frame(w::kHeaders, w::kEndHeaders | w::kEndStream, id, w::requestBlock("GET", "/health"));
       },
       200,
       {w::kCancel},
       false,
       kReadWrite + 500ms,
       16 * 1024},
      // ~70 KB sent; each stream's block decodes to ~1 MB. Streams beyond the
      // connection's header budget are refused, the others answered.
      {"hpack_repetition", {}, hpackRepeated, 250, {w::kRefusedStream}, true, 2000ms, 32 * 1024},
  };
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileH2, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

}  // namespace
}  // namespace ostrel::e2e
