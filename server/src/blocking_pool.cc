#include "quillbax/server/blocking_pool.h"

#include <sched.h>

#include <system_error>

#include "quillbax/quote.h"

namespace quillbax::server {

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
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::push(std::unique_ptr<TaskBase> task) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(next_id_++, std::move(task));
  }
  cv_.notify_one();
}

void BlockingPool::worker() {
  for (;;) {
    std::pair<uint64_t, std::unique_ptr<TaskBase>> item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      item.second->run(item.first);
    } catch (...) {
      // Only reporting can throw here (out of memory); keep the thread.
    }
  }
}

}  // namespace quillbax::server
