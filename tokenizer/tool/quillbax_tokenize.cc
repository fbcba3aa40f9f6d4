// quillbax-tokenize: encodes lines of standard input with a tokenizer.json
// file and writes the ids, type ids and attention masks as JSON lines.
//
// Exit statuses: 0 on success (also after --help), 1 when the tokenizer
// cannot be loaded or the batch fails (the message goes to standard output
// as {"error":"..."}), 2 for a usage error or a malformed input line (the
// message goes to standard error).
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillbax/result.h"
#include "quillbax/tokenizer/tokenizer.h"

namespace {

using nlohmann::json;
using quillbax::Err;
using quillbax::Result;
namespace tok = quillbax::tok;

// The full help text, printed on --help; fail_usage prints only its first line, the part up to and
// including the first newline.
constexpr std::string_view kUsage =
    "usage: quillbax-tokenize [--truncation MAX_LENGTH:STRATEGY:DIRECTION] TOKENIZER_JSON\n"
    "\n"
    "Reads one JSON value per line from standard input: a string (one text) or\n"
    "an array of two strings (a pair). Encodes all lines as one batch, with the\n"
    "tokenizer's special tokens, and writes one line per input line, in order:\n"
    "  {\"ids\":[...],\"type_ids\":[...],\"attention_mask\":[...]}\n"
    "\n"
    "When the input mixes texts and pairs, the texts are encoded as one batch\n"
    "and the pairs as another; the output keeps the input order, and padding to\n"
    "the batch's longest item applies within each of the two batches.\n"
    "A batch error names the failing item as \"text N\" or \"pair N\", N counting\n"
    "the texts, or the pairs, of the input from 0.\n"
    "\n"
    "options:\n"
    "  --truncation MAX_LENGTH:STRATEGY:DIRECTION\n"
    "        replaces the file's truncation (stride 0); STRATEGY is longest_first,\n"
    "        only_first or only_second, DIRECTION is left or right\n"
    "  -h, --help\n"
    "        prints this text\n"
    "\n"
    "exit status: 0 on success; 1 when the tokenizer cannot be loaded or the\n"
    "batch fails, with {\"error\":\"...\"} on standard output; 2 for a usage error\n"
    "or a malformed input line, with a message on standard error.\n";

// Filled by parse_args; when help is set, parse_args has returned early, so path is empty and any
// arguments after the help flag were never checked.
struct Options {
  std::optional<tok::TruncationParams> truncation;
  std::string path;
  bool help = false;
};

// Splits the setting at exactly two colons, so "128:only_first:left" gives length "128", strategy
// "only_first" and direction "left"; stride is always 0, and the strategy and direction names must
// match exactly.
Result<tok::TruncationParams> parse_truncation(std::string_view setting) {
  const std::string bad = "bad --truncation '" + std::string(setting) + "': ";
  const std::size_t c1 = setting.find(':');
  const std::size_t c2 = c1 == std::string_view::npos ? c1 : setting.find(':', c1 + 1);
  // Fewer than two colons, or a third one as in "1:a:b:c", fails the same way.
  if (c2 == std::string_view::npos || setting.find(':', c2 + 1) != std::string_view::npos)
    return Err(bad + "expected MAX_LENGTH:STRATEGY:DIRECTION");
  const std::string_view length = setting.substr(0, c1);
  const std::string_view strategy = setting.substr(c1 + 1, c2 - c1 - 1);
  const std::string_view direction = setting.substr(c2 + 1);

  tok::TruncationParams p;
  p.stride = 0;
  const char* end = length.data() + length.size();
  // An empty length, trailing text such as in "12x", and values out of max_length's range are all
  // rejected.
  auto [ptr, ec] = std::from_chars(length.data(), end, p.max_length);
  if (length.empty() || ec != std::errc() || ptr != end)
    return Err(bad + "MAX_LENGTH '" + std::string(length) + "' is not an unsigned integer");
  if (strategy == "longest_first") {
    p.strategy = tok::TruncationStrategy::LongestFirst;
  } else if (strategy == "only_first") {
    p.strategy = tok::TruncationStrategy::OnlyFirst;
  } else if (strategy == "only_second") {
    p.strategy = tok::TruncationStrategy::OnlySecond;
  } else {
    return Err(bad + "STRATEGY '" + std::string(strategy) + "' is not longest_first, only_first or only_second");
  }
  if (direction == "left") {
    p.direction = tok::TruncationDirection::Left;
  } else if (direction == "right") {
    p.direction = tok::TruncationDirection::Right;
  } else {
    return Err(bad + "DIRECTION '" + std::string(direction) + "' is not left or right");
  }
  return p;
}

// Arguments that are empty, are "-" or do not start with '-' are positional, as is everything
// after "--"; exactly one positional argument must remain. A help flag returns at once, but an
// earlier bad option has already returned its error.
Result<Options> parse_args(int argc, char** argv) {
  Options o;
  bool positional_only = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (positional_only || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.emplace_back(arg);
    } else if (arg == "--") {
      positional_only = true;
    } else if (arg == "-h" || arg == "--help") {
      o.help = true;
      return o;
    } else if (arg == "--truncation" || arg.starts_with("--truncation=")) {
      std::string_view value;
      if (arg == "--truncation") {
        if (i + 1 >= argc) return Err(std::string("--truncation needs a value"));
        // The next argument is taken as the value even when it starts with '-'.
        value = argv[++i];
      } else {
        value = arg.substr(std::string_view("--truncation=").size());
      }
      // Checked before parsing, so a second --truncation is rejected even when it repeats the same
      // value.
      if (o.truncation) return Err(std::string("--truncation given more than once"));
      QB_ASSIGN_OR_RETURN(o.truncation, parse_truncation(value));
    } else {
      return Err("unknown option '" + std::string(arg) + "'");
    }
  }
  if (positional.empty()) return Err(std::string("missing TOKENIZER_JSON"));
  // For example "a.json b.json" is rejected as "unexpected argument 'b.json'".
  if (positional.size() > 1) return Err("unexpected argument '" + positional[1] + "'");
  o.path = std::move(positional[0]);
  return o;
}

// One input line: a text, or a pair when `second` is set.
struct Item {
  std::string first;
  std::optional<std::string> second;
};

// number counts lines from 1. An empty line fails as "not JSON"; JSON whitespace, including a
// trailing carriage return, is accepted around the value.
Result<Item> parse_line(const std::string& line, std::size_t number) {
  const std::string where = "input line " + std::to_string(number) + ": ";
  json v;
  try {
    v = json::parse(line);
  } catch (const json::exception& e) {
    return Err(where + "not JSON: " + e.what());
  }
  if (v.is_string()) return Item{v.get<std::string>(), std::nullopt};
  if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string())
    return Item{v[0].get<std::string>(), v[1].get<std::string>()};
  // For example 42 reports "got number" and ["a"] reports "got an array of length 1".
  return Err(where + "expected a string or an array of two strings, got " +
             (v.is_array() ? "an array of length " + std::to_string(v.size()) : std::string(v.type_name())));
}

// Writes "key":[1,2,3] with no spaces, or "key":[] for an empty vector; key is written without
// escaping. Sixteen bytes hold any decimal uint32_t of at most ten digits, so the conversion
// result is not checked.
void append_array(std::string& out, std::string_view key, const std::vector<uint32_t>& values) {
  out += '"';
  out += key;
  out += "\":[";
  char buf[16];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, values[i]);
    (void)ec;
    out.append(buf, ptr);
  }
  out += ']';
}

// Each encoding becomes one line holding one JSON object, with its keys always in the order ids,
// type_ids, attention_mask.
void append_encoding(std::string& out, const tok::Encoding& e) {
  out += '{';
  append_array(out, "ids", e.ids);
  out += ',';
  append_array(out, "type_ids", e.type_ids);
  out += ',';
  append_array(out, "attention_mask", e.attention_mask);
  out += "}\n";
}

// Writes all of `text` to standard output; false when it could not.
bool write_stdout(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
  // Flushing even when text is empty makes buffered write errors show up here; callers then report
  // errno.
  return std::fflush(stdout) == 0;
}

int fail_usage(std::string_view message) {
  // Only the usage line follows the message, not the whole help text.
  std::cerr << "quillbax-tokenize: " << message << "\n" << kUsage.substr(0, kUsage.find('\n') + 1);
  return 2;
}

int fail_input(std::string_view message) {
  std::cerr << "quillbax-tokenize: " << message << "\n";
  return 2;
}

// Reports a load or batch failure on standard output.
int fail_tokenizer(const std::string& message) {
  json e = json::object();
  e["error"] = message;
  // File names and texts in a message need not be valid UTF-8.
  if (!write_stdout(e.dump(-1, ' ', false, json::error_handler_t::replace) + "\n")) {
    // If standard output fails, the error is shown on standard error instead, and the exit status
    // is still 1.
    std::cerr << "quillbax-tokenize: cannot write to standard output: " << std::strerror(errno) << "\n";
  }
  return 1;
}

int run(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options.ok()) return fail_usage(options.error());
  // Help is handled before standard input is read, so --help never waits for input.
  if (options->help) return write_stdout(kUsage) ? 0 : 1;

  std::ios::sync_with_stdio(false);  // standard input is read through std::cin only
  std::vector<Item> items;
  std::string line;
  // All of standard input is read and checked before the tokenizer is loaded, so a malformed line
  // exits with 2 even when the tokenizer file would also fail. A last line without a newline is
  // still read.
  for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
    auto item = parse_line(line, number);
    if (!item.ok()) return fail_input(item.error());
    items.push_back(std::move(item).value());
  }
  // End of input ends the loop normally; only a read error sets bad().
  if (std::cin.bad()) return fail_input("cannot read standard input");

  auto tokenizer = tok::Tokenizer::from_file(options->path);
  if (!tokenizer.ok()) return fail_tokenizer(tokenizer.error());
  if (options->truncation) {
    if (auto s = tokenizer->set_truncation(options->truncation); !s.ok()) return fail_tokenizer(s.error());
  }

  // Texts and pairs go to separate batches; each keeps its input order.
  std::vector<std::string_view> texts;
  std::vector<tok::TextPair> pairs;
  for (const Item& item : items) {
    if (item.second) {
      pairs.emplace_back(item.first, *item.second);
    } else {
      texts.emplace_back(item.first);
    }
  }
  std::vector<tok::Encoding> text_encodings;
  std::vector<tok::Encoding> pair_encodings;
  // An empty batch is not encoded; with no input at all, nothing is written and the exit status is
  // 0, though the tokenizer is still loaded.
  if (!texts.empty()) {
    auto r = tokenizer->encode_batch(texts, true);
    if (!r.ok()) return fail_tokenizer(r.error());
    text_encodings = std::move(r).value();
  }
  if (!pairs.empty()) {
    auto r = tokenizer->encode_pair_batch(pairs, true);
    if (!r.ok()) return fail_tokenizer(r.error());
    pair_encodings = std::move(r).value();
  }

  std::string out;
  std::size_t next_text = 0;
  std::size_t next_pair = 0;
  // Consumes the two result lists in step with the input: for text, pair, text it takes
  // text_encodings[0], pair_encodings[0], then text_encodings[1].
  for (const Item& item : items) {
    append_encoding(out, item.second ? pair_encodings[next_pair++] : text_encodings[next_text++]);
  }
  // The whole output is built first and written once, so a batch failure leaves no partial lines
  // on standard output.
  if (!write_stdout(out)) {
    std::cerr << "quillbax-tokenize: cannot write to standard output: " << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Exit statuses returned by run pass through unchanged.
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Only allocation failures and the like reach here.
    std::cerr << "quillbax-tokenize: " << e.what() << "\n";
    return 1;
  }
}
