// The pool of blocking threads that runs inference jobs, apart from the gRPC
// layer's own request threads, so that a forward pass never holds up request
// handling.
//
// A thread that runs out of jobs keeps looking for the next one for 2 ms,
// yielding its processor to any other thread meanwhile, before it blocks. A
// client's next call usually arrives within that, and a thread that blocked
// between two calls computes the next one markedly slower (its processor
// idled, its caches went cold): a 17 ms forward pass took 19-27 ms after the
// thread had slept 50 us to 10 ms. The price is up to 2 ms of processor
// time after the last job of a burst. bench/server/overhead.py shows what a
// call through the daemon costs beyond the same call in process.
//
// A job that finds no thread looking goes to the blocked thread that became
// idle last: with fewer jobs at a time than threads, the same threads keep
// doing the work, with their caches, memory arenas and OpenMP teams, instead
// of every job waking the thread that has slept longest.
//
// Each job gets a task number. A job that ends by throwing is contained: its
// completion sees a JoinError describing how it ended, and the thread goes on
// with the next job. Destroying the pool runs every job already submitted to
// completion, without a time limit, then joins the threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillbax/result.h"

namespace quillbax::server {

// How a job ended without a result, in one line:
// "task 7 panicked with message \"...\"" or "task 7 panicked".
struct JoinError {
  std::string description;
};

template <class T>
using Joined = Result<T, JoinError>;

// The number of processors this process may run on (sched_getaffinity), at
// least 1.
std::size_t usable_cores();

class BlockingPool {
 public:
  // Starts `threads` threads. The error is the cause when a thread cannot be
  // created.
  static Result<std::unique_ptr<BlockingPool>> create(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Runs `job()` on a pool thread, then `done(outcome)` on the same thread.
  // `job` and `done` may be move-only; both are released on that thread.
  template <class Job, class Done>
  void submit(Job job, Done done) {
    push(std::make_unique<Task<Job, Done>>(std::move(job), std::move(done)));
  }

 private:
  struct TaskBase {
    virtual ~TaskBase() = default;
    virtual void run(uint64_t id) = 0;
  };
  template <class Job, class Done>
  struct Task final : TaskBase {
    Task(Job j, Done d) : job(std::move(j)), done(std::move(d)) {}
    void run(uint64_t id) override {
      using T = decltype((*job)());
      std::optional<Joined<T>> outcome;
      try {
        outcome.emplace((*job)());
      } catch (const std::exception& e) {
        outcome.emplace(Err(panicked(id, e.what())));
      } catch (...) {
        outcome.emplace(Err(panicked(id, nullptr)));
      }
      // Release what the job owns before reporting.
      job.reset();
      done(std::move(*outcome));
    }
    std::optional<Job> job;
    Done done;
  };

  // A thread waiting for work; it lives on that thread's stack.
  struct Idle {
    std::condition_variable cv;
    bool listed = false;  // in idle_; guarded by mu_
  };

  static JoinError panicked(uint64_t id, const char* what);

  BlockingPool() = default;
  void push(std::unique_ptr<TaskBase> task);
  void worker();

  std::mutex mu_;
  std::deque<std::pair<uint64_t, std::unique_ptr<TaskBase>>> queue_;
  // The waiting threads, the one that became idle last at the back. A thread
  // that push() takes from here is woken; it takes the front job.
  std::vector<Idle*> idle_;
  // Threads looking for work before they block; they are not in idle_.
  std::size_t spinning_ = 0;
  // queue_.size(), for the threads looking for work without the lock.
  std::atomic<std::size_t> queued_{0};
  uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quillbax::server
