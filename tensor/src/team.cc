#include "team.h"

#include <immintrin.h>
#include <omp.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "compute_scope.h"

namespace quillbax::nn {
namespace {

using Clock = std::chrono::steady_clock;

// How long a helper keeps polling for the next step before it sleeps, and
// how long the caller polls for a helper's last chunk before it starts
// yielding its core (the helper may have been paused by the scheduler).
constexpr auto kHelperSpin = std::chrono::microseconds(300);
constexpr auto kCallerSpin = std::chrono::microseconds(50);

struct Job {
  void (*fn)(void*, size_t, int) = nullptr;
  void* ctx = nullptr;
  size_t count = 0;
  // Claimed and finished chunks, each on its own cache line: every worker
  // writes them while the others read the fields above.
  alignas(64) std::atomic<size_t> next{0};
  alignas(64) std::atomic<size_t> done{0};
};

void claim(Job& job, int worker) {
  size_t ran = 0;
  for (;;) {
    const size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) break;
    job.fn(job.ctx, i, worker);
    ++ran;
  }
  if (ran != 0) job.done.fetch_add(ran, std::memory_order_release);
}

// Polls `ready` with pause instructions for `spin`, then keeps polling while
// yielding the core.
template <typename Ready>
void wait_until(Ready ready, Clock::duration spin) {
  const Clock::time_point until = Clock::now() + spin;
  unsigned n = 0;
  bool yielding = false;
  while (!ready()) {
    if (yielding) {
      std::this_thread::yield();
      continue;
    }
    _mm_pause();
    if (++n % 64 == 0 && Clock::now() > until) yielding = true;
  }
}

}  // namespace

struct alignas(64) Team::Helper {  // one cache line each: helpers poll their own
  std::atomic<std::uint32_t> seq{0};   // bumped to announce a step
  std::atomic<bool> sleeping{false};
  std::atomic<Job*> job{nullptr};      // the step being run, null between steps
  std::atomic<int> inside{0};          // 1 while the helper may be reading `job`
  int worker = 0;                      // set by the borrowing team before any step

  [[noreturn]] void loop() {
    // Products a helper runs are its share of one step: single-threaded.
    omp_set_num_threads(1);
    pthread_setname_np(pthread_self(), "quillbax-compute");
    // From the first value, not from whatever `seq` holds once this thread
    // runs: a step announced before it started must not be missed.
    std::uint32_t seen = 0;
    for (;;) {
      const Clock::time_point until = Clock::now() + kHelperSpin;
      unsigned n = 0;
      while (seq.load(std::memory_order_acquire) == seen) {
        _mm_pause();
        if (++n % 64 != 0 || Clock::now() <= until) continue;
        sleeping.store(true, std::memory_order_seq_cst);
        if (seq.load(std::memory_order_seq_cst) == seen) seq.wait(seen, std::memory_order_acquire);
        sleeping.store(false, std::memory_order_relaxed);
      }
      seen = seq.load(std::memory_order_acquire);
      inside.fetch_add(1, std::memory_order_seq_cst);
      if (Job* j = job.load(std::memory_order_seq_cst)) claim(*j, worker);
      inside.fetch_sub(1, std::memory_order_release);
    }
  }

  void announce() {
    seq.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst)) seq.notify_one();
  }
};

namespace {

// Helper threads live as long as the process (never destroyed, so a forward
// pass running while the process exits never finds them gone).
class Pool {
 public:
  std::vector<Team::Helper*> borrow(size_t want) {
    std::lock_guard lock(mu_);
    while (idle_.size() < want && created_ + 1 < static_cast<size_t>(ComputeScope::total())) {
      auto h = std::make_unique<Team::Helper>();
      try {
        std::thread(&Team::Helper::loop, h.get()).detach();
      } catch (const std::system_error&) {
        break;  // no more threads (a process or container limit): run with those there are
      }
      ++created_;
      idle_.push_back(h.release());
    }
    std::vector<Team::Helper*> out;
    while (out.size() < want && !idle_.empty()) {
      out.push_back(idle_.back());
      idle_.pop_back();
    }
    return out;
  }

  void give_back(const std::vector<Team::Helper*>& hs) {
    std::lock_guard lock(mu_);
    idle_.insert(idle_.end(), hs.begin(), hs.end());
  }

 private:
  std::mutex mu_;
  size_t created_ = 0;                 // GUARDED_BY(mu_)
  std::vector<Team::Helper*> idle_;    // GUARDED_BY(mu_)
};

Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

Team::Team(int threads) {
  if (threads > 1) helpers_ = pool().borrow(static_cast<size_t>(threads - 1));
  for (size_t i = 0; i < helpers_.size(); ++i) helpers_[i]->worker = static_cast<int>(i + 1);
}

Team::~Team() {
  if (!helpers_.empty()) pool().give_back(helpers_);
}

void Team::run_erased(size_t count, Fn fn, void* ctx) {
  Job job;
  job.fn = fn;
  job.ctx = ctx;
  job.count = count;
  for (Helper* h : helpers_) {
    h->job.store(&job, std::memory_order_seq_cst);
    h->announce();
  }
  claim(job, 0);
  wait_until([&] { return job.done.load(std::memory_order_acquire) == count; }, kCallerSpin);
  // Retire the step: once a helper is seen outside it, it can no longer
  // reach `job`, which lives on this stack frame.
  for (Helper* h : helpers_) {
    h->job.store(nullptr, std::memory_order_seq_cst);
    wait_until([&] { return h->inside.load(std::memory_order_seq_cst) == 0; }, kCallerSpin);
  }
}

}  // namespace quillbax::nn
