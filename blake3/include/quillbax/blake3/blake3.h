// BLAKE3, standard unkeyed hash mode.
//
// Blake3Hasher hashes input given in any number of pieces; blake3() hashes
// one buffer. Output is 32 bytes by default; finalize_xof gives any length
// of extended output, whose first 32 bytes are the default output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillbax {

inline constexpr size_t kBlake3OutLen = 32;

class Blake3Hasher {
 public:
  Blake3Hasher();

  void update(std::span<const uint8_t> input);
  void update(std::string_view input);

  // The hash of everything given so far. The hasher stays usable: more
  // input may follow and finalize may be called again.
  std::array<uint8_t, kBlake3OutLen> finalize() const;
  // Extended output: fills `out` with the first out.size() output bytes.
  void finalize_xof(std::span<uint8_t> out) const;

 private:
  static constexpr size_t kBlockLen = 64;
  static constexpr size_t kChunkLen = 1024;
  // Enough for 2^54 chunks, more than a 64-bit input length can reach.
  static constexpr size_t kMaxDepth = 54;

  using Words = std::array<uint32_t, 8>;

  // The chunk being filled: its chaining value, its counter and the block
  // not yet compressed (kept back because it may be the chunk's last).
  struct Chunk {
    Words cv;
    uint64_t counter = 0;
    std::array<uint8_t, kBlockLen> block{};
    size_t block_len = 0;
    size_t blocks_compressed = 0;

    size_t len() const { return blocks_compressed * kBlockLen + block_len; }
  };

  // The inputs of a compression that can still produce a chaining value or
  // any amount of root output.
  struct Output {
    Words cv;
    std::array<uint32_t, 16> block;
    uint64_t counter;
    uint32_t block_len;
    uint32_t flags;

    Words chaining_value() const;
    void root_bytes(std::span<uint8_t> out) const;
  };

  static Chunk new_chunk(uint64_t counter);
  static void chunk_update(Chunk& chunk, std::span<const uint8_t> input);
  static Output chunk_output(const Chunk& chunk);
  static Output parent_output(const Words& left, const Words& right);
  void push_chunk_cv(Words cv, uint64_t total_chunks);

  Chunk chunk_;
  // Chaining values of completed subtrees, largest first.
  std::array<Words, kMaxDepth> stack_{};
  size_t stack_len_ = 0;
};

// One-shot 32-byte hash.
std::array<uint8_t, kBlake3OutLen> blake3(std::span<const uint8_t> input);
std::array<uint8_t, kBlake3OutLen> blake3(std::string_view input);

// Lower-case hexadecimal form of a digest (or of any bytes).
inline std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace quillbax
