// Teams sharing the steps of one pass: every chunk runs exactly once, on
// workers the team has, with every write visible to the caller afterwards;
// teams on several threads at once share the pool of helpers safely.
#include "../src/team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../src/compute_scope.h"

namespace quillbax::nn {
namespace {

// Runs steps of assorted sizes on one team and checks each chunk's mark,
// and that no worker id is ever in use on two threads at once (passes keep
// per-worker buffers).
int run_steps(Team& team, int steps) {
  int faults = 0;
  std::vector<std::atomic<bool>> busy(static_cast<size_t>(team.size()));
  std::atomic<int> shared{0};
  for (int s = 0; s < steps; ++s) {
    const size_t count = static_cast<size_t>(s % 40);
    std::vector<int> hits(count, 0);  // plain ints: the team must publish them
    std::vector<int> by(count, -1);
    team.run(count, [&](size_t i, int worker) {
      if (worker >= 0 && worker < team.size()) {
        std::atomic<bool>& mine = busy[static_cast<size_t>(worker)];
        if (mine.exchange(true)) ++shared;
        ++hits[i];
        by[i] = worker;
        mine.store(false);
      }
    });
    for (size_t i = 0; i < count; ++i) {
      faults += hits[i] != 1;
      faults += by[i] < 0 || by[i] >= team.size();
    }
  }
  return faults + shared.load();
}

TEST(Team, EveryChunkOnceOnOwnWorkers) {
  Team team(ComputeScope::total());
  EXPECT_EQ(team.size(), ComputeScope::total());  // nothing else borrows here
  EXPECT_EQ(run_steps(team, 400), 0);
  Team alone(1);
  EXPECT_EQ(alone.size(), 1);
  EXPECT_EQ(run_steps(alone, 40), 0);
}

// The helpers really take part, also after sleeping between steps: each
// step has one chunk per worker, and each chunk waits until every worker has
// arrived, so a helper that never wakes up or never sees the step hangs the
// test (ctest's timeout ends it).
TEST(Team, HelpersTakePartAfterSleeping) {
  Team team(ComputeScope::total());
  const size_t workers = static_cast<size_t>(team.size());
  for (int step = 0; step < 20; ++step) {
    std::atomic<size_t> arrived{0};
    team.run(workers, [&](size_t, int) {
      ++arrived;
      while (arrived.load() < workers) std::this_thread::yield();
    });
    EXPECT_EQ(arrived.load(), workers);
    if (step % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // helpers go to sleep
  }
}

TEST(Team, ConcurrentTeamsShareThePool) {
  std::atomic<int> faults{0}, oversize{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 30; ++k) {
        Team team(ComputeScope::total());
        if (team.size() > ComputeScope::total()) ++oversize;
        faults += run_steps(team, 20);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(oversize.load(), 0);
}

}  // namespace
}  // namespace quillbax::nn
