// safetensors reading: the input as a whole file, opened both from memory and
// from disk (the mapped path), then every tensor read as float32.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillbax/tensor/safetensors.h"

namespace {

void read_all(const quillbax::nn::SafeTensors& st) {
  for (const auto& name : st.names()) {
    auto t = st.get(name);
    (void)t;
  }
  (void)st.metadata();
}

std::string temp_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/fuzz_safetensors." +
           std::to_string(::getpid()) + ".safetensors";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto st = quillbax::nn::SafeTensors::from_bytes(bytes); st.ok()) read_all(**st);

  const std::string path = temp_path();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
  std::fclose(f);
  if (written) {
    if (auto st = quillbax::nn::SafeTensors::open(path); st.ok()) read_all(**st);
  }
  std::remove(path.c_str());
  return 0;
}
