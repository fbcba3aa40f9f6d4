// The pre-tokenizer's Metaspace step, and the steps of a pre-tokenizer that
// holds a step rewriting the text (Metaspace or ByteLevel): they work on
// offsets into a buffer, since the words it makes are no longer part of the
// input text.
//
// Metaspace (SentencePiece's view of spaces): every U+0020 becomes the
// replacement character (U+2581 in the files written for SentencePiece
// models); a piece that does not then start with it gets one in front
// ("always", or "first" for the piece at the very start of the original
// text, "never"); with `split`, each replacement character starts a new word.
#include "byte_level.h"
#include "components.h"
#include "json_util.h"
#include "unicode.h"

namespace quillbax::tok::detail {

Status PreTokenizer::add_metaspace(const json& value, std::vector<Step>& steps) {
  Step step{Step::kMetaspace};
  QB_ASSIGN_OR_RETURN(std::string replacement, json_util::get_string(value, "pre_tokenizer", "replacement"));
  std::u32string r;
  if (unicode::decode_utf8(replacement, r) != std::string_view::npos || r.size() != 1)
    return Err("Metaspace 'replacement' must be one character, not '" + replacement + "'");
  step.replacement = r[0];
  QB_ASSIGN_OR_RETURN(std::string scheme, json_util::get_string(value, "pre_tokenizer", "prepend_scheme", "always"));
  if (scheme == "always") {
    step.prepend = Step::kAlways;
  } else if (scheme == "first") {
    step.prepend = Step::kFirst;
  } else if (scheme == "never") {
    step.prepend = Step::kNever;
  } else {
    return Err("unknown Metaspace prepend_scheme '" + scheme + "'");
  }
  // The older "add_prefix_space": true leaves the scheme; false must agree
  // with it, and a missing scheme is "always".
  if (const json* legacy = json_util::find(value, "add_prefix_space"); legacy != nullptr && !legacy->is_null()) {
    QB_ASSIGN_OR_RETURN(bool add, json_util::get_bool(value, "pre_tokenizer", "add_prefix_space"));
    if (!add && step.prepend != Step::kNever)
      return Err(std::string("Metaspace add_prefix_space does not match declared prepend_scheme"));
  }
  QB_ASSIGN_OR_RETURN(step.split, json_util::get_bool(value, "pre_tokenizer", "split", true));
  steps.push_back(std::move(step));
  return Ok();
}

namespace {

// Metaspace on one non-empty piece: appends its words to `out` and their
// [begin, end) offsets in `out` to `spans`.
void metaspace(char32_t replacement, bool prepend, bool split, std::u32string_view piece, std::u32string& out,
               std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  const std::size_t from = out.size();
  if (prepend && piece.front() != replacement && piece.front() != U' ') out.push_back(replacement);
  for (char32_t c : piece) out.push_back(c == U' ' ? replacement : c);
  if (!split) {
    spans.emplace_back(from, out.size());
    return;
  }
  // Each replacement character begins a word.
  std::size_t begin = from;
  for (std::size_t i = from + 1; i < out.size(); ++i) {
    if (out[i] != replacement) continue;
    spans.emplace_back(begin, i);
    begin = i;
  }
  spans.emplace_back(begin, out.size());
}

}  // namespace

Status PreTokenizer::split_rewriting(std::u32string_view text, std::vector<std::u32string_view>& words, Buffers& b,
                                     bool at_start) const {
  if (text.empty()) return Ok();
  b.text.assign(text);
  b.spans.assign(1, {0, text.size()});
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t head = at_start ? 0 : kNone;  // where the original text's start is in b.text
  for (const Step& step : steps_) {
    b.next_spans.clear();
    if (step.kind == Step::kMetaspace) {
      b.next.clear();
      std::size_t next_head = kNone;
      for (auto [begin, end] : b.spans) {
        const bool first = begin == head;
        if (first) next_head = b.next.size();
        const bool prepend = step.prepend == Step::kAlways || (step.prepend == Step::kFirst && first);
        metaspace(step.replacement, prepend, step.split, std::u32string_view(b.text).substr(begin, end - begin),
                  b.next, b.next_spans);
      }
      b.text.swap(b.next);
      head = next_head;
    } else if (step.kind == Step::kByteLevel) {
      b.next.clear();
      std::size_t next_head = kNone;
      for (auto [begin, end] : b.spans) {
        if (begin == head) next_head = b.next.size();
        QB_TRY(byte_level::split(std::u32string_view(b.text).substr(begin, end - begin), step.add_prefix_space,
                                 step.pattern ? &*step.pattern : nullptr, b.next, b.next_spans, b.work,
                                 b.matches));
      }
      b.text.swap(b.next);
      head = next_head;
    } else {
      for (auto [begin, end] : b.spans) {
        b.pieces.clear();
        QB_TRY(apply(step, std::u32string_view(b.text).substr(begin, end - begin), b.pieces));
        for (std::u32string_view p : b.pieces) {
          if (p.empty()) continue;
          const auto at = static_cast<std::size_t>(p.data() - b.text.data());
          b.next_spans.emplace_back(at, at + p.size());
        }
      }
    }
    b.spans.swap(b.next_spans);
  }
  for (auto [begin, end] : b.spans) words.push_back(std::u32string_view(b.text).substr(begin, end - begin));
  return Ok();
}

}  // namespace quillbax::tok::detail
