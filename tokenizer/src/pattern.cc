/*
 * Holds a pattern that is either a literal code-point string or an Oniguruma regex in Ruby syntax,
 * and finds its matches as code-point offsets. from_json fills exactly one of literal_ and regex_,
 * or leaves both empty for an empty literal; the compiled regex is owned and freed through
 * RegexFree. find picks a literal search or find_regex, which converts the UTF-32 text to UTF-8
 * for the engine and maps byte offsets back. Oniguruma is initialized once per process before the
 * first regex is compiled.
 */
#include "pattern.h"

#include <mutex>

#include <oniguruma.h>

#include "json_util.h"
#include "unicode.h"

namespace quillbax::tok::detail {

namespace {

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  // Compile errors come with error info and search errors do not, hence the two forms of the call.
  const int n = info != nullptr ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  // A negative length from the engine gives an empty message.
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<std::size_t>(n) : 0);
}

void initialize_onig() {
  static std::once_flag once;
  // call_once runs the setup once, even when several threads compile regexes at the same time.
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

struct RegionFree {
  // The 1 tells onig_region_free to free the region struct itself as well as its offset arrays.
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

}  // namespace

void Pattern::RegexFree::operator()(re_pattern_buffer* r) const { onig_free(r); }

Result<Pattern> Pattern::from_json(const nlohmann::json& value, std::string_view where) {
  const std::string name(where);
  const nlohmann::json* s = json_util::find(value, "String");
  const nlohmann::json* re = json_util::find(value, "Regex");
  // Exactly one of "String" and "Regex" must be present; both or neither is an error.
  if ((s == nullptr) == (re == nullptr)) return Err(name + " pattern is not {\"String\": ...} or {\"Regex\": ...}");
  const nlohmann::json& text = s != nullptr ? *s : *re;
  if (!text.is_string()) return Err(name + " pattern is not a string");
  const std::string utf8 = text.get<std::string>();
  Pattern p;
  if (s != nullptr) {
    if (unicode::decode_utf8(utf8, p.literal_) != std::string_view::npos) return Err(name + " pattern is not UTF-8");
    return p;
  }
  initialize_onig();
  OnigRegex regex = nullptr;
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(utf8.data());
  const int r = onig_new(&regex, begin, begin + utf8.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                         ONIG_SYNTAX_RUBY, &info);
  p.regex_.reset(regex);  // freed on every path below
  if (r != ONIG_NORMAL) return Err(name + " regex '" + utf8 + "': " + onig_message(r, &info));
  return p;
}

Status Pattern::find(std::u32string_view text, std::vector<Match>& out) const {
  // Nothing matches in an empty text, not even an empty pattern.
  if (text.empty()) return Ok();
  if (regex_) return find_regex(text, out);
  if (literal_.empty()) {
    // An empty literal matches at every position including the end, e.g. "ab" gives {0,0}, {1,1},
    // {2,2}.
    for (std::size_t i = 0; i <= text.size(); ++i) out.push_back({i, i});
    return Ok();
  }
  // The search resumes after each match, so matches never overlap: "aa" in "aaa" matches once, at
  // 0.
  for (std::size_t at = text.find(literal_); at != std::u32string_view::npos;
       at = text.find(literal_, at + literal_.size())) {
    out.push_back({at, at + literal_.size()});
  }
  return Ok();
}

Status Pattern::find_regex(std::u32string_view text, std::vector<Match>& out) const {
  // The engine works on UTF-8; map its byte offsets back to code points.
  std::string utf8;
  std::vector<std::size_t> index;  // code point index of each byte offset that starts one
  utf8.reserve(text.size());
  index.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t before = utf8.size();
    unicode::append_utf8(text[i], utf8);
    // Continuation bytes get a 0 entry and only the first byte of each character holds its
    // code-point index, so match offsets are read only at character starts.
    index.resize(utf8.size(), 0);
    index[before] = i;
  }
  // The byte offset one past the end maps to text.size(), so a match that ends at the end of the
  // text converts too.
  index.push_back(text.size());
  std::unique_ptr<OnigRegion, RegionFree> region(onig_region_new());
  if (!region) return Err(std::string("out of memory for a regex match"));
  const auto* str = reinterpret_cast<const OnigUChar*>(utf8.data());
  const OnigUChar* end = str + utf8.size();
  std::size_t start = 0;
  std::optional<std::size_t> last_end;
  // Using <= lets an empty match at the very end of the text be found.
  while (start <= utf8.size()) {
    const int r = onig_search(regex_.get(), str, end, str + start, end, region.get(), ONIG_OPTION_NONE);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) return Err("regex search failed: " + onig_message(r, nullptr));
    const auto b = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (b == e) {
      // Step over one character after an empty match.
      std::size_t next = e + 1;
      while (next < utf8.size() && (static_cast<unsigned char>(utf8[next]) & 0xC0) == 0x80) ++next;
      start = next;
      // An empty match right where the previous match ended is not reported: for a* on "aab", the
      // match 0..2 is followed by an empty match at 2, which is skipped, and the empty match at 3
      // is kept.
      if (last_end && *last_end == e) continue;
    } else {
      start = e;
    }
    out.push_back({index[b], index[e]});
    last_end = e;
  }
  return Ok();
}

}  // namespace quillbax::tok::detail
