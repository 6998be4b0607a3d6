// The north handler tree: the provisioning API under /v1, the captive-portal
// API and /health, behind the audit and body-cap middlewares.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "core/client.h"
#include "http/request.h"
#include "log/logger.h"
#include "timefmt/timefmt.h"

namespace ostrel::api {

/// Builds the whole handler tree once; the returned handler keeps the tree,
/// the core client and the logger alive.
http::Handler New(config::Config cfg, std::shared_ptr<core::Client> core, std::shared_ptr<log::Logger> log);

/// The walled state that a subscription's flags put on its lines; abuse
/// isolation outweighs the internet flag.
std::string_view WalledState(bool internetActive, bool abuseIsolated);

/// Whether a line with this walled state and end time is captive now.
bool Captive(std::string_view walledState, const std::optional<timefmt::Time>& end, const timefmt::Time& now);

}  // namespace ostrel::api
