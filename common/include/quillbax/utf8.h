// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no cut-off sequences.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillbax {

// The offset of the first byte that does not begin a well-formed sequence,
// or std::string_view::npos when the whole text is well formed.
inline std::size_t utf8_error_offset(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = s[i + k];
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (!ok) return i;
    i += len;
  }
  return std::string_view::npos;
}

inline bool valid_utf8(std::string_view text) { return utf8_error_offset(text) == std::string_view::npos; }

}  // namespace quillbax
