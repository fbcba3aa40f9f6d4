// The SentencePiece character map of the Precompiled normaliser: the
// "precompiled_charsmap" of a tokenizer.json, base64 of
//
//   u32 trie_size (little endian) | trie: trie_size / 4 u32 units | strings
//
// The trie is a darts double array over UTF-8 bytes; a key's value is a byte
// offset into the strings blob, whose replacement runs to the next NUL (or
// the blob's end).
//
// Normalising walks the text by extended grapheme cluster. A cluster shorter
// than 6 UTF-8 bytes is looked up whole first; otherwise, or when it has no
// entry, each of its characters is looked up alone. A lookup takes the
// SHORTEST key that is a prefix of what it is given, so a cluster whose first
// character has its own entry becomes that character's replacement and the
// rest of the cluster is dropped: the reference library does exactly this.
//
// The map is outside input: loading checks every node a lookup can reach and
// every value, so that normalising never reads outside the map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillbax/result.h"

namespace quillbax::tok::detail {

class CharsMap {
 public:
  // `base64`: the field's text. Fails on bad base64, a truncated trie, a
  // strings blob that is not UTF-8, an empty trie, a node outside the trie
  // or a value outside the blob.
  static Result<CharsMap> from_base64(std::string_view base64);

  // Replaces `text` by its normalised form; `scratch` is reused.
  void normalize(std::u32string& text, std::u32string& scratch) const;

 private:
  // The replacement for the shortest key that prefixes `utf8`, if any, as
  // [begin, end) into strings_.
  bool lookup(std::string_view utf8, std::size_t& begin, std::size_t& end) const;
  Status check() const;

  std::vector<uint32_t> units_;
  std::u32string strings_;             // the blob, decoded
  std::vector<uint32_t> char_index_;   // byte offset in the blob -> index in strings_ (at boundaries)
  std::vector<bool> boundary_;         // byte offset in the blob starts a character (or is its end)
};

}  // namespace quillbax::tok::detail
