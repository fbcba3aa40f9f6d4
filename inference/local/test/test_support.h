// Helpers for the local encoder tests: fixture paths, scratch snapshot
// folders, a small safetensors reader/writer for making broken checkpoints,
// and environment / stderr capture.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quillbax/infer/backend.h"

namespace quillbax::infer::testing {

// tests/fixtures/encoders/<name>
std::filesystem::path fixture(const std::string& name);
// tests/fixtures/encoders/expected.json
const nlohmann::json& expected();

// A fresh directory, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Copies config.json, tokenizer.json and model.safetensors of a fixture.
void copy_snapshot(const std::string& fixture_name, const std::filesystem::path& to);

// One tensor of a safetensors file, bytes as stored.
struct RawTensor {
  std::string dtype;
  std::vector<size_t> shape;
  std::string bytes;
};
using RawTensors = std::map<std::string, RawTensor>;

RawTensors read_safetensors(const std::filesystem::path& path);
void write_safetensors(const std::filesystem::path& path, const RawTensors& tensors);
RawTensor f32_tensor(std::vector<size_t> shape, const std::vector<float>& values);
// Values of an F32 tensor.
std::vector<float> f32_values(const RawTensor& t);

// The vectors of an embedding call, copied out.
std::vector<std::vector<float>> to_vectors(const Embeddings& e);

// Sets (or, with nullopt, unsets) an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quillbax::infer::testing
