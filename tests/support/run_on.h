// Runs one coroutine to completion on a caller's io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace ostrel::testing {

/// Runs an awaitable on `ioc` until the loop has nothing left to do and returns
/// its value, rethrowing its exception. The loop is left ready to run again.
template <class T>
T runOn(boost::asio::io_context& ioc, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  ioc.restart();
  ioc.run();
  ioc.restart();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("coroutine did not finish");
  return std::move(*out);
}

}  // namespace ostrel::testing
