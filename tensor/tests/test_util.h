// Helpers shared by the tensor tests: building safetensors files in memory
// and loading the reference checkpoints.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "quillbax/tensor/nn.h"

namespace quillbax::nn::testing {

// 8-byte little-endian length + header text + data.
inline std::string safetensors_bytes(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  std::uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  return out + header + data;
}

inline std::string f32_bytes(const std::vector<float>& v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), v.data(), s.size());
  return s;
}

// A file of named F32 tensors laid out one after the other.
struct F32File {
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  F32File& add(const std::string& name, std::vector<size_t> shape, const std::vector<float>& values) {
    size_t begin = data.size();
    data += f32_bytes(values);
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {begin, data.size()}}};
    return *this;
  }
  std::string bytes() const { return safetensors_bytes(header.dump(), data); }
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The configuration of a reference checkpoint (the tests' own small parser;
// the server's configuration reader lives with the encoders).
inline BertConfig read_config(const std::filesystem::path& dir) {
  auto j = nlohmann::json::parse(read_text(dir / "config.json"));
  BertConfig c;
  c.vocab_size = j.at("vocab_size");
  c.hidden_size = j.at("hidden_size");
  c.num_hidden_layers = j.at("num_hidden_layers");
  c.num_attention_heads = j.at("num_attention_heads");
  c.intermediate_size = j.at("intermediate_size");
  std::string act = j.at("hidden_act");
  c.hidden_act = act == "relu" ? HiddenAct::Relu : act == "geluapproximate" ? HiddenAct::GeluApproximate : HiddenAct::Gelu;
  c.max_position_embeddings = j.at("max_position_embeddings");
  c.type_vocab_size = j.at("type_vocab_size");
  c.layer_norm_eps = j.at("layer_norm_eps");
  c.pad_token_id = j.at("pad_token_id");
  if (j.contains("model_type")) c.model_type = j.at("model_type").get<std::string>();
  if (c.model_type == "roberta" || c.model_type == "xlm-roberta" || c.model_type == "camembert")
    c.positions = Positions::AfterPad;
  return c;
}

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(QUILLBAX_MODEL_FIXTURES) / name;
}

}  // namespace quillbax::nn::testing
