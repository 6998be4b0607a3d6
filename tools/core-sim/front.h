// The fault front: a TCP relay between the callers and the simulator's own
// server that misbehaves at the connection level. It resets a connection in
// the middle of an answer when the handler asks for it, closes connections that
// stay idle past a drawn time, and takes the whole core down (listener closed,
// connections cut) for a while in every cycle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "faults.h"

namespace ostrel::coresim {

class FaultFront {
 public:
  /// Relays to upstream ("127.0.0.1:port", the simulator's server).
  FaultFront(FaultDice& dice, const std::string& upstream);
  ~FaultFront();
  FaultFront(const FaultFront&) = delete;
  FaultFront& operator=(const FaultFront&) = delete;

  /// Opens the listener on "host:port"; returns the actual address as text.
  Result<std::string> listen(const std::string& addr);
  /// Starts relaying on a thread of its own.
  void start();
  /// Closes the listener and every connection, and joins the thread.
  void stop();

  /// The relayed connection whose upstream side has local port `port` (the
  /// peer port the server sees) is reset in the middle of its next answer.
  /// Safe from any thread.
  void resetNextAnswer(std::uint16_t port);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::coresim
