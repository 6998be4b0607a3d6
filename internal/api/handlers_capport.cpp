// The captive-portal API for subscriber devices: the line behind the TCP
// peer, its walled state, and where the portal is. It always answers 200.
#include <cstdint>
#include <optional>

#include "api/server.h"
#include "netip/netip.h"

namespace ostrel::api {

namespace {

const std::string* stringMember(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return (v && v->isString()) ? &v->asString() : nullptr;
}

// Whole seconds of a nanosecond span: the seconds plus the remainder as a
// double, truncated toward zero.
std::int64_t wholeSeconds(std::int64_t ns) {
  constexpr std::int64_t second = 1000000000;
  const double s = static_cast<double>(ns / second) + static_cast<double>(ns % second) / 1e9;
  return static_cast<std::int64_t>(s);
}

void writeCaptive(ResponseWriter& w, const json::Object& answer) {
  w.header().set("Content-Type", "application/captive+json");
  w.header().set("Cache-Control", "private, max-age=30");
  w.writeHeader(200);
  std::string out;
  json::write(out, json::Value(answer));
  out.push_back('\n');
  w.write(out);
}

}  // namespace

asio::awaitable<void> Server::handleCapport(ResponseWriter& w, Request& r) const {
  json::Object answer;
  answer.set("captive", false);
  answer.set("user-portal-url", cfg_.CapportPortalURL);
  answer.set("can-extend-session", false);
  if (!cfg_.CapportVenueURL.empty()) answer.set("venue-info-url", cfg_.CapportVenueURL);

  const auto peer = netip::parseAddrPort(r.remoteAddr);
  if (!peer) {
    log_->warn("capport: unparsable RemoteAddr", {{"remote", r.remoteAddr}});
    co_return writeCaptive(w, answer);
  }
  const netip::Addr addr = peer->addr.unmap();
  std::optional<std::uint16_t> port;
  if (addr.is4()) port = peer->port;
  const std::string ip = addr.toString();

  // A device's call never waits for the core's budget: refused, it is
  // answered like a source without a line ("core busy").
  auto [found, err] = co_await core_->MappingReverse(ip, port, std::nullopt, core::RouteClass::Capport);
  if (err) {
    log_->info("capport: no line for source", {{"ip", ip}, {"err", err.text()}});
    co_return writeCaptive(w, answer);
  }

  std::string walled;
  std::optional<timefmt::Time> end;
  if (const json::Value* line = found.find("line"); line && line->isObject()) {
    if (const std::string* s = stringMember(line->asObject(), "walled_state")) walled = *s;
    if (const std::string* s = stringMember(line->asObject(), "walled_until")) end = timefmt::parseRFC3339(*s);
  }

  const timefmt::Time now = clock_();
  if (Captive(walled, end, now)) {
    answer.set("captive", true);
    if (end) {
      answer.set("seconds-remaining", wholeSeconds(timefmt::subSaturating(*end, now)));
      answer.set("expire-date", timefmt::formatUTCSeconds(*end));
    }
  }
  writeCaptive(w, answer);
}

}  // namespace ostrel::api
