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

/// Builds and starts everything that serves. On failure nothing is left
/// serving.
Result<Started> run(config::Config cfg);

}  // namespace ostrel::ostreld
