/*
 * Loads a BPE model from a parsed "model" object and encodes single words with it. from_json
 * checks the fields and fills the vocabulary map first. It then turns each merge entry into ids
 * stored in the open-addressing MergeTable, and precomputes the byte-fallback ids and four
 * per-position character tables. tokenize maps each character to an id through char_id, falling
 * back to byte tokens or the unknown token, and links the symbols into a list held in Scratch.
 * merge then keeps applying the lowest-ranked listed pair from a min-heap of candidates. All
 * per-word buffers live in Scratch, so encoding never changes the Bpe.
 */
#include "bpe.h"

#include <algorithm>
#include <cstdio>

#include "json_util.h"
#include "unicode.h"

namespace quillbax::tok::detail {

using json_util::find;
using nlohmann::json;

namespace {

// A field that may be absent or null (nullopt) or a string.
Result<std::optional<std::string>> optional_string(const json& obj, std::string_view key) {
  // find returns nullptr both for a missing key and for a non-object, so either reads as absent,
  // the same as null.
  const json* v = find(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return Err("field 'model." + std::string(key) + "' is not a string");
  return std::optional<std::string>(v->get<std::string>());
}

// The two sides of entry `index` of the merge list.
Result<std::pair<std::string, std::string>> merge_sides(const json& item, std::size_t index) {
  // Built up front so every error below names the entry's index in the file's list, counting any
  // skipped "#version" lines.
  const std::string where = "model.merges[" + std::to_string(index) + "]";
  if (item.is_string()) {
    const std::string& line = item.get_ref<const std::string&>();
    // Exactly one space is required: "a b" splits into "a" and "b", while "ab" (no space) and "a b
    // c" (a second space after the first) are refused.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos)
      return Err("field '" + where + "' is not two tokens separated by one space: '" + line + "'");
    return std::pair{line.substr(0, space), line.substr(space + 1)};
  }
  // The array form needs exactly two string elements; any other shape falls through to the error
  // below.
  if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string())
    return std::pair{item[0].get<std::string>(), item[1].get<std::string>()};
  return Err("field '" + where + "' is not a \"left right\" string or a [left, right] pair");
}

// The UTF-8 form of one code point, without allocating.
std::size_t encode_utf8(char32_t c, char (&buf)[4]) {
  // Keeps the low 8 bits, which the shifts and masks below have already cut down to the byte's
  // payload.
  auto byte = [](char32_t v) { return static_cast<char>(static_cast<unsigned char>(v)); };
  if (c < 0x80) {
    buf[0] = byte(c);
    return 1;
  }
  // Example: U+00E9 is below 0x800, so it takes two bytes, 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 |
  // (0xE9 & 0x3F) = 0xA9.
  if (c < 0x800) {
    buf[0] = byte(0xC0 | (c >> 6));
    buf[1] = byte(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    buf[0] = byte(0xE0 | (c >> 12));
    buf[1] = byte(0x80 | ((c >> 6) & 0x3F));
    buf[2] = byte(0x80 | (c & 0x3F));
    return 3;
  }
  // Everything from 0x10000 up takes four bytes: a lead byte 11110xxx and three 10xxxxxx
  // continuation bytes.
  buf[0] = byte(0xF0 | (c >> 18));
  buf[1] = byte(0x80 | ((c >> 12) & 0x3F));
  buf[2] = byte(0x80 | ((c >> 6) & 0x3F));
  buf[3] = byte(0x80 | (c & 0x3F));
  return 4;
}

// std heap functions keep the largest on top: inverted, the lowest (rank, pos).
struct MinFirst {
  bool operator()(const Bpe::Candidate& a, const Bpe::Candidate& b) const {
    // Ties on rank go to the smaller position, so (rank 3, pos 5) pops before (3, 7), and both pop
    // after (2, 9).
    return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
  }
};
constexpr MinFirst min_first;

}  // namespace

// Picks the smallest power of two, at least 16, that is at least 2n, lowering shift_ once per
// doubling. Example: n = 100 doubles 16, 32, 64, 128, 256 and ends with shift 56 = 64 - 8. A load
// of at most one half means the probe loops in insert and find always reach a free slot. It must
// run before insert or find; from_json calls it first.
void Bpe::MergeTable::reserve(std::size_t n) {
  std::size_t capacity = 16;
  shift_ = 60;
  while (capacity < 2 * n) {
    capacity *= 2;
    --shift_;
  }
  // Free slots are recognised only by a rank of kEmpty; assign also discards any earlier entries.
  slots_.assign(capacity, Slot{0, kEmpty, 0});
}

namespace {
// Puts the left id in the high half: (5, 7) gives 0x0000000500000007, which differs from the key
// of (7, 5).
inline uint64_t pair_key(uint32_t left, uint32_t right) { return (static_cast<uint64_t>(left) << 32) | right; }
}  // namespace

// Fibonacci hashing: the top bits of the product mix every bit of the key.
std::size_t Bpe::MergeTable::slot_of(uint64_t key) const {
  // Shifting right by shift_ keeps 64 - shift_ top bits, so the index is always below
  // slots_.size().
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
}

void Bpe::MergeTable::insert(uint32_t left, uint32_t right, uint32_t rank, uint32_t new_id) {
  const uint64_t key = pair_key(left, right);
  // The size is a power of two, so masking wraps probing from the last slot back to slot 0.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(key);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.rank == kEmpty) {
      s = Slot{key, rank, new_id};
      return;
    }
    // A pair listed again overwrites its slot, so the later rank and merged id win and the entry
    // count stays the same.
    if (s.key == key) {
      s = Slot{key, rank, new_id};
      return;
    }
  }
}

const Bpe::MergeTable::Slot* Bpe::MergeTable::find(uint32_t left, uint32_t right) const {
  const uint64_t key = pair_key(left, right);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(key);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    // Entries are never removed, so no probe chain has gaps, and reaching a free slot proves the
    // pair is absent.
    if (s.rank == kEmpty) return nullptr;
    if (s.key == key) return &s;
  }
}

// The order of steps matters: the vocabulary must be filled before merges are checked against it,
// and prefix_ and suffix_ must be read before the fast tables are built.
Result<Bpe> Bpe::from_json(const json& value) {
  if (!value.is_object()) return Err("model is not an object");
  Bpe bpe;
  // "type" may be left out, but when present it must be exactly the string "BPE".
  if (const json* type = find(value, "type"); type != nullptr) {
    if (!type->is_string() || type->get<std::string>() != "BPE") return Err("model 'type' is not \"BPE\"");
  }
  const json* vocab = find(value, "vocab");
  if (vocab == nullptr) return Err("missing field 'model.vocab'");
  if (!vocab->is_object()) return Err("field 'model.vocab' is not an object");
  const json* merges = find(value, "merges");
  if (merges == nullptr) return Err("missing field 'model.merges'");
  if (!merges->is_array()) return Err("field 'model.merges' is not a list");

  if (const json* d = find(value, "dropout"); d != nullptr && !d->is_null()) {
    if (!d->is_number()) return Err("field 'model.dropout' is not a number");
    // Compared as the reference stores it, in single precision.
    const auto p = static_cast<float>(d->get<double>());
    // The negated test also rejects NaN, since every comparison with NaN is false.
    if (!(p >= 0.0f && p <= 1.0f)) return Err("field 'model.dropout' is not between 0 and 1");
    // Dropout skips merges at random while training. Encoding here is
    // deterministic: every merge applies, as with no dropout, except that a
    // dropout of 1 (which skips every merge for certain) keeps the characters.
    bpe.no_merges_ = p == 1.0f;
  }
  QB_ASSIGN_OR_RETURN(bpe.unk_token_, optional_string(value, "unk_token"));
  QB_ASSIGN_OR_RETURN(bpe.prefix_, optional_string(value, "continuing_subword_prefix"));
  QB_ASSIGN_OR_RETURN(bpe.suffix_, optional_string(value, "end_of_word_suffix"));
  // These three flags default to false, and get_bool treats a null the same as a missing field.
  QB_ASSIGN_OR_RETURN(bpe.fuse_unk_, json_util::get_bool(value, "model", "fuse_unk", false));
  QB_ASSIGN_OR_RETURN(bpe.byte_fallback_, json_util::get_bool(value, "model", "byte_fallback", false));
  QB_ASSIGN_OR_RETURN(bpe.ignore_merges_, json_util::get_bool(value, "model", "ignore_merges", false));

  bpe.vocab_.reserve(vocab->size());
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    // Ids are capped at kMaxId, so the cast to uint32_t below cannot lose bits.
    QB_ASSIGN_OR_RETURN(uint64_t id, json_util::as_unsigned(it.value(), "model.vocab." + it.key(), json_util::kMaxId));
    bpe.vocab_.insert_or_assign(it.key(), static_cast<uint32_t>(id));
  }

  // The merged token is the left side and the right side without its
  // continuing prefix.
  const std::size_t prefix_len = bpe.prefix_ ? bpe.prefix_->size() : 0;
  // The count includes any "#version" lines that are skipped, which can only make the table
  // larger.
  bpe.merges_.reserve(merges->size());
  bool strings = false;
  bool pairs = false;
  // rank advances only for accepted entries, so the first real merge gets rank 0 even after a
  // "#version" line.
  uint32_t rank = 0;
  for (std::size_t i = 0; i < merges->size(); ++i) {
    const json& item = (*merges)[i];
    // A "#version" line of a merges.txt file is not a merge.
    if (item.is_string() && item.get_ref<const std::string&>().starts_with("#version")) continue;
    (item.is_string() ? strings : pairs) = true;
    if (strings && pairs) return Err(std::string("field 'model.merges' mixes strings and pairs"));
    QB_ASSIGN_OR_RETURN(auto sides, merge_sides(item, i));
    const auto& [left, right] = sides;
    const std::string where = "model.merges[" + std::to_string(i) + "]";
    auto left_id = bpe.token_to_id(left);
    if (!left_id) return Err(where + ": token '" + left + "' is not in the vocabulary");
    auto right_id = bpe.token_to_id(right);
    if (!right_id) return Err(where + ": token '" + right + "' is not in the vocabulary");
    // Checks that right is at least prefix_len bytes long and that cutting that many bytes lands
    // on a character boundary, meaning the next byte is not a 10xxxxxx continuation byte.
    if (right.size() < prefix_len || (prefix_len < right.size() && (right[prefix_len] & 0xC0) == 0x80))
      return Err(where + ": token '" + right + "' does not start with a whole continuing prefix");
    // Example: with prefix "##", left "un" and right "##do" give the merged token "undo".
    const std::string merged = left + right.substr(prefix_len);
    auto merged_id = bpe.token_to_id(merged);
    if (!merged_id) return Err(where + ": the merged token '" + merged + "' is not in the vocabulary");
    bpe.merges_.insert(*left_id, *right_id, rank++, *merged_id);
  }

  // Missing byte tokens stay nullopt; tokenize uses byte fallback for a character only when every
  // one of its bytes has an id.
  if (bpe.byte_fallback_) {
    bpe.byte_ids_.resize(256);
    for (unsigned b = 0; b < 256; ++b) {
      char name[8];
      // Example: byte 10 gives "<0x0A>", six characters plus the terminator, which fits in the
      // 8-byte buffer.
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      bpe.byte_ids_[b] = bpe.token_to_id(name);
    }
  }
  std::string key;
  // Each key is built exactly as char_id builds it, so a table hit always matches the map lookup.
  // A one-character word (first and last both true) uses fast_[1][1]: no prefix, but with the
  // suffix.
  for (int first = 0; first < 2; ++first) {
    for (int last = 0; last < 2; ++last) {
      auto& table = bpe.fast_[first][last];
      table.resize(kFastChars);
      for (char32_t c = 0; c < kFastChars; ++c) {
        std::string utf8;
        unicode::append_utf8(c, utf8);
        key.clear();
        if (!first && bpe.prefix_) key += *bpe.prefix_;
        key += utf8;
        if (last && bpe.suffix_) key += *bpe.suffix_;
        table[c] = bpe.token_to_id(key);
      }
    }
  }
  return bpe;
}

std::optional<uint32_t> Bpe::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> Bpe::char_id(char32_t c, std::string_view utf8, bool first, bool last,
                                     std::string& key) const {
  // Below kFastChars the answer is precomputed, including nullopt for characters the vocabulary
  // lacks.
  if (c < kFastChars) return fast_[first][last][c];
  // key is the caller's reused buffer, so lookups past the fast range do not allocate a new
  // string.
  key.clear();
  if (!first && prefix_) key += *prefix_;
  key += utf8;
  if (last && suffix_) key += *suffix_;
  return token_to_id(key);
}

Status Bpe::tokenize(std::u32string_view word, std::vector<uint32_t>& ids, Scratch& s) const {
  if (word.empty()) return Ok();
  // Skipped when no_merges_ is set, so a dropout of 1 still yields one token per character even
  // for whole-word entries.
  if (ignore_merges_ && !no_merges_) {
    // A word the vocabulary holds whole is one token.
    s.utf8.clear();
    for (char32_t c : word) unicode::append_utf8(c, s.utf8);
    if (auto id = token_to_id(s.utf8)) {
      ids.push_back(*id);
      return Ok();
    }
  }
  auto& symbols = s.symbols;
  symbols.clear();
  // Symbols are linked by index rather than by pointer because the vector may reallocate. The old
  // back gets next = n, and the new symbol gets prev = n - 1 (-1 for the first) and next = -1.
  auto add = [&](uint32_t id, uint32_t len) {
    const auto n = static_cast<int32_t>(symbols.size());
    if (n > 0) symbols.back().next = n;
    symbols.push_back({id, n - 1, -1, len});
  };
  // The unknown token waiting to be added: consecutive unknown characters
  // fuse into it with fuse_unk.
  std::optional<std::pair<uint32_t, uint32_t>> unk;
  const std::size_t n = word.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = word[i];
    const bool first = i == 0;
    const bool last = i + 1 == n;
    char buf[4];
    const std::size_t len = encode_utf8(c, buf);
    const std::string_view utf8(buf, len);
    // Each symbol records how many UTF-8 bytes it covers, and merging adds these lengths together.
    const auto byte_len = static_cast<uint32_t>(len);
    if (auto id = char_id(c, utf8, first, last, s.key)) {
      // A known character first flushes any pending unknown token, which keeps the output in text
      // order.
      if (unk) {
        add(unk->first, unk->second);
        unk.reset();
      }
      add(*id, byte_len);
      continue;
    }
    if (byte_fallback_) {
      // The bytes of the character as the vocabulary would spell it, prefix
      // and suffix included; all of them or none. A pending unknown token
      // stays pending, after these bytes.
      s.key.clear();
      if (!first && prefix_) s.key += *prefix_;
      s.key += utf8;
      if (last && suffix_) s.key += *suffix_;
      const bool all = std::all_of(s.key.begin(), s.key.end(),
                                   [&](char b) { return byte_ids_[static_cast<unsigned char>(b)].has_value(); });
      if (all) {
        // Each byte token covers one byte, and the bytes of a prefix or suffix become tokens too.
        for (char b : s.key) add(*byte_ids_[static_cast<unsigned char>(b)], 1);
        continue;
      }
    }
    // With no unknown token set, a character that has no id and no complete byte fallback yields
    // nothing.
    if (!unk_token_) continue;  // dropped
    // Example: two unknown 2-byte characters in a row give one unknown symbol of len 4 with
    // fuse_unk. Without it, the first is flushed and two symbols of len 2 result.
    if (unk && fuse_unk_) {
      unk->second += byte_len;
      continue;
    }
    if (unk) add(unk->first, unk->second);
    auto unk_id = token_to_id(*unk_token_);
    // The unknown token is looked up only when an unknown character occurs, so its absence fails
    // only the words that need it.
    if (!unk_id) return Err("BPE: the unknown token '" + *unk_token_ + "' is not in the vocabulary");
    unk = std::pair{*unk_id, byte_len};
  }
  if (unk) add(unk->first, unk->second);
  // A single symbol has no pair to merge.
  if (!no_merges_ && symbols.size() > 1) merge(symbols, s.queue);
  for (const Symbol& sym : symbols)
    if (sym.len != 0) ids.push_back(sym.id);
  return Ok();
}

// Seeds the heap with every adjacent listed pair, then pops the lowest (rank, pos) and folds the
// right symbol into the left. The merged symbol's new pairs with its neighbours are pushed, while
// older entries stay in the heap and are rechecked when popped. Example: for a, b, c with merges
// "a b" at rank 0 and "ab c" at rank 1, the only seed is (0, pos 0). Popping it makes symbol 0
// "ab" with len 2 and pushes (1, pos 0), and that pop leaves the single symbol "abc".
void Bpe::merge(std::vector<Symbol>& symbols, std::vector<Candidate>& queue) const {
  queue.clear();
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
    if (const auto* m = merges_.find(symbols[i].id, symbols[i + 1].id))
      queue.push_back({m->rank, static_cast<uint32_t>(i), m->new_id});
  }
  std::make_heap(queue.begin(), queue.end(), min_first);
  auto push = [&](uint32_t left, uint32_t right, uint32_t pos) {
    if (const auto* m = merges_.find(left, right)) {
      queue.push_back({m->rank, pos, m->new_id});
      std::push_heap(queue.begin(), queue.end(), min_first);
    }
  };
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), min_first);
    const Candidate top = queue.back();
    queue.pop_back();
    Symbol& sym = symbols[top.pos];
    // The left symbol may since have been merged into its own left neighbour (len 0), or may no
    // longer have a right neighbour.
    if (sym.len == 0 || sym.next == -1) continue;
    const Symbol right = symbols[static_cast<std::size_t>(sym.next)];
    // An entry made stale by an earlier merge no longer names this pair.
    const auto* m = merges_.find(sym.id, right.id);
    if (m == nullptr || m->new_id != top.new_id) continue;
    // The right symbol stays in the vector, and its len of 0 alone marks it as gone; its index is
    // never reused.
    symbols[static_cast<std::size_t>(sym.next)].len = 0;
    sym.id = top.new_id;
    sym.len += right.len;
    sym.next = right.next;
    // Relinks the symbol after the removed one so that it points back to the merged symbol.
    if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = static_cast<int32_t>(top.pos);
    // The pair with the left neighbour is keyed at that neighbour's position, since candidates are
    // always placed at their left symbol.
    if (sym.prev >= 0) push(symbols[static_cast<std::size_t>(sym.prev)].id, sym.id, static_cast<uint32_t>(sym.prev));
    if (sym.next >= 0) push(sym.id, symbols[static_cast<std::size_t>(sym.next)].id, top.pos);
  }
}

}  // namespace quillbax::tok::detail
