/*
 * Tests the usage registry with gtest. Key ordering and price matching are checked as pure
 * functions. record is then driven through per-case registries that use a hand-moved clock, a
 * capturing sink placed in the global slot, and the inside_lock hook that forces a failure
 * mid-update. Only the Global test touches the process-wide registry. Expected costs come from the
 * price table, where price per million times tokens gives millionths of a dollar.
 */
#include "quillbax/blake3/blake3.h"
#include "quillbax/infer/usage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quillbax/infer/debug_sink.h"

namespace quillbax::infer {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
// NaN and infinity exercise the reported-cost clamps: NaN is stored as 0 and infinity saturates.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Readable failure messages.
void PrintTo(const LlmUsageRow& r, std::ostream* os) {
  *os << "{calls=" << r.calls << " errors=" << r.errors << " in=" << r.input_tokens
      << " out=" << r.output_tokens << " cost=" << r.cost_micro_usd
      << " list=" << r.list_cost_micro_usd << " source=" << static_cast<int>(r.cost_source) << "}";
}
void PrintTo(const UsageSample& s, std::ostream* os) {
  *os << "{at=" << s.at_ms << " latency=" << s.latency_ms << "}";
}

namespace {


// Keeps every event; runs `on_emit` first when set.
class CaptureSink : public DebugSink {
 public:
  // on_emit runs before mu_ is taken, so a hook that reads the registry, or this sink, does not
  // block on the sink's own lock.
  void emit(DebugEvent event) override {
    if (on_emit) on_emit(event);
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Returns a copy, so callers can inspect the events while other threads keep emitting.
  std::vector<DebugEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::function<void(const DebugEvent&)> on_emit;

 private:
  mutable std::mutex mu_;
  std::vector<DebugEvent> events_;
};

// Puts a sink into the process-wide slot for the scope, then restores the
// previous one.
class ScopedGlobalSink {
 public:
  // The old sink is kept so that the destructor can put it back whenever the scope ends.
  explicit ScopedGlobalSink(std::shared_ptr<DebugSink> sink) {
    SLOT().update([&](std::shared_ptr<DebugSink>& current) {
      previous_ = current;
      current = std::move(sink);
    });
  }
  ~ScopedGlobalSink() {
    SLOT().update([&](std::shared_ptr<DebugSink>& current) { current = previous_; });
  }

 private:
  std::shared_ptr<DebugSink> previous_;
};

// A clock the test moves by hand.
struct ManualClock {
  // Shared, so the lambda in options() reads every later assignment through clock.now instead of a
  // value frozen when it was captured.
  std::shared_ptr<uint64_t> now = std::make_shared<uint64_t>(0);
  LlmUsageRegistry::Options options() const {
    LlmUsageRegistry::Options o;
    o.now_ms = [now = now] { return *now; };
    return o;
  }
};

// Its model matches no price row, so with free set its cost stays 0.
const UsageKey kLocalEmbed{"local", "thenlper/gte-small", "embedder", LlmCallKind::Embed};

// One free call with one input token and no error: cost 0, source Free, and nothing reaches the
// sink.
void record_ok(LlmUsageRegistry& reg, const UsageKey& key, uint64_t latency_ms) {
  reg.record(key.provider, key.model, key.role, key.kind, 1, 0, std::nullopt, true, std::nullopt,
             latency_ms);
}

TEST(LlmCallKind, TextNames) {
  EXPECT_EQ(kind_name(LlmCallKind::Chat), "chat");
  EXPECT_EQ(kind_name(LlmCallKind::Structured), "structured");
  EXPECT_EQ(kind_name(LlmCallKind::Embed), "embed");
  EXPECT_EQ(kind_name(LlmCallKind::Rerank), "rerank");
  // Kinds also order by their numeric value, which is the last tie-breaker in UsageKey ordering.
  EXPECT_LT(LlmCallKind::Chat, LlmCallKind::Structured);
  EXPECT_LT(LlmCallKind::Structured, LlmCallKind::Embed);
  EXPECT_LT(LlmCallKind::Embed, LlmCallKind::Rerank);
}

TEST(UsageKey, OrdersMemberByMemberBytewise) {
  struct Case {
    UsageKey lower, higher;
  };
  // Each pair differs first in the member being tested, while the later members are set the other
  // way round, so only the earlier member can decide the order. A text that is a proper prefix of
  // another sorts first.
  const Case cases[] = {
      // provider decides before model, model before role, role before kind
      {{"a", "z", "z", LlmCallKind::Rerank}, {"b", "a", "a", LlmCallKind::Chat}},
      {{"p", "a", "z", LlmCallKind::Rerank}, {"p", "b", "a", LlmCallKind::Chat}},
      {{"p", "m", "", LlmCallKind::Rerank}, {"p", "m", "embedder", LlmCallKind::Chat}},
      {{"p", "m", "r", LlmCallKind::Chat}, {"p", "m", "r", LlmCallKind::Structured}},
      // bytewise: upper case before lower case, high bytes last
      {{"P", "m", "r", LlmCallKind::Chat}, {"p", "m", "r", LlmCallKind::Chat}},
      {{"p", "m", "r", LlmCallKind::Chat}, {"p", "m\xff", "r", LlmCallKind::Chat}},
      {{"p", "m", "r", LlmCallKind::Chat}, {"p", "m\xc2\xb7", "r", LlmCallKind::Chat}},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.lower, c.higher) << c.higher.provider << "/" << c.higher.model;
    EXPECT_FALSE(c.higher < c.lower);
  }
}

// Later tests name rows by 1-based position, so these spot checks pin down the order as well as
// the count.
TEST(PriceTable, HasTheTwentySixRowsInOrder) {
  auto table = price_table();
  ASSERT_EQ(table.size(), 26u);
  EXPECT_EQ(table[0].prefix, "gpt-5.6-sol");
  EXPECT_EQ(table[10].prefix, "gpt-5");
  EXPECT_EQ(table[14].prefix, "gpt-4o-mini");
  EXPECT_EQ(table[16].prefix, "o3");
  EXPECT_EQ(table[18].prefix, "text-embedding-3-small");
  EXPECT_EQ(table[18].input_usd_per_mtok, 0.02);
  EXPECT_EQ(table[18].output_usd_per_mtok, 0.0);
  EXPECT_EQ(table[21].prefix, "claude-opus-4");
  EXPECT_EQ(table[21].output_usd_per_mtok, 75.0);
  EXPECT_EQ(table[25].prefix, "granite-4.1-8b");
  EXPECT_EQ(table[25].input_usd_per_mtok, 0.05);
  EXPECT_EQ(table[25].output_usd_per_mtok, 0.1);
}

TEST(PriceTable, MatchesByLowerCasedNameOrTailLongestPrefixFirstRowOnTies) {
  struct Case {
    const char* model;
    int row;  // 1-based; 0 for no match
  };
  // The split cases pair a name and a tail that match equally long prefixes in rows 4 and 5, or
  // rows 8 and 14; either way round, the earlier row wins.
  const Case cases[] = {
      {"openai/gpt-4o-mini-2024", 15},  // through its tail; longer than row 16
      {"gpt-4o-2024-08-06", 16},
      {"GPT-5", 11},                     // lower-cased
      {"gpt-5.6-sol-x", 1},              // not row 4
      {"gpt-5.6-x", 4},
      {"gpt-5.4-mini", 6},
      {"o3-mini", 17},                   // no row of its own
      {"O4-MINI-high", 18},
      {"azure/openai/GPT-4.1-nano", 13},  // tail after the last slash
      {"gpt-4o/custom", 16},              // through the whole name
      {"anthropic/claude-sonnet-4-5", 23},
      {"claude-3-5-haiku-latest", 25},
      {"text-embedding-3-large", 20},
      {"ibm/granite-4.1-8b-instruct", 26},
      // equally long prefixes, one through the name, one through the tail
      {"gpt-4.1/gpt-5.4", 8},
      {"gpt-5.4/gpt-4.1", 8},
      {"gpt-5.5/gpt-5.6", 4},
      {"gpt-5.6/gpt-5.5", 4},
      // no match
      {"thenlper/gte-small", 0},
      {"", 0},
      {"openai/", 0},
      {"my-gpt-5", 0},
      {"GPT\xc3\x84-5", 0},
      {"gpt5", 0},
  };
  auto table = price_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const PriceRow* row = match_price_row(c.model);
    auto prices = table_price_usd_per_mtok(c.model);
    if (c.row == 0) {
      EXPECT_EQ(row, nullptr);
      EXPECT_FALSE(prices.has_value());
      continue;
    }
    ASSERT_NE(row, nullptr);
    // The pointer's offset from the table start gives a 1-based row number, and that also shows
    // the pointer points into the table itself.
    EXPECT_EQ(row - table.data() + 1, c.row) << row->prefix;
    ASSERT_TRUE(prices.has_value());
    EXPECT_EQ(prices->first, table[c.row - 1].input_usd_per_mtok);
    EXPECT_EQ(prices->second, table[c.row - 1].output_usd_per_mtok);
  }
  // An optional compares equal to a plain value it holds, so the pair is compared directly.
  EXPECT_EQ(table_price_usd_per_mtok("openai/gpt-4o-mini-2024"), std::pair(0.15, 0.6));
}

TEST(Record, CostAndCostSourceOfOneCall) {
  struct Case {
    const char* name;
    const char* model;
    uint64_t input_tokens, output_tokens;
    std::optional<double> reported;
    bool free;
    uint64_t cost, list_cost;
    CostSource source;
  };
  // For example, 1000 input tokens at 0.02 give 20, and 1000 input tokens at 2.5 plus 500 output
  // tokens at 10 give 2500 + 5000 = 7500. The saturating case multiplies kU64Max tokens by 15 and
  // 75 and passes 2^64.
  const Case cases[] = {
      {"local embed", "thenlper/gte-small", 37, 0, std::nullopt, true, 0, 0, CostSource::Free},
      {"table", "text-embedding-3-small", 1000, 0, std::nullopt, false, 20, 20, CostSource::Table},
      {"table in and out", "gpt-4o", 1000, 500, std::nullopt, false, 7500, 7500, CostSource::Table},
      {"free keeps list", "text-embedding-3-small", 1000, 0, std::nullopt, true, 0, 20,
       CostSource::Free},
      {"reported truncates", "text-embedding-3-small", 1000, 0, 0.0000015, false, 1, 20,
       CostSource::Reported},
      {"reported beats free", "text-embedding-3-small", 1000, 0, 0.25, true, 250000, 20,
       CostSource::Reported},
      {"reported negative", "text-embedding-3-small", 1000, 0, -3.0, false, 0, 20,
       CostSource::Reported},
      {"reported nan", "text-embedding-3-small", 1000, 0, kNaN, false, 0, 20,
       CostSource::Reported},
      {"reported -0", "unknown-model", 1000, 0, -0.0, false, 0, 0, CostSource::Reported},
      {"reported inf saturates", "unknown-model", 0, 0, kInf, false, kU64Max, 0,
       CostSource::Reported},
      {"reported huge saturates", "unknown-model", 0, 0, 1e30, false, kU64Max, 0,
       CostSource::Reported},
      {"unpriced", "unknown-model", 1000, 1000, std::nullopt, false, 0, 0, CostSource::Unpriced},
      // 1.25 * 2 = 2.5 rounds away from zero, 1.25 * 1 = 1.25 down
      {"half away from zero", "gpt-5.4-nano", 0, 2, std::nullopt, false, 3, 3, CostSource::Table},
      {"rounds down", "gpt-5.4-nano", 0, 1, std::nullopt, false, 1, 1, CostSource::Table},
      {"list cost saturates", "claude-opus-4", kU64Max, kU64Max, std::nullopt, false, kU64Max,
       kU64Max, CostSource::Table},
      {"no inputs", "thenlper/gte-small", 0, 0, std::nullopt, true, 0, 0, CostSource::Free},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new registry, so the rows start empty.
    LlmUsageRegistry reg;
    reg.record("p", c.model, "r", LlmCallKind::Chat, c.input_tokens, c.output_tokens, c.reported,
               c.free, std::nullopt, 12);
    auto row = reg.row({"p", c.model, "r", LlmCallKind::Chat});
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, (LlmUsageRow{.calls = 1,
                                 .errors = 0,
                                 .input_tokens = c.input_tokens,
                                 .output_tokens = c.output_tokens,
                                 .cost_micro_usd = c.cost,
                                 .list_cost_micro_usd = c.list_cost,
                                 .cost_source = c.source}));
  }
}

TEST(Record, SumsSaturateAndCountErrors) {
  LlmUsageRegistry reg;
  const UsageKey k{"p", "claude-opus-4", "", LlmCallKind::Embed};
  // The first call already saturates both token sums and the list cost, and its infinite reported
  // cost saturates the cost. Adding 5 tokens and 1000000 from 1.0 dollars then stays at kU64Max.
  reg.record(k.provider, k.model, k.role, k.kind, kU64Max - 1, kU64Max, kInf, false, "boom", 1);
  reg.record(k.provider, k.model, k.role, k.kind, 5, 5, 1.0, false, std::nullopt, 1);
  EXPECT_EQ(reg.row(k), (LlmUsageRow{.calls = 2,
                                     .errors = 1,
                                     .input_tokens = kU64Max,
                                     .output_tokens = kU64Max,
                                     .cost_micro_usd = kU64Max,
                                     .list_cost_micro_usd = kU64Max,
                                     .cost_source = CostSource::Reported}));
}

TEST(Record, RowKeepsTheGreatestCostSourceInAnyOrder) {
  struct Call {
    std::optional<double> reported;
    bool free;
  };
  // These calls use 1000 input tokens at 2.5: free plus plain gives 0 + 2500, and reported, free
  // and plain give 1000 + 0 + 2500 = 3500. The source is Reported in either order.
  const Call plain{std::nullopt, false};  // Table or Unpriced, by the model
  const Call free_call{std::nullopt, true};
  const Call reported{0.001, false};
  struct Case {
    const char* model;
    std::vector<Call> calls;
    CostSource expected;
    uint64_t cost;
  };
  // 1000 input tokens of gpt-4o list at 2500 each; the reported cost is 1000.
  const Case cases[] = {
      {"gpt-4o", {plain, plain}, CostSource::Table, 5000},
      {"gpt-4o", {plain, free_call, plain}, CostSource::Free, 5000},
      {"gpt-4o", {free_call, plain}, CostSource::Free, 2500},
      {"gpt-4o", {reported, free_call, plain}, CostSource::Reported, 3500},
      {"gpt-4o", {plain, free_call, reported}, CostSource::Reported, 3500},
      {"unknown-model", {plain, plain}, CostSource::Unpriced, 0},
      {"unknown-model", {plain, free_call, plain}, CostSource::Free, 0},
      {"unknown-model", {plain, reported}, CostSource::Reported, 1000},
  };
  for (const Case& c : cases) {
    // The pointer difference gives the case index, which tells apart cases that share a model.
    SCOPED_TRACE(c.model + std::string(" #") + std::to_string(&c - cases));
    LlmUsageRegistry reg;
    for (const Call& call : c.calls) {
      reg.record("p", c.model, "", LlmCallKind::Chat, 1000, 0, call.reported, call.free,
                 std::nullopt, 1);
    }
    auto row = reg.row({"p", c.model, "", LlmCallKind::Chat});
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->cost_source, c.expected);
    EXPECT_EQ(row->cost_micro_usd, c.cost);
    EXPECT_EQ(row->calls, c.calls.size());
  }
}

TEST(Record, KeysThatDifferInOneMemberGetTheirOwnRows) {
  LlmUsageRegistry reg;
  // Each key after the first differs from it in one member. Case is kept in keys, so "M" and "m"
  // are separate rows.
  const UsageKey keys[] = {
      {"local", "m", "embedder", LlmCallKind::Embed},
      {"local", "m", "", LlmCallKind::Embed},
      {"local", "m", "embedder", LlmCallKind::Rerank},
      {"remote", "m", "embedder", LlmCallKind::Embed},
      {"local", "M", "embedder", LlmCallKind::Embed},
  };
  uint64_t tokens = 1;
  for (const UsageKey& k : keys) {
    // Token counts 1, 10, 100, 1000 and 10000 show which row received which call.
    reg.record(k.provider, k.model, k.role, k.kind, tokens, 0, std::nullopt, true, std::nullopt, 1);
    tokens *= 10;
  }
  tokens = 1;
  for (const UsageKey& k : keys) {
    auto row = reg.row(k);
    ASSERT_TRUE(row.has_value()) << k.provider << k.model << k.role;
    EXPECT_EQ(row->calls, 1u);
    EXPECT_EQ(row->input_tokens, tokens);
    EXPECT_EQ(reg.samples(k).size(), 1u);
    tokens *= 10;
  }
  // A key that was never recorded has no row and an empty window.
  EXPECT_FALSE(reg.row({"local", "m", "other", LlmCallKind::Embed}).has_value());
  EXPECT_TRUE(reg.samples({"local", "m", "other", LlmCallKind::Embed}).empty());
}

TEST(Timings, SampleTimeAndCappedLatency) {
  struct Case {
    uint64_t latency_ms;
    uint32_t stored;
  };
  const Case cases[] = {
      {0, 0}, {7, 7}, {kU32Max, kU32Max}, {uint64_t{kU32Max} + 1, kU32Max}, {kU64Max, kU32Max},
  };
  ManualClock clock;
  LlmUsageRegistry reg(clock.options());
  std::vector<UsageSample> expected;
  for (const Case& c : cases) {
    *clock.now += 1000;
    record_ok(reg, kLocalEmbed, c.latency_ms);
    expected.push_back({*clock.now, c.stored});
  }
  EXPECT_EQ(reg.samples(kLocalEmbed), expected);
}

TEST(Timings, The8193rdSampleDropsTheOldest) {
  ManualClock clock;
  LlmUsageRegistry reg(clock.options());
  // The clock stays at 0, so the cutoff is 0 and only the size cap drops samples: latency 1 goes,
  // and 2 is left at the front. The row still counts all 8193 calls.
  for (uint64_t i = 1; i <= 8193; ++i) record_ok(reg, kLocalEmbed, i);
  auto samples = reg.samples(kLocalEmbed);
  ASSERT_EQ(samples.size(), 8192u);
  EXPECT_EQ(samples.front(), (UsageSample{0, 2}));
  EXPECT_EQ(samples.back(), (UsageSample{0, 8193}));
  EXPECT_EQ(reg.row(kLocalEmbed)->calls, 8193u);
}

TEST(Timings, SamplesOlderThanFiveMinutesLeaveAtTheNextRecordOfTheirKey) {
  const UsageKey other{"local", "other", "embedder", LlmCallKind::Embed};
  ManualClock clock;
  LlmUsageRegistry reg(clock.options());
  record_ok(reg, kLocalEmbed, 1);  // t = 0
  record_ok(reg, other, 1);        // t = 0
  *clock.now = 1;
  record_ok(reg, kLocalEmbed, 2);
  *clock.now = 2;
  record_ok(reg, kLocalEmbed, 3);

  // Cutoff 0 at 300000: nothing is earlier than it.
  *clock.now = 300'000;
  record_ok(reg, kLocalEmbed, 4);
  EXPECT_EQ(reg.samples(kLocalEmbed).size(), 4u);

  // Cutoff 2: the samples at 0 and 1 go, the one at 2 stays.
  *clock.now = 300'002;
  record_ok(reg, kLocalEmbed, 5);
  EXPECT_EQ(reg.samples(kLocalEmbed),
            (std::vector<UsageSample>{{2, 3}, {300'000, 4}, {300'002, 5}}));

  // The other key keeps its old sample until it records again.
  EXPECT_EQ(reg.samples(other), (std::vector<UsageSample>{{0, 1}}));
  *clock.now = 900'000;
  // 900000 minus the window is 600000, so the sample at 0 goes before the new one is pushed.
  record_ok(reg, other, 6);
  EXPECT_EQ(reg.samples(other), (std::vector<UsageSample>{{900'000, 6}}));
}

TEST(Timings, ClockOriginIsFixedOnce) {
  auto start = START();
  EXPECT_EQ(START(), start);
  uint64_t a = ms_since_start();
  uint64_t b = ms_since_start();
  // ms_since_start reads the steady clock against a fixed origin, so a later call never returns
  // less.
  EXPECT_LE(a, b);
}

TEST(ErrorEvent, FailedCallReachesTheGlobalSinkAfterBothTablesAreUpdated) {
  struct Case {
    UsageKey key;
    std::string error;
    std::string title, detail, id_hex;
  };
  const Case cases[] = {
      {kLocalEmbed, "local embedder 'thenlper/gte-small': forward: out of memory",
       "llm error \xc2\xb7 embedder \xc2\xb7 thenlper/gte-small",
       "provider=local \xc2\xb7 role=embedder \xc2\xb7 kind=embed",
       "2ed8fbce29199a76d0d8b269ef863663"},
      // the empty role is shown as "-" but hashed as empty
      {{"local", "m", "", LlmCallKind::Chat}, "", "llm error \xc2\xb7 - \xc2\xb7 m",
       "provider=local \xc2\xb7 role=- \xc2\xb7 kind=chat", "82f6285b5bdf1de71845aac70fff351d"},
      {{"openai", "gpt-4o", "planner", LlmCallKind::Structured}, "429 \xc2\xb7 slow down",
       "llm error \xc2\xb7 planner \xc2\xb7 gpt-4o",
       "provider=openai \xc2\xb7 role=planner \xc2\xb7 kind=structured",
       "24f44b6f006afb92d0f30c8f8a92453f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ManualClock clock;
    *clock.now = 42;
    LlmUsageRegistry reg(clock.options());
    auto sink = std::make_shared<CaptureSink>();
    // Both tables must already hold the call, and neither lock be held.
    sink->on_emit = [&](const DebugEvent&) {
      auto row = reg.row(c.key);
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(row->errors, 1u);
      EXPECT_EQ(reg.samples(c.key), (std::vector<UsageSample>{{42, 9}}));
    };
    ScopedGlobalSink installed(sink);
    reg.record(c.key.provider, c.key.model, c.key.role, c.key.kind, 3, 0, std::nullopt, true,
               c.error, 9);

    auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    DebugEvent expected;
    expected.title = c.title;
    expected.detail = c.detail;
    expected.body = c.error;
    expected.number = 0;
    expected.code1 = 1;
    expected.code2 = 5;
    expected.code3 = 21;
    // The id is copied from the event, so the struct comparison checks every other field; the id
    // is then checked on its own against the expected hex text.
    expected.id = events[0].id;
    EXPECT_EQ(events[0], expected);
    EXPECT_EQ(to_hex(events[0].id), c.id_hex);
  }
}

TEST(ErrorEvent, OnlyFailedCallsEmitAndTheIdIgnoresTheErrorText) {
  LlmUsageRegistry reg;
  auto sink = std::make_shared<CaptureSink>();
  ScopedGlobalSink installed(sink);
  const UsageKey& k = kLocalEmbed;
  // The first call has no error and is not emitted, so three events remain. The call with kind
  // Rerank is a different key, so k's row shows two errors in three calls.
  reg.record(k.provider, k.model, k.role, k.kind, 1, 0, std::nullopt, true, std::nullopt, 1);
  reg.record(k.provider, k.model, k.role, k.kind, 1, 0, std::nullopt, true, "first", 1);
  reg.record(k.provider, k.model, k.role, k.kind, 1, 0, std::nullopt, true, "second", 1);
  reg.record(k.provider, k.model, k.role, LlmCallKind::Rerank, 1, 0, std::nullopt, true, "first",
             1);
  auto events = sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].body, "first");
  EXPECT_EQ(events[1].body, "second");
  // The same key gives the same id for different error texts, while changing only the kind changes
  // the id.
  EXPECT_EQ(events[0].id, events[1].id);
  EXPECT_NE(events[0].id, events[2].id);
  EXPECT_EQ(reg.row(k)->errors, 2u);
  EXPECT_EQ(reg.row(k)->calls, 3u);
}

TEST(Poisoning, AFailedHolderDamagesItsTableForGood) {
  struct Case {
    std::string table;
    std::string message;
    uint64_t calls_after_second_record;  // rows are updated before timings
  };
  const Case cases[] = {
      {"rows", "llm usage rows poisoned", 0},
      {"timings", "llm usage timings poisoned", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    bool fail = true;
    LlmUsageRegistry::Options options;
    options.inside_lock = [&](std::string_view table) {
      // std::bad_alloc does not derive from std::runtime_error, so the first failure can be told
      // apart from the later poisoned errors.
      if (fail && table == c.table) throw std::bad_alloc();
    };
    LlmUsageRegistry reg(options);
    auto sink = std::make_shared<CaptureSink>();
    ScopedGlobalSink installed(sink);
    const UsageKey& k = kLocalEmbed;
    auto call = [&] {
      reg.record(k.provider, k.model, k.role, k.kind, 1, 0, std::nullopt, true, "err", 1);
    };

    // The holder's own failure propagates unchanged.
    EXPECT_THROW(call(), std::bad_alloc);
    // The hook is disarmed, so any later failure can come only from the poisoned flag.
    fail = false;

    // Every later use of that table fails with its name, and never hangs:
    // the lock itself was released.
    for (int i = 0; i < 2; ++i) {
      try {
        call();
        ADD_FAILURE() << "record succeeded on a damaged table";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    if (c.table == "rows") {
      EXPECT_THROW((void)reg.row(k), std::runtime_error);
      EXPECT_EQ(reg.samples(k).size(), 0u);
    } else {
      EXPECT_EQ(reg.row(k)->calls, 3u);
      EXPECT_THROW((void)reg.samples(k), std::runtime_error);
    }
    // A call that failed never reaches the sink.
    EXPECT_TRUE(sink->events().empty());

    // Other registries are not affected.
    LlmUsageRegistry fresh;
    fresh.record(k.provider, k.model, k.role, k.kind, 1, 0, std::nullopt, true, "err", 1);
    EXPECT_EQ(fresh.row(k)->calls, 1u);
    EXPECT_EQ(sink->events().size(), 1u);
  }
}

TEST(Global, OneRegistryForTheProcess) {
  LlmUsageRegistry& a = LlmUsageRegistry::GLOBAL();
  LlmUsageRegistry& b = LlmUsageRegistry::GLOBAL();
  EXPECT_EQ(&a, &b);
  // The process-wide registry is shared by the whole test binary, so a model name no other test
  // here uses keeps this row to this one call.
  const UsageKey k{"local", "global-test-model", "embedder", LlmCallKind::Embed};
  a.record(k.provider, k.model, k.role, k.kind, 3, 0, std::nullopt, true, std::nullopt, 4);
  auto row = b.row(k);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->calls, 1u);
  EXPECT_EQ(row->input_tokens, 3u);
  ASSERT_EQ(b.samples(k).size(), 1u);
  EXPECT_EQ(b.samples(k)[0].latency_ms, 4u);
}

TEST(Concurrency, RecordsFromManyThreadsAllCount) {
  LlmUsageRegistry reg;
  auto sink = std::make_shared<CaptureSink>();
  ScopedGlobalSink installed(sink);
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&reg, t] {
      // Two threads per role share each key, so each row takes 1000 calls contending for the same
      // locks.
      const std::string role = t % 2 == 0 ? "even" : "odd";
      for (int i = 0; i < kCalls; ++i) {
        std::optional<std::string_view> error;
        // Every tenth call fails: 50 per thread and 100 per role, so 200 events reach the sink.
        if (i % 10 == 0) error = "failed";
        reg.record("local", "gpt-4o", role, LlmCallKind::Chat, 2, 1, std::nullopt, false, error,
                   1);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const char* role : {"even", "odd"}) {
    UsageKey k{"local", "gpt-4o", role, LlmCallKind::Chat};
    auto row = reg.row(k);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->calls, 2u * kCalls);
    EXPECT_EQ(row->errors, 2u * kCalls / 10);
    EXPECT_EQ(row->input_tokens, 4u * kCalls);
    EXPECT_EQ(row->cost_micro_usd, 2u * kCalls * 15);  // 2 * 2.5 + 1 * 10 per call
    // 1000 samples per key is below the 8192 cap, so the cap drops none of them.
    EXPECT_EQ(reg.samples(k).size(), 2u * kCalls);
  }
  EXPECT_EQ(sink->events().size(), size_t{kThreads} * kCalls / 10);
}

}  // namespace
}  // namespace quillbax::infer
