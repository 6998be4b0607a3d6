// Private to the core client: one exchange as the pool and a connection see
// it, from the request handed in to the answer (or the failure) handed back.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/client.h"

namespace ostrel::core::detail {

namespace asio = boost::asio;

class PoolConn;

/// One exchange, owned by its caller until it completes.
struct Call {
  // In: the whole request, and how to treat the answer.
  std::string request;
  bool idempotent = false;
  bool wantBody = true;  // keep a 2xx body (else read at most kErrorBodyCap of it)
  bool head = false;     // a HEAD request: the answer has no body
  bool capport = false;  // for the captive portal: never waits for the budget

  // Out: the answer, or what ended the call without one.
  Failure failure = Failure::None;
  std::string failureText;
  int status = 0;
  std::string body;

  bool failed() const { return failure != Failure::None; }

  // The pool's.
  enum class Wait : std::uint8_t {
    None,
    Budget,      // for a slot of the budget
    Connection,  // for a connection to come free
  };
  std::optional<asio::any_completion_handler<void()>> handler;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::cancellation_slot slot;
  std::chrono::steady_clock::time_point deadline;
  Call* prev = nullptr;  // the pool's calls in flight, oldest first
  Call* next = nullptr;
  PoolConn* conn = nullptr;  // the connection serving it, if any
  Wait wait = Wait::None;
  bool holdsSlot = false;  // a slot of the budget
  bool cancelled = false;
  bool fresh = false;  // a reused connection failed: only a new one will do
};

}  // namespace ostrel::core::detail
