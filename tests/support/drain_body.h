// Reads a request body to its end, or to its first read failure, and counts
// the bytes: for test and fuzz handlers that only need to take in the body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>

#include "http/request.h"

namespace ostrel::testing {

inline boost::asio::awaitable<std::size_t> drainBody(http::Request& r) {
  char buf[512];
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await r.body->read(buf);
    total += n;
    if (ec) co_return total;
  }
}

}  // namespace ostrel::testing
