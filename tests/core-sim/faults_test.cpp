// Fault mode as plain functions: the flags, the checks on the plan as a whole,
// and the seeded draws.
#include <gtest/gtest.h>

#include <map>

#include "faults.h"

namespace ostrel::coresim {
namespace {

using std::chrono::milliseconds;

// Each case applies one flag to a fresh plan. An error must come back exactly when ok is false,
// and an accepted value must come from a known flag name. The table shows several rules. Shares
// take an optional "%" and stop at 100. A lone duration is accepted as a range, but a backwards or
// open-ended one is refused. A bare number is refused for idle close. Down needs two durations
// joined by "/". A seed takes only a non-negative integer.
TEST(FaultFlags, ValuesAndRefusals) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"fault-delay", "12.5", true},
      {"fault-delay", "12.5%", true},
      {"fault-delay", "100", true},
      {"fault-delay", "100.1", false},
      {"fault-delay", "-1", false},
      {"fault-delay", "", false},
      {"fault-error", "nan", false},
      {"fault-hang", "5x", false},
      {"fault-delay-range", "50ms-2s", true},
      {"fault-delay-range", "2s", true},
      {"fault-delay-range", "2s-1s", false},
      {"fault-delay-range", "1s-", false},
      {"fault-idle-close", "10", false},
      {"fault-down", "2s/30s", true},
      {"fault-down", "2s", false},
      {"fault-down", "2s/x", false},
      {"fault-seed", "42", true},
      {"fault-seed", "-1", false},
      {"fault-seed", "", false},
  };
  for (const Case& c : cases) {
    FaultPlan p;
    auto [known, err] = applyFaultFlag(p, c.name, c.value);
    EXPECT_EQ(!err, c.ok) << c.name << " " << c.value << ": " << err.text();
    EXPECT_TRUE(known || !c.ok) << c.name;
  }
  FaultPlan p;
  // Names the parser does not know, with or without the fault- prefix, come back with value false,
  // and the plan stays inactive.
  EXPECT_FALSE(applyFaultFlag(p, "fault-nope", "1").value);
  EXPECT_FALSE(applyFaultFlag(p, "token", "1").value);
  EXPECT_FALSE(p.active());
}

TEST(FaultFlags, FillThePlan) {
  FaultPlan p;
  for (auto [n, v] : std::initializer_list<std::pair<const char*, const char*>>{{"fault-delay", "10"},
                                                                                {"fault-delay-range", "50ms-1.5s"},
                                                                                {"fault-error", "5%"},
                                                                                {"fault-reset", "4"},
                                                                                {"fault-garbage", "3"},
                                                                                {"fault-hang", "2"},
                                                                                {"fault-idle-close", "1s-3s"},
                                                                                {"fault-down", "2s/20s"},
                                                                                {"fault-seed", "99"}}) {
    ASSERT_FALSE(applyFaultFlag(p, n, v).err) << n;
  }
  EXPECT_EQ(p.delay, (MillisRange{milliseconds(50), milliseconds(1500)}));
  EXPECT_EQ(p.idleClose, (MillisRange{milliseconds(1000), milliseconds(3000)}));
  EXPECT_EQ(p.downFor, milliseconds(2000));
  EXPECT_EQ(p.downEvery, milliseconds(20000));
  EXPECT_EQ(p.seed, 99u);
  // Delay's own share is left out of this sum: 5 (the "%" is dropped) + 4 + 3 + 2 = 14.
  EXPECT_DOUBLE_EQ(p.errorShare + p.resetShare + p.garbageShare + p.hangShare, 14);
  EXPECT_TRUE(p.active());
  // The hand-only plan below, with delay, error, garbage and hang, needs no front, so one of
  // reset, idle close or down is what asks for it here.
  EXPECT_TRUE(p.needsFront());
  // checkFaultPlan gives something false for a plan it accepts and something true for one it
  // refuses.
  EXPECT_FALSE(checkFaultPlan(p));
}

TEST(FaultFlags, PlanChecks) {
  FaultPlan tooMuch;
  tooMuch.delayShare = 60;
  tooMuch.hangShare = 41;
  // The shares come to 60 + 41 = 101 percent in all, past the whole.
  EXPECT_TRUE(checkFaultPlan(tooMuch));
  FaultPlan downAlways;
  // Being down for as long as the period leaves no time up, and the plan is refused.
  downAlways.downFor = downAlways.downEvery = milliseconds(1000);
  EXPECT_TRUE(checkFaultPlan(downAlways));
  FaultPlan handOnly;  // faults answered by the handler need no relay in front
  handOnly.delayShare = handOnly.errorShare = handOnly.garbageShare = handOnly.hangShare = 10;
  EXPECT_TRUE(handOnly.active());
  EXPECT_FALSE(handOnly.needsFront());
}

TEST(FaultDice, SharesSeedAndRanges) {
  FaultPlan p;
  p.delayShare = 20;
  p.errorShare = 10;
  p.resetShare = 5;
  p.garbageShare = 5;
  p.hangShare = 10;
  p.delay = {milliseconds(100), milliseconds(300)};
  p.idleClose = {milliseconds(500), milliseconds(700)};
  p.seed = 7;
  // The shares add to 50, so None should come up in the other 50 % of draws. Two dice from one
  // plan and seed must agree draw by draw.
  FaultDice a(p), b(p);
  std::map<FaultKind, int> seen;
  std::map<int, int> statuses;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    FaultDraw x = a.next(), y = b.next();
    ASSERT_EQ(x.kind, y.kind) << "draw " << i;  // same seed, same sequence
    ASSERT_EQ(x.delay, y.delay);
    ++seen[x.kind];
    if (x.kind == FaultKind::Delay) {
      ASSERT_GE(x.delay, milliseconds(100));
      ASSERT_LE(x.delay, milliseconds(300));
    }
    if (x.kind == FaultKind::Error) ++statuses[x.status];
  }
  const std::pair<FaultKind, double> want[] = {{FaultKind::None, 50}, {FaultKind::Delay, 20},  {FaultKind::Error, 10},
                                               {FaultKind::Reset, 5}, {FaultKind::Garbage, 5}, {FaultKind::Hang, 10}};
  for (auto [kind, share] : want) {
    // A tolerance of 1.5 points of 20000 draws is 300, so a 10 % kind passes with 1700 to 2300
    // hits.
    EXPECT_NEAR(seen[kind] * 100.0 / kDraws, share, 1.5) << static_cast<int>(kind);
  }
  EXPECT_EQ(statuses.size(), 2u);
  EXPECT_GT(statuses[500], 0);
  EXPECT_GT(statuses[503], 0);
  for (int i = 0; i < 100; ++i) {
    Millis idle = a.idleLimit();
    ASSERT_GE(idle, milliseconds(500));
    ASSERT_LE(idle, milliseconds(700));
  }

  FaultDice seven(p);
  p.seed = 8;
  // A default plan is expected to give None on every draw and an idle limit of zero.
  FaultDice eight(p), d(FaultPlan{});
  int differ = 0;
  for (int i = 0; i < 100; ++i) differ += seven.next().kind != eight.next().kind;
  EXPECT_GT(differ, 10);  // another seed, another sequence
  for (int i = 0; i < 100; ++i) ASSERT_EQ(d.next().kind, FaultKind::None);
  EXPECT_EQ(d.idleLimit(), milliseconds(0));
}

TEST(FaultBodies, ErrorBodyPastTheKeptPrefixGarbageNotJson) {
  for (int status : {500, 503}) {
    std::string body = faultErrorBody(status);
    // The body must be longer than 4096 bytes and open like a JSON object; the garbage body must
    // not open that way.
    EXPECT_GT(body.size(), 4096u);
    EXPECT_EQ(body.front(), '{');
  }
  EXPECT_NE(faultGarbageBody().front(), '{');
}

}  // namespace
}  // namespace ostrel::coresim
