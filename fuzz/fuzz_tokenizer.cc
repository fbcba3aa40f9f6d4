// Tokenizer loading and encoding.
//
// The input is split at its first NUL byte. The part before it is loaded as a
// tokenizer.json; when it loads, the part after it is encoded with it. The
// whole input is also encoded as text with the real gte-small and
// ms-marco-MiniLM tokenizers (loaded once), as single texts and as pairs
// (split at the first newline), with and without truncation (OnlySecond to
// 16 tokens).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "quillbax/tokenizer/tokenizer.h"

using quillbax::tok::TextPair;
using quillbax::tok::Tokenizer;
using quillbax::tok::TruncationParams;
using quillbax::tok::TruncationStrategy;

namespace {

struct Fixed {
  std::vector<Tokenizer> plain;
  std::vector<Tokenizer> truncating;
};

Tokenizer load(const char* folder) {
  const std::string path = std::string(QUILLBAX_MODELS_META) + "/" + folder + "/tokenizer.json";
  auto t = Tokenizer::from_file(path);
  if (!t.ok()) {
    std::fprintf(stderr, "fuzz_tokenizer: cannot load %s: %s\n", path.c_str(), t.error().c_str());
    std::abort();
  }
  return std::move(t).value();
}

const Fixed& fixed() {
  static const Fixed f = [] {
    Fixed out;
    for (const char* folder : {"thenlper--gte-small", "cross-encoder--ms-marco-MiniLM-L-6-v2"}) {
      out.plain.push_back(load(folder));
      Tokenizer t = load(folder);
      TruncationParams p;
      p.max_length = 16;
      p.strategy = TruncationStrategy::OnlySecond;
      if (auto st = t.set_truncation(p); !st.ok()) {
        std::fprintf(stderr, "fuzz_tokenizer: set_truncation: %s\n", st.error().c_str());
        std::abort();
      }
      out.truncating.push_back(std::move(t));
    }
    return out;
  }();
  return f;
}

void encode(const Tokenizer& t, std::string_view text) {
  const std::string_view texts[] = {text, std::string_view()};
  for (bool special : {true, false}) {
    auto e = t.encode_batch(texts, special);
    (void)e;
  }
  const std::size_t nl = text.find('\n');
  const TextPair pairs[] = {
      nl == std::string_view::npos ? TextPair{text, text}
                                   : TextPair{text.substr(0, nl), text.substr(nl + 1)},
      TextPair{std::string_view("query"), text},
  };
  for (bool special : {true, false}) {
    auto e = t.encode_pair_batch(pairs, special);
    (void)e;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::size_t nul = input.find('\0');
  if (nul != std::string_view::npos) {
    if (auto t = Tokenizer::from_json(input.substr(0, nul)); t.ok()) {
      encode(*t, input.substr(nul + 1));
      TruncationParams p;
      p.max_length = 16;
      p.strategy = TruncationStrategy::OnlySecond;
      if (t->set_truncation(p).ok()) encode(*t, input.substr(nul + 1));
    }
  }

  const Fixed& f = fixed();
  for (const auto& t : f.plain) encode(t, input);
  for (const auto& t : f.truncating) encode(t, input);
  return 0;
}
