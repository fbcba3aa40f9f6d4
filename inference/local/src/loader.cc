// Loading a model snapshot into a LocalEmbedder or a LocalCrossEncoder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal.h"
#include "quillbax/utf8.h"
#include "quillbax/infer/local/bert_config.h"

namespace quillbax::infer {
namespace local {
namespace {

using json = nlohmann::json;

// Exactly these model_type values are accepted, compared case-sensitively.
constexpr std::array<std::string_view, 4> kSupportedModelTypes = {"bert", "xlm-roberta", "roberta", "camembert"};
// What an "architectures" entry must contain, after lower-casing.
constexpr std::array<std::string_view, 4> kArchitectureMarks = {"bert", "xlm-roberta", "roberta", "camembert"};

// Only the ASCII letters A to Z are lowered, and every other byte passes through unchanged, so
// "XLMRobertaModel" becomes "xlmrobertamodel".
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects a name that is already lowered. "xlm-roberta" contains "roberta", so it counts as well:
// "xlmrobertamodel" gives true and "bertmodel" gives false.
bool roberta_like(std::string_view lowered) {
  return lowered.find("roberta") != std::string_view::npos || lowered.find("camembert") != std::string_view::npos;
}

struct Architecture {
  bool roberta_family = false;  // numbers its tokens from pad_token_id + 1
};

// A string model_type is matched exactly against the supported list. Without one, each string
// entry of "architectures" is lowered and searched for a mark, and the first entry that matches
// decides the family. Anything else falls through to the final error, for example a root that is
// not an object, a numeric model_type with no matching architecture, or a non-array
// "architectures". So {"model_type": 3, "architectures": ["BertForSequenceClassification"]} is
// accepted as not RoBERTa-family.
Result<Architecture> check_architecture(std::string_view config_json, std::string_view label, std::string_view repo) {
  const std::string prefix = message_prefix(label, repo);
  json root;
  try {
    root = json::parse(config_json.begin(), config_json.end());
  } catch (const json::exception& e) {
    return Err(prefix + "parsing config.json: " + e.what());
  }
  if (root.is_object()) {
    if (auto it = root.find("model_type"); it != root.end() && it->is_string()) {
      // A string model_type decides alone; "architectures" is not consulted.
      const auto& model_type = it->get_ref<const std::string&>();
      if (std::find(kSupportedModelTypes.begin(), kSupportedModelTypes.end(), model_type) ==
          kSupportedModelTypes.end()) {
        std::string supported;
        for (std::string_view t : kSupportedModelTypes) {
          if (!supported.empty()) supported += ", ";
          supported += t;
        }
        return Err(prefix + "unsupported model_type '" + model_type + "' (supported: " + supported + ")");
      }
      Architecture arch;
      // Apart from "bert", the supported list holds only RoBERTa-family names, so any other
      // accepted value is RoBERTa-family.
      arch.roberta_family = model_type != "bert";
      return arch;
    }
    if (auto it = root.find("architectures"); it != root.end() && it->is_array()) {
      // "roberta" and "camembert" both contain "bert", so the first mark already matches every
      // accepted name, and roberta_like then picks the family. For [1, null, "GPT2Model",
      // "CamembertModel"], the number and the null are skipped and "gpt2model" has no mark.
      // "camembertmodel" matches and is RoBERTa-family.
      for (const json& element : *it) {
        if (!element.is_string()) continue;
        const auto& name = element.get_ref<const std::string&>();
        const std::string lowered = ascii_lower(name);
        for (std::string_view mark : kArchitectureMarks) {
          if (lowered.find(mark) == std::string::npos) continue;
          Architecture arch;
          arch.roberta_family = roberta_like(lowered);
          return arch;
        }
      }
    }
  }
  // Also reached when the parsed root is an array or a number.
  return Err(prefix + "config.json has no recognised BERT-family model_type / architecture");
}

std::string os_error_text(int err) { return std::strerror(err); }

}  // namespace

std::string message_prefix(std::string_view label, std::string_view repo) {
  std::string s;
  // 5 is the length of the two fixed separators, " '" and "': ".
  s.reserve(label.size() + repo.size() + 5);
  s.append(label).append(" '").append(repo).append("': ");
  return s;
}

// Reads the file in 64 KiB chunks through POSIX read and retries reads that a signal interrupts.
// The descriptor is closed on every path after a successful open, and O_CLOEXEC keeps it from
// passing to exec'd children. The UTF-8 check runs only once the whole file is in memory, and the
// offset it reports is a byte offset into the file.
Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  std::string text;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied before close, so a failing close cannot replace the read error.
      const int err = errno;
      ::close(fd);
      return Err(os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);

  if (const size_t bad = utf8_error_offset(text); bad != std::string_view::npos)
    return Err("stream did not contain valid UTF-8 (invalid byte sequence at offset " + std::to_string(bad) + ")");
  return text;
}

// Every file's presence is checked before anything is read, so a missing weight file is reported
// without parsing config.json. The architecture check runs before the typed parse, so an
// unsupported model_type gets that message rather than a missing-key error. The weights are opened
// last, after all the cheap checks have passed.
Result<Snapshot> open_snapshot(const std::filesystem::path& dir, std::string_view repo, std::string_view label) {
  const std::string prefix = message_prefix(label, repo);
  const std::filesystem::path config_path = dir / "config.json";
  const std::filesystem::path tokenizer_path = dir / "tokenizer.json";
  const std::filesystem::path weights_path = dir / "model.safetensors";

  // Any kind of entry passes; a symbolic link counts when its target exists.
  for (const auto* path : {&config_path, &tokenizer_path, &weights_path}) {
    struct stat st;
    // stat follows symbolic links. The first missing file is the one reported, in the order
    // config, tokenizer, weights.
    if (::stat(path->c_str(), &st) != 0)
      return Err(prefix + "missing " + path->filename().string() + " at " + path->string());
  }

  auto text = read_utf8_file(config_path);
  if (!text.ok()) return Err(prefix + "reading config.json: " + text.error());

  // The error from check_architecture already begins with the prefix, so it is passed on as is.
  QB_ASSIGN_OR_RETURN(Architecture arch, check_architecture(*text, label, repo));

  auto config = parse_bert_config(*text);
  if (!config.ok()) return Err(prefix + "parsing config.json: " + config.error());

  // Only presence is tested, so an empty value also prints the notice.
  if (std::getenv("QUILLBAX_EMBEDDER_CPU") != nullptr) {
    const std::string line = prefix + "QUILLBAX_EMBEDDER_CPU set \u2014 using CPU\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  auto weights = nn::SafeTensors::open(weights_path);
  if (!weights.ok()) return Err(prefix + "loading model.safetensors: " + weights.error());

  // RoBERTa-family encoders number their tokens from pad_token_id + 1.
  if (arch.roberta_family) config->positions = nn::Positions::AfterPad;
  return Snapshot{std::move(*config), arch.roberta_family, std::move(*weights), tokenizer_path};
}

// Keyed on the family flag, not on model_type, so a "camembert" checkpoint also uses "roberta".
std::string_view encoder_prefix(const Snapshot& snapshot) { return snapshot.roberta_family ? "roberta" : "bert"; }

// The byte after the prefix must be a full stop. So "bert" matches "bert.embeddings.x" but not
// "bertish.x", and not a name that is exactly "bert". Every weight name is scanned until one
// matches.
bool holds_prefix(const nn::SafeTensors& weights, std::string_view prefix) {
  for (const std::string& name : weights.names()) {
    if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '.') return true;
  }
  return false;
}

// Under AfterPad, pad_token_id = 1 and a 514-row table give 514 - 2 = 512 tokens. A plain BERT
// table of 512 rows gives 512. The result is never below 16. OnlySecond with direction Right cuts
// tokens from the end of the document and never from the query, and stride 0 asks for no
// overlapping windows.
tok::TruncationParams reranker_truncation(const nn::BertConfig& config) {
  // Under AfterPad the table's first pad_token_id + 1 rows are never a
  // token's (RoBERTa's 514 rows hold 512 tokens); the loader has already
  // refused a table with no row left.
  size_t tokens = config.max_position_embeddings;
  if (config.positions == nn::Positions::AfterPad)
    tokens = config.pad_token_id + 1 < tokens ? tokens - config.pad_token_id - 1 : 0;
  tok::TruncationParams p;
  p.max_length = std::max<size_t>(tokens, 16);
  p.stride = 0;
  p.strategy = tok::TruncationStrategy::OnlySecond;
  p.direction = tok::TruncationDirection::Right;
  return p;
}

}  // namespace local

// The same check open_snapshot runs, reduced to a status; the family flag is dropped.
Status validate_architecture(std::string_view config_json, std::string_view label, std::string_view repo) {
  QB_TRY(local::check_architecture(config_json, label, repo));
  return Ok();
}

// ---------------------------------------------------------------------------

LocalEmbedder::LocalEmbedder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalEmbedder::~LocalEmbedder() = default;
const std::string& LocalEmbedder::name() const { return impl_->name; }
uint64_t LocalEmbedder::dim() const { return impl_->dim; }

// Order: shared snapshot steps, encoder build, then tokenizer. A failure at any step returns that
// step's prefixed message, and no embedder is built.
Result<std::shared_ptr<const LocalEmbedder>> LocalEmbedder::load(const std::filesystem::path& dir,
                                                                 std::string_view repo) {
  const std::string prefix = local::message_prefix(local::kEmbedderLabel, repo);
  QB_ASSIGN_OR_RETURN(local::Snapshot snap, local::open_snapshot(dir, repo, local::kEmbedderLabel));

  // RoBERTa-family checkpoints saved with a task head keep the encoder under
  // "roberta." whatever their model_type; others have it at the root (or
  // under "<model_type>.", which the BERT loader tries itself).
  nn::WeightLookup root(snap.weights);
  // The lookup is re-rooted only when some weight name really starts with "roberta.". A
  // RoBERTa-family file with its encoder at the root keeps the plain lookup.
  if (snap.roberta_family && local::holds_prefix(*snap.weights, "roberta")) root = root.pp("roberta");
  auto encoder = nn::BertModel::load(snap.config, root);
  if (!encoder.ok()) return Err(prefix + "constructing BERT model: " + encoder.error());
  snap.weights.reset();  // the encoder holds its own copies of the weights

  auto tokenizer = tok::Tokenizer::from_file(snap.tokenizer_path);
  if (!tokenizer.ok()) return Err(prefix + "loading tokenizer.json: " + tokenizer.error());

  auto impl = std::make_unique<Impl>(Impl{std::move(*encoder), std::move(*tokenizer), std::string(repo),
                                          static_cast<uint64_t>(snap.config.hidden_size)});
  return std::shared_ptr<const LocalEmbedder>(new LocalEmbedder(std::move(impl)));
}

LocalCrossEncoder::LocalCrossEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalCrossEncoder::~LocalCrossEncoder() = default;
const std::string& LocalCrossEncoder::name() const { return impl_->name; }

// Three head shapes are recognised. A RoBERTa head uses classifier.dense, then tanh, then
// classifier.out_proj. A pooler (pooler.dense, then tanh) can feed classifier. Otherwise
// classifier reads the first token's state directly. Each shape ends in a single logit per pair.
Result<std::shared_ptr<const LocalCrossEncoder>> LocalCrossEncoder::load(const std::filesystem::path& dir,
                                                                         std::string_view repo) {
  const std::string prefix = local::message_prefix(local::kRerankerLabel, repo);
  QB_ASSIGN_OR_RETURN(local::Snapshot snap, local::open_snapshot(dir, repo, local::kRerankerLabel));
  const size_t hidden = snap.config.hidden_size;

  // The encoder sits under "bert." ("roberta." for the RoBERTa family) when
  // any name carries that prefix; the classifier is always at the root of
  // the file.
  const std::string family(local::encoder_prefix(snap));
  const bool prefixed = local::holds_prefix(*snap.weights, family);
  const nn::WeightLookup root(snap.weights);
  const nn::WeightLookup encoder_root = prefixed ? root.pp(family) : root;
  // RoBERTa-family sequence classifiers have no pooler: their head is
  // classifier.dense, tanh, classifier.out_proj, on the first token.
  const bool roberta_head = snap.roberta_family && !snap.weights->contains("classifier.weight") &&
                            (snap.weights->contains("classifier.dense.weight") ||
                             snap.weights->contains("classifier.out_proj.weight"));
  // The pooler is looked for both at the root and under the family prefix, but it is loaded
  // through encoder_root.
  const bool has_pooler = !roberta_head && (snap.weights->contains("pooler.dense.weight") ||
                                            snap.weights->contains(family + ".pooler.dense.weight"));

  auto encoder = nn::BertModel::load(snap.config, encoder_root);
  if (!encoder.ok()) return Err(prefix + "constructing BERT model: " + encoder.error());

  std::optional<nn::Linear> pooler;
  if (roberta_head) {
    auto dense = nn::Linear::load(root.pp("classifier").pp("dense"), hidden, hidden);
    if (!dense.ok()) return Err(prefix + "classifier head: " + dense.error());
    pooler = std::move(*dense);
  } else if (has_pooler) {
    auto layer = nn::Linear::load(encoder_root.pp("pooler").pp("dense"), hidden, hidden);
    if (!layer.ok()) return Err(prefix + "pooler head: " + layer.error());
    pooler = std::move(*layer);
  }
  auto classifier = nn::Linear::load(roberta_head ? root.pp("classifier").pp("out_proj") : root.pp("classifier"),
                                     hidden, 1);
  if (!classifier.ok()) return Err(prefix + "classifier head: " + classifier.error());

  auto tokenizer = tok::Tokenizer::from_file(snap.tokenizer_path);
  if (!tokenizer.ok()) return Err(prefix + "loading tokenizer.json: " + tokenizer.error());
  // Replaces whatever truncation tokenizer.json declared with the cross-encoder's own.
  if (auto set = tokenizer->set_truncation(local::reranker_truncation(snap.config)); !set.ok())
    return Err(prefix + "truncation config: " + set.error());

  auto impl = std::make_unique<Impl>(Impl{std::move(*encoder), std::move(*tokenizer), std::string(repo),
                                          std::move(*classifier), std::move(pooler), roberta_head});
  return std::shared_ptr<const LocalCrossEncoder>(new LocalCrossEncoder(std::move(impl)));
}

}  // namespace quillbax::infer
