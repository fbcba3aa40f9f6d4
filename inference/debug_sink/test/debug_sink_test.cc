/*
 * Tests the global sink, NoopSink, DebugEvent's defaults and SinkSlot: one NoopSink shared by
 * every thread, replacement through update, sink lifetime through shared references, emitting with
 * no slot lock held, and permanent poisoning after a failing writer.
 */
#include "quillbax/infer/debug_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillbax::infer {
namespace {

// Counts its events; keeps the default enabled().
class CountingSink : public DebugSink {
 public:
  void emit(DebugEvent event) override {
    // A plain string is enough because only one thread emits here; count is atomic.
    last_title = event.title;  // written by one thread in these tests
    ++count;
  }
  std::atomic<int> count{0};
  std::string last_title;
};

DebugEvent filled_event() {
  // Long texts so that each one owns a heap buffer.
  auto text = [](char c) { return std::string(100, c); };
  // Aggregate initialisation fills the ten strings in declaration order, so 'c' lands in title and
  // 'j' in body.
  DebugEvent e{text('a'), text('b'), text('c'), text('d'), text('e'),
               text('f'), text('g'), text('h'), text('i'), text('j')};
  e.id.fill(0xab);
  e.number = 7;
  // The codes a usage-error event carries.
  e.code1 = 1;
  e.code2 = 5;
  e.code3 = 21;
  return e;
}

TEST(GlobalSink, IsOneNoopSinkForTheProcess) {
  std::shared_ptr<DebugSink> first = global_sink();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(dynamic_cast<NoopSink*>(first.get()), nullptr);
  EXPECT_FALSE(first->enabled());
  // The same pointer on every call shows a single instance, not a new sink per call.
  EXPECT_EQ(global_sink().get(), first.get());
  EXPECT_EQ(&SLOT(), &SLOT());
}

TEST(GlobalSink, EveryThreadGetsTheSameSink) {
  DebugSink* expected = global_sink().get();
  constexpr int kThreads = 4;
  // Each thread writes only its own range of 100 elements, so the threads never share an element.
  std::vector<DebugSink*> seen(kThreads * 100);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 100; ++i) seen[t * 100 + i] = global_sink().get();
    });
  }
  for (auto& th : threads) th.join();
  for (DebugSink* s : seen) EXPECT_EQ(s, expected);
}

TEST(NoopSink, DiscardsAFilledEventAndIsNotEnabled) {
  NoopSink sink;
  EXPECT_FALSE(sink.enabled());
  DebugEvent e = filled_event();
  // emit takes the event by value, so moving it in hands over all ten heap buffers.
  sink.emit(std::move(e));  // the sanitizer build checks that nothing leaks
  sink.emit(filled_event());
}

TEST(DebugSink, EnabledDefaultsToFalse) {
  CountingSink sink;
  // NoopSink is not involved: CountingSink has no enabled() override, so the base default answers.
  EXPECT_FALSE(static_cast<const DebugSink&>(sink).enabled());
}

TEST(DebugEvent, StartsEmptyAndZero) {
  DebugEvent e;
  // The defaulted == compares every field, so this also covers id, number and the codes.
  EXPECT_EQ(e, (DebugEvent{"", "", "", "", "", "", "", "", "", ""}));
  for (uint8_t b : e.id) EXPECT_EQ(b, 0);
  EXPECT_EQ(e.number, 0u);
  EXPECT_EQ(e.code1 + e.code2 + e.code3, 0);
}

TEST(SinkSlot, AnswersAndReplacesTheHeldSink) {
  auto noop = std::make_shared<NoopSink>();
  SinkSlot slot(noop);
  EXPECT_EQ(slot.get(), noop);

  auto counting = std::make_shared<CountingSink>();
  slot.update([&](std::shared_ptr<DebugSink>& current) { current = counting; });
  std::shared_ptr<DebugSink> held = slot.get();
  EXPECT_EQ(held, counting);
  held->emit(filled_event());
  EXPECT_EQ(counting->count, 1);
  EXPECT_EQ(counting->last_title, std::string(100, 'c'));

  // A sink lives as long as any reference to it, in the slot or not.
  std::weak_ptr<DebugSink> weak = counting;
  // With the local reference dropped and the slot given back its NoopSink, `held` is the last
  // owner; the sink expires only once `held` is reset.
  counting.reset();
  slot.update([&](std::shared_ptr<DebugSink>& current) { current = noop; });
  EXPECT_FALSE(weak.expired());
  held.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(SinkSlot, EmitRunsWithoutTheSlotLock) {
  // A sink that itself reads and writes the slot while emitting would
  // deadlock if emit ran under the lock.
  SinkSlot slot(std::make_shared<NoopSink>());
  class Reentrant : public DebugSink {
   public:
    explicit Reentrant(SinkSlot& s) : slot_(s) {}
    void emit(DebugEvent) override {
      seen = slot_.get().get();
      // shared_mutex is not recursive, so either call would deadlock if the emitting thread still
      // held the slot's lock.
      slot_.update([](std::shared_ptr<DebugSink>&) {});
    }
    SinkSlot& slot_;
    DebugSink* seen = nullptr;
  };
  auto sink = std::make_shared<Reentrant>(slot);
  slot.update([&](std::shared_ptr<DebugSink>& current) { current = sink; });
  // get() returns before emit runs, so the Reentrant sink re-enters an unlocked slot.
  slot.get()->emit(DebugEvent{});
  EXPECT_EQ(sink->seen, sink.get());
}

TEST(SinkSlot, AWriterThatFailsPoisonsTheSlotForGood) {
  auto noop = std::make_shared<NoopSink>();
  SinkSlot slot(noop);
  EXPECT_THROW(slot.update([](std::shared_ptr<DebugSink>& current) {
                 // The writer changes the reference and then throws; the slot is poisoned whatever
                 // state it was left in.
                 current.reset();
                 throw std::logic_error("writer failed");
               }),
               std::logic_error);

  // Readers and writers alike stop with the slot's message; each returns
  // rather than blocking, so the lock was released every time.
  for (int i = 0; i < 3; ++i) {
    try {
      (void)slot.get();
      ADD_FAILURE() << "get succeeded on a poisoned slot";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "global sink poisoned");
    }
    try {
      slot.update([](std::shared_ptr<DebugSink>&) {});
      ADD_FAILURE() << "update succeeded on a poisoned slot";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "global sink poisoned");
    }
  }
}

TEST(SinkSlot, GlobalSlotAcceptsATestSinkAndGetsItsNoopSinkBack) {
  std::shared_ptr<DebugSink> original = global_sink();
  auto counting = std::make_shared<CountingSink>();
  SLOT().update([&](std::shared_ptr<DebugSink>& current) { current = counting; });
  global_sink()->emit(filled_event());
  EXPECT_EQ(counting->count, 1);
  // Restores the original so that later tests in the same process find the NoopSink, since the
  // global slot is never destroyed.
  SLOT().update([&](std::shared_ptr<DebugSink>& current) { current = original; });
  EXPECT_EQ(global_sink(), original);
}

}  // namespace
}  // namespace quillbax::infer
