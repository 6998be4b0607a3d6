// The input side of an HTTP/1.1 connection over a real loopback socket: what
// is read ahead, the pause at its limit, the order and whole of the bytes, and
// the discarding of everything after a request that is not read.
#include "http/h1_input.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace ostrel::http::detail;
using namespace std::chrono_literals;

// A served connection on the worker's loop and its client's end, fed from a
// thread of its own, which half-closes it after sending (once `close` is set,
// when given).
struct Pair {
  Worker w;
  Shared sh;
  asio::io_context clientIoc;
  tcp::socket client{clientIoc};
  std::shared_ptr<Conn> conn;
  std::thread feeder;

  Pair() {
    sh.opt.plain = true;
    tcp::acceptor acc(w.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acc.local_endpoint());
    conn = std::make_shared<Conn>(acc.accept(), w, sh);
  }
  void feed(std::string data, std::shared_future<void> close = {}) {
    feeder = std::thread([this, data = std::move(data), close] {
      boost::system::error_code ec;
      asio::write(client, asio::buffer(data), ec);
      if (close.valid()) close.wait();
      client.shutdown(tcp::socket::shutdown_send, ec);
    });
  }
  ~Pair() {
    if (feeder.joinable()) feeder.join();
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

std::string text(asio::const_buffer b) { return std::string(static_cast<const char*>(b.data()), b.size()); }

TEST(InputReader, ReadsAheadPausesAtItsLimitAndKeepsOrder) {
  constexpr std::size_t kAhead = InputReader::kReadAhead;
  constexpr std::size_t kLarger = kAhead + kAhead / 2;
  const std::string sent = pattern(3 * kAhead + 123);
  Pair p;
  int ends = 0;
  InputReader r(*p.conn, [&] { ++ends; });
  asio::co_spawn(p.w.ioc, r.run(p.conn), asio::detached);
  // The end of input comes once every byte was taken: whether it is seen
  // together with the last bytes is not this test's matter.
  std::promise<void> allTaken;
  p.feed(sent, allTaken.get_future().share());

  std::size_t paused = 0, grown = 0;
  std::string got;
  bool done = false;
  asio::co_spawn(
      p.w.ioc,
      [&]() -> asio::awaitable<void> {
        while (!r.full()) co_await r.waitData();
        // Nothing more is read while nobody takes the bytes.
        asio::steady_timer t(p.w.ioc, 100ms);
        co_await t.async_wait(asio::use_awaitable);
        paused = r.pending();
        // A parser that needs more lets it grow to its own limit.
        while (!r.full(kLarger)) co_await r.waitData(kLarger);
        grown = r.pending();
        // Then taken in uneven pieces until the end.
        for (std::size_t step = 1;; step = step * 7 % 50000 + 1) {
          std::string in = text(r.input());
          std::size_t n = std::min(step, in.size());
          got.append(in, 0, n);
          r.consume(n);
          if (n > 0 && got.size() == sent.size()) allTaken.set_value();
          if (r.pending() > 0) continue;
          if (r.ended()) break;
          co_await r.waitData();
        }
        done = true;
      },
      asio::detached);
  p.w.ioc.run_for(10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(paused, kAhead);
  EXPECT_EQ(grown, kLarger);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(ends, 1);
}

TEST(InputReader, DiscardAllDropsWhatIsBufferedAndEverythingAfter) {
  Pair p;
  int ends = 0;
  InputReader r(*p.conn, [&] { ++ends; });
  asio::co_spawn(p.w.ioc, r.run(p.conn), asio::detached);
  p.feed("head" + std::string(4 * InputReader::kReadAhead, 'x'));

  bool sawHead = false, done = false;
  asio::co_spawn(
      p.w.ioc,
      [&]() -> asio::awaitable<void> {
        while (r.pending() < 4) co_await r.waitData();
        sawHead = text(r.input()).substr(0, 4) == "head";
        r.discardAll();
        EXPECT_EQ(r.pending(), 0u);
        // Dropped bytes wake nobody: the next wake-up is the end.
        co_await r.waitData();
        EXPECT_TRUE(r.ended());
        EXPECT_EQ(r.pending(), 0u);
        done = true;
      },
      asio::detached);
  p.w.ioc.run_for(10s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(sawHead);
  EXPECT_EQ(ends, 1);
}

// An idle reader parks: it stops at its wait for the socket, wakes whoever
// waits for data, and reads nothing more until it is started again. A park
// called off before the reader saw its wait cancelled is no end of input.
TEST(InputReader, ParksWhileIdleAndGoesOnWhereItStopped) {
  Pair p;
  int ends = 0;
  InputReader r(*p.conn, [&] { ++ends; });
  r.start();
  auto send = [&](std::string_view s) { asio::write(p.client, asio::buffer(s)); };
  auto pause = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(p.w.ioc, d);
    co_await t.async_wait(asio::use_awaitable);
  };
  bool done = false;
  asio::co_spawn(
      p.w.ioc,
      [&]() -> asio::awaitable<void> {
        send("abc");
        while (r.pending() < 3) co_await r.waitData();
        co_await pause(20ms);  // back in its wait for the socket
        r.park();
        while (!r.parked()) co_await r.waitData();
        send("def");
        co_await pause(50ms);
        EXPECT_EQ(text(r.input()), "abc") << "a parked reader reads nothing";
        r.start();
        while (r.pending() < 6) co_await r.waitData();
        EXPECT_EQ(text(r.input()), "abcdef");

        co_await pause(20ms);
        r.park();
        r.start();
        co_await pause(20ms);
        EXPECT_FALSE(r.ended());
        EXPECT_FALSE(r.parked());
        send("ghi");
        while (r.pending() < 9 && !r.ended()) co_await r.waitData();
        EXPECT_EQ(text(r.input()), "abcdefghi");
        p.client.shutdown(tcp::socket::shutdown_send);
        while (!r.ended()) co_await r.waitData();
        done = true;
      },
      asio::detached);
  p.w.ioc.run_for(10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(ends, 1);
}

}  // namespace
