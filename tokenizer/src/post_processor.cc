/*
 * Builds the post-processor's two token templates, one for a single sequence and one for a pair,
 * from the tokenizer.json "post_processor" value, and splices encoded sequences into them.
 * from_json turns no value, TemplateProcessing, BertProcessing, RobertaProcessing or ByteLevel, or
 * a Sequence that flattens to at most one of these, into lists of Pieces. Each Piece is either a
 * placeholder for sequence A or B or a run of special-token ids, and each carries a type id. The
 * templates that hold special tokens also record how many ids they add, which truncation subtracts
 * from its limit. apply walks the pair template when a second sequence is given and the single one
 * otherwise.
 */
#include <map>

#include "components.h"
#include "json_util.h"

namespace quillbax::tok::detail {

using json_util::find;

namespace {

// One template list: [{"SpecialToken": {"id", "type_id"}} | {"Sequence": {"id", "type_id"}}].
Result<std::vector<PostProcessor::Piece>> parse_template(const json& list, std::string_view name,
                                                         const std::map<std::string, std::vector<uint32_t>>& specials,
                                                         bool pair) {
  // Each item must hold a "Sequence" or a "SpecialToken" object; an item with neither is refused.
  if (!list.is_array()) return Err("post_processor '" + std::string(name) + "' is not a list");
  std::vector<PostProcessor::Piece> pieces;
  for (const json& item : list) {
    const json* seq = find(item, "Sequence");
    const json* special = find(item, "SpecialToken");
    PostProcessor::Piece p;
    // When an item has both keys, only the Sequence body is read.
    const json* body = seq != nullptr ? seq : special;
    if (body == nullptr) return Err("post_processor '" + std::string(name) + "' has an unknown piece");
    QB_ASSIGN_OR_RETURN(std::string id, json_util::get_string(*body, "post_processor", "id"));
    // The type id is read with json_util::kMaxId as its upper bound before being narrowed to 32
    // bits.
    QB_ASSIGN_OR_RETURN(uint64_t type_id, json_util::get_unsigned(*body, "post_processor", "type_id", 0, json_util::kMaxId));
    p.type_id = static_cast<uint32_t>(type_id);
    if (seq != nullptr) {
      p.is_sequence = true;
      // "A" is sequence index 0. "B" is accepted only in the pair template, so a single template
      // naming B fails here and apply never has to read a missing second sequence.
      if (id == "A") {
        p.sequence = 0;
      } else if (id == "B" && pair) {
        p.sequence = 1;
      } else {
        return Err("post_processor '" + std::string(name) + "' names sequence '" + id + "'");
      }
    } else {
      // A special token is looked up by name in the map built from "special_tokens". One name may
      // stand for several ids, and all of them share this piece's type id.
      auto it = specials.find(id);
      if (it == specials.end()) return Err("post_processor: missing special token '" + id + "'");
      p.ids = it->second;
    }
    pieces.push_back(std::move(p));
  }
  return pieces;
}

// Counts the ids a template adds besides the sequences. For example, the Bert pair [CLS] $A [SEP]
// $B [SEP] gives 3, and the single [CLS] $A [SEP] gives 2.
std::size_t count_added(const std::vector<PostProcessor::Piece>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces)
    if (!p.is_sequence) n += p.ids.size();
  return n;
}

// Pieces are built by aggregate initialisation, in member order: is_sequence, sequence index,
// special ids, type id.
PostProcessor::Piece sequence(int which, uint32_t type_id) { return {true, which, {}, type_id}; }
PostProcessor::Piece special(uint32_t id, uint32_t type_id) { return {false, 0, {id}, type_id}; }

// The processors of a Sequence, nested Sequences expanded in order.
Status flatten_sequence(const json& value, std::vector<const json*>& out) {
  // A Sequence without a "processors" array is an error.
  const json* list = find(value, "processors");
  if (list == nullptr || !list->is_array()) return Err(std::string("post_processor Sequence has no 'processors' list"));
  for (const json& item : *list) {
    if (!item.is_object()) return Err(std::string("post_processor is not an object"));
    const json* type = find(item, "type");
    // Nested Sequences are expanded recursively, so order is kept. ByteLevel entries add nothing,
    // and every other entry is stored as a pointer into `value`, which must outlive `out`.
    if (type != nullptr && type->is_string() && type->get<std::string>() == "Sequence") {
      QB_TRY(flatten_sequence(item, out));
    } else if (type != nullptr && type->is_string() && type->get<std::string>() == "ByteLevel") {
      // Adjusts offsets only: nothing to compose.
    } else {
      out.push_back(&item);
    }
  }
  return Ok();
}

}  // namespace

Result<PostProcessor> PostProcessor::from_json(const json& value) {
  PostProcessor pp;
  // With no post-processor, sequence B gets type id 1 while A keeps 0.
  if (value.is_null()) {
    // No template: the sequences as they are, the second with type id 1.
    pp.single_ = {sequence(0, 0)};
    pp.pair_ = {sequence(0, 0), sequence(1, 1)};
    return pp;
  }
  if (!value.is_object()) return Err("post_processor is not an object");
  QB_ASSIGN_OR_RETURN(std::string type, json_util::get_string(value, "post_processor", "type"));
  if (type == "Sequence") {
    // Applied in turn. An empty Sequence is no post-processor at all and a
    // Sequence of one is that processor; composing several templates is
    // not supported.
    std::vector<const json*> flat;
    QB_TRY(flatten_sequence(value, flat));
    // An empty flattened list is parsed as a null value, which gives the plain templates. For
    // example, [ByteLevel, TemplateProcessing] flattens to the one TemplateProcessing and is
    // parsed as that.
    if (flat.empty()) return from_json(json());
    if (flat.size() > 1)
      return Err("unsupported post_processor Sequence of " + std::to_string(flat.size()) + " processors");
    return from_json(*flat[0]);
  }
  if (type == "TemplateProcessing") {
    std::map<std::string, std::vector<uint32_t>> specials;
    // An absent or null "special_tokens" leaves the map empty, so any SpecialToken piece in a
    // template then fails.
    if (const json* st = find(value, "special_tokens"); st != nullptr && !st->is_null()) {
      if (!st->is_object()) return Err("post_processor 'special_tokens' is not an object");
      for (auto it = st->begin(); it != st->end(); ++it) {
        const json* ids = find(it.value(), "ids");
        if (ids == nullptr || !ids->is_array())
          return Err("post_processor special token '" + it.key() + "' has no 'ids' list");
        std::vector<uint32_t> list;
        for (const json& id : *ids) {
          QB_ASSIGN_OR_RETURN(uint64_t x, json_util::as_unsigned(id, "post_processor.special_tokens", json_util::kMaxId));
          list.push_back(static_cast<uint32_t>(x));
        }
        specials[it.key()] = std::move(list);
      }
    }
    const json* single = find(value, "single");
    const json* pair = find(value, "pair");
    // Both templates are required even if only single texts will be encoded.
    if (single == nullptr || pair == nullptr) return Err("post_processor TemplateProcessing needs 'single' and 'pair'");
    QB_ASSIGN_OR_RETURN(pp.single_, parse_template(*single, "single", specials, false));
    QB_ASSIGN_OR_RETURN(pp.pair_, parse_template(*pair, "pair", specials, true));
  } else if (type == "BertProcessing" || type == "RobertaProcessing") {
    // "cls": [token, id], "sep": [token, id]: [CLS] $A [SEP] and [CLS] $A [SEP] $B:1 [SEP]:1;
    // RoBERTa's <s> $A </s> and <s> $A </s> </s> $B </s>, every type id 0.
    uint32_t ids[2];
    const char* names[2] = {"cls", "sep"};
    for (int i = 0; i < 2; ++i) {
      const json* v = find(value, names[i]);
      // Each of "cls" and "sep" must be a two-element array; the token string in the first entry
      // is checked but not used, and only the id is kept.
      if (v == nullptr || !v->is_array() || v->size() != 2 || !(*v)[0].is_string())
        return Err("post_processor " + type + " '" + names[i] + "' is not a [token, id] pair");
      QB_ASSIGN_OR_RETURN(uint64_t id, json_util::as_unsigned((*v)[1], std::string("post_processor.") + names[i], json_util::kMaxId));
      ids[i] = static_cast<uint32_t>(id);
    }
    if (type == "BertProcessing") {
      // In Bert's pair, sequence B and the [SEP] that closes it get type id 1.
      pp.single_ = {special(ids[0], 0), sequence(0, 0), special(ids[1], 0)};
      pp.pair_ = {special(ids[0], 0), sequence(0, 0), special(ids[1], 0), sequence(1, 1), special(ids[1], 1)};
    } else {
      // trim_offsets and add_prefix_space change offsets only, but must be
      // there: without them the reference library takes the file for a
      // BertProcessing one, and this tokenizer refuses it rather than guess.
      for (const char* flag : {"trim_offsets", "add_prefix_space"})
        QB_TRY(json_util::get_bool(value, "post_processor", flag));
      // In RoBERTa's pair a double separator sits between the sequences, and every piece has type
      // id 0.
      pp.single_ = {special(ids[0], 0), sequence(0, 0), special(ids[1], 0)};
      pp.pair_ = {special(ids[0], 0), sequence(0, 0), special(ids[1], 0),
                  special(ids[1], 0), sequence(1, 0), special(ids[1], 0)};
    }
  } else if (type == "ByteLevel") {
    // Adjusts offsets only: the sequences as they are, as with no post-processor.
    for (const char* flag : {"trim_offsets", "add_prefix_space"}) QB_TRY(json_util::get_bool(value, "post_processor", flag));
    // "use_regex" is optional and defaults to true, but when present it must be a bool.
    QB_TRY(json_util::get_bool(value, "post_processor", "use_regex", true));
    return from_json(json());
  } else {
    return Err("unsupported post_processor type '" + type + "'");
  }
  // Only TemplateProcessing, BertProcessing and RobertaProcessing reach this point; every other
  // branch has already returned.
  pp.added_single_ = count_added(pp.single_);
  pp.added_pair_ = count_added(pp.pair_);
  return pp;
}

// Appends to `ids` and `type_ids` without clearing them. Sequence B appears only in the pair
// template, which is chosen exactly when `b` is non-null.
void PostProcessor::apply(const std::vector<uint32_t>& a, const std::vector<uint32_t>* b, bool add_special_tokens,
                          std::vector<uint32_t>& ids, std::vector<uint32_t>& type_ids) const {
  for (const Piece& p : b != nullptr ? pair_ : single_) {
    if (p.is_sequence) {
      const std::vector<uint32_t>& seq = p.sequence == 0 ? a : *b;
      ids.insert(ids.end(), seq.begin(), seq.end());
      // Every id of a sequence gets the piece's type id.
      type_ids.insert(type_ids.end(), seq.size(), p.type_id);
    } else if (add_special_tokens) {
      ids.insert(ids.end(), p.ids.begin(), p.ids.end());
      type_ids.insert(type_ids.end(), p.ids.size(), p.type_id);
    }
  }
}

}  // namespace quillbax::tok::detail
