/*
 * Implements the registry: record prices a call through the prefix table, picks its cost by
 * precedence (reported, then free, then table), then updates the totals row and the latency queue
 * for the call's key, each under its own Guard-held lock, rows first. Both maps are searched with
 * borrowed texts through KeyLess, and the key's strings are copied only on first insert. A failed
 * call goes to the global sink only after both locks are released. A holder that throws while
 * holding a lock marks that table damaged, and every later use of that table throws.
 */
#include "quillbax/infer/usage.h"

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "quillbax/blake3/blake3.h"
#include "quillbax/infer/debug_sink.h"

namespace quillbax::infer {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// 2^64: the first double that no longer fits in uint64_t.
constexpr double kTwoTo64 = 18446744073709551616.0;

constexpr PriceRow kPriceTable[] = {
    {"gpt-5.6-sol", 5.0, 30.0},
    {"gpt-5.6-terra", 2.5, 15.0},
    {"gpt-5.6-luna", 1.0, 6.0},
    {"gpt-5.6", 5.0, 30.0},
    {"gpt-5.5", 5.0, 30.0},
    {"gpt-5.4-mini", 0.75, 4.5},
    {"gpt-5.4-nano", 0.2, 1.25},
    {"gpt-5.4", 2.5, 15.0},
    {"gpt-5-mini", 0.25, 2.0},
    {"gpt-5-nano", 0.05, 0.4},
    {"gpt-5", 1.25, 10.0},
    {"gpt-4.1-mini", 0.4, 1.6},
    {"gpt-4.1-nano", 0.1, 0.4},
    {"gpt-4.1", 2.0, 8.0},
    {"gpt-4o-mini", 0.15, 0.6},
    {"gpt-4o", 2.5, 10.0},
    {"o3", 2.0, 8.0},
    {"o4-mini", 1.1, 4.4},
    {"text-embedding-3-small", 0.02, 0.0},
    {"text-embedding-3-large", 0.13, 0.0},
    {"text-embedding-ada-002", 0.1, 0.0},
    {"claude-opus-4", 15.0, 75.0},
    {"claude-sonnet-4", 3.0, 15.0},
    {"claude-haiku-4", 1.0, 5.0},
    {"claude-3-5-haiku", 0.8, 4.0},
    {"granite-4.1-8b", 0.05, 0.1},
};

// Clamps instead of wrapping: with a = kU64Max - 1 and b = 5, b exceeds kU64Max - a = 1, so the
// result is kU64Max.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

// A non-negative, finite-or-infinite double, already integral or to be
// truncated, as uint64_t; values from 2^64 up saturate.
uint64_t saturating_to_u64(double v) {
  // Written as !(v > 0) so that NaN, which fails every comparison, returns 0 together with zero
  // and negatives.
  if (!(v > 0)) return 0;
  // kU64Max converted to double is exactly 2^64, so the bound must be 2^64 itself; any value at or
  // above it would overflow the cast.
  if (v >= kTwoTo64) return kU64Max;
  return static_cast<uint64_t>(v);
}

// The price-table estimate in millionths of a dollar: rounded to nearest,
// halves away from zero, at least 0, saturating.
uint64_t list_cost(const std::optional<std::pair<double, double>>& prices, uint64_t input_tokens,
                   uint64_t output_tokens) {
  if (!prices) return 0;
  // Tokens become doubles before multiplying, so huge counts lose precision instead of wrapping;
  // kU64Max tokens at 15 and 75 per million give about 1.7e21, which saturates.
  double v = prices->first * static_cast<double>(input_tokens) +
             prices->second * static_cast<double>(output_tokens);
  if (v < 0) v = 0;
  // Halves go away from zero: 1.25 per million for 2 output tokens is 2.5, stored as 3; for 1
  // token, 1.25 is stored as 1.
  return saturating_to_u64(std::round(v));
}

uint64_t reported_cost(double usd) {
  // -0.0 passes this test, but saturating_to_u64 still returns 0 for it.
  if (std::isnan(usd) || usd < 0) usd = 0;
  // 0.0000015 dollars gives about 1.5 and is stored as 1; infinity and 1e30 saturate to kU64Max.
  return saturating_to_u64(usd * 1'000'000.0);  // the conversion truncates
}

// The id depends only on the key, never on the error text, so every failure of one key shares an
// id, while a different kind gives a different one. The raw role is hashed, so an empty role is
// hashed empty even though the event shows it as "-".
std::array<uint8_t, 16> error_id(std::string_view provider, std::string_view model,
                                 std::string_view role, LlmCallKind kind) {
  Blake3Hasher h;
  h.update(std::string_view("quillbax.llm.usage.error.v1"));
  h.update(provider);
  h.update(model);
  h.update(role);
  h.update(kind_name(kind));
  std::array<uint8_t, kBlake3OutLen> full = h.finalize();
  std::array<uint8_t, 16> id;
  // Only the first 16 bytes of the hash output are kept.
  std::copy_n(full.begin(), id.size(), id.begin());
  return id;
}

DebugEvent error_event(std::string_view provider, std::string_view model, std::string_view role,
                       LlmCallKind kind, std::string_view error) {
  std::string_view shown_role = role.empty() ? std::string_view("-") : role;
  std::string_view kind_text = kind_name(kind);
  constexpr std::string_view kSep = " · ";
  DebugEvent event;
  event.title.append("llm error").append(kSep).append(shown_role).append(kSep).append(model);
  event.detail.append("provider=")
      .append(provider)
      .append(kSep)
      .append("role=")
      .append(shown_role)
      .append(kSep)
      .append("kind=")
      .append(kind_text);
  // The error text is copied because the caller only lends it for the call.
  event.body = std::string(error);
  event.id = error_id(provider, model, role, kind);
  event.number = 0;
  event.code1 = 1;
  event.code2 = 5;
  event.code3 = 21;
  return event;
}

}  // namespace

std::string_view kind_name(LlmCallKind kind) {
  switch (kind) {
    case LlmCallKind::Chat:
      return "chat";
    case LlmCallKind::Structured:
      return "structured";
    case LlmCallKind::Embed:
      return "embed";
    case LlmCallKind::Rerank:
      return "rerank";
  }
  // Reached only for a value cast into LlmCallKind outside its four enumerators.
  return "unknown";
}

std::span<const PriceRow> price_table() { return kPriceTable; }

const PriceRow* match_price_row(std::string_view model) {
  std::string lower(model);
  for (char& c : lower) {
    // Only ASCII letters are lowered; every other byte stays as it is, so a name with non-ASCII
    // bytes where a prefix would start matches nothing.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view name = lower;
  size_t slash = name.rfind('/');
  // With no slash the tail is the whole name; a name ending in '/' gives an empty tail that no
  // prefix matches.
  std::string_view tail = slash == std::string_view::npos ? name : name.substr(slash + 1);

  const PriceRow* best = nullptr;
  for (const PriceRow& row : kPriceTable) {
    // Name and tail count equally: if the name matches row 14 and the tail matches row 8 with an
    // equally long prefix, row 8 wins because it is scanned first.
    if (!name.starts_with(row.prefix) && !tail.starts_with(row.prefix)) continue;
    // Only a strictly longer prefix replaces: equal lengths keep the earlier row.
    if (best == nullptr || row.prefix.size() > best->prefix.size()) best = &row;
  }
  return best;
}

std::optional<std::pair<double, double>> table_price_usd_per_mtok(std::string_view model) {
  const PriceRow* row = match_price_row(model);
  if (row == nullptr) return std::nullopt;
  return std::pair{row->input_usd_per_mtok, row->output_usd_per_mtok};
}

std::chrono::steady_clock::time_point START() {
  // A function-local static is initialized once, on the first call from any thread, so whichever
  // call comes first fixes the origin.
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

uint64_t ms_since_start() {
  auto start = START();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The steady clock never goes back, so the difference is non-negative; duration_cast truncates
  // to whole milliseconds.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Holds a table's lock. Refuses a table whose earlier holder failed; marks the
// table damaged when an exception leaves the scope while the lock is held.
class LlmUsageRegistry::Guard {
 public:
  // Members are initialized in declaration order, so the mutex is taken before the exception count
  // is read and the flag is checked. If this throws, the destructor body does not run but lock_ is
  // still destroyed, so the mutex is released.
  Guard(GuardedMutex& m, const char* poisoned_message)
      : lock_(m.mu), m_(m), exceptions_(std::uncaught_exceptions()) {
    if (m_.poisoned) throw std::runtime_error(poisoned_message);
  }
  ~Guard() {
    // Marks the table only for an exception thrown while this guard lives; the flag is set before
    // lock_ releases the mutex.
    if (std::uncaught_exceptions() > exceptions_) m_.poisoned = true;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
  GuardedMutex& m_;
  int exceptions_;
};

namespace {
constexpr const char* kRowsPoisoned = "llm usage rows poisoned";
constexpr const char* kTimingsPoisoned = "llm usage timings poisoned";
}  // namespace

LlmUsageRegistry::LlmUsageRegistry() : LlmUsageRegistry(Options{}) {}

LlmUsageRegistry::LlmUsageRegistry(Options options) : options_(std::move(options)) {
  if (!options_.now_ms) options_.now_ms = ms_since_start;
}

LlmUsageRegistry& LlmUsageRegistry::GLOBAL() {
  // Never destroyed: callers on other threads may still record during exit.
  static LlmUsageRegistry* const global = new LlmUsageRegistry();
  return *global;
}

void LlmUsageRegistry::record(std::string_view provider, std::string_view model,
                              std::string_view role, LlmCallKind kind, uint64_t input_tokens,
                              uint64_t output_tokens, std::optional<double> reported_cost_usd,
                              bool free, std::optional<std::string_view> error,
                              uint64_t latency_ms) {
  // The list estimate is computed for every call, so free and reported calls still add it to
  // list_cost_micro_usd.
  auto prices = table_price_usd_per_mtok(model);
  uint64_t list = list_cost(prices, input_tokens, output_tokens);

  uint64_t cost = 0;
  CostSource source = CostSource::Unpriced;
  // A reported cost wins even when free is set: 0.25 dollars gives 250000 with source Reported.
  if (reported_cost_usd) {
    cost = reported_cost(*reported_cost_usd);
    source = CostSource::Reported;
  } else if (free) {
    source = CostSource::Free;
  } else if (prices) {
    cost = list;
    source = CostSource::Table;
  }

  // The transparent KeyLess lets find compare this view with stored UsageKeys without building
  // strings.
  const KeyLess::View key{provider, model, role, kind};
  {
    Guard guard(rows_mu_, kRowsPoisoned);
    auto it = rows_.find(key);
    if (it == rows_.end()) {
      it = rows_.emplace(UsageKey{std::string(provider), std::string(model), std::string(role), kind},
                         LlmUsageRow{})
               .first;
    }
    // The hook runs after the insert, so a throw from it leaves a new key's row at all zeros and
    // damages the table.
    if (options_.inside_lock) options_.inside_lock("rows");
    LlmUsageRow& row = it->second;
    row.calls = saturating_add(row.calls, 1);
    if (error) row.errors = saturating_add(row.errors, 1);
    row.input_tokens = saturating_add(row.input_tokens, input_tokens);
    row.output_tokens = saturating_add(row.output_tokens, output_tokens);
    row.cost_micro_usd = saturating_add(row.cost_micro_usd, cost);
    row.list_cost_micro_usd = saturating_add(row.list_cost_micro_usd, list);
    // A row keeps the greatest source seen: table calls at 2500 each plus one free call leave
    // source Free while the cost still sums the table calls.
    if (source > row.cost_source) row.cost_source = source;
  }

  {
    // This lock is taken only after the rows lock is released. A reader in between can see a row
    // that counts a call whose sample is not stored yet, and a damaged timings table throws after
    // the row was already counted.
    Guard guard(timings_mu_, kTimingsPoisoned);
    // Read the clock under the lock so that each queue stays in time order
    // when calls for one key race.
    uint64_t now = options_.now_ms();
    // At now 300000 the cutoff is 0 and nothing goes; at 300002 it is 2, so samples stamped 0 and
    // 1 go and the one stamped 2 stays.
    uint64_t cutoff = now > kSampleWindowMs ? now - kSampleWindowMs : 0;
    auto it = timings_.find(key);
    if (it == timings_.end()) {
      it = timings_
               .emplace(UsageKey{std::string(provider), std::string(model), std::string(role), kind},
                        std::deque<UsageSample>{})
               .first;
    }
    if (options_.inside_lock) options_.inside_lock("timings");
    // Only this key's queue is pruned; other keys keep old samples until they record again.
    std::deque<UsageSample>& queue = it->second;
    while (!queue.empty() && queue.front().at_ms < cutoff) queue.pop_front();
    // Each record adds one sample, so dropping at most one holds the queue at kMaxSamplesPerKey:
    // the 8193rd sample pushes out the first.
    if (queue.size() >= kMaxSamplesPerKey) queue.pop_front();
    uint32_t latency = latency_ms > std::numeric_limits<uint32_t>::max()
                           ? std::numeric_limits<uint32_t>::max()
                           : static_cast<uint32_t>(latency_ms);
    queue.push_back(UsageSample{now, latency});
  }

  // Both guards are gone here, so the sink may read this registry back; a throw from either table
  // skips the emit.
  if (error) {
    std::shared_ptr<DebugSink> sink = global_sink();
    sink->emit(error_event(provider, model, role, kind, *error));
  }
}

std::optional<LlmUsageRow> LlmUsageRegistry::row(const UsageKey& key) const {
  Guard guard(rows_mu_, kRowsPoisoned);
  auto it = rows_.find(key);
  if (it == rows_.end()) return std::nullopt;
  // Returns a copy made under the lock, which the caller keeps as a snapshot.
  return it->second;
}

std::vector<UsageSample> LlmUsageRegistry::samples(const UsageKey& key) const {
  Guard guard(timings_mu_, kTimingsPoisoned);
  auto it = timings_.find(key);
  // A key that was never recorded reads as an empty window.
  if (it == timings_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace quillbax::infer
