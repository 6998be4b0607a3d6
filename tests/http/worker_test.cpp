// When a worker gives freed memory back: at once after a burst of connections,
// otherwise once after churn has stopped, never while nothing happens.
#include "http/worker.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ostrel::http::detail::ReleasePolicy;

TEST(ReleasePolicy, BurstsAndQuietSeconds) {
  constexpr int kBurst = ReleasePolicy::kBurst;
  struct Case {
    const char* name;
    std::vector<int> churn;  // connections opened or closed in each second
    std::vector<bool> want;  // memory given back at the end of that second
  } cases[] = {
      {"never any churn", {0, 0, 0}, {false, false, false}},
      {"a little, then quiet", {3, 0, 0}, {false, true, false}},
      {"steady churn waits for the quiet", {5, 7, 1, 0}, {false, false, false, true}},
      {"a burst at once, nothing owed after", {kBurst, 0}, {true, false}},
      {"just short of a burst", {kBurst - 1, 0}, {false, true}},
      {"a burst clears earlier churn", {4, kBurst + 10, 0}, {false, true, false}},
      {"churn after a burst is owed again", {kBurst, 2, 0}, {true, false, true}},
  };
  for (const auto& c : cases) {
    ReleasePolicy p;
    for (std::size_t s = 0; s < c.churn.size(); ++s) {
      for (int i = 0; i < c.churn[s]; ++i) p.noteChurn();
      EXPECT_EQ(p.secondPassed(), c.want[s]) << c.name << ", second " << s;
    }
  }
}

}  // namespace
