// Shared by the tokenizer tests: reading the generators' golden fixtures
// (tools/tokenizer/gen_*fixtures.py), checking a case or one batch of it
// against the reference library's encodings, and checking that one loaded
// tokenizer gives the same encodings on many threads at once.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillbax/tokenizer/tokenizer.h"

namespace quillbax::tok::golden {

using nlohmann::json;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "v v*n ...": the generators' run-length form.
inline std::vector<uint32_t> unpack(const std::string& text) {
  std::vector<uint32_t> out;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    const auto star = item.find('*');
    const auto v = static_cast<uint32_t>(std::stoul(item.substr(0, star)));
    const std::size_t n = star == std::string::npos ? 1 : std::stoul(item.substr(star + 1));
    out.insert(out.end(), n, v);
  }
  return out;
}

inline std::string show(const std::vector<uint32_t>& v) {
  std::string s;
  for (uint32_t x : v) {
    if (!s.empty()) s += ' ';
    s += std::to_string(x);
  }
  return s;
}

// A case's "patch": extra added tokens, fields merged into the model, or
// whole top-level parts replaced.
inline void apply_patch(json& obj, const json& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.key() == "extra_added_tokens") {
      for (const json& t : it.value()) obj["added_tokens"].push_back(t);
    } else if (it.key() == "model_fields") {
      obj["model"].update(it.value());
    } else {
      obj[it.key()] = it.value();
    }
  }
}

inline TruncationParams truncation_of(const json& t) {
  TruncationParams p;
  p.max_length = t["max_length"];
  p.stride = t.value("stride", 0);
  const std::string strategy = t.value("strategy", "longest_first");
  p.strategy = strategy == "only_first"    ? TruncationStrategy::OnlyFirst
               : strategy == "only_second" ? TruncationStrategy::OnlySecond
                                           : TruncationStrategy::LongestFirst;
  p.direction = t.value("direction", "right") == "left" ? TruncationDirection::Left : TruncationDirection::Right;
  return p;
}

// Encodes one batch of a case (texts or pairs, indices into `strings`) and
// compares every id, type id and mask value with the reference's; a batch
// the reference refused must be refused here too.
inline void expect_batch(const Tokenizer& tok, const json& batch, const json& strings, bool add_special) {
  std::vector<std::string> inputs;  // for messages
  Result<std::vector<Encoding>> got = Err("not run");
  if (batch.contains("texts")) {
    std::vector<std::string_view> texts;
    for (const json& i : batch["texts"]) {
      texts.push_back(strings[i.get<std::size_t>()].get_ref<const std::string&>());
      inputs.emplace_back(texts.back());
    }
    got = tok.encode_batch(texts, add_special);
  } else {
    std::vector<TextPair> pairs;
    for (const json& p : batch["pairs"]) {
      pairs.emplace_back(strings[p[0].get<std::size_t>()].get_ref<const std::string&>(),
                         strings[p[1].get<std::size_t>()].get_ref<const std::string&>());
      inputs.push_back(std::string(pairs.back().first) + " | " + std::string(pairs.back().second));
    }
    got = tok.encode_pair_batch(pairs, add_special);
  }
  if (batch.contains("error")) {
    EXPECT_FALSE(got.ok()) << "the reference refused this batch (" << batch["error"].get<std::string>()
                           << ") but it encoded; first input: " << json(inputs.at(0)).dump();
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error() << "; first input: " << json(inputs.at(0)).dump();
  const json& expected = batch["encodings"];
  ASSERT_EQ(got->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Encoding& e = (*got)[i];
    const std::string text = json(inputs[i]).dump();
    EXPECT_EQ(show(e.ids), show(unpack(expected[i]["ids"]))) << "ids of " << text;
    EXPECT_EQ(show(e.type_ids), show(unpack(expected[i]["type_ids"]))) << "type ids of " << text;
    EXPECT_EQ(show(e.attention_mask), show(unpack(expected[i]["attention_mask"]))) << "mask of " << text;
  }
}

// A case whose truncation (if any) holds for all its batches.
inline void expect_case(Tokenizer& tok, const json& c, const json& strings) {
  if (c.contains("truncation")) {
    auto set = tok.set_truncation(truncation_of(c["truncation"]));
    ASSERT_TRUE(set.ok()) << set.error();
  }
  const bool add_special = c.value("add_special_tokens", true);
  for (const json& batch : c["batches"]) expect_batch(tok, batch, strings, add_special);
}

// Four threads encode `texts` `rounds` times each with the one tokenizer;
// every round must give the ids and masks a single call gives.
inline void expect_same_from_threads(const Tokenizer& tok, const std::vector<std::string>& owned, int rounds) {
  std::vector<std::string_view> texts(owned.begin(), owned.end());
  auto expected = tok.encode_batch(texts, true);
  ASSERT_TRUE(expected.ok()) << expected.error();
  std::vector<int> same(4, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < rounds; ++round) {
        auto got = tok.encode_batch(texts, true);
        bool equal = got.ok() && got->size() == expected->size();
        for (std::size_t i = 0; equal && i < got->size(); ++i)
          equal = (*got)[i].ids == (*expected)[i].ids && (*got)[i].attention_mask == (*expected)[i].attention_mask;
        same[k] += equal ? 1 : 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(same, std::vector<int>(4, rounds));
}

inline std::vector<std::size_t> case_indices(const json& fixture) {
  std::vector<std::size_t> v(fixture["cases"].size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

// A test name from the case's index and name.
inline std::string case_name(const json& fixture, std::size_t index) {
  std::string out;
  for (char ch : fixture["cases"][index]["name"].get<std::string>())
    out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return std::to_string(index) + "_" + out;
}

}  // namespace quillbax::tok::golden
