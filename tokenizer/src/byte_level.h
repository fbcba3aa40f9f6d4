// The byte-level alphabet: every byte of a text's UTF-8 form stands for one
// printable code point, so that a vocabulary of 256 base symbols covers any
// text. Bytes that are visible Latin-1 characters ('!'..'~', '¡'..'¬',
// '®'..'ÿ') stand for themselves; the other 68 (controls, space, U+007F..U+00A0,
// the soft hyphen) take U+0100 upwards in byte order, so a space is 'Ġ' and a
// newline 'Ċ'.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pattern.h"
#include "quillbax/result.h"

namespace quillbax::tok::detail::byte_level {

// The code point that byte `b` stands for.
char32_t byte_char(unsigned char b);

// Appends the byte-level form of `text` (one code point per UTF-8 byte).
void append_bytes(std::u32string_view text, std::u32string& out);

// The GPT-2 split: contractions, letters, digits and other symbols each with
// at most one leading space, and runs of white space (a run before a
// non-space character leaves its last space to that character's word).
const char* split_regex();

// The ByteLevel pre-tokenizer on one piece: a space in front when
// `add_prefix_space` and the piece does not start with one, the GPT-2 split
// when `regex` is given, then each word in the byte-level alphabet. Appends
// the words to `out` and their [begin, end) offsets in `out` to `spans`;
// an empty piece gives no words. `work` is scratch.
Status split(std::u32string_view piece, bool add_prefix_space, const Pattern* regex, std::u32string& out,
             std::vector<std::pair<std::size_t, std::size_t>>& spans, std::u32string& work,
             std::vector<Pattern::Match>& matches);

}  // namespace quillbax::tok::detail::byte_level
