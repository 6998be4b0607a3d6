// Runs one server connection over a socket pair fed with the fuzz input: the
// real HTTP/1.1 or HTTP/2 session code, with a handler that reads every body.
#pragma once

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "http/conn.h"
#include "support/drain_body.h"

namespace fuzzh {

namespace asio = boost::asio;
using namespace ostrel::http;

inline asio::awaitable<void> readingHandler(ResponseWriter& w, Request& r) {
  const std::size_t total = co_await ostrel::testing::drainBody(r);
  w.header().set("X-Path", r.path);
  w.write(r.rawPath + " " + r.rawQuery + " " + std::to_string(total));
}

// expire: the worker whose deadlines are checked (as its tick does) once the
// server has had its turns; null for none.
inline asio::awaitable<void> client(asio::local::stream_protocol::socket s, std::string data,
                                    detail::Worker* expire = nullptr) {
  co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  // Let the server answer before it sees the end of input (an HTTP/2
  // connection ends at EOF, cancelling what still runs).
  for (int i = 0; i < 16; ++i) co_await asio::post(s.get_executor(), asio::use_awaitable);
  for (int round = 0; expire && round < 2; ++round) {
    detail::expireConns(*expire, detail::Clock::now());
    for (int i = 0; i < 16; ++i) co_await asio::post(s.get_executor(), asio::use_awaitable);
  }
  boost::system::error_code ec;
  s.shutdown(asio::socket_base::shutdown_send, ec);
  char buf[4096];
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
}

// expire: time-outs of 1 ns, so every deadline has passed when the client
// has the worker check them.
inline void runSession(const std::uint8_t* data, std::size_t size, bool h2, bool expire = false) {
  detail::Worker w;
  detail::Shared sh;
  sh.handler = readingHandler;
  sh.opt.plain = true;
  sh.opt.maxHeaderBytes = 8192;
  if (expire) {
    sh.opt.headerTimeout = sh.opt.readTimeout = sh.opt.writeTimeout = std::chrono::nanoseconds(1);
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  asio::ip::tcp::socket server(w.ioc);
  server.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket peer(w.ioc, asio::local::stream_protocol(), fds[1]);
  {
    auto c = std::make_shared<detail::Conn>(std::move(server), w, sh);
    c->priorKnowledgeH2 = h2;
    detail::Conn::start(c);
  }
  asio::co_spawn(w.ioc,
                 client(std::move(peer), std::string(reinterpret_cast<const char*>(data), size), expire ? &w : nullptr),
                 asio::detached);
  w.ioc.run();
}

}  // namespace fuzzh
