// Normalisers and pre-tokenisers.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <utf8proc.h>

#include "components.h"
#include "json_util.h"
#include "precompiled.h"
#include "unicode.h"

namespace quillbax::tok::detail {

namespace u = unicode;
using json_util::find;
using json_util::get_bool;
using json_util::get_string;

namespace {

// Type name of a pipeline component, or an error naming the component.
Result<std::string> type_of(const json& value, std::string_view component) {
  // Each error names the component, so a bad entry deep inside a Sequence still reports which kind
  // of part failed.
  if (!value.is_object()) return Err(std::string(component) + " is not an object");
  const json* t = find(value, "type");
  if (t == nullptr) return Err(std::string(component) + " has no 'type'");
  if (!t->is_string()) return Err(std::string(component) + " 'type' is not a string");
  return t->get<std::string>();
}

// NFC, NFKC and NFKD. Canonical decompositions, combining classes (for the
// ordering of marks and for blocking), the characters with a compatibility
// mapping and the set of composites come from the reference's own tables,
// like NFD; utf8proc supplies what those tables lack: the compatibility
// mappings themselves, and which pair composes to what (a composite is kept
// only if the reference's tables decompose it).
void utf8proc_decompose(char32_t c, bool compat, std::u32string& out) {
  // The canonical decomposition comes first; with compat off, as for NFC, it is the whole result.
  const std::size_t from = out.size();
  u::append_decomposition(c, out);
  if (!compat) return;
  // Then the compatibility mappings of what the canonical one gave.
  std::u32string canonical = out.substr(from);
  out.resize(from);
  for (char32_t d : canonical) {
    // utf8proc returns the length it needs even when that exceeds the buffer, so a mapping longer
    // than 32 code points shows up as n > 32, and the character is then kept unmapped.
    utf8proc_int32_t buf[32];
    utf8proc_int32_t last_boundclass = 0;
    const auto cp = static_cast<utf8proc_int32_t>(d);
    // Only where the reference knows a compatibility mapping: utf8proc's
    // Unicode data is newer and maps more characters.
    const utf8proc_ssize_t n =
        !u::has(d, u::kCompatibility)
            ? 0
            : utf8proc_decompose_char(cp, buf, 32, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT),
                                      &last_boundclass);
    if (n <= 0 || n > 32) {  // no compatibility mapping (or none that fits)
      out.push_back(d);
      continue;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(buf[i]));
  }
}

std::optional<char32_t> compose_pair(char32_t a, char32_t b) {
  utf8proc_int32_t buf[2] = {static_cast<utf8proc_int32_t>(a), static_cast<utf8proc_int32_t>(b)};
  // utf8proc composes the two-character buffer in place; any resulting length other than 1 means
  // the pair has no composite.
  if (utf8proc_normalize_utf32(buf, 2, UTF8PROC_COMPOSE) != 1) return std::nullopt;
  const auto c = static_cast<char32_t>(buf[0]);
  // utf8proc's pairwise composition does not honour the composition
  // exclusions by itself. A pair the reference's Unicode data does not know
  // stays apart too.
  if (c >= 0x110000 || utf8proc_get_property(buf[0])->comp_exclusion) return std::nullopt;
  // A composite is accepted if the reference tables give it a decomposition; precomposed Hangul
  // syllables in U+AC00..U+D7A3 are accepted by range instead.
  if (u::has(c, u::kHasDecomposition) || (c >= 0xAC00 && c <= 0xD7A3)) return c;
  return std::nullopt;
}

// Canonical composition of a canonically ordered text.
void compose(const std::u32string& in, std::u32string& out) {
  // starter is the index in out of the last class-0 character that stayed separate, or -1 before
  // there is one; last_class is the class of the last character pushed, and a character that
  // merges into the starter leaves it unchanged.
  std::ptrdiff_t starter = -1;
  int last_class = 0;
  for (char32_t c : in) {
    const int cls = u::combining_class(c);
    // Not blocked: nothing between the starter and c, or only marks of a
    // lower class.
    if (starter >= 0 && (last_class < cls || last_class == 0)) {
      if (auto composite = compose_pair(out[static_cast<std::size_t>(starter)], c)) {
        out[static_cast<std::size_t>(starter)] = *composite;
        continue;
      }
    }
    // A class-0 character that did not compose becomes the new starter, so the marks that follow
    // try to compose with it.
    if (cls == 0) starter = static_cast<std::ptrdiff_t>(out.size());
    last_class = cls;
    out.push_back(c);
  }
}

// The result is left in out, which must start empty because decomposition appends to it; text is
// used up as working space for the composition.
void unicode_normalize(std::u32string& text, bool compat, bool composed, std::u32string& out) {
  for (char32_t c : text) utf8proc_decompose(c, compat, out);
  u::canonical_order(out);
  if (!composed) return;
  // text is no longer needed as input, so it serves as the composition target and is then swapped
  // into out.
  text.clear();
  compose(out, text);
  out.swap(text);
}

}  // namespace

Result<Normalizer> Normalizer::from_json(const json& value) {
  Normalizer n;
  // A null normalizer gives no steps, and normalize then leaves the text as it is.
  if (!value.is_null()) QB_TRY(add_steps(value, n.steps_));
  return n;
}

// Sequence entries are flattened: every nested normalizer appends to the same list, so steps_ is
// one ordered list and normalize never recurses.
Status Normalizer::add_steps(const json& value, std::vector<Step>& steps) {
  QB_ASSIGN_OR_RETURN(std::string type, type_of(value, "normalizer"));
  Step step{};
  if (type == "BertNormalizer") {
    step.kind = Step::kBert;
    QB_ASSIGN_OR_RETURN(step.clean_text, get_bool(value, "normalizer", "clean_text", true));
    QB_ASSIGN_OR_RETURN(step.handle_chinese_chars, get_bool(value, "normalizer", "handle_chinese_chars", true));
    QB_ASSIGN_OR_RETURN(step.lowercase, get_bool(value, "normalizer", "lowercase", true));
    // No "strip_accents" (null) means: strip them exactly when lowercasing.
    QB_ASSIGN_OR_RETURN(step.strip_accents, get_bool(value, "normalizer", "strip_accents", step.lowercase));
  } else if (type == "Lowercase") {
    step.kind = Step::kLowercase;
  } else if (type == "StripAccents") {
    step.kind = Step::kStripAccents;
  } else if (type == "NFD") {
    step.kind = Step::kNfd;
  } else if (type == "NFC") {
    step.kind = Step::kNfc;
  } else if (type == "NFKC") {
    step.kind = Step::kNfkc;
  } else if (type == "NFKD") {
    step.kind = Step::kNfkd;
  } else if (type == "Strip") {
    step.kind = Step::kStrip;
    QB_ASSIGN_OR_RETURN(step.strip_left, get_bool(value, "normalizer", "strip_left", true));
    QB_ASSIGN_OR_RETURN(step.strip_right, get_bool(value, "normalizer", "strip_right", true));
  } else if (type == "Replace") {
    step.kind = Step::kReplace;
    const json* pattern = find(value, "pattern");
    if (pattern == nullptr) return Err(std::string("missing field 'normalizer.pattern'"));
    QB_ASSIGN_OR_RETURN(step.pattern, Pattern::from_json(*pattern, "normalizer Replace"));
    QB_ASSIGN_OR_RETURN(std::string content, get_string(value, "normalizer", "content"));
    // The content is decoded to code points once here, because Replace works on UTF-32 text.
    if (u::decode_utf8(content, step.content) != std::string_view::npos)
      return Err(std::string("field 'normalizer.content' is not UTF-8"));
  } else if (type == "Prepend") {
    step.kind = Step::kPrepend;
    QB_ASSIGN_OR_RETURN(std::string prepend, get_string(value, "normalizer", "prepend"));
    if (u::decode_utf8(prepend, step.content) != std::string_view::npos)
      return Err(std::string("field 'normalizer.prepend' is not UTF-8"));
  } else if (type == "Precompiled") {
    step.kind = Step::kPrecompiled;
    QB_ASSIGN_OR_RETURN(std::string charsmap, get_string(value, "normalizer", "precompiled_charsmap"));
    QB_ASSIGN_OR_RETURN(CharsMap map, CharsMap::from_base64(charsmap));
    // The decoded map is held through a shared pointer, so copies of this Step share one map.
    step.charsmap = std::make_shared<const CharsMap>(std::move(map));
  } else if (type == "Nmt") {
    step.kind = Step::kNmt;
  } else if (type == "Sequence") {
    const json* list = find(value, "normalizers");
    if (list == nullptr || !list->is_array()) return Err("normalizer Sequence has no 'normalizers' list");
    // Each item may itself be a Sequence and is flattened recursively; the first item that fails
    // stops the whole parse.
    for (const json& item : *list) QB_TRY(add_steps(item, steps));
    // Returns early because a Sequence pushes no step of its own.
    return Ok();
  } else {
    return Err("unsupported normalizer type '" + type + "'");
  }
  steps.push_back(std::move(step));
  return Ok();
}

// Runs every step in order on the same text with a single scratch buffer; once any step drops
// leading characters, moved stays true for the rest of the run.
Status Normalizer::normalize(std::u32string& text, bool* start_moved) const {
  std::u32string scratch;
  bool moved = false;
  for (const Step& step : steps_) QB_TRY(apply(step, text, scratch, moved));
  if (start_moved != nullptr) *start_moved = moved;
  return Ok();
}

// Most cases build their result in scratch and reach the swap at the end. Bert, when it strips
// accents or lowercases, writes its result straight into text and returns. Replace with no match
// and Prepend on empty text return with text unchanged.
Status Normalizer::apply(const Step& step, std::u32string& text, std::u32string& scratch, bool& start_moved) {
  scratch.clear();
  switch (step.kind) {
    case Step::kBert: {
      // Cleaning and CJK spacing, then (NFD, drop nonspacing marks), then lowercase.
      for (char32_t c : text) {
        // Cleaning runs before the CJK check, so a removed character gets no spaces and a
        // space-like character is already U+0020.
        if (step.clean_text) {
          if (u::has(c, u::kCleanRemove)) continue;
          if (u::has(c, u::kCleanSpace)) c = U' ';
        }
        // Each CJK character is wrapped in spaces, e.g. "a中b" becomes "a 中 b", so that a split on
        // white space isolates it.
        if (step.handle_chinese_chars && u::has(c, u::kChinese)) {
          scratch.push_back(U' ');
          scratch.push_back(c);
          scratch.push_back(U' ');
        } else {
          scratch.push_back(c);
        }
      }
      // With neither accent stripping nor lowercasing, the cleaned text in scratch is the result,
      // through the final swap.
      if (!step.strip_accents && !step.lowercase) break;
      // Decomposes into text, orders the marks, then swaps back, so the next loop always reads
      // scratch and writes text.
      if (step.strip_accents) {
        text.clear();
        for (char32_t c : scratch) u::append_decomposition(c, text);
        u::canonical_order(text);
        scratch.swap(text);
      }
      text.clear();
      for (char32_t c : scratch) {
        // Marks are dropped only after decomposition, so é (U+00E9) becomes e + U+0301 and then e.
        if (step.strip_accents && u::has(c, u::kNonspacingMark)) continue;
        if (step.lowercase) {
          u::append_lowercase(c, text);
        } else {
          text.push_back(c);
        }
      }
      return Ok();
    }
    case Step::kLowercase:
      for (char32_t c : text) u::append_lowercase(c, scratch);
      break;
    case Step::kStripAccents:
      // No decomposition happens here: only characters that are already separate combining marks
      // are dropped, so a precomposed é is kept.
      for (char32_t c : text)
        if (!u::has(c, u::kCombiningMark)) scratch.push_back(c);
      break;
    case Step::kNfd:
      for (char32_t c : text) u::append_decomposition(c, scratch);
      u::canonical_order(scratch);
      break;
    case Step::kNfc:
      // NFC is canonical decomposition plus composition, NFKC adds the compatibility mappings, and
      // NFKD decomposes with compatibility mappings and does not recompose.
      unicode_normalize(text, false, true, scratch);
      break;
    case Step::kNfkc:
      unicode_normalize(text, true, true, scratch);
      break;
    case Step::kNfkd:
      unicode_normalize(text, true, false, scratch);
      break;
    case Step::kStrip: {
      // The kept range is [b, e); with both sides on, a text made only of white space ends with b
      // == e and becomes empty.
      std::size_t b = 0;
      std::size_t e = text.size();
      if (step.strip_left)
        while (b < e && u::has(text[b], u::kWhitespace)) ++b;
      if (step.strip_right)
        while (e > b && u::has(text[e - 1], u::kWhitespace)) --e;
      // Only removal on the left moves the start; trailing removal leaves it alone.
      start_moved = start_moved || b > 0;
      scratch.assign(text, b, e - b);
      break;
    }
    case Step::kReplace: {
      std::vector<Pattern::Match> matches;
      QB_TRY(step.pattern->find(text, matches));
      if (matches.empty()) return Ok();
      // Removing the first characters moves the start; replacing them does not.
      if (matches.front().begin == 0 && matches.front().end > 0 && step.content.empty()) start_moved = true;
      // Copies each gap between matches and then content in place of the match. For example,
      // pattern " " with content "_" turns "a b" into "a_b", and an empty literal pattern with
      // content "-" turns "ab" into "-a-b-".
      std::size_t at = 0;
      for (const Pattern::Match& m : matches) {
        scratch.append(text, at, m.begin - at);
        scratch += step.content;
        at = m.end;
      }
      scratch.append(text, at);
      break;
    }
    case Step::kPrepend:
      // An empty text stays empty: nothing is prepended to it.
      if (text.empty()) return Ok();
      scratch = step.content;
      scratch += text;
      break;
    case Step::kPrecompiled:
      // Keeps the start where it was, even when the first characters map to
      // nothing: the reference loses that removal.
      step.charsmap->normalize(text, scratch);
      return Ok();
    case Step::kNmt:
      // Drops control characters and turns other spaces into U+0020.
      for (char32_t c : text) {
        if ((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F ||
            c == 0x9F) {
          // A control character dropped before anything has been kept removes text at the start.
          if (scratch.empty()) start_moved = true;
          continue;
        }
        const bool space = c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 ||
                           (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0x2581 ||
                           c == 0xFEFF || c == 0xFFFD;
        scratch.push_back(space ? U' ' : c);
      }
      break;
  }
  // The result is in scratch; the swap keeps both buffers' storage for the next step.
  text.swap(scratch);
  return Ok();
}

namespace {

Result<PreTokenizer::Behavior> parse_behavior(const json& value, const std::string& type,
                                              std::optional<std::string> fallback) {
  using B = PreTokenizer::Behavior;
  // Punctuation passes "Isolated" as the value for a missing behavior; Split passes no value.
  QB_ASSIGN_OR_RETURN(std::string behavior, get_string(value, "pre_tokenizer", "behavior", std::move(fallback)));
  if (behavior == "Removed") return B::kRemoved;
  if (behavior == "Isolated") return B::kIsolated;
  if (behavior == "MergedWithPrevious") return B::kMergedWithPrevious;
  if (behavior == "MergedWithNext") return B::kMergedWithNext;
  if (behavior == "Contiguous") return B::kContiguous;
  return Err("unknown " + type + " behavior '" + behavior + "'");
}

}  // namespace

Result<PreTokenizer> PreTokenizer::from_json(const json& value) {
  PreTokenizer p;
  if (!value.is_null()) QB_TRY(add_steps(value, p.steps_));
  // rewrites_ is set if any step is ByteLevel or Metaspace, so split sends the whole list through
  // split_rewriting, because apply rejects those kinds.
  for (const Step& step : p.steps_)
    p.rewrites_ = p.rewrites_ || step.kind == Step::kByteLevel || step.kind == Step::kMetaspace;
  return p;
}

Status PreTokenizer::add_steps(const json& value, std::vector<Step>& steps) {
  QB_ASSIGN_OR_RETURN(std::string type, type_of(value, "pre_tokenizer"));
  if (type == "BertPreTokenizer") {
    steps.push_back({Step::kBert});
  } else if (type == "WhitespaceSplit") {
    steps.push_back({Step::kWhitespaceSplit});
  } else if (type == "Whitespace") {
    steps.push_back({Step::kWhitespace});
  } else if (type == "Punctuation") {
    Step step{Step::kPunctuation};
    QB_ASSIGN_OR_RETURN(step.behavior, parse_behavior(value, type, "Isolated"));
    steps.push_back(std::move(step));
  } else if (type == "Split") {
    Step step{Step::kSplit};
    const json* pattern = find(value, "pattern");
    if (pattern == nullptr) return Err(std::string("missing field 'pre_tokenizer.pattern'"));
    QB_ASSIGN_OR_RETURN(step.pattern, Pattern::from_json(*pattern, "pre_tokenizer Split"));
    QB_ASSIGN_OR_RETURN(step.behavior, parse_behavior(value, type, std::nullopt));
    QB_ASSIGN_OR_RETURN(step.invert, get_bool(value, "pre_tokenizer", "invert", false));
    steps.push_back(std::move(step));
  } else if (type == "Digits") {
    QB_ASSIGN_OR_RETURN(bool individual, get_bool(value, "pre_tokenizer", "individual_digits", false));
    // individual_digits picks the behavior: each digit alone (Isolated) or runs of digits kept
    // together (Contiguous).
    steps.push_back({Step::kDigits, individual ? Behavior::kIsolated : Behavior::kContiguous});
  } else if (type == "ByteLevel") {
    QB_TRY(add_byte_level(value, steps));
  } else if (type == "Metaspace") {
    QB_TRY(add_metaspace(value, steps));
  } else if (type == "Sequence") {
    const json* list = find(value, "pretokenizers");
    if (list == nullptr || !list->is_array()) return Err("pre_tokenizer Sequence has no 'pretokenizers' list");
    for (const json& item : *list) QB_TRY(add_steps(item, steps));
  } else {
    return Err("unsupported pre_tokenizer type '" + type + "'");
  }
  return Ok();
}

namespace {

// Splits on white space (dropped) and, for the BERT step, isolates punctuation.
void split_bert(bool isolate_punct, std::u32string_view text, std::vector<std::u32string_view>& out) {
  // start marks where the current word begins; white space ends the word and is dropped, and
  // punctuation ends it and becomes a one-character word, e.g. "hi, you" gives "hi", ",", "you".
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const uint16_t p = u::properties(text[i]);
    if (p & u::kWhitespace) {
      if (start < i) out.push_back(text.substr(start, i - start));
      start = i + 1;
    } else if (isolate_punct && (p & u::kBertPunct)) {
      if (start < i) out.push_back(text.substr(start, i - start));
      out.push_back(text.substr(i, 1));
      start = i + 1;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
}

// Runs of word characters and runs of other non-space characters; spaces
// are dropped (the pattern \w+|[^\w\s]+).
void split_words(std::u32string_view text, std::vector<std::u32string_view>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (u::has(text[i], u::kWhitespace)) {
      ++i;
      continue;
    }
    const bool word = u::has(text[i], u::kWordChar);
    std::size_t j = i + 1;
    while (j < text.size() && !u::has(text[j], u::kWhitespace) && u::has(text[j], u::kWordChar) == word) ++j;
    out.push_back(text.substr(i, j - i));
    i = j;
  }
}

// A stretch of text that a split step matched (or did not).
struct Span {
  std::size_t begin, end;
  bool match;
};

// Turns the matched and unmatched spans, which cover the text in order, into
// words: `behavior` drops each match, keeps it alone, joins it to the piece
// before or after, or groups neighbouring matches and neighbouring others.
// Empty words are dropped.
void merge_spans(std::vector<Span>& spans, PreTokenizer::Behavior behavior, std::u32string_view text,
                 std::vector<std::u32string_view>& out) {
  using B = PreTokenizer::Behavior;
  std::vector<Span> pieces;
  bool previous_match = false;
  switch (behavior) {
    case B::kRemoved:
      for (const Span& s : spans)
        if (!s.match) pieces.push_back(s);
      break;
    case B::kIsolated:
      // Every span is already its own word; swapping takes the vector without copying and leaves
      // spans empty.
      pieces.swap(spans);
      break;
    case B::kMergedWithPrevious:
      for (const Span& s : spans) {
        // A match joins the piece before it, so "a" "-" "-" "b" becomes "a-" "-" "b": a match at
        // the start, or right after another match, starts its own piece.
        if (s.match && !previous_match && !pieces.empty()) {
          pieces.back().end = s.end;
        } else {
          pieces.push_back(s);
        }
        previous_match = s.match;
      }
      break;
    case B::kMergedWithNext:
      // Walks backwards so that a match can attach to the piece after it, then reverses, so "a"
      // "-" "b" becomes "a" "-b".
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->match && !previous_match && !pieces.empty()) {
          pieces.back().begin = it->begin;
        } else {
          pieces.push_back(*it);
        }
        previous_match = it->match;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
    case B::kContiguous:
      for (const Span& s : spans) {
        // Neighbouring spans of the same kind join, e.g. split_on digits gives "a" "1" "2" "b",
        // which becomes "a" "12" "b".
        if (s.match == previous_match && !pieces.empty()) {
          pieces.back().end = s.end;
        } else {
          pieces.push_back(s);
        }
        previous_match = s.match;
      }
      break;
  }
  for (const Span& s : pieces)
    if (s.begin < s.end) out.push_back(text.substr(s.begin, s.end - s.begin));
}

// Splits around every character with property `on`.
void split_on(u::Property on, PreTokenizer::Behavior behavior, std::u32string_view text,
              std::vector<std::u32string_view>& out) {
  std::vector<Span> spans;  // one per matching character, one per run of others
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!u::has(text[i], on)) continue;
    if (start < i) spans.push_back({start, i, false});
    spans.push_back({i, i + 1, true});
    start = i + 1;
  }
  if (start < text.size()) spans.push_back({start, text.size(), false});
  merge_spans(spans, behavior, text, out);
}

// Splits around the matches of a pattern (or, inverted, around the text
// between them).
Status split_pattern(const Pattern& pattern, bool invert, PreTokenizer::Behavior behavior,
                     std::u32string_view text, std::vector<std::u32string_view>& out) {
  std::vector<Pattern::Match> matches;
  QB_TRY(pattern.find(text, matches));
  std::vector<Span> spans;
  std::size_t at = 0;
  for (const Pattern::Match& m : matches) {
    // With invert, the gaps count as matches and the pattern's matches count as the other text, so
    // the behavior applies to the gaps.
    if (at < m.begin) spans.push_back({at, m.begin, invert});
    spans.push_back({m.begin, m.end, !invert});
    at = m.end;
  }
  if (at < text.size()) spans.push_back({at, text.size(), invert});
  merge_spans(spans, behavior, text, out);
  return Ok();
}

}  // namespace

// The pieces appended to out are views into text, so text's storage must outlive them.
Status PreTokenizer::apply(const Step& step, std::u32string_view text, std::vector<std::u32string_view>& out) {
  switch (step.kind) {
    case Step::kBert:
      split_bert(true, text, out);
      break;
    case Step::kWhitespaceSplit:
      split_bert(false, text, out);
      break;
    case Step::kWhitespace:
      split_words(text, out);
      break;
    case Step::kPunctuation:
      split_on(u::kBertPunct, step.behavior, text, out);
      break;
    case Step::kDigits:
      split_on(u::kNumeric, step.behavior, text, out);
      break;
    case Step::kSplit:
      return split_pattern(*step.pattern, step.invert, step.behavior, text, out);
    case Step::kByteLevel:
      return Err(std::string("ByteLevel rewrites the text and has no split alone"));  // see split_rewriting
    case Step::kMetaspace:
      return Err(std::string("Metaspace rewrites the text and has no split alone"));  // see split_rewriting
  }
  return Ok();
}

Status PreTokenizer::split(std::u32string_view text, std::vector<std::u32string_view>& words, Buffers& buffers,
                           bool at_start) const {
  if (rewrites_) return split_rewriting(text, words, buffers, at_start);
  if (steps_.empty()) {
    words.push_back(text);
    return Ok();
  }
  // A single step splits straight into words, with no intermediate vectors.
  if (steps_.size() == 1) return apply(steps_[0], text, words);
  // Each step splits every piece left by the previous one; the pieces stay views into the original
  // text, because these steps never rewrite it.
  std::vector<std::u32string_view> current{text};
  std::vector<std::u32string_view> next;
  for (const Step& step : steps_) {
    next.clear();
    for (std::u32string_view piece : current) QB_TRY(apply(step, piece, next));
    current.swap(next);
  }
  words.insert(words.end(), current.begin(), current.end());
  return Ok();
}

}  // namespace quillbax::tok::detail
