/*
 * Converts text into the byte-level alphabet and runs the ByteLevel pre-tokenizer step. A
 * 256-entry table built at compile time gives each byte's code point. append_bytes re-encodes each
 * code point as UTF-8 on the fly and maps every byte through that table. split may prepend a
 * space, cuts the piece into regex matches and the gaps between them, and appends each non-empty
 * word's byte-level form to out along with its span.
 */
#include "byte_level.h"

#include <array>

#include "components.h"
#include "json_util.h"

namespace quillbax::tok::detail::byte_level {

namespace {

constexpr std::array<char32_t, 256> make_table() {
  std::array<char32_t, 256> t{};
  char32_t next = 256;
  for (unsigned b = 0; b < 256; ++b) {
    const bool visible = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    // next counts up from 256 in byte order, so byte 0 gets 256. Bytes 0x00 to 0x20 are the first
    // 33 non-visible bytes, so the space gets 256 + 32 = 0x120.
    t[b] = visible ? static_cast<char32_t>(b) : next++;
  }
  return t;
}

constexpr std::array<char32_t, 256> kTable = make_table();

// Uses the same UTF-8 layout as encode_utf8 in bpe.cc. Example: U+00E9 yields the entries for 0xC3
// and 0xA9, and both are visible Latin-1 bytes that stand for themselves.
void append_byte_chars(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(kTable[c]);
  } else if (c < 0x800) {
    out.push_back(kTable[0xC0 | (c >> 6)]);
    out.push_back(kTable[0x80 | (c & 0x3F)]);
  } else if (c < 0x10000) {
    out.push_back(kTable[0xE0 | (c >> 12)]);
    out.push_back(kTable[0x80 | ((c >> 6) & 0x3F)]);
    out.push_back(kTable[0x80 | (c & 0x3F)]);
  } else {
    out.push_back(kTable[0xF0 | (c >> 18)]);
    out.push_back(kTable[0x80 | ((c >> 12) & 0x3F)]);
    out.push_back(kTable[0x80 | ((c >> 6) & 0x3F)]);
    out.push_back(kTable[0x80 | (c & 0x3F)]);
  }
}

}  // namespace

char32_t byte_char(unsigned char b) { return kTable[b]; }

void append_bytes(std::u32string_view text, std::u32string& out) {
  for (char32_t c : text) append_byte_chars(c, out);
}

const char* split_regex() {
  return R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
}

Status split(std::u32string_view piece, bool add_prefix_space, const Pattern* regex, std::u32string& out,
             std::vector<std::pair<std::size_t, std::size_t>>& spans, std::u32string& work,
             std::vector<Pattern::Match>& matches) {
  if (piece.empty()) return Ok();
  // Only a leading U' ' counts as a space; a piece starting with any other white space still gets
  // one prepended.
  if (add_prefix_space && piece.front() != U' ') {
    // piece now views work, so work must stay unchanged until this call returns.
    work.assign(1, U' ');
    work.append(piece);
    piece = work;
  }
  auto emit = [&](std::size_t begin, std::size_t end) {
    // Empty ranges are skipped so that back-to-back matches, or a match at either end, produce no
    // empty words.
    if (begin == end) return;
    const std::size_t from = out.size();
    append_bytes(piece.substr(begin, end - begin), out);
    // Spans are offsets into the whole of out, including anything it held before this call.
    spans.emplace_back(from, out.size());
  };
  if (regex == nullptr) {
    emit(0, piece.size());
    return Ok();
  }
  // Matches and the text between them each make a word.
  matches.clear();
  QB_TRY(regex->find(piece, matches));
  // Example: matches [0,3) and [5,6) in an 8-character piece give the words [0,3), [3,5), [5,6)
  // and [6,8).
  std::size_t at = 0;
  for (const Pattern::Match& m : matches) {
    emit(at, m.begin);
    emit(m.begin, m.end);
    at = m.end;
  }
  emit(at, piece.size());
  return Ok();
}

}  // namespace quillbax::tok::detail::byte_level

// The pre-tokenizer's ByteLevel step (its pre-tokenizer runs through
// split_rewriting, in metaspace.cc).

namespace quillbax::tok::detail {

Status PreTokenizer::add_byte_level(const json& value, std::vector<Step>& steps) {
  Step step{Step::kByteLevel};
  // add_prefix_space has no default, so a file without it is refused.
  QB_ASSIGN_OR_RETURN(step.add_prefix_space, json_util::get_bool(value, "pre_tokenizer", "add_prefix_space"));
  // Changes offsets only; required all the same, as by the reference.
  QB_TRY(json_util::get_bool(value, "pre_tokenizer", "trim_offsets"));
  // Unlike the two fields above, use_regex defaults to true when it is absent.
  QB_ASSIGN_OR_RETURN(bool use_regex, json_util::get_bool(value, "pre_tokenizer", "use_regex", true));
  if (use_regex) {
    // The regex is wrapped in the same {"Regex": ...} object shape that Pattern::from_json reads
    // from files.
    QB_ASSIGN_OR_RETURN(step.pattern, Pattern::from_json(json{{"Regex", byte_level::split_regex()}}, "ByteLevel"));
  }
  steps.push_back(std::move(step));
  return Ok();
}

}  // namespace quillbax::tok::detail
