/*
 * Keeps a process-wide count of free CPUs, starting from the affinity mask size (or
 * hardware_concurrency, at least 1). Each ComputeScope blocks until some CPU is free, takes up to
 * what it wants, sets the caller's OpenMP thread count to that, and returns it on destruction.
 */
#include "compute_scope.h"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillbax::nn {
namespace {

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

struct Budget {
  std::mutex mu;
  std::condition_variable cv;
  const int total = affinity_cpus();
  int free = total;  // GUARDED_BY(mu)

  int acquire(int want) {
    std::unique_lock lock(mu);
    // A scope can get fewer than wanted, but never zero.
    cv.wait(lock, [&] { return free > 0; });
    int got = std::min(want, free);
    free -= got;
    return got;
  }
  void release(int n) {
    {
      std::lock_guard lock(mu);
      free += n;
    }
    // All waiters wake, since the released count may serve several.
    cv.notify_all();
  }
};

Budget& budget() {
  static Budget b;
  return b;
}

}  // namespace

int ComputeScope::total() { return budget().total; }

ComputeScope::ComputeScope(int want) {
  Budget& b = budget();
  want = want <= 0 ? b.total : std::min(want, b.total);
  threads_ = b.acquire(want);
  // The matrix library reads the calling thread's OpenMP thread count.
  omp_set_num_threads(threads_);
}

ComputeScope::~ComputeScope() { budget().release(threads_); }

}  // namespace quillbax::nn
