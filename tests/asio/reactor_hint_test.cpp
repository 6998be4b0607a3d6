#include "asio/reactor_hint.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace ostrel::asio_hint {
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
}  // namespace ostrel::asio_hint
