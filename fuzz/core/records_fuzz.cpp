// The core's record decoders on arbitrary answers: the first JSON value of the
// bytes, decoded as each record shape. Decoding must never crash, and must
// give the same record and verdict when repeated on a fresh target.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/decode.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Parsed p = json::parseFirst(text);
  if (p.err) return 0;

  core::Subscription a, b;
  bool okA = decodeSubscription(p.value, a).ok();
  bool okB = decodeSubscription(p.value, b).ok();
  if (okA != okB || a.ID != b.ID || a.PortalID != b.PortalID || a.Tenant != b.Tenant ||
      a.InternetActive != b.InternetActive || a.AbuseIsolated != b.AbuseIsolated) {
    __builtin_trap();
  }

  core::Line line;
  (void)decodeLine(p.value, line);

  core::Subscription sub;
  std::vector<core::Line> lines;
  Error envErr = decodeEnvelope(p.value, sub, lines);
  // An envelope without a "lines" list of some kind yields none.
  if (envErr.ok() && !p.value.isObject() && !lines.empty()) __builtin_trap();
  return 0;
}
