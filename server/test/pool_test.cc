/*
 * Tests BlockingPool and usable_cores. A job runs off the calling thread and hands its Joined
 * outcome to a completion callback. A thrown exception becomes a numbered join error and the pool
 * keeps working. Destroying the pool still runs every queued job. A job's captures are already
 * gone when its completion runs.
 */
#include "quillbax/server/blocking_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace quillbax::server {
namespace {

// usable_cores must count the CPUs in this process's affinity mask.
TEST(BlockingPool, UsableCoresFollowsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

TEST(BlockingPool, JobsRunOffTheCallingThreadAndReportTheirOutcome) {
  auto pool = BlockingPool::create(2);
  ASSERT_TRUE(pool.ok());
  std::promise<std::pair<std::thread::id, Joined<int>>> got;
  (*pool)->submit([] { return 42; },
                  [&](Joined<int> r) { got.set_value({std::this_thread::get_id(), std::move(r)}); });
  auto [id, r] = got.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
}

TEST(BlockingPool, AJobThatThrowsBecomesAJoinErrorAndThePoolGoesOn) {
  auto pool = BlockingPool::create(1);
  ASSERT_TRUE(pool.ok());
  struct Case {
    std::function<int()> job;
    std::string tail;
  };
  const Case cases[] = {
      {[]() -> int { throw std::runtime_error("boom \"x\"\n"); }, " panicked with message \"boom \\\"x\\\"\\n\""},
      {[]() -> int { throw 7; }, " panicked"},
      {[] { return 1; }, ""},
  };
  // The expected numbers follow submission order on this fresh pool: the first job is task 1 and
  // the second is task 2.
  uint64_t task = 0;
  for (const Case& c : cases) {
    std::promise<Joined<int>> got;
    (*pool)->submit(c.job, [&](Joined<int> r) { got.set_value(std::move(r)); });
    auto r = got.get_future().get();
    ++task;
    if (c.tail.empty()) {
      ASSERT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().description, "task " + std::to_string(task) + c.tail);
    }
  }
}

TEST(BlockingPool, DestructionRunsEveryQueuedJob) {
  std::atomic<int> ran{0};
  {
    auto pool = BlockingPool::create(1);
    ASSERT_TRUE(pool.ok());
    for (int i = 0; i < 50; ++i)
      (*pool)->submit([&] { return ++ran; }, [](Joined<int>) {});
  }
  // Fifty quick jobs on one thread would mostly still be queued when the scope ends, so this
  // checks that destruction runs them.
  EXPECT_EQ(ran.load(), 50);
}

TEST(BlockingPool, TheJobsCapturesAreReleasedBeforeItsCompletionRuns) {
  auto pool = BlockingPool::create(1);
  ASSERT_TRUE(pool.ok());
  auto held = std::make_shared<int>(5);
  std::weak_ptr<int> watch = held;
  std::promise<bool> alive_at_done;
  (*pool)->submit([h = std::move(held)] { return *h; },
                  [&](Joined<int>) { alive_at_done.set_value(!watch.expired()); });
  // The weak pointer has expired by the completion, so the job's copy was the last owner and was
  // destroyed first.
  EXPECT_FALSE(alive_at_done.get_future().get());
}

}  // namespace
}  // namespace quillbax::server
