/*
 * Decodes and encodes UTF-8 and answers per-code-point questions (property bits, lowercase,
 * canonical decomposition, combining class, canonical ordering) from the generated tables. A
 * PropertyTable, built once by table(), ORs each property bit over its ranges and also marks every
 * code point that has a lowercase mapping, a decomposition or a combining-class entry. The lookup
 * functions test that bit first and binary-search the sorted mapping tables only when it is set,
 * so a set bit promises an entry exists. Hangul syllables are decomposed by arithmetic instead of
 * from a table.
 */
#include "unicode.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace quillbax::tok::unicode {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

struct Mapping {
  char32_t from;
  uint8_t length;
  std::array<char32_t, 4> to;
};

struct CombiningClass {
  char32_t code_point;
  uint8_t value;
};

#include "unicode_tables.inc"

// One past the highest code point; it sizes the flag table and bounds what decode_utf8 accepts.
constexpr char32_t kCodePoints = 0x110000;
constexpr char32_t kHangulFirst = 0xAC00;
constexpr char32_t kHangulLast = 0xD7A3;

// One flag word per code point: 2.2 MB, built on first use.
class PropertyTable {
 public:
  // make_unique for an array zero-fills the flags, and every step ORs, so one code point can carry
  // many properties. A code point passed to operator[] must be below kCodePoints, since nothing
  // checks the index.
  PropertyTable() : flags_(std::make_unique<uint16_t[]>(kCodePoints)) {
    set(unicode::kCleanRemove, kCleanRemoveRanges);
    set(unicode::kCleanSpace, kCleanSpaceRanges);
    set(unicode::kWhitespace, kWhitespaceRanges);
    set(unicode::kBertPunct, kBertPunctRanges);
    set(unicode::kChinese, kChineseRanges);
    set(unicode::kNonspacingMark, kNonspacingMarkRanges);
    set(unicode::kWordChar, kWordCharRanges);
    set(unicode::kCombiningMark, kCombiningMarkRanges);
    set(unicode::kNumeric, kNumericRanges);
    set(unicode::kCompatibility, kCompatibilityRanges);
    // Each bit set here is what lets append_lowercase, append_decomposition and combining_class
    // dereference their search result without a null or end check.
    for (const Mapping& m : kLowercase) flags_[m.from] |= unicode::kHasLowercase;
    for (const Mapping& m : kDecomposition) flags_[m.from] |= unicode::kHasDecomposition;
    // No Hangul syllable is in kDecomposition, so this bit sends them to the arithmetic branch of
    // append_decomposition.
    for (char32_t c = kHangulFirst; c <= kHangulLast; ++c) flags_[c] |= unicode::kHasDecomposition;
    for (const CombiningClass& k : kCombiningClass) flags_[k.code_point] |= unicode::kCombining;
  }
  uint16_t operator[](char32_t c) const { return flags_[c]; }

 private:
  // Ranges are inclusive, and every code point in them must be below kCodePoints.
  template <std::size_t N>
  void set(Property p, const CodePointRange (&ranges)[N]) {
    for (const CodePointRange& r : ranges)
      for (char32_t c = r.first; c <= r.last; ++c) flags_[c] |= static_cast<uint16_t>(p);
  }
  std::unique_ptr<uint16_t[]> flags_;
};

// A function-local static is built on the first call only, even when several threads make that
// call at once; later calls reuse it.
const PropertyTable& table() {
  static const PropertyTable t;
  return t;
}

// The table must be sorted by `from`; the result is null when `c` has no entry.
template <std::size_t N>
const Mapping* find_mapping(const Mapping (&maps)[N], char32_t c) {
  auto it = std::lower_bound(std::begin(maps), std::end(maps), c,
                             [](const Mapping& m, char32_t v) { return m.from < v; });
  return it != std::end(maps) && it->from == c ? &*it : nullptr;
}

}  // namespace

uint16_t properties(char32_t c) { return table()[c]; }

void append_lowercase(char32_t c, std::u32string& out) {
  // ASCII fast path: only A to Z change, e.g. 'G' (0x47) plus 0x20 gives 'g'.
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  if (!has(c, kHasLowercase)) {
    out.push_back(c);
    return;
  }
  const Mapping* m = find_mapping(kLowercase, c);
  out.append(m->to.data(), m->length);
}

void append_decomposition(char32_t c, std::u32string& out) {
  if (!has(c, kHasDecomposition)) {
    out.push_back(c);
  } else if (c >= kHangulFirst && c <= kHangulLast) {
    // Standard Hangul arithmetic: 588 is 21 vowels times 28 trailing forms. For U+AC01, s is 1,
    // giving 0x1100, 0x1161 and 0x11A8.
    const char32_t s = c - kHangulFirst;
    out.push_back(0x1100 + s / 588);
    out.push_back(0x1161 + (s % 588) / 28);
    // A trailing index of 0 means no final consonant, so only two jamo are appended.
    if (s % 28 != 0) out.push_back(0x11A7 + s % 28);
  } else {
    const Mapping* m = find_mapping(kDecomposition, c);
    out.append(m->to.data(), m->length);
  }
}

uint8_t combining_class(char32_t c) {
  if (!has(c, kCombining)) return 0;
  auto it = std::lower_bound(std::begin(kCombiningClass), std::end(kCombiningClass), c,
                             [](const CombiningClass& k, char32_t v) { return k.code_point < v; });
  return it->value;
}

// Stable-sorts each maximal run of flagged code points at or after `from` by combining class.
// Stability keeps equal classes in their input order, and unflagged code points act as fences.
void canonical_order(std::u32string& s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    if (!has(s[i], kCombining)) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < s.size() && has(s[end], kCombining)) ++end;
    if (end - i > 1) {
      std::stable_sort(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(end),
                       [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    }
    i = end;
  }
}

// On success it returns npos; otherwise it returns the byte offset of the first bad sequence, with
// everything before it already appended to `out`. It rejects stray continuation bytes, truncation,
// overlong forms, surrogates and values above U+10FFFF.
std::size_t decode_utf8(std::string_view in, std::u32string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t len;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
      return i;
    }
    if (n - i < len) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    // `min` rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
    if (c < min || c >= kCodePoints || (c >= 0xD800 && c <= 0xDFFF)) return i;
    out.push_back(c);
    i += len;
  }
  return std::string_view::npos;
}

// It picks 1 to 4 bytes by magnitude, e.g. U+00E9 becomes C3 A9. It does not validate `c`.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace quillbax::tok::unicode
