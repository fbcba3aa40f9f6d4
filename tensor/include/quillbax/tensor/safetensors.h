// Reading weights from a safetensors file.
//
// A safetensors file is an 8-byte little-endian header length N, N bytes of
// JSON describing every tensor (element type, shape, byte range), then the
// raw little-endian tensor data. SafeTensors maps the file read-only and
// validates the whole header when it opens: the length, the JSON object, each
// entry's dtype / shape / byte range, overflow of every size product, that
// ranges lie inside the data area and do not overlap, and that names are
// unique. After a successful open, no tensor access can read outside the
// mapping, whatever the file held.
//
// Tensors are converted to float32 on access (F32, F16, BF16, F64). Other
// dtypes known to the format (integers, bool, 8-bit floats) are accepted in
// the header, so a checkpoint carrying e.g. an I64 buffer still opens, but
// get() refuses them.
//
// The mapping is private and read-only; the pages a get() read are handed
// back to the kernel afterwards, so loading a checkpoint does not keep the
// file resident next to the converted weights. The file must not be truncated
// by someone else while it is open (the kernel would signal SIGBUS on access).
//
// Thread safety: an opened SafeTensors is immutable; any number of threads
// may call its const methods at once. WeightLookup is a small value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillbax/result.h"
#include "quillbax/tensor/tensor.h"

namespace quillbax::nn {

enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U64, U32, U16, U8, Bool, F8E5M2, F8E4M3 };

// "F32", "BF16", ...: the spelling of the file format.
std::string_view dtype_name(DType t);

class SafeTensors {
 public:
  struct Entry {
    DType dtype;
    std::vector<size_t> shape;
    size_t begin = 0;  // byte offsets into the data area
    size_t end = 0;
  };

  // Maps and validates the file. Errors name the file's defect, e.g.
  // "header length 4096 exceeds the file size 100".
  static Result<std::shared_ptr<const SafeTensors>> open(const std::filesystem::path& path);
  // Same validation over bytes already in memory (copied).
  static Result<std::shared_ptr<const SafeTensors>> from_bytes(std::string_view bytes);

  ~SafeTensors();
  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;

  // Tensor names, sorted.
  std::vector<std::string> names() const;
  bool contains(std::string_view name) const;
  // nullptr when absent.
  const Entry* entry(std::string_view name) const;
  // The "__metadata__" object (string to string), empty when absent.
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

  // The named tensor converted to float32. Errors: "missing tensor <name>",
  // "tensor <name> has dtype I64, which cannot be read as float32".
  Result<Tensor> get(std::string_view name) const;
  // Converts into caller-provided storage of exactly the tensor's element
  // count (lets callers widen straight into their final buffers).
  Status get_into(std::string_view name, std::span<float> out) const;

 private:
  SafeTensors() = default;
  static Result<std::shared_ptr<const SafeTensors>> parse(std::shared_ptr<SafeTensors> st);

  const std::uint8_t* base_ = nullptr;  // whole file
  size_t size_ = 0;
  size_t data_offset_ = 0;              // 8 + header length
  bool mapped_ = false;
  std::vector<std::uint8_t> owned_;     // for from_bytes
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string, std::string> metadata_;
};

// Weight lookup under a dotted prefix that can be extended one component at
// a time: WeightLookup(st).pp("encoder").pp("layer").pp("0") looks names up
// under "encoder.layer.0.".
class WeightLookup {
 public:
  explicit WeightLookup(std::shared_ptr<const SafeTensors> st, std::string prefix = "");

  // A lookup under prefix() + component + ".".
  WeightLookup pp(std::string_view component) const;
  const std::string& prefix() const { return prefix_; }
  const std::shared_ptr<const SafeTensors>& file() const { return st_; }

  // `name` is relative to the prefix.
  bool contains(std::string_view name) const;
  // The tensor prefix()+name as float32, which must have exactly `shape`.
  // Errors: "missing tensor <full name>",
  // "shape mismatch for <full name>: expected [a, b], got [c, d]", or the
  // dtype error of SafeTensors::get.
  Result<Tensor> get(std::string_view name, std::vector<size_t> shape) const;
  // Same checks, converting into caller storage of the shape's size.
  Status get_into(std::string_view name, const std::vector<size_t>& shape, std::span<float> out) const;

 private:
  std::shared_ptr<const SafeTensors> st_;
  std::string prefix_;
};

}  // namespace quillbax::nn
