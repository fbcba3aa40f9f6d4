// The process-wide budget of compute threads.
//
// Forward passes may run on many request threads at once, but the machine
// has only so many cores. Every forward pass (and every Linear) holds a
// ComputeScope while it computes: the scope takes as many cores as are free,
// up to the number wanted and at least one, waiting while none is free, and
// makes the matrix library and our parallel loops use exactly that many
// threads on the calling thread. The total of all scopes never exceeds the
// CPUs in the process's affinity mask (which is what a container's cpuset
// gives it).
#pragma once

namespace quillbax::nn {

class ComputeScope {
 public:
  // want 0 means "as many as the machine has".
  explicit ComputeScope(int want = 0);
  ~ComputeScope();
  ComputeScope(const ComputeScope&) = delete;
  ComputeScope& operator=(const ComputeScope&) = delete;

  int threads() const { return threads_; }
  // Cores in the budget (CPUs of the affinity mask, at least 1).
  static int total();

 private:
  int threads_;
};

}  // namespace quillbax::nn
