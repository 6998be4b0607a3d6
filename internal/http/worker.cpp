/*
 * Expires this worker's open connections past their deadline and lets the rest trim what they hold
 * while idle.
 */
#include "http/worker.h"

#include <memory>
#include <vector>

#include "http/conn.h"

namespace ostrel::http::detail {

void expireConns(Worker& w, Clock::time_point now) {
  std::vector<std::shared_ptr<Conn>> due;
  for (Conn* c : w.conns) {
    if (c->deadline() <= now && !c->t.closed()) {
      // Held by shared_ptr, so each connection stays alive through its own expire call.
      due.push_back(c->shared_from_this());
    } else {
      c->trimIdle();
    }
  }
  for (auto& c : due) c->expire();
}

}  // namespace ostrel::http::detail
