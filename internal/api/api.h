// The north handler tree: the provisioning API under /v1, the captive-portal
// API and /health, behind the audit and body-cap middlewares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "core/client.h"
#include "http/request.h"
#include "log/logger.h"
#include "timefmt/timefmt.h"

namespace ostrel::api {

/// Why a request was refused, as its audit line and the refusal metric name
/// it (kRefusalReasons). Status is the audit's own: a 401, 403, 404 or 413
/// answer that no refusal named.
enum class Refusal : std::uint8_t {
  BadToken,
  BodyTooLarge,
  CoreUnavailable,
  NoSubscriber,
  NotMember,
  Schema,
  UnknownTarget,
  UnknownTier,
  Unlisted,
  Status,
};
inline constexpr std::array<std::string_view, 10> kRefusalReasons = {
    "bad_token", "body_too_large", "core_unavailable", "no_subscriber", "not_member",
    "schema",    "unknown_target", "unknown_tier",     "unlisted",      "status"};
static_assert(static_cast<std::size_t>(Refusal::Status) + 1 == kRefusalReasons.size());

inline std::string_view reasonText(Refusal r) { return kRefusalReasons[static_cast<std::size_t>(r)]; }

/// The handler tree's entry points: quick answers at once what needs no core
/// call (health, the refusals of the audit, the token and the routing) and
/// declines the rest, which handler answers. Either keeps the whole tree, the
/// core client and the logger alive.
struct Entry {
  http::Handler handler;
  http::QuickHandler quick;
};

/// Builds the whole handler tree once.
Entry New(config::Config cfg, std::shared_ptr<core::Client> core, std::shared_ptr<log::Logger> log);

/// The walled state that a subscription's flags put on its lines; abuse
/// isolation outweighs the internet flag.
std::string_view WalledState(bool internetActive, bool abuseIsolated);

/// Whether a line with this walled state and end time is captive now.
bool Captive(std::string_view walledState, const std::optional<timefmt::Time>& end, const timefmt::Time& now);

}  // namespace ostrel::api
