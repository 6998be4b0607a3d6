// Shared by the test servers: an io_context on its own thread with a
// listening socket on 127.0.0.1 at a free port.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <thread>

namespace ostrel::testing {

struct LoopbackServer {
  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;

  /// Listens, then accepts on the server's own thread, handing each
  /// connection to onAccept there.
  void start(std::function<void(boost::asio::ip::tcp::socket)> onAccept) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    boost::asio::co_spawn(ioc, acceptEach(std::move(onAccept)), boost::asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  boost::asio::awaitable<void> acceptEach(std::function<void(boost::asio::ip::tcp::socket)> onAccept) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted) co_return;
      if (!ec) onAccept(std::move(sock));
    }
  }
  void stop() {
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace ostrel::testing
