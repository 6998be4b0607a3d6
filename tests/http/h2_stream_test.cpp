// The stream table of an HTTP/2 connection: header memory counted per stream
// and per connection, deadlines, and a stream's body as its handler reads it.
#include "http/h2_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "http/h2_pump.h"

namespace {

using namespace ostrel::http::detail;
using Fit = StreamTable::Fit;
using namespace std::chrono_literals;

struct NoHost final : PumpHost {
  void pumpFailed() override {}
  void pumpDrained() override {}
  void pumpBlocked() override {}
};

// A pump on a connection that is never started: the streams only need one to
// name, and a closed stream's body hands it nothing.
struct Fixture {
  Worker w;
  Shared sh;
  std::shared_ptr<Conn> conn;
  NoHost host;
  std::unique_ptr<WritePump> pump;
  Fixture() {
    sh.opt.plain = true;
    conn = std::make_shared<Conn>(tcp::socket(w.ioc), w, sh);
    pump = std::make_unique<WritePump>(*conn, host);
  }
};

TEST(StreamTable, HeaderMemoryPerStreamAndConnection) {
  Fixture f;
  StreamTable t(100, 150);  // a block of at most 100 bytes, 150 held in all
  Stream& a = t.open(1, *f.pump);
  Stream& b = t.open(3, *f.pump);
  struct Step {
    Stream* st;
    std::size_t n;
    Fit want;
    std::size_t held;  // by the connection after the step
  } steps[] = {
      {&a, 60, Fit::Keep, 60},
      {&b, 60, Fit::Keep, 120},
      // Within b's own limit, past the connection's: counted, not held.
      {&b, 35, Fit::ConnectionFull, 120},
      // Past a's own limit: what a held goes back.
      {&a, 41, Fit::StreamFull, 60},
      // Exactly at b's limit is still within it.
      {&b, 5, Fit::Keep, 65},
      {&b, 1, Fit::StreamFull, 0},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(t.addField(*s.st, s.n), s.want) << "stream " << s.st->id << " +" << s.n;
    EXPECT_EQ(t.heldBytes(), s.held) << "stream " << s.st->id << " +" << s.n;
  }
  EXPECT_EQ(a.headerBytes, 101u);
  EXPECT_EQ(b.headerBytes, 101u);

  // A closed stream gives back what it held; a trailer section is counted
  // against the stream's limit only.
  Stream& c = t.open(5, *f.pump);
  EXPECT_EQ(t.addField(c, 90), Fit::Keep);
  EXPECT_TRUE(t.addTrailerField(c, 10));
  EXPECT_FALSE(t.addTrailerField(c, 1));
  EXPECT_EQ(t.heldBytes(), 90u);
  t.erase(5);
  EXPECT_EQ(t.heldBytes(), 0u);
  EXPECT_EQ(t.find(5), nullptr);
  EXPECT_EQ(t.size(), 2u);
}

TEST(StreamTable, DeadlinesAndTakeAll) {
  Fixture f;
  StreamTable t(100, 100);
  const Clock::time_point t0 = Clock::now();
  for (std::int32_t id : {1, 3, 5}) t.open(id, *f.pump);
  t.setDue(*t.find(1), t0 + 3s);
  t.setDue(*t.find(3), t0 + 1s);
  t.setDue(*t.find(5), t0 + 2s);
  EXPECT_EQ(t.earliest(), t0 + 1s);
  // A stream moving on leaves the earliest as it was, never later than exact.
  t.setDue(*t.find(3), t0 + 5s);
  EXPECT_EQ(t.earliest(), t0 + 1s);
  EXPECT_TRUE(t.pastDue(t0 + 1500ms).empty());
  EXPECT_EQ(t.earliest(), t0 + 2s);
  std::vector<std::int32_t> due = t.pastDue(t0 + 3s);
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::int32_t>{1, 5}));
  EXPECT_EQ(t.earliest(), t0 + 5s);
  t.erase(1);
  t.erase(5);
  t.erase(3);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.earliest(), Clock::time_point::max());

  // takeAll hands over every stream, still alive for a running handler.
  Stream& s = t.open(7, *f.pump);
  EXPECT_EQ(t.addField(s, 40), Fit::Keep);
  t.setDue(s, t0);
  std::vector<std::shared_ptr<Stream>> all = t.takeAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->id, 7);
  EXPECT_EQ(all[0]->heldBytes, 0u);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.heldBytes(), 0u);
  EXPECT_EQ(t.earliest(), Clock::time_point::max());
}

// What a handler's reads return from what a stream has buffered and how it
// ended; the reads never wait here.
TEST(H2Body, ReadsBufferedThenTheEnd) {
  struct Case {
    std::string in;
    bool inEnd;
    std::vector<std::size_t> reads;  // buffer sizes
    std::vector<std::string> got;
    ostrel::http::error_code last;
  } cases[] = {
      {"hello", true, {3, 10, 4}, {"hel", "lo", ""}, boost::asio::error::eof},
      {"hello", false, {10, 4}, {"hello", ""}, boost::asio::error::connection_reset},
      {"", true, {4}, {""}, boost::asio::error::eof},
      // The end of input counts before a reset that followed it.
      {"ab", true, {1, 1, 1}, {"a", "b", ""}, boost::asio::error::eof},
  };
  for (const auto& c : cases) {
    Fixture f;
    StreamTable t(100, 100);
    Stream& st = t.open(1, *f.pump);
    st.in = c.in;
    st.inEnd = c.inEnd;
    st.closed = true;  // nothing goes back to a peer
    std::vector<std::string> got;
    ostrel::http::error_code last;
    boost::asio::co_spawn(
        f.w.ioc,
        [&]() -> boost::asio::awaitable<void> {
          for (std::size_t n : c.reads) {
            std::string buf(n, '\0');
            auto [ec, k] = co_await st.body.read(buf);
            got.push_back(buf.substr(0, k));
            last = ec;
          }
        },
        boost::asio::detached);
    f.w.ioc.run();
    EXPECT_EQ(got, c.got) << c.in;
    EXPECT_EQ(last, c.last) << c.in;
  }
}

}  // namespace
