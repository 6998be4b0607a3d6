// Running core calls to completion in tests.
#pragma once

#include <boost/asio/io_context.hpp>

#include <utility>

#include "support/run_on.h"

namespace ostrel::core::testing {

namespace asio = boost::asio;

using ostrel::testing::runOn;

/// Runs one awaitable on a fresh io_context (hence a fresh pool) and
/// returns its value.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context ioc;
  return runOn(ioc, std::move(a));
}

}  // namespace ostrel::core::testing
