/*
 * Flattens one batch of tokenizer encodings into the three row-major arrays the encoder reads:
 * token ids, type ids and attention mask. Each row is copied in at b * len and stays 0 past its
 * own end. build_rows first fixes batch and len and rejects a product that would overflow. It then
 * allocates and fills the arrays in that order, turning allocation failures and per-encoding
 * length mismatches into a RowsError named after the array.
 */
#include "rows.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace quillbax::infer::local {
namespace {

// assign fills with 0, which is the padding value for all three arrays. bad_alloc and length_error
// become errors instead of escaping as exceptions.
Result<void, RowsError> allocate(std::vector<uint32_t>& v, size_t n, const char* step) {
  try {
    v.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return Err(RowsError{step, "out of memory for " + std::to_string(n) + " elements"});
  } catch (const std::length_error&) {
    return Err(RowsError{step, "too many elements: " + std::to_string(n)});
  }
  return {};
}

}  // namespace

Result<void, RowsError> build_rows(std::span<const tok::Encoding> encodings, bool with_type_ids, Rows& rows) {
  rows.batch = encodings.size();
  // len starts at 1, so an empty batch or all-empty encodings still give width 1. Encodings of 5
  // and 9 tokens give len 9, and row 0 keeps 4 trailing zeros.
  rows.len = 1;
  for (const tok::Encoding& e : encodings) rows.len = std::max(rows.len, e.ids.size());
  const size_t batch = rows.batch, len = rows.len;
  if (batch != 0 && len > std::numeric_limits<size_t>::max() / batch)
    return Err(RowsError{"token tensor", "a batch of " + std::to_string(batch) + " x " + std::to_string(len) +
                                             " tokens overflows"});
  const size_t n = batch * len;

  if (auto r = allocate(rows.ids, n, "token tensor"); !r.ok()) return r;
  for (size_t b = 0; b < batch; ++b) std::copy(encodings[b].ids.begin(), encodings[b].ids.end(), rows.ids.begin() + b * len);

  if (auto r = allocate(rows.type_ids, n, "type tensor"); !r.ok()) return r;
  // Without type ids, the array keeps the zeros from allocate.
  if (with_type_ids) {
    for (size_t b = 0; b < batch; ++b) {
      const auto& e = encodings[b];
      if (e.type_ids.size() != e.ids.size())
        return Err(RowsError{"type tensor", "encoding " + std::to_string(b) + " has " +
                                                std::to_string(e.type_ids.size()) + " type ids for " +
                                                std::to_string(e.ids.size()) + " tokens"});
      std::copy(e.type_ids.begin(), e.type_ids.end(), rows.type_ids.begin() + b * len);
    }
  }

  if (auto r = allocate(rows.mask, n, "mask tensor"); !r.ok()) return r;
  for (size_t b = 0; b < batch; ++b) {
    const auto& e = encodings[b];
    // An error here returns after ids and type_ids are already filled, so rows is left partly
    // built.
    if (e.attention_mask.size() != e.ids.size())
      return Err(RowsError{"mask tensor", "encoding " + std::to_string(b) + " has " +
                                              std::to_string(e.attention_mask.size()) + " mask values for " +
                                              std::to_string(e.ids.size()) + " tokens"});
    std::copy(e.attention_mask.begin(), e.attention_mask.end(), rows.mask.begin() + b * len);
  }
  return {};
}

}  // namespace quillbax::infer::local
