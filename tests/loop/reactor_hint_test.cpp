#include "loop/reactor_hint.h"

#include <dlfcn.h>
#include <sys/epoll.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

// Every epoll_ctl of this program passes here on its way to the C library, so
// that a test can count how often one socket is registered again.
namespace {
std::atomic<int> watchedFd{-1};
std::atomic<int> watchedCtls{0};
}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept {
  using Fn = int (*)(int, int, int, epoll_event*);
  static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "epoll_ctl"));
  if (fd == watchedFd.load()) watchedCtls.fetch_add(1);
  return next(epfd, op, fd, event);
}

namespace ostrel::loop {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

struct Pair {
  explicit Pair(net::io_context& io) : client(io), server(io) {
    net::ip::tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    server.non_blocking(true);
  }
  net::ip::tcp::socket client;
  net::ip::tcp::socket server;
};

// The server reads "a" with a receive of its own, says the input drained and
// waits with asyncReadable for "b", which the client sends at each point of
// that sequence. Whenever "b" arrives, the wait ends and it is read.
TEST(ReactorHint, InputArrivingAroundTheHintEndsTheWait) {
  enum When { AfterReceive, AfterHint, ReactorLookedBeforeWait, WhileWaiting };
  for (When when : {AfterReceive, AfterHint, ReactorLookedBeforeWait, WhileWaiting}) {
    SCOPED_TRACE(when);
    net::io_context io(1);
    Pair p(io);
    std::string got;
    net::steady_timer pause(io);
    net::steady_timer guard(io, 5s);
    guard.async_wait([&](auto ec) {
      if (!ec) io.stop();
    });
    auto sendB = [&] { net::write(p.client, net::buffer("b", 1)); };
    std::function<void(boost::system::error_code)> onReadable = [&](auto ec) {
      ASSERT_FALSE(ec) << ec.message();
      char buf[64];
      std::size_t n = p.server.read_some(net::buffer(buf), ec);
      if (ec == net::error::would_block) {
        inputDrained(p.server);
        asyncReadable(p.server, onReadable);
        return;
      }
      ASSERT_FALSE(ec) << ec.message();
      got.append(buf, n);
      if (got.size() == 2) {
        guard.cancel();
        return;
      }
      if (when == AfterReceive) sendB();
      inputDrained(p.server);
      if (when == AfterHint) sendB();
      if (when == ReactorLookedBeforeWait) {
        sendB();
        pause.expires_after(20ms);  // the loop looks for events meanwhile, with no wait queued
        pause.async_wait([&](auto) { asyncReadable(p.server, onReadable); });
        return;
      }
      asyncReadable(p.server, onReadable);
      if (when == WhileWaiting) {
        pause.expires_after(50ms);
        pause.async_wait([&](auto) { sendB(); });
      }
    };
    net::write(p.client, net::buffer("a", 1));
    asyncReadable(p.server, onReadable);
    io.run();
    EXPECT_EQ(got, "ab");
  }
}

// The client's last bytes and the end of its stream (a FIN, or a reset) reach
// the server together, so the reactor hears of them as one event: on the first
// wait, or on a later one, after the server has drained an earlier message and
// said so. The receive takes the bytes and comes back short; the end is still
// to be read, so the wait after it must end, and the next receive sees the end.
TEST(ReactorHint, AnEndArrivingWithTheLastBytesEndsTheWait) {
  enum End { Fin, Reset };
  for (bool later : {false, true}) {
    for (End end : {Fin, Reset}) {
      SCOPED_TRACE(std::string(end == Fin ? "fin" : "reset") + (later ? " on a later wait" : " on the first wait"));
      net::io_context io(1);
      Pair p(io);
      auto finish = [&] {
        net::write(p.client, net::buffer("bc", 2));
        if (end == Fin) {
          p.client.shutdown(net::ip::tcp::socket::shutdown_send);
        } else {
          p.client.set_option(net::socket_base::linger(true, 0));
          p.client.close();
        }
        std::this_thread::sleep_for(20ms);  // both are in before the reactor looks
      };
      std::string got;
      boost::system::error_code last;
      bool timedOut = false;
      net::steady_timer guard(io, 2s);
      guard.async_wait([&](auto ec) {
        if (ec) return;
        timedOut = true;
        io.stop();
      });
      std::function<void(boost::system::error_code)> onReadable = [&](auto ec) {
        ASSERT_FALSE(ec) << ec.message();
        char buf[64];
        std::size_t n = p.server.read_some(net::buffer(buf), ec);
        if (ec == net::error::would_block) {
          inputDrained(p.server);
          asyncReadable(p.server, onReadable);
          return;
        }
        if (ec) {
          last = ec;
          guard.cancel();
          return;
        }
        got.append(buf, n);
        if (n < sizeof buf) inputDrained(p.server);
        asyncReadable(p.server, onReadable);
        if (got == "a") finish();
      };
      inputDrained(p.server);
      asyncReadable(p.server, onReadable);
      if (later) {
        net::write(p.client, net::buffer("a", 1));
      } else {
        got = "a";
        finish();
      }
      io.run();
      EXPECT_FALSE(timedOut) << "the end of the stream went unseen";
      if (end == Fin) {
        EXPECT_EQ(last, net::error::eof) << last.message();
        EXPECT_EQ(got, "abc");
      } else {
        EXPECT_EQ(last, net::error::connection_reset) << last.message();
      }
    }
  }
}

// A keep-alive connection: the server drains each message with receives of its
// own and waits for the next. With the hint built in, only the first wait
// asks epoll again; without it each is Asio's async_wait, which re-registers
// the socket. A build that turns the hint on but falls back to Asio's path
// fails here.
TEST(ReactorHint, WaitsAfterADrainedReceiveSkipEpollWhenBuiltIn) {
  constexpr int kMessages = 8;
  net::io_context io(1);
  Pair p(io);
  int got = 0;
  int waits = 0;
  std::function<void(boost::system::error_code)> onReadable = [&](auto ec) {
    ASSERT_FALSE(ec) << ec.message();
    char buf[64];
    for (;;) {
      std::size_t n = p.server.read_some(net::buffer(buf), ec);
      if (ec == net::error::would_block) break;
      ASSERT_FALSE(ec) << ec.message();
      got += static_cast<int>(n);
    }
    inputDrained(p.server);
    if (got == kMessages) return;
    ++waits;
    asyncReadable(p.server, onReadable);
    net::write(p.client, net::buffer("m", 1));
  };
  watchedCtls = 0;
  watchedFd = p.server.native_handle();
  ++waits;
  asyncReadable(p.server, onReadable);
  net::write(p.client, net::buffer("m", 1));
  io.run_for(5s);
  watchedFd = -1;
  ASSERT_EQ(got, kMessages);
  EXPECT_EQ(watchedCtls.load(), OSTREL_REACTOR_HINT ? 1 : waits) << "waits: " << waits;
}

// The wait ends with operation_aborted when the socket is closed under it, and
// a socket not open takes Asio's own path, which says so.
TEST(ReactorHint, ClosedSocketsEndTheWait) {
  net::io_context io(1);
  Pair p(io);
  boost::system::error_code first, second;
  inputDrained(p.server);
  asyncReadable(p.server, [&](auto ec) {
    first = ec;
    asyncReadable(p.server, [&](auto ec2) { second = ec2; });
  });
  net::post(io, [&] { p.server.close(); });
  io.run();
  EXPECT_EQ(first, net::error::operation_aborted);
  EXPECT_EQ(second, net::error::bad_descriptor);
}

}  // namespace
}  // namespace ostrel::loop
