// HTTP/2 streams against the server's deadlines and header limits, driven at
// frame level over real TLS; time towards the deadlines is stepped.
#include "http/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/drain_body.h"
#include "support/h2_wire.h"
#include "support/step_clock.h"

namespace {

namespace asio = boost::asio;
namespace w = ostrel::testing::h2wire;
using namespace std::chrono_literals;
using ostrel::http::Request;
using ostrel::http::ResponseWriter;
using ostrel::http::Server;
using ostrel::http::ServerOptions;
using ostrel::testing::StepClock;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBig = 1 << 20;
constexpr std::uint32_t kCompressionError = 0x9, kEnhanceYourCalm = 0xb;

struct Seen {
  std::atomic<int> handled{0};
  std::atomic<int> cancelled{0};
};

// "/read" reads the whole body; "/slow" waits 5 s; "/big" answers kBig bytes;
// anything else answers "ok".
ostrel::http::Handler handler(Seen& seen) {
  return [&seen](ResponseWriter& rw, Request& r) -> asio::awaitable<void> {
    ++seen.handled;
    if (r.path == "/read") {
      rw.write("read " + std::to_string(co_await ostrel::testing::drainBody(r)));
    } else if (r.path == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor, 5s);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) ++seen.cancelled;
      rw.write("slow");
    } else if (r.path == "/big") {
      rw.write(std::string(kBig, 'b'));
    } else {
      rw.write("ok");
    }
  };
}

const std::string& certDir() {
  static std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("ostrel-h2-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
        " -keyout " +
        (d / "key.pem").string() + " -out " + (d / "cert.pem").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl req failed";
    return d.string();
  }();
  return dir;
}

// clock, when given, is the server's: its deadlines pass as the test steps it.
struct Running {
  Seen seen;
  std::unique_ptr<Server> srv;
  int port = 0;

  explicit Running(ServerOptions opt, StepClock* clock = nullptr) {
    if (clock) opt.clock = clock->source();
    opt.certFile = certDir() + "/cert.pem";
    opt.keyFile = certDir() + "/key.pem";
    opt.threads = 1;
    srv = std::make_unique<Server>(handler(seen), opt);
    auto [addr, err] = srv->listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.text();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    srv->serve([](const ostrel::Error& e) { ADD_FAILURE() << e.text(); });
  }
  ~Running() { srv->shutdown(2s); }
};

ServerOptions shortTimeouts() {
  ServerOptions o;
  o.headerTimeout = 300ms;
  o.readTimeout = 600ms;
  o.writeTimeout = 900ms;
  return o;
}

std::string get(std::uint32_t id, const std::string& path, std::uint8_t flags = w::kEndHeaders | w::kEndStream) {
  return w::frame(w::kHeaders, flags, id, w::requestBlock("GET", path));
}

bool settled(w::Client& c) {
  return c.ok() && c.until([](const w::Frame& f) { return f.type == w::kSettings && (f.flags & w::kAck); }, 2s);
}

auto on(std::uint32_t id, std::uint8_t type) {
  return [id, type](const w::Frame& f) { return f.id == id && f.type == type; };
}

// How long to look for a frame after each step of the clock.
constexpr auto kPeek = 20ms;

// Each row opens stream 1 so that one of its deadlines passes, and expects a
// reset with CANCEL at that deadline; the connection serves the next stream.
TEST(H2Deadlines, StreamPastItsDeadlineIsReset) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> settings;
    std::string request;
    std::chrono::milliseconds due;
    bool connectionUsable;  // false: the peer is stuck inside a header block
  };
  std::vector<Row> rows = {
      {"header block never ends", {}, get(1, "/", 0), 300ms, false},
      {"body never sent", {}, get(1, "/read", w::kEndHeaders), 600ms, true},
      {"handler too slow", {}, get(1, "/slow"), 900ms, true},
      {"answer held by a zero window", {{w::kInitialWindowSize, 0}}, get(1, "/"), 900ms, true},
  };
  StepClock clock;
  Running s(shortTimeouts(), &clock);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    w::Client c(s.port, row.settings);
    ASSERT_TRUE(settled(c));
    ASSERT_TRUE(c.send(row.request));
    std::optional<w::Frame> rst;
    auto took = clock.stepUntil(
        *s.srv, [&] { return bool(rst = c.until(on(1, w::kRstStream), kPeek)); }, 3s);
    ASSERT_TRUE(rst) << "no reset";
    EXPECT_EQ(rst->errorCode(), w::kCancel);
    EXPECT_GE(*took, row.due - 20ms);
    EXPECT_LE(*took, row.due + 500ms);
    if (row.connectionUsable) {
      ASSERT_TRUE(c.send(get(3, "/")));
      auto h = c.until(on(3, w::kHeaders), 2s);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->field(":status"), "200");
    } else {
      // No stream left: closed at the read time-out.
      EXPECT_TRUE(clock.stepUntil(
          *s.srv, [&] { return c.waitClosed(kPeek); }, 600ms + 500ms));
    }
  }
  for (int i = 0; i < 100 && s.seen.cancelled == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.seen.cancelled.load(), 1);
}

// A connection idle for a few ticks parks: it still serves the next stream,
// and with no stream left it closes at the read time-out after the last one.
TEST(H2Deadlines, ParkedConnectionServesAndClosesAtTheReadTimeout) {
  StepClock clock;
  Running s(shortTimeouts(), &clock);
  w::Client c(s.port);
  ASSERT_TRUE(settled(c));
  ASSERT_TRUE(c.send(get(1, "/")));
  ASSERT_TRUE(c.until(on(1, w::kData), 2s));
  clock.step(*s.srv, 300ms, 10ms);
  ASSERT_TRUE(c.send(get(3, "/")));
  auto d = c.until(on(3, w::kData), 2s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "ok");
  clock.step(*s.srv, 300ms, 10ms);
  auto took = clock.stepUntil(
      *s.srv, [&] { return c.waitClosed(kPeek); }, 1s);
  ASSERT_TRUE(took) << "not closed";
  EXPECT_GE(*took, 200ms);
  EXPECT_LE(*took, 400ms);
}

// A peer that opens its windows wide, asks for far more than the socket
// buffers hold and stops reading: the blocked write passes the write time-out
// and the connection is closed, so the peer never gets the rest.
TEST(H2Deadlines, PeerThatStopsReadingIsCut) {
  ServerOptions o;
  o.readTimeout = 10s;
  o.writeTimeout = 300ms;
  StepClock clock;
  Running s(o, &clock);
  w::Client c(s.port, {{w::kInitialWindowSize, 0x7fffffff}}, 4096);
  ASSERT_TRUE(settled(c));
  constexpr int kN = 16;
  std::string burst = w::windowUpdate(0, 0x7fffffff - 65535);
  for (int i = 0; i < kN; ++i) burst += get(static_cast<std::uint32_t>(2 * i + 1), "/big");
  ASSERT_TRUE(c.send(burst));
  for (int i = 0; i < 200 && s.seen.handled < kN; ++i) std::this_thread::sleep_for(10ms);
  // The answers fill the socket buffers and the write blocks; a moment after
  // each tick lets it, unseen by a client that does not read.
  clock.step(*s.srv, 3000ms, 10ms);
  std::size_t data = 0;
  auto t0 = Clock::now();
  while (auto f = c.next(2s)) {
    if (f->type == w::kData) data += f->payload.size();
  }
  EXPECT_TRUE(c.closed()) << "still open "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()
                          << " ms after reading again";
  EXPECT_LT(data, kN * kBig);
}

// Once the answer is complete the stream is done with: a request side the
// client leaves open is reset with NO_ERROR; one it ends with the request, or
// right after the answer (the last DATA of an upload crossing the answer), is
// not reset at all.
TEST(H2Streams, CompleteAnswerEndsTheStream) {
  enum class End { WithHeaders, AfterAnswer, Never };
  StepClock clock;
  Running s(ServerOptions{}, &clock);
  for (End end : {End::WithHeaders, End::AfterAnswer, End::Never}) {
    SCOPED_TRACE(static_cast<int>(end));
    w::Client c(s.port);
    ASSERT_TRUE(settled(c));
    ASSERT_TRUE(c.send(get(1, "/", end == End::WithHeaders ? w::kEndHeaders | w::kEndStream : w::kEndHeaders)));
    auto last = c.until([](const w::Frame& f) { return f.id == 1 && (f.flags & w::kEndStream); }, 2s);
    ASSERT_TRUE(last);
    if (end == End::AfterAnswer) {
      ASSERT_TRUE(c.send(w::frame(w::kData, w::kEndStream, 1, "tail")));
    }
    std::optional<w::Frame> rst;
    clock.stepUntil(
        *s.srv, [&] { return bool(rst = c.until(on(1, w::kRstStream), kPeek)); }, end == End::Never ? 2000ms : 500ms);
    if (end != End::Never) {
      EXPECT_FALSE(rst);
    } else {
      ASSERT_TRUE(rst);
      EXPECT_EQ(rst->errorCode(), w::kNoError);
      // DATA the client still sends on it is ignored; the connection goes on.
      ASSERT_TRUE(c.send(w::frame(w::kData, w::kEndStream, 1, "late")));
    }
    ASSERT_TRUE(c.send(get(3, "/")));
    auto h = c.until(on(3, w::kHeaders), 2s);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->field(":status"), "200");
  }
}

// Requests each reset by the client right after it: once the resets pass the
// burst allowed, GOAWAY ENHANCE_YOUR_CALM names the last stream read (the one
// whose reset was too many), and a stream reset in the same burst as its
// request never gets a handler.
TEST(H2Streams, RapidResetIsCutAndStartsNoHandlers) {
  Running s(ServerOptions{});
  w::Client c(s.port);
  ASSERT_TRUE(settled(c));
  const int burst = 1000;  // resets allowed at once
  std::string attack;
  for (int i = 0; i < burst + 2; ++i) {
    auto id = static_cast<std::uint32_t>(2 * i + 1);
    attack += get(id, "/") + w::frame(w::kRstStream, 0, id, std::string("\0\0\0\x08", 4));
  }
  ASSERT_TRUE(c.send(attack));
  auto g = c.until([](const w::Frame& f) { return f.type == w::kGoaway; }, 2s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->errorCode(), kEnhanceYourCalm);
  EXPECT_EQ(g->u32(0), static_cast<std::uint32_t>(2 * burst + 1));
  EXPECT_TRUE(c.waitClosed(2s));
  // Only a request whose reset came in a later read than it may start.
  EXPECT_LE(s.seen.handled, 3);
}

// Streams past the advertised 250 are refused one by one while the others are
// served; a client that keeps opening them pays for each refusal as for a
// reset and is cut once past the burst.
TEST(H2Streams, StreamsPastTheLimitAreRefusedThenCut) {
  Running s(ServerOptions{});
  w::Client c(s.port);
  ASSERT_TRUE(settled(c));  // the client has acknowledged the limit
  std::string open;
  for (std::uint32_t i = 0; i < 250; ++i) open += get(2 * i + 1, "/slow");
  ASSERT_TRUE(c.send(open + get(501, "/") + get(503, "/")));
  int refused = 0;
  auto rst = [&](const w::Frame& f) { return f.type == w::kRstStream || f.type == w::kGoaway; };
  for (int i = 0; i < 2; ++i) {
    auto f = c.until(rst, 2s);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, w::kRstStream);
    EXPECT_EQ(f->errorCode(), w::kRefusedStream);
    refused += f->id == 501 || f->id == 503;
  }
  EXPECT_EQ(refused, 2);
  // The connection goes on: more of the same until the burst is spent.
  std::string more;
  for (std::uint32_t i = 0; i < 1000; ++i) more += get(505 + 2 * i, "/");
  ASSERT_TRUE(c.send(more));
  int resets = 0;
  std::optional<w::Frame> g;
  while (auto f = c.until(rst, 2s)) {
    if (f->type == w::kGoaway) {
      g = f;
      break;
    }
    ++resets;
  }
  ASSERT_TRUE(g);
  EXPECT_EQ(g->errorCode(), kEnhanceYourCalm);
  // 998 tokens left, the one that found none refused too, and what came back
  // while this ran.
  EXPECT_GE(resets, 998);
  EXPECT_LE(resets, 1001);
  EXPECT_EQ(s.seen.handled, 250);
}

// An idle connection hands its frame buffer and TLS buffers back at the
// worker's tick; the answers written after that must come out whole.
TEST(H2Streams, ConnectionIdlePastTheTickAnswersWhole) {
  StepClock clock;
  Running s(ServerOptions{}, &clock);
  w::Client c(s.port);
  ASSERT_TRUE(settled(c));
  for (std::uint32_t id : {1u, 3u, 5u}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(c.send(get(id, "/")));
    auto h = c.until(on(id, w::kHeaders), 2s);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->field(":status"), "200");
    auto d = c.until(on(id, w::kData), 2s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload, "ok");
    clock.step(*s.srv, 300ms);  // more than two ticks with nothing in flight
  }
}

// Header blocks are held to the advertised list size per stream (the
// connection is cut at once with ENHANCE_YOUR_CALM) and, all open streams
// together, to a connection budget (REFUSED_STREAM), however few bytes the
// HPACK dynamic table lets the peer send for them.
TEST(H2Headers, HeaderMemoryIsBounded) {
  ServerOptions o;
  o.maxHeaderBytes = 64 * 1024;
  Running s(o);
  const std::string pad(1000, 'p');  // 1032 bytes a field as counted

  auto block = [&](std::uint32_t id, std::size_t refs, bool first) {
    std::string b = w::requestBlock("GET", "/");
    if (first) b += w::hpLiteral("x-pad", pad, true);
    for (std::size_t i = first ? 1 : 0; i < refs; ++i) b += w::hpIndexed(62);
    return w::frame(w::kHeaders, w::kEndHeaders | w::kEndStream, id, b);
  };

  {
    SCOPED_TRACE("one block past the stream limit");
    w::Client c(s.port);
    auto settingsFrame = c.until([](const w::Frame& f) { return f.type == w::kSettings && !(f.flags & w::kAck); }, 2s);
    ASSERT_TRUE(settingsFrame);
    bool advertised = false;
    for (std::size_t at = 0; at + 6 <= settingsFrame->payload.size(); at += 6) {
      auto id = static_cast<unsigned char>(settingsFrame->payload[at]) << 8 |
                static_cast<unsigned char>(settingsFrame->payload[at + 1]);
      if (id == w::kMaxHeaderListSize) advertised = settingsFrame->u32(at + 2) == o.maxHeaderBytes;
    }
    EXPECT_TRUE(advertised);
    int before = s.seen.handled;
    ASSERT_TRUE(c.send(block(1, 70, true)));
    auto g = c.until([](const w::Frame& f) { return f.type == w::kGoaway || f.type == w::kHeaders; }, 2s);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->type, w::kGoaway);
    EXPECT_EQ(g->errorCode(), kEnhanceYourCalm);
    EXPECT_TRUE(c.waitClosed(2s));
    EXPECT_EQ(s.seen.handled, before);
  }
  {
    SCOPED_TRACE("many blocks, each within the stream limit");
    w::Client c(s.port);
    ASSERT_TRUE(settled(c));
    constexpr int kN = 12;
    std::string burst;
    for (int i = 0; i < kN; ++i) burst += block(static_cast<std::uint32_t>(2 * i + 1), 60, i == 0);
    ASSERT_TRUE(c.send(burst));
    int answered = 0, refused = 0;
    while (answered + refused < kN) {
      auto f = c.until([](const w::Frame& x) { return x.type == w::kRstStream || x.type == w::kHeaders; }, 2s);
      ASSERT_TRUE(f);
      if (f->type == w::kHeaders) {
        EXPECT_EQ(f->field(":status"), "200");
        ++answered;
      } else {
        EXPECT_EQ(f->errorCode(), w::kRefusedStream);
        ++refused;
      }
    }
    EXPECT_GE(answered, 1);
    EXPECT_GE(refused, kN / 2);
    // The budget comes back as streams end: a block as large again is served.
    // No stream is reset a second time on the way.
    ASSERT_TRUE(c.send(block(101, 60, false)));
    int resets = 0;
    auto h = c.until(
        [&](const w::Frame& f) {
          resets += f.type == w::kRstStream;
          return on(101, w::kHeaders)(f);
        },
        2s);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->field(":status"), "200");
    EXPECT_EQ(resets, 0);
  }
}

// A header block split into frames of at most 16 KiB: HEADERS, then
// CONTINUATION, END_HEADERS on the last.
std::string inFrames(std::uint32_t id, const std::string& block, std::uint8_t endStream) {
  constexpr std::size_t kFrame = 16384;
  std::string out;
  for (std::size_t at = 0; at < block.size() || at == 0; at += kFrame) {
    bool last = at + kFrame >= block.size();
    std::uint8_t type = at == 0 ? w::kHeaders : w::kContinuation;
    std::uint8_t flags = static_cast<std::uint8_t>((at == 0 ? endStream : 0) | (last ? w::kEndHeaders : 0));
    out += w::frame(type, flags, id, std::string_view(block).substr(at, kFrame));
  }
  return out;
}

// Literal fields (1000-byte values, not indexed) adding up to about n bytes
// as the limit counts them.
std::string literalFields(std::size_t n) {
  std::string b;
  for (std::size_t i = 0, counted = 0; counted + 1040 <= n; ++i) {
    std::string name = "x-f" + std::to_string(i);
    b += w::hpLiteral(name, std::string(1000, 'v'), false);
    counted += name.size() + 1000 + 32;
  }
  return b;
}

// The advertised SETTINGS_MAX_HEADER_LIST_SIZE is what is held: a block just
// within it is served however many frames it takes, one just past it ends the
// connection with ENHANCE_YOUR_CALM, and trailers are held to it as well.
TEST(H2Headers, AdvertisedLimitIsTheOneHeld) {
  ServerOptions o;  // the default limit, 1 MiB
  const std::size_t limit = o.maxHeaderBytes;
  // A 4000-byte field put in the dynamic table, then referenced over and over.
  auto repeated = [](std::size_t refs) {
    std::string b = w::hpLiteral("x-pad", std::string(4000, 'p'), true);
    for (std::size_t i = 1; i < refs; ++i) b += w::hpIndexed(62);
    return b;
  };
  struct Row {
    const char* name;
    std::string request;
    std::string status;  // empty: GOAWAY with goaway expected
    int handlers;        // handlers started for it; -1: either way
    std::uint32_t goaway = kEnhanceYourCalm;
  };
  std::string upload =
      w::frame(w::kHeaders, w::kEndHeaders, 1, w::requestBlock("POST", "/read")) + w::frame(w::kData, 0, 1, "x");
  std::vector<Row> rows = {
      {"just within, in 16 KiB frames",
       inFrames(1, w::requestBlock("GET", "/") + literalFields(limit - 2000), w::kEndStream), "200", 1},
      {"just past, in 16 KiB frames",
       inFrames(1, w::requestBlock("GET", "/") + literalFields(limit + 2000), w::kEndStream), "", 0},
      {"trailers within", upload + inFrames(1, repeated(200), w::kEndStream), "200", 1},
      // Its handler starts unless the trailers are read in the same burst.
      {"trailers past, by repetition", upload + inFrames(1, repeated(300), w::kEndStream), "", -1},
      // Within the list size, but one field larger than nghttp2's HPACK
      // decoder takes (64 KiB).
      {"one field of 70 KB",
       inFrames(1, w::requestBlock("GET", "/") + w::hpLiteral("x-big", std::string(70000, 'b'), false), w::kEndStream),
       "", 0, kCompressionError},
  };
  Running s(o);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    w::Client c(s.port);
    ASSERT_TRUE(settled(c));
    int before = s.seen.handled;
    ASSERT_TRUE(c.send(row.request));
    auto f =
        c.until([](const w::Frame& x) { return x.type == w::kGoaway || (x.type == w::kHeaders && x.id == 1); }, 3s);
    if (!f) {
      ADD_FAILURE() << "no answer, closed: " << c.closed();
      continue;
    }
    if (row.status.empty()) {
      EXPECT_EQ(f->type, w::kGoaway);
      EXPECT_EQ(f->errorCode(), row.goaway);
      EXPECT_TRUE(c.waitClosed(2s));
    } else {
      EXPECT_EQ(f->type, w::kHeaders);
      EXPECT_EQ(f->field(":status"), row.status);
    }
    if (row.handlers >= 0) {
      EXPECT_EQ(s.seen.handled - before, row.handlers);
    }
  }
}

}  // namespace
