#include "asio/reactor_hint.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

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
  }
  net::ip::tcp::socket client;
  net::ip::tcp::socket server;
};

// After a short read the hint is given and the next read armed. Input that
// arrives before the hint, after it, or much later is still read: the hint
// never makes a read wait for input that is already there.
TEST(ReactorHint, InputArrivingAroundTheHintIsStillRead) {
  enum class When { BeforeHint, AfterHint, Later };
  for (When when : {When::BeforeHint, When::AfterHint, When::Later}) {
    net::io_context io(1);
    Pair p(io);
    char buf[64];
    std::string got;
    int reads = 0;
    net::steady_timer later(io);
    net::steady_timer guard(io, 5s);
    guard.async_wait([&](auto ec) {
      if (!ec) io.stop();
    });
    std::function<void(boost::system::error_code, std::size_t)> onRead = [&](auto ec, std::size_t n) {
      ASSERT_FALSE(ec) << ec.message();
      got.append(buf, n);
      if (++reads == 2) {
        guard.cancel();
        return;
      }
      ASSERT_LT(n, sizeof buf);
      if (when == When::BeforeHint) net::write(p.client, net::buffer("b", 1));
      inputDrained(p.server);
      if (when == When::AfterHint) net::write(p.client, net::buffer("b", 1));
      p.server.async_read_some(net::buffer(buf), onRead);
      if (when == When::Later) {
        later.expires_after(50ms);
        later.async_wait([&](auto) { net::write(p.client, net::buffer("b", 1)); });
      }
    };
    net::write(p.client, net::buffer("a", 1));
    p.server.async_read_some(net::buffer(buf), onRead);
    io.run();
    EXPECT_EQ(got, "ab") << static_cast<int>(when);
  }
}

// A socket not open has no reactor state: the hint does nothing.
TEST(ReactorHint, SocketNotOpenIsLeftAlone) {
  net::io_context io(1);
  net::ip::tcp::socket s(io);
  inputDrained(s);
  EXPECT_FALSE(s.is_open());
}

}  // namespace
}  // namespace ostrel::asio_hint
