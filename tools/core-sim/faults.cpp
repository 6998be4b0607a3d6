/*
 * Parses the fault flags into a FaultPlan, checks the plan as a whole, and rolls each call's fault
 * from it. applyFaultFlag sends each flag by name to a share, range, down-cycle or seed parser and
 * writes only the field that flag names. checkFaultPlan must run once all flags are in, because
 * its rules span several fields. FaultDice copies the plan and seeds one mt19937_64 from it;
 * next() and idleLimit() draw from that one generator under one mutex, so the order of calls
 * across threads decides which draw each call gets. faultErrorBody and faultGarbageBody build the
 * bodies that the Error and Garbage faults send.
 */
#include "faults.h"

#include <charconv>
#include <cmath>

#include "timefmt/timefmt.h"

namespace ostrel::coresim {

namespace {

// Accepts a number with one optional trailing percent sign, so "12.5%" and "12.5" both give 12.5.
// Rejects empty text (a lone "%" too), trailing characters, infinities and NaN (which from_chars
// can parse), and anything outside 0..100.
Result<double> parseShare(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && digits.back() == '%') digits.remove_suffix(1);
  double share = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), share);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(share) ||
      share < 0 || share > 100) {
    return {0, Error::make("not a share between 0 and 100: " + std::string(v))};
  }
  return {share, {}};
}

// Any part finer than a millisecond is dropped by the cast. A negative result is refused, so
// ranges and down periods never start below zero.
Result<Millis> parseMillis(std::string_view v) {
  auto [d, err] = timefmt::parseDuration(v);
  if (err) return {Millis(0), err};
  if (d.count() < 0) return {Millis(0), Error::make("negative duration: " + std::string(v))};
  return {std::chrono::duration_cast<Millis>(d), {}};
}

// "LOW-HIGH" (100ms-2s) or a single duration (both ends the same).
Result<MillisRange> parseRange(std::string_view v) {
  // The search starts at index 1 so that a leading minus is left to parseMillis instead of
  // splitting off an empty low end. "100ms-2s" gives dash 5, low 100ms and high 2s; with no dash,
  // substr(0, npos) is the whole text and both ends are equal.
  std::size_t dash = v.find('-', 1);
  auto [low, lerr] = parseMillis(v.substr(0, dash));
  if (lerr) return {{}, lerr};
  if (dash == std::string_view::npos) return {{low, low}, {}};
  auto [high, herr] = parseMillis(v.substr(dash + 1));
  if (herr) return {{}, herr};
  // Equal ends are allowed; only a reversed range is refused, which keeps draw's distribution
  // valid.
  if (high < low) return {{}, Error::make("range ends before it starts: " + std::string(v))};
  return {{low, high}, {}};
}

}  // namespace

// Shares, an idle-close upper bound or a down period switch fault mode on; downEvery or a delay
// range alone do not.
bool FaultPlan::active() const {
  return delayShare > 0 || errorShare > 0 || resetShare > 0 || garbageShare > 0 || hangShare > 0 ||
         idleClose.high.count() > 0 || downFor.count() > 0;
}

// These three act on connections, so they need the relay; the other kinds are done inside the
// request handler.
bool FaultPlan::needsFront() const { return resetShare > 0 || idleClose.high.count() > 0 || downFor.count() > 0; }

// A repeated flag overwrites the earlier value. Unknown names return false with no error, so the
// caller can tell an unknown flag from a bad value.
Result<bool> applyFaultFlag(FaultPlan& plan, std::string_view name, std::string_view value) {
  // The field is written only after the value parses, so a bad value leaves the plan as it was.
  auto share = [&](double& field) -> Result<bool> {
    auto [s, err] = parseShare(value);
    if (err) return {false, err};
    field = s;
    return {true, {}};
  };
  if (name == "fault-delay") return share(plan.delayShare);
  if (name == "fault-error") return share(plan.errorShare);
  if (name == "fault-reset") return share(plan.resetShare);
  if (name == "fault-garbage") return share(plan.garbageShare);
  if (name == "fault-hang") return share(plan.hangShare);
  if (name == "fault-delay-range" || name == "fault-idle-close") {
    auto [r, err] = parseRange(value);
    if (err) return {false, err};
    (name == "fault-delay-range" ? plan.delay : plan.idleClose) = r;
    return {true, {}};
  }
  if (name == "fault-down") {
    // "2s/30s" gives downFor 2000ms and downEvery 30000ms; whether DOWN is below EVERY is left to
    // checkFaultPlan.
    std::size_t slash = value.find('/');
    if (slash == std::string_view::npos)
      return {false, Error::make("want DOWN/EVERY, such as 2s/30s: " + std::string(value))};
    auto [down, derr] = parseMillis(value.substr(0, slash));
    if (derr) return {false, derr};
    auto [every, eerr] = parseMillis(value.substr(slash + 1));
    if (eerr) return {false, eerr};
    plan.downFor = down;
    plan.downEvery = every;
    return {true, {}};
  }
  if (name == "fault-seed") {
    std::uint64_t seed = 0;
    // Parsing into an unsigned type rejects a sign; a value too large for 64 bits yields
    // result_out_of_range and is refused.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      return {false, Error::make("not a number: " + std::string(value))};
    }
    plan.seed = seed;
    return {true, {}};
  }
  return {false, {}};
}

Error checkFaultPlan(const FaultPlan& p) {
  // Each share is already within 0..100, but together they must fit in one roll of 0..100: 60 plus
  // 50 is refused.
  double total = p.delayShare + p.errorShare + p.resetShare + p.garbageShare + p.hangShare;
  if (total > 100) return Error::make("fault shares add up to more than 100%");
  // A delay range can only have high 0 if it is 0-0, which would make every delay fault a zero
  // wait.
  if (p.delayShare > 0 && p.delay.high.count() == 0) return Error::make("-fault-delay-range: empty range");
  // This also refuses a down period with EVERY at 0, which keeps downCycle's up time (every minus
  // down) positive.
  if (p.downFor.count() > 0 && p.downFor >= p.downEvery) {
    return Error::make("-fault-down: the core must be up part of each cycle (DOWN below EVERY)");
  }
  return {};
}

FaultDice::FaultDice(const FaultPlan& plan) : plan_(plan), gen_(plan.seed) {}

// Both ends are inclusive. The caller must hold mu_; parseRange ensures low is at most high.
Millis FaultDice::draw(const MillisRange& r) {
  std::uniform_int_distribution<Millis::rep> d(r.low.count(), r.high.count());
  return Millis(d(gen_));
}

// The roll falls in [0,100) and walks the shares in a fixed order, subtracting each one it passes.
// With delay 10 and error 5, a roll of 12.3 misses delay, becomes 2.3 and lands in error. A roll
// past the sum returns None, and a zero share never matches.
FaultDraw FaultDice::next() {
  std::lock_guard lock(mu_);
  double roll = std::uniform_real_distribution<double>(0, 100)(gen_);
  const std::pair<double, FaultKind> shares[] = {
      {plan_.delayShare, FaultKind::Delay}, {plan_.errorShare, FaultKind::Error},
      {plan_.resetShare, FaultKind::Reset}, {plan_.garbageShare, FaultKind::Garbage},
      {plan_.hangShare, FaultKind::Hang},
  };
  for (const auto& [share, kind] : shares) {
    if (roll < share) {
      FaultDraw f{kind};
      if (kind == FaultKind::Delay) f.delay = draw(plan_.delay);
      // An Error draw uses a second generator value, and its parity picks the status.
      if (kind == FaultKind::Error) f.status = gen_() % 2 == 0 ? 500 : 503;
      return f;
    }
    roll -= share;
  }
  return {};
}

// Returns zero without locking when idle close is off; plan_ is not changed after construction. A
// drawn 0ms is raised to 1ms, because idleWatch reads zero as no limit.
Millis FaultDice::idleLimit() {
  if (plan_.idleClose.high.count() == 0) return Millis(0);
  std::lock_guard lock(mu_);
  return std::max(draw(plan_.idleClose), Millis(1));
}

// The status picks the message: 503 gives "service unavailable", and any other status gives
// "internal error". Frames are appended until the text reaches 6000 bytes, then the JSON is
// closed. Frame text holds no quotes or backslashes, so the JSON stays well formed.
std::string faultErrorBody(int status) {
  std::string body = R"({"error":")";
  body += status == 503 ? "service unavailable" : "internal error";
  body += R"(","trace":")";
  // A stack trace's worth of text: past the 4096 bytes a client keeps of an error.
  for (int i = 0; body.size() < 6000; ++i) {
    body += "at core.handler.frame" + std::to_string(i) + " (dispatch.c:" + std::to_string(100 + i) + ") ";
  }
  body += "\"}\n";
  return body;
}

std::string_view faultGarbageBody() {
  return "<html><head><title>502 Bad Gateway</title></head>\n"
         "<body><h1>Bad Gateway</h1><p>The upstream answered nonsense.</p></body></html>\n";
}

}  // namespace ostrel::coresim
