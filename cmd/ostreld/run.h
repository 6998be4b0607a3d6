// Start-up of everything that serves, and its graceful stop.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "http/request.h"
#include "log/logger.h"

namespace ostrel::ostreld {

/// The logger's minimum level for a log_level word: "debug", "warn" and
/// "error" exactly; anything else, "info" included, is INFO.
log::Level logLevel(std::string_view word);

/// What run leaves behind: the listener's actual address, the metrics
/// listener's (empty without one), the certificate reload (logs its outcome)
/// and the graceful stop, to be called once.
struct Started {
  std::string addr;
  std::function<void()> shutdown;
  std::function<void()> reload;
  std::string metricsAddr;
};

/// The metrics listener's handler: GET /metrics answers the scrape, anything
/// else 404.
http::Handler metricsHandler();

/// The HTTPS listener's worker threads: the workers key, or with 0 one per CPU
/// the process may use (its affinity mask lowered to its cgroup's quota).
unsigned workerCount(const config::Config& cfg);

/// Builds and starts everything that serves. On failure nothing is left
/// serving. Started by a service manager with sockets of its own (socket
/// activation: LISTEN_PID is this process, LISTEN_FDS counts descriptors from
/// 3), it takes the one bound to listen_addr, and the one bound to
/// metrics_listen, instead of binding them; a listener without one is bound
/// as usual, and a passed descriptor that is neither fails.
Result<Started> run(config::Config cfg);

}  // namespace ostrel::ostreld
