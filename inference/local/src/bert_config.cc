/*
 * Parses a BERT config text with nlohmann::json, using a parser callback to reject a recognised
 * key repeated at the top level. Each required field is then read through Reader, which finds a
 * key and checks its JSON type, in a fixed order, so the first missing or mistyped key is the one
 * reported. The optional keys follow; null counts as absent for the two that allow it. Every
 * failure returns an Err naming the key, except a syntax error, which passes on the library's own
 * message.
 */
#include "quillbax/infer/local/bert_config.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

namespace quillbax::infer {
namespace {

using json = nlohmann::json;

// Only these 16 keys are checked for repeats; any other key may appear any number of times.
constexpr std::array<std::string_view, 16> kKnownKeys = {
    "vocab_size",        "hidden_size",   "num_hidden_layers",       "num_attention_heads",
    "intermediate_size", "hidden_act",    "hidden_dropout_prob",     "max_position_embeddings",
    "type_vocab_size",   "initializer_range", "layer_norm_eps",      "pad_token_id",
    "position_embedding_type", "use_cache", "classifier_dropout",    "model_type",
};

bool is_known_key(std::string_view key) {
  for (std::string_view k : kKnownKeys)
    if (k == key) return true;
  return false;
}

// A value as it appears in messages, shortened when long.
std::string shown(const json& v) {
  // Indent -1 gives compact output, and `replace` substitutes invalid UTF-8 instead of letting
  // dump throw.
  std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
  // Caps a shown value at 40 characters: a 50-character dump becomes its first 37 plus "...".
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

std::string wrong_type(std::string_view key, std::string_view expected, const json& v) {
  return "key \"" + std::string(key) + "\": expected " + std::string(expected) + ", got " + shown(v);
}

class Reader {
 public:
  // Holds a reference, so a Reader must not outlive the parsed root.
  explicit Reader(const json& obj) : obj_(obj) {}

  const json* find(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    return it == obj_.end() ? nullptr : &*it;
  }

  Result<const json*> required(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr) return Err("missing required key \"" + std::string(key) + "\"");
    return v;
  }

  Result<size_t> unsigned_int(std::string_view key) const {
    QB_ASSIGN_OR_RETURN(const json* v, required(key));
    // True only for non-negative integers: 3 passes, while -1 and 3.0 are rejected, since 3.0 is
    // parsed as a float.
    if (!v->is_number_unsigned()) return Err(wrong_type(key, "an unsigned integer", *v));
    return static_cast<size_t>(v->get<uint64_t>());
  }

  Result<double> number(std::string_view key) const {
    QB_ASSIGN_OR_RETURN(const json* v, required(key));
    // Accepts integers as well as floats, converted to double.
    if (!v->is_number()) return Err(wrong_type(key, "a number", *v));
    return v->get<double>();
  }

 private:
  const json& obj_;
};

Result<nn::HiddenAct> hidden_act(const Reader& r) {
  QB_ASSIGN_OR_RETURN(const json* v, r.required("hidden_act"));
  if (!v->is_string()) return Err(wrong_type("hidden_act", "a string", *v));
  const auto& s = v->get_ref<const std::string&>();
  if (s == "gelu") return nn::HiddenAct::Gelu;
  if (s == "geluapproximate") return nn::HiddenAct::GeluApproximate;
  if (s == "relu") return nn::HiddenAct::Relu;
  return Err("key \"hidden_act\": unknown value " + shown(*v) +
             " (expected one of \"gelu\", \"geluapproximate\", \"relu\")");
}

}  // namespace

Result<nn::BertConfig> parse_bert_config(std::string_view json_text) {
  // nlohmann keeps the last of two equal keys; the callback sees every key of
  // the top-level object as it is read, so a repeated one is caught here.
  std::optional<std::string> duplicate;
  // std::less<> allows lookup by other string types without building a std::string.
  std::set<std::string, std::less<>> seen;
  auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 means keys of the top-level object; keys of nested objects are ignored. Only the
    // first repeat is kept.
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (is_known_key(key) && !seen.insert(key).second) duplicate = key;
    }
    // Returning true keeps every value in the result.
    return true;
  };
  json root;
  try {
    root = json::parse(json_text.begin(), json_text.end(), on_event);
  } catch (const json::exception& e) {
    // Text that is not JSON ends here, with the library's message.
    return Err(std::string(e.what()));
  }
  // The duplicate check comes before the type check; it can only fire for a top-level object,
  // since only an object has depth-1 keys.
  if (duplicate) return Err("key \"" + *duplicate + "\" is given more than once");
  // For example, a top-level array reports "got array".
  if (!root.is_object()) return Err("expected a JSON object at the top level, got " + std::string(root.type_name()));

  Reader r(root);
  nn::BertConfig cfg;
  // QB_ASSIGN_OR_RETURN returns the first error unchanged, so reading stops at the first bad key
  // in this order.
  QB_ASSIGN_OR_RETURN(cfg.vocab_size, r.unsigned_int("vocab_size"));
  QB_ASSIGN_OR_RETURN(cfg.hidden_size, r.unsigned_int("hidden_size"));
  QB_ASSIGN_OR_RETURN(cfg.num_hidden_layers, r.unsigned_int("num_hidden_layers"));
  QB_ASSIGN_OR_RETURN(cfg.num_attention_heads, r.unsigned_int("num_attention_heads"));
  QB_ASSIGN_OR_RETURN(cfg.intermediate_size, r.unsigned_int("intermediate_size"));
  QB_ASSIGN_OR_RETURN(cfg.hidden_act, hidden_act(r));
  QB_ASSIGN_OR_RETURN(cfg.hidden_dropout_prob, r.number("hidden_dropout_prob"));
  QB_ASSIGN_OR_RETURN(cfg.max_position_embeddings, r.unsigned_int("max_position_embeddings"));
  QB_ASSIGN_OR_RETURN(cfg.type_vocab_size, r.unsigned_int("type_vocab_size"));
  QB_ASSIGN_OR_RETURN(cfg.initializer_range, r.number("initializer_range"));
  QB_ASSIGN_OR_RETURN(cfg.layer_norm_eps, r.number("layer_norm_eps"));
  QB_ASSIGN_OR_RETURN(cfg.pad_token_id, r.unsigned_int("pad_token_id"));

  if (const json* v = r.find("position_embedding_type")) {
    if (!v->is_string()) return Err(wrong_type("position_embedding_type", "a string", *v));
    // Only "absolute" is accepted, so nothing needs storing.
    if (v->get_ref<const std::string&>() != "absolute")
      return Err("key \"position_embedding_type\": unknown value " + shown(*v) + " (expected \"absolute\")");
  }
  if (const json* v = r.find("use_cache")) {
    if (!v->is_boolean()) return Err(wrong_type("use_cache", "a boolean", *v));
    cfg.use_cache = v->get<bool>();
  }
  // Null is treated like an absent key, leaving the default in cfg.
  if (const json* v = r.find("classifier_dropout"); v != nullptr && !v->is_null()) {
    if (!v->is_number()) return Err(wrong_type("classifier_dropout", "a number or null", *v));
    cfg.classifier_dropout = v->get<double>();
  }
  // A null model_type also leaves the default.
  if (const json* v = r.find("model_type"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return Err(wrong_type("model_type", "a string", *v));
    cfg.model_type = v->get<std::string>();
  }
  return cfg;
}

}  // namespace quillbax::infer
