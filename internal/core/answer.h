// Private to the core client: reads one answer of the core off the wire.
// Only what the client uses is kept (status, keep-alive, the body under a cap
// chosen by the status); header fields are looked at by the parser alone, so
// an answer costs no allocation besides its body.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <string>

#include "loop/feed_gate.h"

namespace ostrel::core::detail {

namespace http = boost::beast::http;

inline constexpr std::size_t kErrorBodyCap = 4096;
/// A successful answer larger than this is refused rather than buffered.
inline constexpr std::size_t kAnswerCap = 64u << 20;
inline constexpr std::uint32_t kAnswerHeaderLimit = 64u << 10;

class AnswerParser : public http::basic_parser<false> {
 public:
  /// okCap: the most body bytes kept of a 2xx answer; errCap: of any other.
  /// A body beyond its cap stops the parser with http::error::body_limit and
  /// sets overflow(); what fitted is kept.
  AnswerParser(std::size_t okCap, std::size_t errCap);

  int status() const { return status_; }
  bool is2xx() const { return status_ >= 200 && status_ <= 299; }
  bool overflow() const { return overflow_; }
  std::string& body() { return body_; }

  /// put() behind a FeedGate: while the gate is shut, takes nothing and asks
  /// for more without calling put().
  std::size_t feed(boost::asio::const_buffer in, boost::beast::error_code& ec) { return gate_.put(*this, in, ec); }

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code&) override;
  void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                     boost::beast::error_code&) override {}
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view s, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t okCap_;
  std::size_t errCap_;
  std::size_t cap_ = 0;
  int status_ = 0;
  bool overflow_ = false;
  std::string body_;
  FeedGate gate_;
};

}  // namespace ostrel::core::detail
