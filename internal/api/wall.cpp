// The two policy decisions: the walled state a subscription's flags give its
// lines, and whether a line is captive at a moment.
#include "api/api.h"

namespace ostrel::api {

std::string_view WalledState(bool internetActive, bool abuseIsolated) {
  if (abuseIsolated) return "abuse_ack_pending";
  if (!internetActive) return "no_service";
  return "none";
}

bool Captive(std::string_view walledState, const std::optional<timefmt::Time>& end, const timefmt::Time& now) {
  if (walledState.empty() || walledState == "none") return false;
  return !end || *end > now;
}

}  // namespace ostrel::api
