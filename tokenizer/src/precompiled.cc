/*
 * Loads a precompiled character map from base64 and uses it to normalise text. from_base64 decodes
 * the base64 and reads a little-endian trie size. It copies that many whole 32-bit units, decodes
 * the remaining bytes as UTF-8 replacement strings, and builds tables that map blob byte offsets
 * to code point indexes. It then runs check, so that every node and value a lookup can reach lies
 * inside the map. lookup walks the double-array trie byte by byte and returns the first value it
 * meets as a range of decoded code points. normalize feeds it grapheme clusters, or single
 * characters when a cluster has no entry.
 */
#include "precompiled.h"

#include <utf8proc.h>

#include "unicode.h"

namespace quillbax::tok::detail {

namespace {

// Standard alphabet with padding, as the reference decodes it: no white
// space, no missing padding, no stray bits in the last character.
Result<std::string> decode_base64(std::string_view in) {
  // Gives the 6-bit value of a standard-alphabet character, and -1 for anything else, '='
  // included.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return Err(std::string("invalid base64 (length not a multiple of 4)"));
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    // Padding is only recognised in the last quartet. A trailing '=' gives pad 1 and "==" gives
    // pad 2. A '=' anywhere else reaches value() and fails as an invalid character.
    if (last) pad = (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=');
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded positions contribute zero bits.
      const int v = k >= 4 - pad ? 0 : value(in[i + static_cast<std::size_t>(k)]);
      if (v < 0) return Err("invalid base64 character at " + std::to_string(i + static_cast<std::size_t>(k)));
      bits = bits << 6 | static_cast<uint32_t>(v);
    }
    // The bits below the last kept byte must be zero. "TQ==" gives bits 0x4D0000 and so the single
    // byte 0x4D, but "TR==" leaves 0x1000 in the low 16 bits and is refused.
    if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0))
      return Err(std::string("invalid base64 (stray bits before the padding)"));
    // The output bytes go high to low, and each padding character drops one trailing byte.
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>(bits >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

// A darts unit: a child's label (bit 31 never set in a real label), whether
// the node has a value, and the offset to its children.
inline uint32_t unit_label(uint32_t u) { return u & ((1u << 31) | 0xFFu); }
// Bit 8 marks that the child's unit holds a value.
inline bool unit_has_leaf(uint32_t u) { return ((u >> 8) & 1u) != 0; }
inline uint32_t unit_value(uint32_t u) { return u & ((1u << 31) - 1); }
// The offset is bits 10 and up, shifted left by 8 more when bit 9 is set. For example, u = 3<<10 |
// 1<<9 gives 3<<8 = 768, while without bit 9 it gives 3.
inline uint32_t unit_offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

}  // namespace

Result<CharsMap> CharsMap::from_base64(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes.ok()) return Err("precompiled_charsmap: " + bytes.error());
  const std::string& b = *bytes;
  // The four bytes of the trie size must be present before anything else is read.
  if (b.size() < 4) return Err(std::string("precompiled_charsmap: too short for its trie size"));
  const uint32_t trie_size = static_cast<uint32_t>(static_cast<unsigned char>(b[0])) |
                             static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
                             static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
                             static_cast<uint32_t>(static_cast<unsigned char>(b[3])) << 24;
  // Whole units only; the bytes of a partial one belong to the strings.
  const std::size_t units = trie_size / 4;
  // The unit count is compared with the bytes available divided by four rather than multiplied, so
  // a huge trie_size cannot overflow. For example, trie_size 4096 needs 1024 units, which is 4096
  // bytes after the header.
  if (units > (b.size() - 4) / 4)
    return Err("precompiled_charsmap: the trie needs " + std::to_string(units * 4) + " bytes, " +
               std::to_string(b.size() - 4) + " follow");
  // At least one unit is needed, because the root offset is read from units_[0].
  if (units == 0) return Err(std::string("precompiled_charsmap: the trie is empty"));
  CharsMap m;
  m.units_.resize(units);
  for (std::size_t i = 0; i < units; ++i) {
    const std::size_t at = 4 + i * 4;
    m.units_[i] = static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
                  static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
                  static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
                  static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
  }
  // The blob is everything after the whole units, including the bytes of any partial unit.
  const std::string_view blob = std::string_view(b).substr(4 + units * 4);
  if (std::size_t bad = unicode::decode_utf8(blob, m.strings_); bad != std::string_view::npos)
    return Err("precompiled_charsmap: the replacement strings are not UTF-8 (byte " + std::to_string(bad) + ")");
  // The tables have one extra entry so that the blob's end is a valid value; it maps to
  // strings_.size() and so gives an empty replacement.
  m.char_index_.assign(blob.size() + 1, 0);
  m.boundary_.assign(blob.size() + 1, false);
  uint32_t index = 0;
  for (std::size_t i = 0; i < blob.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are not boundaries. For example, bytes 61 00 C3 A9 mark
    // offsets 0, 1 and 2 as boundaries with indexes 0, 1 and 2, and the end at 4 gets index 3.
    if ((static_cast<unsigned char>(blob[i]) & 0xC0) == 0x80) continue;
    m.boundary_[i] = true;
    m.char_index_[i] = index++;
  }
  m.boundary_[blob.size()] = true;
  m.char_index_[blob.size()] = index;
  // check reads boundary_, so it must run after the tables are filled.
  QB_TRY(m.check());
  return m;
}

// Visits every node that a lookup can reach: each must have its 256 child
// slots inside the trie, and each value must start a character of the blob.
Status CharsMap::check() const {
  const std::size_t size = units_.size();
  // node|0xFF is the highest slot node^c can reach for c < 256, so if it is in range, all 256
  // child slots are. For example, node 0x300 in 0x400 units fits, since 0x3FF < 0x400.
  auto block_fits = [&](std::size_t node) { return (node | 0xFFu) < size; };
  const std::size_t root = unit_offset(units_[0]);
  if (!block_fits(root)) return Err(std::string("precompiled_charsmap: the trie's root is outside it"));
  std::vector<bool> seen(size, false);
  std::vector<std::size_t> stack{root};
  seen[root] = true;
  while (!stack.empty()) {
    const std::size_t node = stack.back();
    stack.pop_back();
    // Label 0 is skipped, because lookup stops at a NUL byte and never follows it.
    for (uint32_t c = 1; c < 256; ++c) {
      const std::size_t slot = node ^ c;
      const uint32_t u = units_[slot];
      // A slot whose label differs from c is not a child of this node.
      if (unit_label(u) != c) continue;
      const std::size_t child = slot ^ unit_offset(u);
      if (!block_fits(child)) return Err("precompiled_charsmap: trie node " + std::to_string(slot) + " points outside the trie");
      // The value sits in the child's unit and must be a blob offset that starts a character or is
      // the blob's end.
      if (unit_has_leaf(u)) {
        const uint32_t value = unit_value(units_[child]);
        if (value >= boundary_.size() || !boundary_[value])
          return Err("precompiled_charsmap: trie value " + std::to_string(value) +
                     " is not the start of a replacement string");
      }
      // Marking nodes as seen bounds the walk to at most one visit per unit, even if the units
      // form cycles.
      if (!seen[child]) {
        seen[child] = true;
        stack.push_back(child);
      }
    }
  }
  return Ok();
}

bool CharsMap::lookup(std::string_view utf8, std::size_t& begin, std::size_t& end) const {
  const std::size_t size = units_.size();
  std::size_t node = unit_offset(units_[0]);
  for (char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return false;  // keys stop at a NUL byte
    const std::size_t slot = node ^ c;
    if (slot >= size) return false;  // not reachable in a checked map
    const uint32_t u = units_[slot];
    if (unit_label(u) != c) return false;
    node = slot ^ unit_offset(u);
    // A checked map keeps reachable nodes in range; this test also guards the value read below.
    if (node >= size) return false;
    // Returning at the first node with a value is what makes the shortest prefix key win.
    if (unit_has_leaf(u)) {
      const uint32_t value = unit_value(units_[node]);
      // The value is a byte offset into the blob; char_index_ turns it into a code point index in
      // strings_, and the replacement runs from there to the next NUL or the end.
      begin = char_index_[value];
      end = begin;
      while (end < strings_.size() && strings_[end] != U'\0') ++end;
      return true;
    }
  }
  // The bytes ran out before any key ended.
  return false;
}

void CharsMap::normalize(std::u32string& text, std::u32string& scratch) const {
  scratch.clear();
  std::string utf8;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // One extended grapheme cluster: [i, j).
    std::size_t j = i + 1;
    // The grapheme-break state starts fresh for each cluster, and utf8proc judges each pair of
    // neighbouring code points.
    utf8proc_int32_t state = 0;
    while (j < n && !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(text[j - 1]),
                                                      static_cast<utf8proc_int32_t>(text[j]), &state))
      ++j;
    utf8.clear();
    for (std::size_t k = i; k < j; ++k) unicode::append_utf8(text[k], utf8);
    std::size_t begin = 0;
    std::size_t end = 0;
    if (utf8.size() < 6 && lookup(utf8, begin, end)) {
      // A hit copies the replacement for the whole cluster, even when the key matched only its
      // first characters.
      scratch.append(strings_, begin, end - begin);
    } else {
      for (std::size_t k = i; k < j; ++k) {
        utf8.clear();
        unicode::append_utf8(text[k], utf8);
        if (lookup(utf8, begin, end)) {
          scratch.append(strings_, begin, end - begin);
        } else {
          // A character with no entry is copied unchanged.
          scratch.push_back(text[k]);
        }
      }
    }
    i = j;
  }
  // After the swap, `text` holds the result and `scratch` keeps the old buffer for the next call.
  text.swap(scratch);
}

}  // namespace quillbax::tok::detail
