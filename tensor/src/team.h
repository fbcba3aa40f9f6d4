// Spreading one step of a forward pass over the cores a compute scope holds.
//
// A batch of one text cannot be split into row groups, so each step (a
// matrix product, the heads of attention) is cut into chunks that the
// calling thread and its helpers claim one at a time from a shared counter.
// There is no lock-step barrier: a helper that the scheduler has paused, or
// that is still waking up, claims nothing, and the calling thread does the
// chunks itself; it only ever waits for chunks a helper has already started.
//
// Helpers are persistent threads of a process-wide pool. A Team borrows the
// helpers its compute scope pays for (threads - 1) and gives them back when
// destroyed. Between steps a helper spins briefly (steps of a pass follow each
// other within microseconds), then sleeps until the next step.
//
// Thread safety: a Team is used by the thread that created it.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace quillbax::nn {

class Team {
 public:
  // Borrows up to threads - 1 helpers (fewer when the pool has fewer idle).
  explicit Team(int threads);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Threads that may run chunks: the caller plus its helpers.
  int size() const { return static_cast<int>(helpers_.size()) + 1; }

  // Calls f(chunk, worker) for every chunk in [0, count), each exactly once,
  // on the calling thread (worker 0) and the helpers (workers 1..size()-1);
  // returns when all calls have returned. f must not throw: a throw ends the
  // process (helpers may still be claiming chunks of the step).
  template <typename F>
  void run(size_t count, F&& f) {
    if (helpers_.empty() || count <= 1) {
      for (size_t i = 0; i < count; ++i) f(i, 0);
      return;
    }
    using Fn = std::remove_reference_t<F>;
    run_erased(
        count, [](void* ctx, size_t i, int worker) noexcept { (*static_cast<Fn*>(ctx))(i, worker); },
        const_cast<void*>(static_cast<const void*>(&f)));
  }

  struct Helper;  // defined in the implementation

 private:
  using Fn = void (*)(void*, size_t, int);
  void run_erased(size_t count, Fn fn, void* ctx);

  std::vector<Helper*> helpers_;
};

}  // namespace quillbax::nn
