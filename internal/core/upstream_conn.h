// Private to the core client: one connection to the core (or to the proxy in
// front of it), serving one call at a time for its pool.
//
// Every open connection keeps one read armed, idle or not; on an idle
// connection it notices at once when the core closes it (or sends anything
// unasked), and the connection is dropped then, not at its next use. The
// answer is parsed as it arrives (AnswerParser); the connection may serve
// another call when the answer was read whole and the core keeps it open.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/answer.h"
#include "core/pool_conn.h"
#include "core/upstream.h"

namespace ostrel::core::detail {

class UpstreamConn final : public PoolConn {
 public:
  /// events hears about the calls; sessions is the pool's TLS session.
  UpstreamConn(ConnEvents& events, asio::io_context::executor_type ex, std::shared_ptr<const Upstream> upstream,
               std::shared_ptr<SessionCache> sessions);

 private:
  using tcp = asio::ip::tcp;

  void onOpen() override;
  void onSend(Call& c) override;
  void onRest() override;
  void onClose() override;

  asio::awaitable<std::string> establish();
  void armRead();
  void grow(std::size_t n);
  void onRead(const boost::system::error_code& ec, std::size_t n);
  void onReadable(const boost::system::error_code& wec);
  bool take(const boost::system::error_code& ec, std::size_t n);
  bool parse(Call& c);
  void answered(Call& c, bool reusable);
  void onWritten(const boost::system::error_code& ec);
  void startAnswer(const Call& c);
  void fail(Call& c, Failure why, std::string text, bool retryable);
  bool retryable(const Call& c) const;

  ConnEvents* events_;
  asio::io_context::executor_type exec_;
  std::shared_ptr<const Upstream> upstream_;
  std::shared_ptr<SessionCache> sessions_;
  tcp::socket sock_;
  std::optional<tcp::resolver> resolver_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  boost::beast::flat_buffer buf_;
  std::optional<AnswerParser> parser_;  // the current call's answer
  std::size_t chunk_;                   // what the next read asks for
  std::uint64_t sent_ = 0;              // requests written, the current call's included
  bool gotByte_ = false;                // some of the current call's answer arrived
  bool reading_ = false;
  bool writing_ = false;
};

}  // namespace ostrel::core::detail
