// A one-waiter wake-up flag for the coroutines of one connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace ostrel::http::detail {

/// Built on a timer: wait() returns once notify() ran after the wait began,
/// or on cancellation.
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex) : t_(ex, std::chrono::steady_clock::time_point::max()) {}
  boost::asio::awaitable<void> wait() {
    t_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await t_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void notify() { t_.cancel(); }

 private:
  boost::asio::steady_timer t_;
};

}  // namespace ostrel::http::detail
