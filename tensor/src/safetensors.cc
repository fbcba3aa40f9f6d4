/*
 * Reads the safetensors format: an 8-byte little-endian header length, a JSON header giving each
 * tensor's dtype, shape and byte range, then the data area those ranges index. open maps a file
 * read-only and from_bytes copies a buffer; both then hand the object to parse, which checks every
 * entry and fills entries_ and metadata_ before the object is shared as const. get and get_into
 * convert one tensor's bytes to float32. WeightLookup holds a shared SafeTensors plus a name
 * prefix; pp nests prefixes, and its lookups compare the expected shape before reading.
 */
#include "quillbax/tensor/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace quillbax::nn {
namespace {

// The header length and F32/F64 data are copied straight into host values, which is only correct
// on a little-endian host.
static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian");

// Headers beyond this are refused rather than parsed (real ones are a few
// hundred KB at most).
constexpr std::uint64_t kMaxHeaderBytes = 100u << 20;

// One dtype as spelled in the header, its enum value and its element size in bytes.
struct DTypeInfo {
  std::string_view name;
  DType type;
  size_t size;
};

// The one table that find_dtype, dtype_size and dtype_name search in order; a dtype spelled any
// other way makes parse refuse the tensor.
constexpr DTypeInfo kDTypes[] = {
    {"F64", DType::F64, 8},     {"F32", DType::F32, 4},   {"F16", DType::F16, 2},
    {"BF16", DType::BF16, 2},   {"I64", DType::I64, 8},   {"I32", DType::I32, 4},
    {"I16", DType::I16, 2},     {"I8", DType::I8, 1},     {"U64", DType::U64, 8},
    {"U32", DType::U32, 4},     {"U16", DType::U16, 2},   {"U8", DType::U8, 1},
    {"BOOL", DType::Bool, 1},   {"F8_E5M2", DType::F8E5M2, 1}, {"F8_E4M3", DType::F8E4M3, 1},
};

const DTypeInfo* find_dtype(std::string_view name) {
  for (const auto& d : kDTypes)
    if (d.name == name) return &d;
  return nullptr;
}

// Yields 0 for a type not in the table; entries built by parse always carry a tabled dtype.
size_t dtype_size(DType t) {
  for (const auto& d : kDTypes)
    if (d.type == t) return d.size;
  return 0;
}

std::string errno_text(int e) { return std::strerror(e); }

// IEEE binary16 to binary32, exact for every input (subnormals, inf, NaN).
inline float half_to_float(std::uint16_t h) {
  // The sign moves from bit 15 of the half to bit 31 of the float.
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t man = h & 0x3ffu;
  std::uint32_t bits;
  // All-ones exponent: infinity when the mantissa is 0, otherwise NaN with its payload moved to
  // the top of the float mantissa.
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (man << 13);
  } else if (exp != 0) {
    // Rebias from 15 to 127 adds 112: 1.0 is 0x3C00, exponent 15, which becomes 127 with mantissa
    // 0.
    bits = sign | ((exp + 112) << 23) | (man << 13);
  } else {
    // Zero or subnormal: man * 2^-24, exact in float.
    float f = static_cast<float>(man) * 0x1p-24f;
    bits = sign | std::bit_cast<std::uint32_t>(f);
  }
  return std::bit_cast<float>(bits);
}

// The memcpy reads each half whatever the alignment of src, since tensor offsets inside the data
// area need not be even.
__attribute__((target_clones("avx512f", "avx2", "default"))) void widen_f16(const std::uint8_t* src, float* dst,
                                                                            size_t n) {
  for (size_t i = 0; i < n; ++i) {
    std::uint16_t h;
    std::memcpy(&h, src + 2 * i, 2);
    dst[i] = half_to_float(h);
  }
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void widen_bf16(const std::uint8_t* src, float* dst,
                                                                             size_t n) {
  for (size_t i = 0; i < n; ++i) {
    std::uint16_t h;
    std::memcpy(&h, src + 2 * i, 2);
    // A bfloat16 is the top 16 bits of a float, so shifting it up is exact.
    dst[i] = std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16);
  }
}

void widen_f64(const std::uint8_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    double d;
    std::memcpy(&d, src + 8 * i, 8);
    dst[i] = static_cast<float>(d);
  }
}

// Returns the pages fully inside [p, p + n) of a read-only file mapping to the
// kernel; they are read again from the file if touched later.
void release_pages(const std::uint8_t* p, size_t n) {
  // begin rounds up and end rounds down to page boundaries: with 4096-byte pages, p = 0x1010 and n
  // = 0x3000 release only 0x2000 to 0x4000, keeping the partial pages shared with the header or
  // neighbouring tensors.
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  auto end = (reinterpret_cast<std::uintptr_t>(p) + n) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

std::string_view dtype_name(DType t) {
  for (const auto& d : kDTypes)
    if (d.type == t) return d.name;
  return "?";
}

// Only a mapping is unmapped; bytes from from_bytes live in owned_ and go with it.
SafeTensors::~SafeTensors() {
  if (mapped_ && base_ != nullptr) munmap(const_cast<std::uint8_t*>(base_), size_);
}

Result<std::shared_ptr<const SafeTensors>> SafeTensors::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("cannot open " + path.string() + ": " + errno_text(errno));
  struct stat sb {};
  if (fstat(fd, &sb) != 0) {
    int e = errno;
    ::close(fd);
    return Err("cannot stat " + path.string() + ": " + errno_text(e));
  }
  // Refusing anything but a regular file keeps st_size meaningful as the length to map.
  if (!S_ISREG(sb.st_mode)) {
    ::close(fd);
    return Err(path.string() + " is not a regular file");
  }
  auto st = std::shared_ptr<SafeTensors>(new SafeTensors());
  st->size_ = static_cast<size_t>(sb.st_size);
  // A zero-length mapping cannot be made, so an empty file keeps base_ null and is refused by
  // parse's length check.
  if (st->size_ > 0) {
    void* p = mmap(nullptr, st->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return Err("cannot map " + path.string() + ": " + errno_text(e));
    }
    st->base_ = static_cast<const std::uint8_t*>(p);
    st->mapped_ = true;
  }
  ::close(fd);
  return parse(std::move(st));
}

Result<std::shared_ptr<const SafeTensors>> SafeTensors::from_bytes(std::string_view bytes) {
  auto st = std::shared_ptr<SafeTensors>(new SafeTensors());
  // base_ points into owned_, which must not be resized afterwards.
  st->owned_.assign(bytes.begin(), bytes.end());
  st->base_ = st->owned_.data();
  st->size_ = st->owned_.size();
  return parse(std::move(st));
}

Result<std::shared_ptr<const SafeTensors>> SafeTensors::parse(std::shared_ptr<SafeTensors> st) {
  using nlohmann::json;
  if (st->size_ < 8) {
    return Err("file of " + std::to_string(st->size_) + " bytes is too short for a safetensors header");
  }
  std::uint64_t n = 0;
  std::memcpy(&n, st->base_, 8);
  // Comparing with size_ - 8 instead of n + 8 avoids overflow for a length near 2^64; size_ >= 8
  // is already known.
  if (n > st->size_ - 8) {
    return Err("header length " + std::to_string(n) + " exceeds the file size " + std::to_string(st->size_));
  }
  if (n > kMaxHeaderBytes) return Err("header length " + std::to_string(n) + " is too large");
  std::string_view text(reinterpret_cast<const char*>(st->base_ + 8), static_cast<size_t>(n));
  // data_offsets in the header count from here, the first byte after the JSON.
  st->data_offset_ = 8 + static_cast<size_t>(n);
  const size_t data_size = st->size_ - st->data_offset_;

  // Duplicate names at the top level must be refused, but the JSON library
  // keeps the last one silently: watch the keys as they are parsed.
  std::set<std::string> seen;
  std::string duplicate;
  // Depth-1 keys are the tensor names and __metadata__; only the first repeat is kept, and
  // returning true keeps every parsed value.
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!seen.insert(k).second) duplicate = k;
    }
    return true;
  };
  // With exceptions off, malformed JSON gives a discarded value instead of throwing.
  json header = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (header.is_discarded()) return Err(std::string("header is not valid JSON"));
  if (!header.is_object()) return Err(std::string("header is not a JSON object"));
  if (!duplicate.empty()) return Err("header names tensor " + duplicate + " more than once");

  // Each tensor's [begin, end) with its name, checked for overlap once all entries are read.
  std::vector<std::pair<std::pair<size_t, size_t>, std::string>> ranges;
  for (auto& [name, value] : header.items()) {
    // __metadata__ is not a tensor: its values must all be strings and go to metadata_ only.
    if (name == "__metadata__") {
      if (!value.is_object()) return Err(std::string("__metadata__ is not a JSON object"));
      for (auto& [k, v] : value.items()) {
        if (!v.is_string()) return Err("__metadata__ value of " + k + " is not a string");
        st->metadata_[k] = v.get<std::string>();
      }
      continue;
    }
    auto bad = [&](const std::string& why) { return Err("tensor " + name + ": " + why); };
    if (!value.is_object()) return bad("entry is not a JSON object");
    auto dt = value.find("dtype");
    auto sh = value.find("shape");
    auto off = value.find("data_offsets");
    if (dt == value.end() || !dt->is_string()) return bad("missing or invalid dtype");
    if (sh == value.end() || !sh->is_array()) return bad("missing or invalid shape");
    if (off == value.end() || !off->is_array() || off->size() != 2) return bad("missing or invalid data_offsets");
    const DTypeInfo* info = find_dtype(dt->get_ref<const std::string&>());
    if (info == nullptr) return bad("unknown dtype " + dt->get<std::string>());
    Entry e;
    e.dtype = info->type;
    for (const auto& d : *sh) {
      // Negative numbers and non-integers fail is_number_unsigned and are refused.
      if (!d.is_number_unsigned()) return bad("shape is not a list of non-negative integers");
      e.shape.push_back(static_cast<size_t>(d.get<std::uint64_t>()));
    }
    for (const auto& o : *off)
      if (!o.is_number_unsigned()) return bad("data_offsets are not non-negative integers");
    std::uint64_t b = (*off)[0].get<std::uint64_t>(), en = (*off)[1].get<std::uint64_t>();
    // Together with the next check this gives begin <= end <= data_size, so every range lies in
    // the data area.
    if (b > en) return bad("data_offsets begin " + std::to_string(b) + " is after end " + std::to_string(en));
    if (en > data_size) {
      return bad("data_offsets end " + std::to_string(en) + " is beyond the data area of " +
                 std::to_string(data_size) + " bytes");
    }
    auto numel = checked_numel(e.shape);
    size_t elems = numel.ok() ? *numel : 0;
    // The element count times the element size is checked for overflow before it is formed.
    if (!numel.ok() || elems > std::numeric_limits<size_t>::max() / info->size) {
      return bad("shape " + format_shape(e.shape) + " is too large");
    }
    // The byte range must fit the shape exactly: shape [2, 3] of F16 needs 12 bytes, so
    // data_offsets must differ by 12.
    if (elems * info->size != en - b) {
      return bad("shape " + format_shape(e.shape) + " of " + std::string(info->name) + " needs " +
                 std::to_string(elems * info->size) + " bytes, data_offsets give " + std::to_string(en - b));
    }
    e.begin = static_cast<size_t>(b);
    e.end = static_cast<size_t>(en);
    ranges.push_back({{e.begin, e.end}, name});
    st->entries_.emplace(name, std::move(e));
  }
  // After sorting by begin, any overlap shows between neighbours: ranges before a first overlap
  // are disjoint and ordered, so none ends later than the one just before.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first.first < ranges[i - 1].first.second) {
      return Err("tensors " + ranges[i - 1].second + " and " + ranges[i].second + " overlap in the data area");
    }
  }
  return std::shared_ptr<const SafeTensors>(std::move(st));
}

std::vector<std::string> SafeTensors::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

bool SafeTensors::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

const SafeTensors::Entry* SafeTensors::entry(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// Allocates a zeroed tensor of the stored shape and fills it through get_into, sharing its count
// check and conversion.
Result<Tensor> SafeTensors::get(std::string_view name) const {
  const Entry* e = entry(name);
  if (e == nullptr) return Err("missing tensor " + std::string(name));
  QB_ASSIGN_OR_RETURN(Tensor t, Tensor::zeros(e->shape));
  QB_TRY(get_into(name, t.values()));
  return t;
}

Status SafeTensors::get_into(std::string_view name, std::span<float> out) const {
  const Entry* e = entry(name);
  if (e == nullptr) return Err("missing tensor " + std::string(name));
  const size_t bytes = e->end - e->begin;
  // parse made the byte range equal the element count times the size, so this division is exact.
  const size_t n = bytes / dtype_size(e->dtype);
  if (out.size() != n) {
    return Err("tensor " + std::string(name) + " has " + std::to_string(n) + " elements, the buffer " +
               std::to_string(out.size()));
  }
  const std::uint8_t* src = base_ + data_offset_ + e->begin;
  switch (e->dtype) {
    case DType::F32:
      // An empty span may have a null data pointer, which memcpy must not receive.
      if (n > 0) std::memcpy(out.data(), src, bytes);
      break;
    case DType::F16:
      widen_f16(src, out.data(), n);
      break;
    case DType::BF16:
      widen_bf16(src, out.data(), n);
      break;
    case DType::F64:
      widen_f64(src, out.data(), n);
      break;
    // Integer, bool and 8-bit float tensors are refused here even though parse accepts them.
    default:
      return Err("tensor " + std::string(name) + " has dtype " + std::string(dtype_name(e->dtype)) +
                 ", which cannot be read as float32");
  }
  // Once converted, the tensor's file pages are dropped, so memory is held only by the copy;
  // reading it again reloads them from the file.
  if (mapped_) release_pages(src, bytes);
  return Ok();
}

WeightLookup::WeightLookup(std::shared_ptr<const SafeTensors> st, std::string prefix)
    : st_(std::move(st)), prefix_(std::move(prefix)) {}

// Appends the component and a dot: prefix "encoder." with "layer" gives "encoder.layer.".
WeightLookup WeightLookup::pp(std::string_view component) const {
  std::string p = prefix_;
  p += component;
  p += '.';
  return WeightLookup(st_, std::move(p));
}

bool WeightLookup::contains(std::string_view name) const {
  // A lookup without a SafeTensors reports every name as absent.
  return st_ != nullptr && st_->contains(prefix_ + std::string(name));
}

Status WeightLookup::get_into(std::string_view name, const std::vector<size_t>& shape, std::span<float> out) const {
  std::string full = prefix_ + std::string(name);
  const SafeTensors::Entry* e = st_ == nullptr ? nullptr : st_->entry(full);
  if (e == nullptr) return Err("missing tensor " + full);
  // The shape must match dimension by dimension, not just in element count.
  if (e->shape != shape) {
    return Err("shape mismatch for " + full + ": expected " + format_shape(shape) + ", got " +
               format_shape(e->shape));
  }
  return st_->get_into(full, out);
}

Result<Tensor> WeightLookup::get(std::string_view name, std::vector<size_t> shape) const {
  std::string full = prefix_ + std::string(name);
  const SafeTensors::Entry* e = st_ == nullptr ? nullptr : st_->entry(full);
  if (e == nullptr) return Err("missing tensor " + full);
  if (e->shape != shape) {
    return Err("shape mismatch for " + full + ": expected " + format_shape(shape) + ", got " +
               format_shape(e->shape));
  }
  // Goes through SafeTensors::get, which finds the entry again and allocates the tensor.
  return st_->get(full);
}

}  // namespace quillbax::nn
