// The core answer parser on arbitrary bytes, fed whole and fed in two pieces
// split at a point the input chooses: an answer complete one way is complete
// the other way with the same status and body (a malformed header may fail
// at once when fed whole and wait for more bytes when split: neither gives an
// answer), a body cut at its cap is cut the same, and no body passes its cap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "core/answer.h"

namespace {

using ostrel::core::detail::AnswerParser;

constexpr std::size_t kOkCap = 1 << 16;
constexpr std::size_t kErrCap = 4096;

struct Outcome {
  bool done = false;
  bool failed = false;
  bool overflow = false;
  int status = 0;
  std::string body;
  bool agrees(const Outcome& o) const {
    if (done != o.done || overflow != o.overflow) return false;
    return !(done || overflow) || (status == o.status && body == o.body);
  }
};

// Feeds the pieces in order, as the connection does: what the parser leaves
// unconsumed waits for the next piece; then the end of the stream.
Outcome feed(std::string_view a, std::string_view b) {
  AnswerParser p(kOkCap, kErrCap);
  std::string pending;
  Outcome o;
  for (std::string_view piece : {a, b}) {
    pending.append(piece);
    while (!pending.empty() && !p.is_done()) {
      boost::beast::error_code ec;
      std::size_t used = p.feed(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) {
        o.failed = true;
        break;
      }
      if (used == 0) break;
    }
    if (o.failed || p.is_done()) break;
  }
  if (!o.failed && !p.is_done() && p.is_header_done()) {
    boost::beast::error_code ec;
    p.put_eof(ec);
    o.failed = bool(ec);
  }
  o.done = p.is_done();
  o.overflow = p.overflow();
  o.status = p.status();
  o.body = p.body();
  if (o.body.size() > (p.is2xx() ? kOkCap : kErrCap)) __builtin_trap();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  Outcome whole = feed(in, {});
  Outcome split = feed(in.substr(0, cut), in.substr(cut));
  if (!whole.agrees(split)) __builtin_trap();
  return 0;
}
