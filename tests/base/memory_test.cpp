#include "base/memory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

// Every HTTP loop gives memory back from its own thread, often in the same
// tick as the others, and all of them exit at shutdown. Whatever the first
// calls set up happens once per process, so each round is a fresh process:
// it must end with status 0, not by an abort in the threads' exit.
TEST(Memory, ReleasedFromManyLoopsAtOnceThenThreadsExit) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 16;
  for (int round = 0; round < kRounds; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::latch start(kThreads);
      std::vector<std::thread> loops;
      for (int i = 0; i < kThreads; ++i) {
        loops.emplace_back([&start] {
          start.arrive_and_wait();
          releaseFreedMemory();
        });
      }
      for (auto& t : loops) t.join();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": wait status " << status;
  }
}

}  // namespace
}  // namespace ostrel
