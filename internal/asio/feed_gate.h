// When an HTTP parser of Beast may be given the bytes waiting for it.
//
// Beast 1.81's parser asserts (in builds with assertions on) when the
// last-chunk line is fed again unchanged, or fed again with fewer than five
// bytes; without assertions it would just ask for more. So after a put() that
// asked for more (whether or not it took some bytes first), the next put()
// waits until more bytes have arrived and at least five are pending. Nothing
// is lost: a complete message always has more than that after any point where
// the parser can stall.
#pragma once

#include <boost/beast/http/error.hpp>

#include <cstddef>

namespace ostrel {

class FeedGate {
 public:
  /// Whether the parser may be given the pending bytes now.
  bool open(std::size_t pending) const {
    return pending > 0 && (stalledAt_ == kNone || (pending > stalledAt_ && (stalledAt_ == 0 || pending >= 5)));
  }
  /// Records what a put() over pending bytes did: used of them taken.
  void after(std::size_t used, const boost::system::error_code& ec, std::size_t pending) {
    stalledAt_ = ec == boost::beast::http::error::need_more ? pending - used : kNone;
  }
  /// The parser waits for more than the bytes it has left unconsumed.
  bool stalled() const { return stalledAt_ != kNone; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t stalledAt_ = kNone;
};

}  // namespace ostrel
