// The process-wide debug sink of the inference library.
//
// Noteworthy events (today: failed model calls, from usage accounting) are
// handed to the sink held in the process-wide slot SLOT. The slot is created
// on first use holding a NoopSink, which discards every event.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

namespace quillbax::infer {

// One event. Ten owned texts, an identifier, a number and three codes.
// Usage-error events fill title, detail, body and id and leave the other
// texts empty, the number at 0 and the codes at 1, 5 and 21.
struct DebugEvent {
  std::string text1;
  std::string text2;
  std::string title;
  std::string detail;
  std::string text5;
  std::string text6;
  std::string text7;
  std::string text8;
  std::string text9;
  std::string body;
  std::array<uint8_t, 16> id{};
  uint64_t number = 0;
  uint8_t code1 = 0;
  uint8_t code2 = 0;
  uint8_t code3 = 0;

  bool operator==(const DebugEvent&) const = default;
};

// An event sink. Shared by reference counting and called from any thread:
// implementations must be safe for concurrent calls.
class DebugSink {
 public:
  virtual ~DebugSink() = default;
  // Takes ownership of the event.
  virtual void emit(DebugEvent event) = 0;
  virtual bool enabled() const { return false; }
};

// Discards every event.
class NoopSink final : public DebugSink {
 public:
  void emit(DebugEvent) override {}
};

// A readers-writer lock around the current sink. A writer that fails while
// holding the lock damages the slot for good: every later use throws
// std::runtime_error("global sink poisoned").
class SinkSlot {
 public:
  explicit SinkSlot(std::shared_ptr<DebugSink> sink);
  SinkSlot(const SinkSlot&) = delete;
  SinkSlot& operator=(const SinkSlot&) = delete;

  // A new reference to the current sink, copied under the read lock.
  std::shared_ptr<DebugSink> get() const;

  // Runs `change` on the held reference under the write lock. The program
  // itself never replaces its sink; this is the seam through which tests
  // install their own. A throw from `change` damages the slot.
  void update(const std::function<void(std::shared_ptr<DebugSink>&)>& change);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<DebugSink> sink_;
  bool poisoned_ = false;  // written under the write lock only
};

// The process-wide slot: created on first use holding a NoopSink, never
// destroyed.
SinkSlot& SLOT();

// A new reference to the sink currently in SLOT. Use it after this returns;
// no lock is held then. Throws std::runtime_error("global sink poisoned")
// when the slot is damaged.
std::shared_ptr<DebugSink> global_sink();

}  // namespace quillbax::infer
