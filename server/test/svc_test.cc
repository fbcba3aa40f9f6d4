// InferenceSvc in process, over the small test checkpoints: answers equal
// the encoders' own outputs, refusals carry their exact statuses, and each
// inference call writes exactly its one line on standard error.
#include "quillbax/server/svc.h"
#include "quillbax/server/stderr_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "quillbax/v1/inference.pb.h"

namespace quillbax::server {
namespace {

// The directory comes from the QUILLBAX_ENCODER_FIXTURES macro. The two names are what the service
// compares request models against and echoes in answers.
const std::string kFixtures = QUILLBAX_ENCODER_FIXTURES;
const std::string kEmbedName = "org/tiny-embedder";
const std::string kRerankName = "org/tiny-reranker";

// Answers are collected here; claim() can be made to report an abandoned call.
class TestSink final : public CallSink {
 public:
  // Each promise can be set only once, so one sink serves exactly one call; a second claim or send
  // would throw.
  explicit TestSink(bool live = true) : live_(live) {}
  // The reported value is recorded before it is returned, so wait_claimed blocks until the handler
  // has asked.
  bool claim() override {
    claimed_.set_value(live_);
    return live_;
  }
  void send(Reply reply) override { reply_.set_value(std::move(reply)); }
  Reply reply() { return reply_.get_future().get(); }
  // Returns once the handler has asked for the call (its job has finished).
  bool wait_claimed() { return claimed_.get_future().get(); }

 private:
  bool live_;
  std::promise<bool> claimed_;
  std::promise<Reply> reply_;
};

// Redirects standard error into a temporary file for its lifetime.
class StderrCapture {
 public:
  // stderr is flushed before the redirect so earlier buffered text stays out of the file, and fd 2
  // is duplicated so restore can put it back.
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // fd 2 is restored before reading, so later output goes to the real stderr and the file holds
  // only the captured span.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  // Setting saved_ to -1 makes a second restore, such as the destructor's after text(), do
  // nothing.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_;
  int saved_ = -1;
};

class SvcTest : public ::testing::Test {
 protected:
  // The models and the pool are loaded once per suite and reached through heap-held shared
  // pointers that TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    auto e = infer::LocalEmbedder::load(kFixtures + "/embedder", kEmbedName);
    ASSERT_TRUE(e.ok()) << e.error();
    embedder_ = new std::shared_ptr<const infer::LocalEmbedder>(std::move(e).value());
    auto r = infer::LocalCrossEncoder::load(kFixtures + "/reranker", kRerankName);
    ASSERT_TRUE(r.ok()) << r.error();
    reranker_ = new std::shared_ptr<const infer::LocalCrossEncoder>(std::move(r).value());
    auto p = BlockingPool::create(2);
    ASSERT_TRUE(p.ok());
    pool_ = new std::shared_ptr<BlockingPool>(std::move(p).value());
  }
  static void TearDownTestSuite() {
    delete pool_;
    delete embedder_;
    delete reranker_;
  }

  // Each service gets a fresh InferState that shares the suite's models and pool.
  static InferenceSvc svc(bool with_embedder, bool with_reranker) {
    auto state = std::make_shared<InferState>();
    if (with_embedder) state->embedder = InferState::Embedder{*embedder_, kEmbedName};
    if (with_reranker) state->reranker = InferState::Reranker{*reranker_, kRerankName};
    return InferenceSvc(state, **pool_);
  }

  // Blocks until the service sends through the sink, whether that is an immediate refusal or the
  // pool's completion.
  static Reply call_embed(const InferenceSvc& s, std::vector<std::string> texts, std::string model = "") {
    auto sink = std::make_shared<TestSink>();
    s.embed(wire::EmbedRequest{std::move(texts), std::move(model)}, sink);
    return sink->reply();
  }
  static Reply call_rerank(const InferenceSvc& s, std::string query, std::vector<std::string> docs,
                           std::string model = "") {
    auto sink = std::make_shared<TestSink>();
    s.rerank(wire::RerankRequest{std::move(query), std::move(docs), std::move(model)}, sink);
    return sink->reply();
  }

  static inline std::shared_ptr<const infer::LocalEmbedder>* embedder_ = nullptr;
  static inline std::shared_ptr<const infer::LocalCrossEncoder>* reranker_ = nullptr;
  static inline std::shared_ptr<BlockingPool>* pool_ = nullptr;
};

void expect_line(const std::string& line, const std::string& method, std::size_t n) {
  // Matches only a success line: a seconds stamp with exactly three fraction digits, the method,
  // the count and whole milliseconds. A FAILED line does not match.
  const std::regex shape("\\[[0-9]+\\.[0-9]{3}\\] " + method + " n=" + std::to_string(n) + " [0-9]+ms\n");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(SvcTest, EmbedAnswersTheEmbeddersOwnVectorsAndLogsOneLine) {
  const std::vector<std::string> texts = {"hello world", "", "Caf\xc3\xa9 na\xc3\xafve", "a b c"};
  // The expected vectors come from calling the embedder directly, so the test checks the service's
  // plumbing and encoding, not the model's numbers.
  auto direct = (*embedder_)->embed_batch(texts);
  ASSERT_TRUE(direct.ok());
  // Capturing starts after the direct call, so only output from the service call is examined.
  StderrCapture err;
  Reply reply = call_embed(svc(true, true), texts);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  quillbax::v1::EmbedResponse resp;
  ASSERT_TRUE(resp.ParseFromString(*reply));
  EXPECT_EQ(resp.model(), kEmbedName);
  ASSERT_EQ(resp.embeddings_size(), 4);
  for (int i = 0; i < 4; ++i) {
    const auto& v = resp.embeddings(i).values();
    const auto want = (*direct)[static_cast<std::size_t>(i)].vector;
    EXPECT_EQ(std::vector<float>(v.begin(), v.end()), std::vector<float>(want.begin(), want.end())) << i;
    // Every returned vector must have the model's dim.
    EXPECT_EQ(static_cast<uint64_t>(v.size()), (*embedder_)->dim());
  }
  expect_line(err.text(), "embed", 4);
}

TEST_F(SvcTest, EmptyBatchesSucceedAndLogNZero) {
  StderrCapture err;
  // The exact served name is accepted, and an empty batch still gets a reply naming the model.
  Reply e = call_embed(svc(true, true), {}, kEmbedName);
  ASSERT_TRUE(e.ok());
  quillbax::v1::EmbedResponse er;
  ASSERT_TRUE(er.ParseFromString(*e));
  EXPECT_EQ(er.embeddings_size(), 0);
  EXPECT_EQ(er.model(), kEmbedName);
  Reply r = call_rerank(svc(true, true), "", {}, kRerankName);
  ASSERT_TRUE(r.ok());
  quillbax::v1::RerankResponse rr;
  ASSERT_TRUE(rr.ParseFromString(*r));
  EXPECT_EQ(rr.scores_size(), 0);
  EXPECT_EQ(rr.model(), kRerankName);
  const std::string text = err.text();
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The embed line comes first because each call waits for its reply and finish logs before it
  // sends.
  expect_line(text.substr(0, nl + 1), "embed", 0);
  expect_line(text.substr(nl + 1), "rerank", 0);
}

TEST_F(SvcTest, RerankAnswersTheCrossEncodersOwnScoresInDocumentOrder) {
  const std::vector<std::string> docs = {"the cat sat", "quantum physics", "", "cats and dogs"};
  auto direct = (*reranker_)->rerank_batch("cat", docs);
  ASSERT_TRUE(direct.ok());
  StderrCapture err;
  Reply reply = call_rerank(svc(true, true), "cat", docs);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  quillbax::v1::RerankResponse resp;
  ASSERT_TRUE(resp.ParseFromString(*reply));
  EXPECT_EQ(resp.model(), kRerankName);
  // Exact float equality holds because the packed floats are copied bit for bit.
  EXPECT_EQ(std::vector<float>(resp.scores().begin(), resp.scores().end()), *direct);
  expect_line(err.text(), "rerank", 4);
}

TEST_F(SvcTest, RefusalsCarryTheirStatusAndAreNotLogged) {
  struct Case {
    const char* name;
    bool embedder, reranker, is_embed;
    std::string model;
    Code code;
    std::string message;
  };
  const Case cases[] = {
      {"embed without embedder", false, true, true, "", Code::kUnimplemented,
       "this sidecar was started with --no-embed (rerank only)"},
      {"embed without embedder, wrong model too", false, true, true, "zzz", Code::kUnimplemented,
       "this sidecar was started with --no-embed (rerank only)"},
      {"rerank without reranker", true, false, false, "", Code::kUnimplemented,
       "this sidecar was started with --no-rerank (embeddings only)"},
      {"embed, other letter case", true, true, true, "Org/Tiny-Embedder", Code::kInvalidArgument,
       "unknown embed model \"Org/Tiny-Embedder\" (serving \"org/tiny-embedder\")"},
      {"embed, trailing space", true, true, true, "org/tiny-embedder ", Code::kInvalidArgument,
       "unknown embed model \"org/tiny-embedder \" (serving \"org/tiny-embedder\")"},
      {"embed, quote and controls", true, true, true, "a\"b\\c\td\n\x01", Code::kInvalidArgument,
       "unknown embed model \"a\\\"b\\\\c\\td\\n\\u{1}\" (serving \"org/tiny-embedder\")"},
      {"rerank, other model", true, true, false, "org/tiny-embedder", Code::kInvalidArgument,
       "unknown rerank model \"org/tiny-embedder\" (serving \"org/tiny-reranker\")"},
  };
  StderrCapture err;
  for (const Case& c : cases) {
    const InferenceSvc s = svc(c.embedder, c.reranker);
    Reply r = c.is_embed ? call_embed(s, {"x"}, c.model) : call_rerank(s, "q", {"d"}, c.model);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // Refusals never reach finish, so no case writes to stderr.
  EXPECT_EQ(err.text(), "");
}

TEST_F(SvcTest, AnAbandonedCallIsNotLoggedButItsJobFinishes) {
  StderrCapture err;
  // A sink whose claim reports false stands for an abandoned call. wait_claimed returning shows
  // the job finished and its completion ran before the log is checked.
  auto sink = std::make_shared<TestSink>(/*live=*/false);
  svc(true, true).embed(wire::EmbedRequest{{"a", "b"}, ""}, sink);
  EXPECT_FALSE(sink->wait_claimed());
  auto sink2 = std::make_shared<TestSink>(/*live=*/false);
  svc(true, true).rerank(wire::RerankRequest{"q", {"a"}, ""}, sink2);
  EXPECT_FALSE(sink2->wait_claimed());
  EXPECT_EQ(err.text(), "");
}

TEST_F(SvcTest, CapabilitiesReportWhatIsLoaded) {
  struct Case {
    bool embedder, reranker;
    std::vector<std::string> models;
  };
  // Models are listed embedder first, and without an embedder the dim is 0.
  for (const Case& c : {Case{true, true, {kEmbedName, kRerankName}}, Case{true, false, {kEmbedName}},
                        Case{false, true, {kRerankName}}}) {
    quillbax::v1::GetCapabilitiesResponse resp;
    ASSERT_TRUE(resp.ParseFromString(svc(c.embedder, c.reranker).get_capabilities({})));
    EXPECT_EQ(resp.embed_enabled(), c.embedder);
    EXPECT_EQ(resp.rerank_enabled(), c.reranker);
    EXPECT_EQ(resp.embedding_dim(), c.embedder ? (*embedder_)->dim() : 0u);
    EXPECT_EQ(std::vector<std::string>(resp.models().begin(), resp.models().end()), c.models);
    EXPECT_EQ(resp.device(), "cpu");
    EXPECT_EQ(resp.version(), "0.1.0");
  }
}

// A backend whose operation reports "not ready" a number of times first.
class SlowBackend final : public infer::InferenceBackend {
 public:
  // not_ready is how many polls return nothing before the result; fail, when set, replaces the
  // result with that error.
  SlowBackend(int not_ready, std::optional<infer::InferError> fail)
      : not_ready_(not_ready), fail_(std::move(fail)) {}
  std::unique_ptr<infer::PendingOp<infer::EmbedResult>> embed(
      std::span<const infer::EmbedInput> inputs) const override {
    struct Op final : infer::PendingOp<infer::EmbedResult> {
      const SlowBackend* b;
      std::span<const infer::EmbedInput> in;
      int left;
      // Each row has dim 1 and holds its text's byte length, so "ab" gives 2.0 and "" gives 0.0.
      // polls counts every call, which lets the test see the executor stop at the first ready
      // result.
      std::optional<infer::EmbedResult> poll(const infer::Waker& w) override {
        ++b->polls;
        if (left-- > 0) {
          w.wake();  // does nothing, must be callable
          return std::nullopt;
        }
        if (b->fail_) return infer::EmbedResult(Err(*b->fail_));
        auto out = infer::Embeddings::zeros(in.size(), 1);
        // A failure from zeros becomes a non-retryable backend error.
        if (!out.ok()) return infer::EmbedResult(Err(infer::InferError::backend(false, out.error())));
        for (std::size_t i = 0; i < in.size(); ++i) out->row(i)[0] = static_cast<float>(in[i].text.size());
        return infer::EmbedResult(std::move(out).value());
      }
    };
    auto op = std::make_unique<Op>();
    op->b = this;
    op->in = inputs;
    op->left = not_ready_;
    return op;
  }
  mutable int polls = 0;

 private:
  int not_ready_;
  std::optional<infer::InferError> fail_;
};

TEST(FuturesExecutor, PollsUntilReadyAndRendersErrors) {
  const std::vector<infer::EmbedInput> in = {infer::EmbedInput::from("ab"), infer::EmbedInput::from("")};
  // With 1000 not-ready answers the executor still finishes, after exactly 1001 polls.
  for (int not_ready : {0, 1, 1000}) {
    SlowBackend ok(not_ready, std::nullopt);
    auto r = futures_executor(ok, in);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    ASSERT_EQ(r->dim(), 1u);
    EXPECT_EQ((*r)[0].vector[0], 2.0f);
    EXPECT_EQ((*r)[1].vector[0], 0.0f);
    EXPECT_EQ(ok.polls, not_ready + 1);
  }
  SlowBackend bad(3, infer::InferError::backend(false, "local embedder 'x': forward: non-finite"));
  auto r = futures_executor(bad, in);
  ASSERT_FALSE(r.ok());
  // The error text is InferError's to_string form, which carries the retryable flag ahead of the
  // backend's message.
  EXPECT_EQ(r.error(), "inference backend error (retryable=false): local embedder 'x': forward: non-finite");
}

TEST(Outcome, JoinErrorsAndErrorTextsBecomeInternal) {
  // A join error is prefixed with the method and "task join: ", while a model error text passes
  // through unchanged; both become INTERNAL.
  auto joined = map_outcome<int>("embed", Joined<Result<int>>(Err(JoinError{"task 7 panicked with message \"x\""})));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().code, Code::kInternal);
  EXPECT_EQ(joined.error().message, "embed task join: task 7 panicked with message \"x\"");
  auto failed = map_outcome<int>("rerank", Joined<Result<int>>(Result<int>(Err("local reranker 'r': forward: bad"))));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, Code::kInternal);
  EXPECT_EQ(failed.error().message, "local reranker 'r': forward: bad");
  auto fine = map_outcome<int>("rerank", Joined<Result<int>>(Result<int>(5)));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine, 5);
}

TEST(CallLine, Forms) {
  EXPECT_EQ(call_line("1700000000.042", "embed", 3, 12, nullptr), "[1700000000.042] embed n=3 12ms\n");
  EXPECT_EQ(call_line("0.000", "rerank", 0, 0, nullptr), "[0.000] rerank n=0 0ms\n");
  const RpcStatus st{Code::kInternal, "embed task join: task 7 panicked with message \"boom\""};
  // The message goes through quote_debug, so its inner quotes gain backslashes inside the outer
  // quotes.
  EXPECT_EQ(call_line("5.006", "embed", 2, 1500, &st),
            "[5.006] embed n=2 FAILED after 1500ms: status: Internal, message: "
            "\"embed task join: task 7 panicked with message \\\"boom\\\"\", details: [], "
            "metadata: MetadataMap { headers: {} }\n");
}

TEST(CallLine, WallStamp) {
  using namespace std::chrono;
  const auto at = [](int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
  EXPECT_EQ(wall_stamp(at(1700000000042)), "1700000000.042");
  // Below one second the whole part is 0 and the fraction keeps three digits.
  EXPECT_EQ(wall_stamp(at(999)), "0.999");
  EXPECT_EQ(wall_stamp(at(0)), "0.000");
  // Times before the epoch are clamped to "0.000".
  EXPECT_EQ(wall_stamp(at(-1)), "0.000");
  EXPECT_EQ(wall_stamp(at(-5000)), "0.000");
}

}  // namespace
}  // namespace quillbax::server
