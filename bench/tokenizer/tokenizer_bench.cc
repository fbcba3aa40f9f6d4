// Encodes a corpus with a tokenizer.json, either printing every encoding's
// ids (to compare with the reference library) or timing batch encoding.
//
//   tokenizer_bench TOKENIZER_JSON CORPUS_JSONL dump
//   tokenizer_bench TOKENIZER_JSON CORPUS_JSONL time BATCH ROUNDS
//
// Each corpus line is a JSON string (one text) or a two-string array (a pair).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillbax/tokenizer/tokenizer.h"

namespace {

using quillbax::tok::Encoding;
using quillbax::tok::TextPair;
using quillbax::tok::Tokenizer;

// A corpus holds one kind of item only. main rejects a corpus with both texts and pairs, and
// encode picks its path by which vector is non-empty.
struct Corpus {
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, std::string>> pairs;
};

bool load(const char* path, Corpus& c) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  // Lines are parsed without exceptions, so an unparsable or empty line becomes a discarded value,
  // matches neither branch and fails the whole load.
  while (std::getline(in, line)) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_string()) {
      c.texts.push_back(v.get<std::string>());
    } else if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string()) {
      c.pairs.emplace_back(v[0].get<std::string>(), v[1].get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

// Encodes items [begin, end) of the corpus (texts first, then pairs).
quillbax::Result<std::vector<Encoding>> encode(const Tokenizer& tok, const Corpus& c, std::size_t begin,
                                               std::size_t end) {
  // Items index texts when there are any, else pairs. begin and end must lie within the chosen
  // vector, which main keeps by clamping end to n.
  if (!c.texts.empty()) {
    std::vector<std::string_view> batch(c.texts.begin() + static_cast<std::ptrdiff_t>(begin),
                                        c.texts.begin() + static_cast<std::ptrdiff_t>(end));
    return tok.encode_batch(batch, true);
  }
  std::vector<TextPair> batch;
  for (std::size_t i = begin; i < end; ++i) batch.emplace_back(c.pairs[i].first, c.pairs[i].second);
  return tok.encode_pair_batch(batch, true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: tokenizer_bench TOKENIZER_JSON CORPUS_JSONL dump|time [BATCH ROUNDS]\n";
    return 2;
  }
  auto tok = Tokenizer::from_file(argv[1]);
  if (!tok) {
    std::cerr << tok.error() << "\n";
    return 1;
  }
  Corpus corpus;
  if (!load(argv[2], corpus) || (!corpus.texts.empty() && !corpus.pairs.empty())) {
    std::cerr << "cannot read the corpus " << argv[2] << "\n";
    return 1;
  }
  // n counts the items of whichever kind the corpus holds. An empty corpus gives n = 0, so dump
  // prints nothing and timing reports zero items.
  const std::size_t n = corpus.texts.empty() ? corpus.pairs.size() : corpus.texts.size();
  const std::string mode = argv[3];
  if (mode == "dump") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      // One item per call ties each output line to its corpus line. A failed encoding still writes
      // a line (ERROR), so later lines stay aligned.
      auto r = encode(*tok, corpus, i, i + 1);
      if (!r) {
        out += "ERROR\n";
        continue;
      }
      const Encoding& e = (*r)[0];
      for (std::size_t k = 0; k < e.ids.size(); ++k) {
        if (k > 0) out += ' ';
        out += std::to_string(e.ids[k]);
      }
      out += "\n";
    }
    // The whole dump is built in memory and written in one call.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  const std::size_t batch = argc > 4 ? std::stoul(argv[4]) : 32;
  const int rounds = argc > 5 ? std::stoi(argv[5]) : 3;
  double best = 1e30;
  std::size_t tokens = 0;
  // Only the fastest round's time is kept. tokens is reset each round, so the printed count is one
  // round's total.
  for (int r = 0; r < rounds; ++r) {
    tokens = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; i += batch) {
      // The last batch is cut short at n: with n = 70 and batch 32 the batches hold 32, 32 and 6
      // items.
      auto enc = encode(*tok, corpus, i, std::min(n, i + batch));
      if (!enc) {
        std::cerr << enc.error() << "\n";
        return 1;
      }
      for (const Encoding& e : *enc) tokens += e.ids.size();
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("{\"items\": %zu, \"tokens\": %zu, \"seconds\": %.6f}\n", n, tokens, best);
  return 0;
}
