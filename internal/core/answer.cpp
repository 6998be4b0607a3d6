/*
 * Reads one core answer through the beast parser's callbacks: the status line sets the status, the
 * start of the body picks its cap from that status, and each body or chunk piece is appended until
 * the cap is reached, where parsing stops with body_limit.
 */
#include "core/answer.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace ostrel::core::detail {

AnswerParser::AnswerParser(std::size_t okCap, std::size_t errCap) : okCap_(okCap), errCap_(errCap) {
  header_limit(kAnswerHeaderLimit);
  body_limit(boost::none);  // the caps below apply instead
  eager(true);
}

void AnswerParser::on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                                   boost::beast::error_code& ec) {
  ec = http::error::bad_version;
}

void AnswerParser::on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code&) {
  status_ = code;
}

void AnswerParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
  cap_ = is2xx() ? okCap_ : errCap_;
  if (!length) return;
  // Only a 2xx answer whose declared length exceeds its cap is refused here; a longer error body
  // is cut at errCap by on_body_impl.
  if (*length > cap_ && is2xx()) {
    // Refused before a byte of it is read.
    overflow_ = true;
    ec = http::error::body_limit;
    return;
  }
  body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, cap_)));
}

std::size_t AnswerParser::on_body_impl(boost::beast::string_view s, boost::beast::error_code& ec) {
  // Cannot underflow, since body_ never grows past cap_.
  std::size_t room = cap_ - body_.size();
  if (s.size() > room) {
    body_.append(s.data(), room);
    overflow_ = true;
    ec = http::error::body_limit;
    return room;
  }
  body_.append(s.data(), s.size());
  return s.size();
}

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view s, boost::beast::error_code& ec) {
  return on_body_impl(s, ec);
}

}  // namespace ostrel::core::detail
