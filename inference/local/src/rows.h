// Token rows for the encoder: the encodings of one batch, padded with 0 to
// the longest of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillbax/result.h"
#include "quillbax/tokenizer/tokenizer.h"

namespace quillbax::infer::local {

struct Rows {
  size_t batch = 0;
  size_t len = 0;  // the longest encoding, at least 1
  std::vector<uint32_t> ids, type_ids, mask;  // batch x len, row-major
};

// Which rows could not be built, and why.
struct RowsError {
  std::string step;  // "token tensor", "type tensor" or "mask tensor"
  std::string detail;
};

// Fills `rows` from `encodings`. Type ids come from the encodings when
// `with_type_ids`, else they are all 0.
Result<void, RowsError> build_rows(std::span<const tok::Encoding> encodings, bool with_type_ids, Rows& rows);

}  // namespace quillbax::infer::local
