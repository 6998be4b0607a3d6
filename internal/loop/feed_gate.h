// When an HTTP parser of Beast may be given the bytes waiting for it.
//
// Beast 1.81's parser asserts (in builds with assertions on) when a chunked
// body's last-chunk line is fed again unchanged, or fed again with fewer than
// five bytes; without assertions it would just ask for more. So after a put()
// that asked for more (whether or not it took some bytes first), the next
// put() waits until more bytes have arrived and, inside a chunked body, until
// at least five are pending. Nothing is lost: the rest of a chunked body is
// always longer than that.
//
// Beast 1.86 relaxes that assertion; on it the gate can go. It lives here,
// beside the Beast build, because both the north HTTP/1.1 reader (http/h1.cpp)
// and the core client's answer reader (core/answer.h) feed Beast parsers
// through it, and neither of those modules depends on the other.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>

namespace ostrel {

class FeedGate {
 public:
  /// Whether the parser may be given the pending bytes now.
  bool open(std::size_t pending) const {
    return pending > 0 && (stalledAt_ == kNone || (pending > stalledAt_ && (!inChunks_ || pending >= 5)));
  }

  /// p.put(in, ec) when the gate is open; otherwise takes nothing and asks for more.
  template <class Parser>
  std::size_t put(Parser& p, boost::asio::const_buffer in, boost::system::error_code& ec) {
    if (!open(in.size())) {
      ec = boost::beast::http::error::need_more;
      return 0;
    }
    std::size_t used = p.put(in, ec);
    stalledAt_ = ec == boost::beast::http::error::need_more ? in.size() - used : kNone;
    inChunks_ = p.is_header_done() && p.chunked();
    return used;
  }

  /// The parser waits for more than the bytes it has left unconsumed.
  bool stalled() const { return stalledAt_ != kNone; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t stalledAt_ = kNone;
  bool inChunks_ = false;
};

}  // namespace ostrel
