// The patterns of the Replace normaliser and the Split pre-tokeniser: a
// literal string or an Oniguruma regular expression (Ruby syntax, UTF-8),
// matched over code points.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillbax/result.h"

struct re_pattern_buffer;  // Oniguruma's regex_t

namespace quillbax::tok::detail {

class Pattern {
 public:
  // A match, in code points: [begin, end).
  struct Match {
    std::size_t begin;
    std::size_t end;
  };

  // {"String": "..."} (matched literally; an empty one matches at every
  // position, as an empty regex does) or {"Regex": "..."}; `where` names the
  // owner in errors.
  static Result<Pattern> from_json(const nlohmann::json& value, std::string_view where);

  // The non-overlapping matches in `text`, left to right; none in an empty
  // text. An empty match is found at most once per position and never right
  // where the previous match ended. Fails only when the regex engine does (for instance on its
  // backtracking limit).
  Status find(std::u32string_view text, std::vector<Match>& out) const;

 private:
  struct RegexFree {
    void operator()(re_pattern_buffer* r) const;
  };
  Status find_regex(std::u32string_view text, std::vector<Match>& out) const;

  std::u32string literal_;
  std::unique_ptr<re_pattern_buffer, RegexFree> regex_;
};

}  // namespace quillbax::tok::detail
