/*
 * Computes the unkeyed BLAKE3 hash as a tree of 1024-byte chunks. update feeds bytes into the
 * current chunk, which compresses 64-byte blocks but holds back its latest block; each closed
 * chunk's chaining value goes onto a stack where pairs of equal-size subtrees merge into parents.
 * finalize_xof folds the current chunk and the stack into one root Output, and its compressions,
 * run with the root flag and an output-block counter, yield any number of bytes. Blocks and chunks
 * are closed only once more input arrives, so the last ones always get the end and root flags.
 */
#include "quillbax/blake3/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quillbax {
namespace {

// Flag bits go into word 15 of the compression state. The chunk flags mark a chunk's first and
// last block, kParent marks a tree node, and kRoot is added only in root_bytes.
constexpr uint32_t kChunkStart = 1u << 0;
constexpr uint32_t kChunkEnd = 1u << 1;
constexpr uint32_t kParent = 1u << 2;
constexpr uint32_t kRoot = 1u << 3;

constexpr std::array<uint32_t, 8> kIv = {
    0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u,
};

constexpr std::array<size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13,
                                                 1, 11, 12, 5, 9, 14, 15, 8};

inline void g(std::array<uint32_t, 16>& s, size_t a, size_t b, size_t c, size_t d, uint32_t mx,
              uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

inline void round_fn(std::array<uint32_t, 16>& s, const std::array<uint32_t, 16>& m) {
  // Columns.
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  // Diagonals.
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The state rows are the chaining value, four IV words, the 64-bit counter split into low and high
// words, the block length and the flags.
std::array<uint32_t, 16> compress(const std::array<uint32_t, 8>& cv,
                                  const std::array<uint32_t, 16>& block, uint64_t counter,
                                  uint32_t block_len, uint32_t flags) {
  std::array<uint32_t, 16> s = {
      cv[0],  cv[1],  cv[2],  cv[3],
      cv[4],  cv[5],  cv[6],  cv[7],
      kIv[0], kIv[1], kIv[2], kIv[3],
      static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags,
  };
  std::array<uint32_t, 16> m = block;
  // There are seven rounds, with the message words permuted between rounds. The break skips the
  // permutation after the last round, whose result nothing would use.
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    if (r == 6) break;
    std::array<uint32_t, 16> permuted;
    for (size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
    m = permuted;
  }
  // The first eight words become the new chaining value. The last eight, mixed with the input cv,
  // are the extra output words that root_bytes needs.
  for (size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

// Building the word from bytes explicitly makes the result the same on any host byte order.
inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
  p[2] = static_cast<uint8_t>(w >> 16);
  p[3] = static_cast<uint8_t>(w >> 24);
}

// A block's bytes as 16 little-endian words; the unused tail of the block
// buffer is always zero.
std::array<uint32_t, 16> block_words(const std::array<uint8_t, 64>& bytes) {
  // All 16 words are read whatever block_len is, so the zeroed tail becomes the padding of a short
  // block.
  std::array<uint32_t, 16> w;
  for (size_t i = 0; i < 16; ++i) w[i] = load_le32(bytes.data() + 4 * i);
  return w;
}

std::array<uint32_t, 8> first_half(const std::array<uint32_t, 16>& s) {
  std::array<uint32_t, 8> out;
  std::copy_n(s.begin(), 8, out.begin());
  return out;
}

}  // namespace

Blake3Hasher::Blake3Hasher() : chunk_(new_chunk(0)) {}

Blake3Hasher::Chunk Blake3Hasher::new_chunk(uint64_t counter) {
  Chunk c;
  c.cv = kIv;
  c.counter = counter;
  return c;
}

void Blake3Hasher::chunk_update(Chunk& chunk, std::span<const uint8_t> input) {
  while (!input.empty()) {
    // Compress a full block only once more input shows it is not the last.
    if (chunk.block_len == kBlockLen) {
      // Only a chunk's first block carries kChunkStart. kChunkEnd is left to chunk_output, because
      // the block held back is the chunk's last.
      uint32_t flags = chunk.blocks_compressed == 0 ? kChunkStart : 0;
      chunk.cv = first_half(compress(chunk.cv, block_words(chunk.block), chunk.counter,
                                     static_cast<uint32_t>(kBlockLen), flags));
      ++chunk.blocks_compressed;
      // Zero fill keeps the unused tail zero for block_words when the next block turns out
      // partial.
      chunk.block.fill(0);
      chunk.block_len = 0;
    }
    size_t take = std::min(kBlockLen - chunk.block_len, input.size());
    std::memcpy(chunk.block.data() + chunk.block_len, input.data(), take);
    chunk.block_len += take;
    input = input.subspan(take);
  }
}

Blake3Hasher::Output Blake3Hasher::chunk_output(const Chunk& chunk) {
  // A chunk that never compressed a block is both its start and its end, e.g. empty input or any
  // input of up to 64 bytes. The counter is the chunk's index and is shared by every block in it.
  uint32_t flags = kChunkEnd | (chunk.blocks_compressed == 0 ? kChunkStart : 0);
  return Output{chunk.cv, block_words(chunk.block), chunk.counter,
                static_cast<uint32_t>(chunk.block_len), flags};
}

Blake3Hasher::Output Blake3Hasher::parent_output(const Words& left, const Words& right) {
  std::array<uint32_t, 16> block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  // Parents use counter 0 and a full block length, whatever their place in the tree.
  return Output{kIv, block, 0, static_cast<uint32_t>(kBlockLen), kParent};
}

Blake3Hasher::Words Blake3Hasher::Output::chaining_value() const {
  return first_half(compress(cv, block, counter, block_len, flags));
}

void Blake3Hasher::Output::root_bytes(std::span<uint8_t> out) const {
  // The counter is the index of the 64-byte output block. A 200-byte request runs four
  // compressions and keeps 64, 64, 64 and 8 bytes; shorter requests read a prefix of the same
  // stream.
  uint64_t output_block = 0;
  while (!out.empty()) {
    std::array<uint32_t, 16> words = compress(cv, block, output_block, block_len, flags | kRoot);
    std::array<uint8_t, 64> bytes;
    for (size_t i = 0; i < 16; ++i) store_le32(bytes.data() + 4 * i, words[i]);
    size_t take = std::min(out.size(), bytes.size());
    std::memcpy(out.data(), bytes.data(), take);
    out = out.subspan(take);
    ++output_block;
  }
}

// Adds a completed chunk's chaining value. Every completed pair of equal
// subtrees merges into its parent: the number of trailing zero bits of the
// total chunk count is the number of merges.
void Blake3Hasher::push_chunk_cv(Words cv, uint64_t total_chunks) {
  // The stack holds popcount(total_chunks - 1) entries, and the trailing zeros of total_chunks
  // equal the trailing ones of total_chunks - 1, so the pops never underrun. Example: the fourth
  // chunk gives total 4, hence two merges, leaving one entry that covers four chunks.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(stack_[--stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3Hasher::update(std::span<const uint8_t> input) {
  while (!input.empty()) {
    // Close a full chunk only once more input shows it is not the last.
    if (chunk_.len() == kChunkLen) {
      Words cv = chunk_output(chunk_).chaining_value();
      // counter is zero-based, so counter + 1 counts the closed chunks including this one. It is
      // also the next chunk's index.
      uint64_t total_chunks = chunk_.counter + 1;
      push_chunk_cv(cv, total_chunks);
      chunk_ = new_chunk(total_chunks);
    }
    // take stops at the chunk border, so one chunk_update call never spans two chunks.
    size_t take = std::min(kChunkLen - chunk_.len(), input.size());
    chunk_update(chunk_, input.first(take));
    input = input.subspan(take);
  }
}

void Blake3Hasher::update(std::string_view input) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
}

// Works only on copies, so finalize can be repeated and more input can follow.
void Blake3Hasher::finalize_xof(std::span<uint8_t> out) const {
  // The current chunk is the rightmost leaf; fold the stack into it from
  // the right.
  Output output = chunk_output(chunk_);
  for (size_t i = stack_len_; i > 0; --i) {
    // Each stack entry is the left sibling of everything to its right. With an empty stack the
    // chunk's own output is the root, as for any input of up to 1024 bytes.
    output = parent_output(stack_[i - 1], output.chaining_value());
  }
  output.root_bytes(out);
}

std::array<uint8_t, kBlake3OutLen> Blake3Hasher::finalize() const {
  std::array<uint8_t, kBlake3OutLen> out;
  // The default digest is the first 32 bytes of the extended output.
  finalize_xof(out);
  return out;
}

std::array<uint8_t, kBlake3OutLen> blake3(std::span<const uint8_t> input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

std::array<uint8_t, kBlake3OutLen> blake3(std::string_view input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

}  // namespace quillbax
