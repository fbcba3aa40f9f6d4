/*
 * Implements the helpers declared in test_support.h. Fixture paths resolve under the
 * QUILLBAX_ENCODER_FIXTURES directory, and expected() parses expected.json once and hands out that
 * one object. The safetensors reader and writer let a test take a fixture checkpoint apart, change
 * its tensors and write it back. TempDir and ScopedEnv undo their effect in their destructors.
 * read_file and write_file throw std::runtime_error on failure, so a missing or unwritable file
 * ends the test instead of yielding empty content.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillbax::infer::testing {

std::vector<std::vector<float>> to_vectors(const Embeddings& e) {
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < e.size(); ++i) out.emplace_back(e[i].vector.begin(), e[i].vector.end());
  return out;
}

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(QUILLBAX_ENCODER_FIXTURES) / name;
}

const nlohmann::json& expected() {
  // A function-local static is parsed on the first call only. If reading or parsing throws there,
  // the next call tries again.
  static const nlohmann::json j = nlohmann::json::parse(read_file(fixture("expected.json")));
  return j;
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created directory's name
  // afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qb-encoders-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from throwing inside a destructor. A failed removal
  // is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // trunc drops any earlier content. The stream state is checked only after the write, so failing
  // to open and failing to write give the same message.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void copy_snapshot(const std::string& fixture_name, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
    std::filesystem::copy_file(fixture(fixture_name) / f, to / f, std::filesystem::copy_options::overwrite_existing);
}

RawTensors read_safetensors(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  uint64_t n = 0;
  // Safetensors layout: an 8-byte header length n, then n bytes of JSON header, then the data.
  // data_offsets count from the first byte after the header. n is read in the host's byte order.
  std::memcpy(&n, bytes.data(), 8);
  const auto header = nlohmann::json::parse(bytes.substr(8, n));
  RawTensors out;
  for (const auto& [name, entry] : header.items()) {
    // __metadata__ is a free-form entry, not a tensor.
    if (name == "__metadata__") continue;
    RawTensor t;
    t.dtype = entry.at("dtype").get<std::string>();
    t.shape = entry.at("shape").get<std::vector<size_t>>();
    const auto begin = entry.at("data_offsets")[0].get<size_t>();
    const auto end = entry.at("data_offsets")[1].get<size_t>();
    t.bytes = bytes.substr(8 + n + begin, end - begin);
    out.emplace(name, std::move(t));
  }
  return out;
}

void write_safetensors(const std::filesystem::path& path, const RawTensors& tensors) {
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  for (const auto& [name, t] : tensors) {
    // Offsets run on in the map's key order, so tensors are packed with no gaps. For example,
    // tensors of 8 and 12 bytes get [0,8] and [8,20].
    header[name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {data.size(), data.size() + t.bytes.size()}}};
    data += t.bytes;
  }
  std::string h = header.dump();
  while (h.size() % 8 != 0) h.push_back(' ');
  std::string file(8, '\0');
  const uint64_t n = h.size();
  std::memcpy(file.data(), &n, 8);
  write_file(path, file + h + data);
}

RawTensor f32_tensor(std::vector<size_t> shape, const std::vector<float>& values) {
  // Four bytes per F32 value, copied in host byte order.
  RawTensor t{"F32", std::move(shape), std::string(values.size() * 4, '\0')};
  std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
  return t;
}

std::vector<float> f32_values(const RawTensor& t) {
  if (t.dtype != "F32") throw std::runtime_error("not an F32 tensor");
  std::vector<float> v(t.bytes.size() / 4);
  std::memcpy(v.data(), t.bytes.data(), t.bytes.size());
  return v;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The previous value is kept so the destructor can put it back, or unset the variable if there
  // was none.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace quillbax::infer::testing
