// Running core calls to completion in tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace ostrel::core::testing {

namespace asio = boost::asio;

/// Runs one awaitable on a fresh io_context (hence a fresh curl multi) and
/// returns its value.
template <class T>
T runOn(asio::io_context& ioc, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  ioc.run();
  ioc.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context ioc;
  return runOn(ioc, std::move(a));
}

}  // namespace ostrel::core::testing
