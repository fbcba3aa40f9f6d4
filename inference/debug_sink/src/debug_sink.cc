/*
 * SinkSlot guards one shared sink reference with a shared_mutex: get copies it under the read
 * lock, and update changes it under the write lock. A throw from the change marks the slot
 * poisoned, after which both calls throw. SLOT builds the process slot once, holding a NoopSink.
 */
#include "quillbax/infer/debug_sink.h"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace quillbax::infer {
namespace {
constexpr const char* kPoisoned = "global sink poisoned";
}  // namespace

SinkSlot::SinkSlot(std::shared_ptr<DebugSink> sink) : sink_(std::move(sink)) {}

std::shared_ptr<DebugSink> SinkSlot::get() const {
  std::shared_lock lock(mu_);
  if (poisoned_) throw std::runtime_error(kPoisoned);
  // A copy is returned, so the caller keeps the sink alive and calls it after the read lock is
  // dropped.
  return sink_;
}

void SinkSlot::update(const std::function<void(std::shared_ptr<DebugSink>&)>& change) {
  std::unique_lock lock(mu_);
  if (poisoned_) throw std::runtime_error(kPoisoned);
  try {
    change(sink_);
  } catch (...) {
    // The unique_lock still releases the lock as the exception leaves.
    poisoned_ = true;
    throw;
  }
}

SinkSlot& SLOT() {
  // Leaked on purpose: the slot outlives every static destructor that might
  // still emit.
  static SinkSlot* const slot = new SinkSlot(std::make_shared<NoopSink>());
  return *slot;
}

std::shared_ptr<DebugSink> global_sink() { return SLOT().get(); }

}  // namespace quillbax::infer
