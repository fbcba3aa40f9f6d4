// Usage accounting for model calls.
//
// One process-wide registry (LlmUsageRegistry::GLOBAL()) counts, per
// provider, model, role and call kind, the calls and failed calls, sums their
// tokens and costs, and keeps the latencies of the last five minutes. Costs
// are in millionths of a US dollar. A failed call is also reported to the
// process-wide debug sink.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillbax::infer {

enum class LlmCallKind : uint8_t {
  Chat = 0,
  Structured = 1,
  Embed = 2,
  Rerank = 3,
};

// "chat", "structured", "embed" or "rerank".
std::string_view kind_name(LlmCallKind kind);

struct UsageKey {
  std::string provider;  // who served the call; "local" for the local encoders
  std::string model;
  std::string role;  // may be empty
  LlmCallKind kind = LlmCallKind::Chat;

  // Member by member, texts bytewise.
  auto operator<=>(const UsageKey&) const = default;
  bool operator==(const UsageKey&) const = default;
};

// How the cost of a call was determined; a row keeps the greatest.
enum class CostSource : uint8_t {
  Unpriced = 0,  // the model is not in the price table
  Table = 1,     // estimated from the price table
  Free = 2,      // the call was declared free
  Reported = 3,  // the provider reported the cost
};

struct LlmUsageRow {
  uint64_t calls = 0;
  uint64_t errors = 0;
  uint64_t input_tokens = 0;          // saturating
  uint64_t output_tokens = 0;         // saturating
  uint64_t cost_micro_usd = 0;        // by each call's cost source, saturating
  uint64_t list_cost_micro_usd = 0;   // price-table estimate of every call, saturating
  CostSource cost_source = CostSource::Unpriced;

  bool operator==(const LlmUsageRow&) const = default;
};

struct UsageSample {
  uint64_t at_ms = 0;       // milliseconds since START
  uint32_t latency_ms = 0;  // capped at the 32-bit maximum

  bool operator==(const UsageSample&) const = default;
};

// One row of the built-in price table, in US dollars per million tokens.
struct PriceRow {
  std::string_view prefix;
  double input_usd_per_mtok;
  double output_usd_per_mtok;
};

// The 26 rows, in search order.
std::span<const PriceRow> price_table();

// The matching price-table row for a model name, or null. The name is
// lower-cased (ASCII only); a row matches when the name or its tail (the part
// after the last '/') starts with the row's prefix. The longest prefix wins;
// among equally long prefixes the earlier row.
const PriceRow* match_price_row(std::string_view model);

// (input, output) US dollars per million tokens of the matching row.
std::optional<std::pair<double, double>> table_price_usd_per_mtok(std::string_view model);

// The process-wide time origin on the steady clock, fixed by the first call.
std::chrono::steady_clock::time_point START();
// Whole milliseconds elapsed since START.
uint64_t ms_since_start();

class LlmUsageRegistry {
 public:
  // At most this many latency samples are kept per key.
  static constexpr size_t kMaxSamplesPerKey = 8192;
  // Samples older than this are dropped at the next record for their key.
  static constexpr uint64_t kSampleWindowMs = 300'000;

  struct Options {
    // Milliseconds since START; ms_since_start when empty.
    std::function<uint64_t()> now_ms;
    // Test seam: called with "rows" or "timings" while that table's lock is
    // held, in the middle of its update. A throw from it damages the table.
    std::function<void(std::string_view table)> inside_lock;
  };

  LlmUsageRegistry();
  explicit LlmUsageRegistry(Options options);
  LlmUsageRegistry(const LlmUsageRegistry&) = delete;
  LlmUsageRegistry& operator=(const LlmUsageRegistry&) = delete;

  // The process-wide registry: created empty on first use, never destroyed.
  static LlmUsageRegistry& GLOBAL();

  // Accounts one call. Texts are borrowed; the registry copies what it keeps.
  // A failed call (error present) is also emitted to the global debug sink.
  //
  // Throws std::runtime_error("llm usage rows poisoned" / "llm usage timings
  // poisoned") when an earlier holder of that table's lock failed while
  // holding it, and whatever global_sink() throws. Such a failure ends the
  // calling request, not the process.
  void record(std::string_view provider, std::string_view model, std::string_view role,
              LlmCallKind kind, uint64_t input_tokens, uint64_t output_tokens,
              std::optional<double> reported_cost_usd, bool free,
              std::optional<std::string_view> error, uint64_t latency_ms);

  // Read-out (the totals and the latency window of one key), for tests and
  // diagnostics. Throw like record when the table is damaged.
  std::optional<LlmUsageRow> row(const UsageKey& key) const;
  std::vector<UsageSample> samples(const UsageKey& key) const;

 private:
  // Orders UsageKey and lookups by borrowed texts alike, so that a lookup
  // copies nothing.
  struct KeyLess {
    using is_transparent = void;
    struct View {
      std::string_view provider, model, role;
      LlmCallKind kind;
    };
    static View view(const UsageKey& k) { return {k.provider, k.model, k.role, k.kind}; }
    static const View& view(const View& v) { return v; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const View& x = view(a);
      const View& y = view(b);
      if (x.provider != y.provider) return x.provider < y.provider;
      if (x.model != y.model) return x.model < y.model;
      if (x.role != y.role) return x.role < y.role;
      return x.kind < y.kind;
    }
  };

  // A mutex that remembers a holder that failed while holding it.
  struct GuardedMutex {
    std::mutex mu;
    bool poisoned = false;
  };
  class Guard;

  Options options_;
  mutable GuardedMutex rows_mu_;
  std::map<UsageKey, LlmUsageRow, KeyLess> rows_;
  mutable GuardedMutex timings_mu_;
  std::map<UsageKey, std::deque<UsageSample>, KeyLess> timings_;
};

}  // namespace quillbax::infer
