// Strict request-body decoding from arbitrary bytes, for the three body
// records: once over the whole text, once as a capped body read in small
// chunks, which must agree whenever the cap does not cut the text.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/server.h"

namespace {

using namespace ostrel;

// Hands out at most chunk bytes per read, then eof once the text is used up. It only views the
// fuzz bytes, which must outlive it.
class ChunkedBody final : public http::BodyReader {
 public:
  ChunkedBody(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  api::asio::awaitable<std::pair<http::error_code, std::size_t>> read(std::span<char> buf) override {
    if (data_.empty()) co_return std::pair{http::error_code(api::asio::error::eof), std::size_t{0}};
    // For example, a 4096-byte buffer with chunk 3 and 10 bytes left gives 3.
    const std::size_t n = std::min({buf.size(), chunk_, data_.size()});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    co_return std::pair{http::error_code{}, n};
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

// Decodes the body whole with decodeBody and streamed through cappedBody with decodeStrict. It
// aborts if the verdicts differ or the coroutine never finished, which leaves done false when
// ioc.run returns. The cap equals the body size, so it never cuts the text.
template <class Record>
void check(std::string_view body, std::size_t chunk) {
  Record whole;
  auto f = whole.fields();
  // The decoders return an error that is truthy on failure, hence the negation.
  const bool okWhole = !api::decodeBody(body, f);

  ChunkedBody inner(body, chunk);
  api::cappedBody capped(&inner, static_cast<std::int64_t>(body.size()));
  http::Request r;
  r.body = &capped;
  Record streamed;
  bool okStreamed = false;
  bool done = false;
  api::asio::io_context ioc;
  api::asio::co_spawn(
      ioc,
      [&]() -> api::asio::awaitable<void> {
        okStreamed = !(co_await api::decodeStrict(r, streamed));
        done = true;
      },
      api::asio::detached);
  ioc.run();
  if (!done || okWhole != okStreamed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // chunk falls in 1 to 7; a 20-byte input gives 7.
  const std::size_t chunk = 1 + size % 7;
  check<api::SubscriptionBody>(body, chunk);
  check<api::WallBody>(body, chunk);
  check<api::TierBody>(body, chunk);
  return 0;
}
