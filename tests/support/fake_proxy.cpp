/*
 * Implements the test proxy as a LoopbackServer whose accept hook spawns one coroutine per client
 * socket on the server's io_context. Each coroutine reads the first request head, records its
 * request line and Proxy-Authorization value under the mutex, and resolves and connects to the
 * named host. It then answers CONNECT with 200 or forwards the buffered request, and finally runs
 * two pump coroutines, one per direction. The accessors read the recorded state under the same
 * mutex; the accepted count is atomic.
 */
#include "support/fake_proxy.h"
#include "support/loopback.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace ostrel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations yield (error_code, result) tuples instead of throwing, so each failure is
// handled in line.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Copies from one socket to the other until the source ends; then ends the
// other side the same way (a reset as a reset).
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), kTuple);
      // A failed write ends the loop just as a failed read does.
      if (wec) ec = wec;
    }
    if (ec) {
      boost::system::error_code ignored;
      // Linger with a zero timeout makes close send RST instead of FIN.
      if (ec == asio::error::connection_reset) to->set_option(tcp::socket::linger(true, 0), ignored);
      to->close(ignored);
      from->close(ignored);
      co_return;
    }
  }
}

}  // namespace

struct FakeProxy::Impl : LoopbackServer {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  std::string auth;
  std::atomic<std::size_t> accepted{0};

  void accept(tcp::socket sock) {
    ++accepted;
    asio::co_spawn(ioc, serve(std::make_shared<tcp::socket>(std::move(sock))), asio::detached);
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    asio::streambuf in;
    auto [ec, n] = co_await asio::async_read_until(*client, in, "\r\n\r\n", kTuple);
    if (ec) co_return;
    // n counts up to and including the blank line; any bytes read past it stay in `in`.
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<long>(n));
    std::string line = head.substr(0, head.find("\r\n"));
    std::string authValue;
    if (auto a = head.find("\r\nProxy-Authorization: "); a != std::string::npos) {
      // 23 is the length of the searched text; the match is case-sensitive and needs exactly one
      // space.
      auto from = a + 23;
      authValue = head.substr(from, head.find("\r\n", from) - from);
    }
    {
      std::lock_guard lk(mu);
      lines.push_back(line);
      // Overwritten for every connection, so one without the header sets it back to "".
      auth = authValue;
    }
    // "METHOD TARGET VERSION"
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool tunnel = method == "CONNECT";
    std::string authority = target;
    if (!tunnel) {
      auto start = target.find("://");
      if (start == std::string::npos) co_return;
      start += 3;
      authority = target.substr(start, target.find('/', start) - start);
    }
    auto colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // With no colon the port defaults to 80.
    std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

    auto upstream = std::make_shared<tcp::socket>(ioc);
    tcp::resolver resolver(ioc);
    auto [rec, found] = co_await resolver.async_resolve(host, port, kTuple);
    if (!rec) {
      auto [cec, ep] = co_await asio::async_connect(*upstream, found, kTuple);
      rec = cec;
    }
    if (rec) {
      // Sent on a resolve or connect failure; the client socket closes when the coroutine ends.
      std::string refuse = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(refuse), kTuple);
      co_return;
    }
    if (tunnel) {
      // For CONNECT the head is dropped; otherwise it stays in `in` and goes upstream first.
      in.consume(n);
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(ok), kTuple);
    }
    // Whatever was read already goes first.
    if (in.size() > 0) co_await asio::async_write(*upstream, in.data(), kTuple);
    asio::co_spawn(ioc, pump(upstream, client), asio::detached);
    // Awaiting one direction keeps this coroutine alive; either pump closes both sockets when its
    // source ends.
    co_await pump(client, upstream);
  }
};

FakeProxy::FakeProxy() : impl_(std::make_unique<Impl>()) {
  // The raw pointer is safe to capture because the destructor stops the server before impl_ is
  // destroyed.
  impl_->start([im = impl_.get()](tcp::socket s) { im->accept(std::move(s)); });
}

FakeProxy::~FakeProxy() { impl_->stop(); }

std::string FakeProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> FakeProxy::firstLines() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lines;
}

std::string FakeProxy::lastAuthorization() const {
  std::lock_guard lk(impl_->mu);
  return impl_->auth;
}

std::size_t FakeProxy::connectionsAccepted() const { return impl_->accepted.load(); }

}  // namespace ostrel::testing
