#include "quillbax/server/blocking_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "quillbax/quote.h"

namespace quillbax::server {

namespace {
// How long a thread that has run out of jobs keeps looking for the next one.
constexpr std::chrono::microseconds kLookBeforeBlocking{2000};
}  // namespace

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

JoinError BlockingPool::panicked(uint64_t id, const char* what) {
  std::string d = "task " + std::to_string(id) + " panicked";
  if (what != nullptr) d += " with message " + quote_debug(what);
  return JoinError{std::move(d)};
}

Result<std::unique_ptr<BlockingPool>> BlockingPool::create(std::size_t threads) {
  std::unique_ptr<BlockingPool> pool(new BlockingPool());
  try {
    pool->threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) pool->threads_.emplace_back([p = pool.get()] { p->worker(); });
  } catch (const std::system_error& e) {
    return Err(std::string(e.what()));  // the destructor joins the threads already started
  }
  return pool;
}

BlockingPool::~BlockingPool() {
  {
    // Notified under the lock: a thread that sees stopping_ may leave at
    // once, and its Idle with it.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Idle* w : idle_) {
      w->listed = false;
      w->cv.notify_one();
    }
    idle_.clear();
  }
  for (auto& t : threads_) t.join();
}

void BlockingPool::push(std::unique_ptr<TaskBase> task) {
  Idle* woken = nullptr;
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(next_id_++, std::move(task));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // A thread still looking for work takes the job itself; a blocked one
    // is woken only for the jobs beyond those.
    if (queue_.size() > spinning_ && !idle_.empty()) {
      woken = idle_.back();
      idle_.pop_back();
      woken->listed = false;
    }
  }
  // Notified after the lock is released, so that the thread does not wake
  // only to wait for it. Its Idle outlives this: a thread leaves only once
  // stopping_ is set, by the destructor, which no push() can overlap.
  if (woken != nullptr) woken->cv.notify_one();
}

void BlockingPool::worker() {
  Idle me;
  for (;;) {
    std::pair<uint64_t, std::unique_ptr<TaskBase>> item;
    {
      std::unique_lock lock(mu_);
      if (!stopping_ && queue_.empty()) {
        // Look for the next job a while before blocking: a client's next
        // call usually arrives within its round trip, and a thread that
        // has slept resumes slowly and computes slowly for a while (its
        // processor idled, its caches went cold). Yielding leaves the
        // processor to any other thread that wants it meanwhile.
        ++spinning_;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kLookBeforeBlocking;
        while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        lock.lock();
        --spinning_;
      }
      while (!stopping_ && queue_.empty()) {
        if (!me.listed) {
          idle_.push_back(&me);
          me.listed = true;
        }
        me.cv.wait(lock);
      }
      if (me.listed) {  // woken otherwise than by push(): leave the list
        idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
        me.listed = false;
      }
      if (queue_.empty()) return;  // stopping, and nothing left to run
      item = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    try {
      item.second->run(item.first);
    } catch (...) {
      // Only reporting can throw here (out of memory); keep the thread.
    }
  }
}

}  // namespace quillbax::server
