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
#include <optional>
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
  int minAnswers = 0;  // streams that must be answered rather than reset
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
  EXPECT_GE(ended.size() - resetWith.size(), static_cast<std::size_t>(row.minAnswers)) << "streams answered";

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
      // More streams at once than the advertised 250: those within the limit
      // are answered, the rest refused.
      {"streams_past_the_limit",
       {},
       [](std::uint32_t id) {
         return w::frame(w::kHeaders, w::kEndHeaders | w::kEndStream, id, w::requestBlock("GET", "/health"));
       },
       260,
       {w::kRefusedStream},
       true,
       2000ms,
       16 * 1024,
       250},
  };
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileH2, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

// ---- Connections a client abuses until the daemon ends them -----------------
//
// Each row writes its pieces as fast as the daemon takes them, reading what
// comes back, and expects the connection to end with GOAWAY naming the fault
// within the bound, at a bounded cost in daemon CPU and in connections to the core,
// and no stream answered past the GOAWAY's last stream id.

namespace hh2 = hostile::h2;

struct FloodRow {
  std::string name;
  std::string setup;                                  // sent once, after the preface
  std::function<std::string(std::uint64_t i)> piece;  // the i-th piece
  std::uint64_t pieces;                               // at most this many
  std::uint32_t goaway;                               // the GOAWAY's error code
  std::chrono::milliseconds bound;                    // GOAWAY within this
  long cpuBoundMs;                                    // daemon CPU meanwhile
  std::size_t coreConnsBound = 1000000;               // connections the daemon opens to the core meanwhile
};

void PrintTo(const FloodRow& r, std::ostream* os) { *os << r.name; }

class HostileH2Flood : public ::testing::TestWithParam<FloodRow> {
 protected:
  static void SetUpTestSuite() {
    core_ = std::make_unique<testing::FakeCore>();
    // A slow core, so that each handler that gets to it holds a connection.
    core_->setDefault(testing::FakeAnswer(200, "{}").after(100ms));
    daemon_ = std::make_unique<Daemon>(daemonYaml(core_->url(), kToken, "core", kCapportOn));
  }
  static void TearDownTestSuite() {
    daemon_.reset();
    core_.reset();
  }
  static inline std::unique_ptr<testing::FakeCore> core_;
  static inline std::unique_ptr<Daemon> daemon_;
};

TEST_P(HostileH2Flood, EndsWithGoawayNamingTheFault) {
  const FloodRow& row = GetParam();
  ASSERT_TRUE(daemon_->started()) << daemon_->err();
  pid_t pid = daemonPid();
  ASSERT_GT(pid, 0);

  hostile::TlsConn c(daemon_->port(), "h2");
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(hh2::preface() + row.setup));
  std::size_t calls0 = core_->requestCount(), conns0 = core_->connectionsAccepted();
  long cpu0 = hostile::cpuMs(pid);
  auto t0 = Clock::now();

  std::size_t at = 0;
  std::optional<hh2::Frame> goaway;
  std::uint32_t lastAnswered = 0;
  auto look = [&] {
    for (auto& f : hh2::frames(c.got(), at)) {
      if (f.type == hh2::kGoaway && !goaway) goaway = f;
      if (f.type == hh2::kHeaders && !goaway) lastAnswered = std::max(lastAnswered, f.stream);
    }
  };
  std::uint64_t sent = 0;
  Clock::duration took{};
  while (!goaway && !c.closed() && Clock::now() - t0 < 2 * row.bound) {
    // About 16 KiB of pieces a write.
    std::string batch;
    while (sent < row.pieces && batch.size() < 16384) batch += row.piece(sent++);
    if (!batch.empty() && !c.send(batch) && c.broken()) break;
    c.read(batch.empty() ? 50ms : 0ms);
    look();
    if (goaway) took = Clock::now() - t0;
  }
  bool closed = c.waitClosed(2000ms);
  look();
  std::this_thread::sleep_for(300ms);  // handlers that did start reach the core
  long cpu = hostile::cpuMs(pid) - cpu0;
  std::size_t calls = core_->requestCount() - calls0, conns = core_->connectionsAccepted() - conns0;
  auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "[ figures  ] %s: %llu pieces sent, GOAWAY %s after %lld ms (code %u, last stream %u); daemon CPU "
      "%ld ms; core: %zu requests, %zu connections; %s\n",
      row.name.c_str(), static_cast<unsigned long long>(sent), goaway ? "seen" : "not seen",
      ms(goaway ? took : Clock::now() - t0), goaway ? goaway->word(4) : 0u, goaway ? goaway->word(0) & 0x7fffffff : 0u,
      cpu, calls, conns, closed ? "closed" : "still open");

  ASSERT_TRUE(goaway) << "no GOAWAY";
  EXPECT_EQ(goaway->word(4), row.goaway);
  EXPECT_LE(took, row.bound);
  EXPECT_GE(goaway->word(0) & 0x7fffffff, lastAnswered) << "answered past the GOAWAY's last stream";
  EXPECT_TRUE(closed);
  EXPECT_LE(cpu, row.cpuBoundMs);
  EXPECT_LE(conns, row.coreConnsBound);
}

// A HEADERS frame for one request on stream id, its block as given, split into
// 16 KiB frames.
std::string headerFrames(std::uint32_t id, const std::string& block) {
  std::string out;
  for (std::size_t at = 0; at < block.size(); at += 16384) {
    bool first = at == 0, last = at + 16384 >= block.size();
    auto flags = static_cast<std::uint8_t>((first ? hh2::kEndStream : 0) | (last ? hh2::kEndHeaders : 0));
    out += hh2::frame(first ? hh2::kHeaders : hh2::kContinuation, flags, id, block.substr(at, 16384));
  }
  return out;
}

// A request block naming one 4000-byte dynamic-table field refs times: each
// reference a byte, 4 KiB once decoded.
std::string expansion(std::uint32_t id, std::size_t refs) {
  std::string b = hh2::literal(":method", "GET") + hh2::literal(":scheme", "https") +
                  hh2::literal(":authority", "localhost") + hh2::literal(":path", "/health");
  if (id == 1) b += hh2::literalIndexed("x-pad", std::string(4000, 'p'));
  b.append(refs, '\xbe');  // indexed field 62 (RFC 7541 6.1)
  return headerFrames(id, b);
}

std::string word(std::uint32_t v) {
  std::string out;
  for (int s : {24, 16, 8, 0}) out.push_back(static_cast<char>(v >> s));
  return out;
}

std::vector<FloodRow> floodRows() {
  auto id = [](std::uint64_t i) { return static_cast<std::uint32_t>(2 * i + 1); };
  return {
      // HEADERS on a route that calls the core, each reset by the client at
      // once: no handler runs for a stream already reset.
      {"rapid_reset",
       {},
       [id](std::uint64_t i) {
         return hh2::request(id(i), "GET", "/capport/api") + hh2::rstStream(id(i), hh2::kCancel);
       },
       20000,
       hh2::kEnhanceYourCalm,
       2000ms,
       1000,
       8},
      // Five 80 KB blocks of references to one large dynamic-table entry
      // (about 330 MB each once decoded), and one of 160 KB: decoding stops
      // at the header-list limit.
      {"hpack_expansion_80k_x5",
       {},
       [id](std::uint64_t i) { return expansion(id(i), 80000); },
       5,
       hh2::kEnhanceYourCalm,
       1000ms,
       100},
      {"hpack_expansion_160k",
       {},
       [id](std::uint64_t i) { return expansion(id(i), 160000); },
       1,
       hh2::kEnhanceYourCalm,
       1000ms,
       100},
      // Frames that move nothing forward, on one connection.
      {"empty_data", hh2::request(1, "POST", "/health", {}, false),
       [](std::uint64_t) { return hh2::frame(hh2::kData, 0, 1, {}); }, 50000000, hh2::kEnhanceYourCalm, 3000ms, 1000},
      {"window_update",
       {},
       [](std::uint64_t) { return hh2::frame(hh2::kWindowUpdate, 0, 0, word(1)); },
       50000000,
       hh2::kEnhanceYourCalm,
       3000ms,
       1000},
      {"priority",
       {},
       [](std::uint64_t i) { return hh2::frame(hh2::kPriority, 0, 3 + 2 * (i % 50), word(0) + "\x0f"); },
       50000000,
       hh2::kEnhanceYourCalm,
       3000ms,
       1000},
      {"ping",
       {},
       [](std::uint64_t i) { return hh2::frame(hh2::kPing, 0, 0, word(0) + word(static_cast<std::uint32_t>(i))); },
       50000000,
       hh2::kEnhanceYourCalm,
       3000ms,
       1000},
      {"settings",
       {},
       [](std::uint64_t) { return hh2::frame(hh2::kSettings, 0, 0, {}); },
       50000000,
       hh2::kEnhanceYourCalm,
       3000ms,
       1000},
      // A header block that never ends, in small CONTINUATION frames.
      {"continuation",
       hh2::frame(hh2::kHeaders, hh2::kEndStream, 1,
                  hh2::literal(":method", "GET") + hh2::literal(":scheme", "https") +
                      hh2::literal(":authority", "localhost") + hh2::literal(":path", "/health")),
       [](std::uint64_t) { return hh2::frame(hh2::kContinuation, 0, 1, hh2::literal("x-c", std::string(100, 'c'))); },
       50000000, hh2::kEnhanceYourCalm, 3000ms, 1000},
      // A header block of 2 MB of plain fields, past the advertised 1 MiB.
      {"oversized_header_block",
       {},
       [](std::uint64_t) {
         std::string b = hh2::literal(":method", "GET") + hh2::literal(":scheme", "https") +
                         hh2::literal(":authority", "localhost") + hh2::literal(":path", "/health");
         for (int i = 0; i < 2000; ++i) b += hh2::literal("x-f" + std::to_string(i), std::string(1000, 'v'));
         return headerFrames(1, b);
       },
       1,
       hh2::kEnhanceYourCalm,
       1000ms,
       200},
      // HEADERS on stream 3 after stream 5: stream 3 can no longer be opened.
      {"lower_stream_id",
       {},
       [](std::uint64_t i) { return hh2::request(i == 0 ? 5 : 3, "GET", "/health"); },
       2,
       hh2::kProtocolError,
       1000ms,
       100},
  };
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileH2Flood, ::testing::ValuesIn(floodRows()),
                         [](const ::testing::TestParamInfo<FloodRow>& i) { return i.param.name; });

}  // namespace
}  // namespace ostrel::e2e
