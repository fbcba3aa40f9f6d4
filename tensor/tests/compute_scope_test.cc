// The process-wide core budget: concurrent scopes never hold more threads
// than there are CPUs, and each gets at least one.
#include "../src/compute_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quillbax::nn {
namespace {

TEST(ComputeScope, NeverExceedsTheBudget) {
  const int total = ComputeScope::total();
  ASSERT_GE(total, 1);
  std::atomic<int> held{0}, worst{0}, bad_grants{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        ComputeScope scope(i % 3);  // 0 = all, 1, 2
        const int want = i % 3 == 0 ? total : std::min(i % 3, total);
        if (scope.threads() < 1 || scope.threads() > want) ++bad_grants;
        int now = held += scope.threads();
        int w = worst.load();
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        held -= scope.threads();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_grants.load(), 0);
  EXPECT_LE(worst.load(), total);
  EXPECT_EQ(held.load(), 0);
}

}  // namespace
}  // namespace quillbax::nn
