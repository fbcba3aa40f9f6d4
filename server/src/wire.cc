/*
 * Decodes and encodes the service's Protobuf messages by hand. For decoding, decode_fields runs a
 * Reader over the bytes: it reads each key, offers it to a per-message callback that takes the
 * known string fields, and skips everything else, including groups nested up to a depth limit.
 * Errors are rendered naming the message and field concerned. For encoding, the exact output size
 * is computed first, answers over kMaxResponseBytes are refused, and the rest is written in one
 * reserved pass. Packed floats are copied straight from memory, which the static assertions tie to
 * little-endian 4-byte floats.
 */
#include "quillbax/server/wire.h"

#include <bit>
#include <cstring>
#include <limits>

namespace quillbax::server::wire {

static_assert(std::endian::native == std::endian::little,
              "packed floats are copied as they lie in memory");
static_assert(sizeof(float) == 4);

namespace {

constexpr std::string_view kDecodeFailed = "failed to decode Protobuf message: ";
// How deep groups nested inside skipped fields may go.
constexpr int kRecursionLimit = 100;

// These are the Protobuf wire types carried in the low three bits of every key.
enum WireType : uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

const char* wire_type_name(uint32_t wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kThirtyTwoBit: return "ThirtyTwoBit";
    default: return "?";
  }
}

// A decode failure: the reason, and the field it concerns (if any).
struct DecodeError {
  std::string reason;
  // message and field stay null for failures not tied to a field, and render then leaves out the
  // "Message.field: " prefix.
  const char* message = nullptr;
  const char* field = nullptr;
};

template <class T>
using DResult = Result<T, DecodeError>;

DecodeError plain(std::string reason) { return DecodeError{std::move(reason)}; }

class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool empty() const { return p_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Reads a base-128 varint, lowest group first, in at most 10 bytes. The tenth byte may be only 0
  // or 1, because 9 × 7 = 63 bits are already filled. Example: bytes 0xAC 0x02 give 0x2C + (2 <<
  // 7) = 300.
  DResult<uint64_t> varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return Err(plain("invalid varint"));
      const uint8_t b = *p_++;
      if (i == 9 && b > 1) return Err(plain("invalid varint"));
      v |= uint64_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) return v;
    }
    return Err(plain("invalid varint"));
  }

  struct Key {
    uint32_t tag;
    uint32_t wire_type;
  };
  // A key is tag << 3 | wire type; for example, 0x12 gives tag 2 with wire type 2. Keys over 32
  // bits, wire types 6 and 7, and tag 0 are all rejected.
  DResult<Key> key() {
    auto k = varint();
    if (!k.ok()) return Err(std::move(k).error());
    const uint64_t v = *k;
    if (v > std::numeric_limits<uint32_t>::max())
      return Err(plain("invalid key value: " + std::to_string(v)));
    const auto wt = static_cast<uint32_t>(v & 7);
    if (wt > kThirtyTwoBit) return Err(plain("invalid wire type value: " + std::to_string(wt)));
    const auto tag = static_cast<uint32_t>(v >> 3);
    if (tag == 0) return Err(plain("invalid tag value: 0"));
    return Key{tag, wt};
  }

  DResult<std::string_view> length_delimited() {
    auto len = varint();
    if (!len.ok()) return Err(std::move(len).error());
    // The length is checked against the bytes left, so a large claimed length fails instead of
    // reading past the end.
    if (*len > remaining()) return Err(plain("buffer underflow"));
    std::string_view out(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(*len));
    p_ += *len;
    return out;
  }

  DResult<bool> advance(uint64_t n) {
    if (n > remaining()) return Err(plain("buffer underflow"));
    p_ += n;
    return true;
  }

  // Skips one field whose key has been read. `budget` is how many more
  // levels of nesting are allowed.
  DResult<bool> skip(uint32_t tag, uint32_t wt, int budget) {
    // Every StartGroup level spends one unit of budget, so groups nested deeper than
    // kRecursionLimit fail instead of recursing without bound.
    if (budget <= 0) return Err(plain("recursion limit reached"));
    switch (wt) {
      case kVarint: {
        auto v = varint();
        if (!v.ok()) return Err(std::move(v).error());
        return true;
      }
      case kSixtyFourBit: return advance(8);
      case kThirtyTwoBit: return advance(4);
      case kLengthDelimited: {
        auto len = varint();
        if (!len.ok()) return Err(std::move(len).error());
        return advance(*len);
      }
      // Group contents are skipped field by field until an EndGroup key arrives, and its tag must
      // equal the opening one; a group opened with tag 5 must close with tag 5.
      case kStartGroup:
        for (;;) {
          auto k = key();
          if (!k.ok()) return Err(std::move(k).error());
          if (k->wire_type == kEndGroup) {
            if (k->tag != tag) return Err(plain("unexpected end group tag"));
            return true;
          }
          auto r = skip(k->tag, k->wire_type, budget - 1);
          if (!r.ok()) return r;
        }
      // An EndGroup key met outside any group is an error.
      default:  // kEndGroup
        return Err(plain("unexpected end group tag"));
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Reads one string field's value into `out` (replacing or appending is the
// caller's business).
DResult<std::string_view> read_string(Reader& r, uint32_t wt, const char* message,
                                      const char* field) {
  // The result is a view into the input buffer, and callers copy it into the request. A wrong wire
  // type, truncation or invalid UTF-8 fails with the message and field named.
  auto fail = [&](std::string reason) { return DecodeError{std::move(reason), message, field}; };
  if (wt != kLengthDelimited)
    return Err(fail(std::string("invalid wire type: ") + wire_type_name(wt) + " (expected " +
                    wire_type_name(kLengthDelimited) + ")"));
  auto s = r.length_delimited();
  if (!s.ok()) return Err(fail(std::move(s).error().reason));
  if (!valid_utf8(*s)) return Err(fail("invalid string value: data is not UTF-8 encoded"));
  return *s;
}

// Example: "failed to decode Protobuf message: EmbedRequest.texts: invalid string value: data is
// not UTF-8 encoded".
std::string render(const DecodeError& e) {
  std::string out(kDecodeFailed);
  if (e.message != nullptr) {
    out += e.message;
    out += '.';
    out += e.field;
    out += ": ";
  }
  out += e.reason;
  return out;
}

// Runs the field loop of one message. `on_field` handles the known fields:
// it answers true when it took the field, false to have it skipped.
template <class F>
Result<bool> decode_fields(std::string_view bytes, F&& on_field) {
  // An empty buffer gives a message with every field at its default, since the loop never runs.
  // Unknown tags are skipped, not rejected.
  Reader r(bytes);
  while (!r.empty()) {
    auto k = r.key();
    if (!k.ok()) return Err(render(k.error()));
    auto taken = on_field(r, *k);
    if (!taken.ok()) return Err(render(taken.error()));
    if (*taken) continue;
    auto skipped = r.skip(k->tag, k->wire_type, kRecursionLimit);
    if (!skipped.ok()) return Err(render(skipped.error()));
  }
  return true;
}

// Encoding helpers.
std::size_t varint_size(uint64_t v) {
  // Example: 300 needs 2 bytes, because one shift leaves 2, which is below 0x80.
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A packed field costs a key byte, a length varint and 4 bytes per value. For 384 values the body
// is 1536, its varint takes 2 bytes, and the total is 1539. Zero values write nothing.
uint64_t packed_floats_size(std::size_t count) {
  if (count == 0) return 0;
  const uint64_t body = uint64_t{4} * count;
  return 1 + varint_size(body) + body;
}

void put_packed_floats(std::string& out, std::span<const float> values) {
  if (values.empty()) return;
  // The key is fixed at field 1, length-delimited, which both packed-float callers here use.
  out.push_back('\x0a');
  put_varint(out, uint64_t{4} * values.size());
  const std::size_t at = out.size();
  out.resize(at + 4 * values.size());
  // The bytes are copied as they lie in memory, which the static assertions above make match the
  // wire format.
  std::memcpy(out.data() + at, values.data(), 4 * values.size());
}

// One key byte is enough only for field numbers below 16, which covers every key passed here.
uint64_t string_field_size(std::string_view s) { return 1 + varint_size(s.size()) + s.size(); }

void put_string_field(std::string& out, char key, std::string_view s) {
  out.push_back(key);
  put_varint(out, s.size());
  out.append(s);
}

}  // namespace

// Repeated texts are appended in wire order. A repeated model field keeps its last value.
Result<EmbedRequest> decode_embed_request(std::string_view bytes) {
  EmbedRequest req;
  auto r = decode_fields(bytes, [&](Reader& rd, Reader::Key k) -> DResult<bool> {
    switch (k.tag) {
      case 1: {
        auto s = read_string(rd, k.wire_type, "EmbedRequest", "texts");
        if (!s.ok()) return Err(std::move(s).error());
        req.texts.emplace_back(*s);
        return true;
      }
      case 2: {
        auto s = read_string(rd, k.wire_type, "EmbedRequest", "model");
        if (!s.ok()) return Err(std::move(s).error());
        req.model.assign(*s);
        return true;
      }
      default: return false;
    }
  });
  if (!r.ok()) return Err(std::move(r).error());
  return req;
}

Result<RerankRequest> decode_rerank_request(std::string_view bytes) {
  RerankRequest req;
  auto r = decode_fields(bytes, [&](Reader& rd, Reader::Key k) -> DResult<bool> {
    switch (k.tag) {
      case 1: {
        auto s = read_string(rd, k.wire_type, "RerankRequest", "query");
        if (!s.ok()) return Err(std::move(s).error());
        req.query.assign(*s);
        return true;
      }
      case 2: {
        auto s = read_string(rd, k.wire_type, "RerankRequest", "documents");
        if (!s.ok()) return Err(std::move(s).error());
        req.documents.emplace_back(*s);
        return true;
      }
      case 3: {
        auto s = read_string(rd, k.wire_type, "RerankRequest", "model");
        if (!s.ok()) return Err(std::move(s).error());
        req.model.assign(*s);
        return true;
      }
      default: return false;
    }
  });
  if (!r.ok()) return Err(std::move(r).error());
  return req;
}

Result<GetCapabilitiesRequest> decode_get_capabilities_request(std::string_view bytes) {
  // No field is known here, but the body is still walked, so malformed bytes are rejected.
  auto r = decode_fields(bytes, [](Reader&, Reader::Key) -> DResult<bool> { return false; });
  if (!r.ok()) return Err(std::move(r).error());
  return GetCapabilitiesRequest{};
}

// Each row is one field-1 entry wrapping its packed vector, and every row shares dim(), so one
// inner size serves all. Example: 2 rows of dim 3 give inner 1 + 1 + 12 = 14, each entry 1 + 1 +
// 14 = 16, and 32 in total before the model field.
uint64_t embed_response_size(const infer::Embeddings& embeddings, std::string_view model) {
  const uint64_t inner = packed_floats_size(embeddings.dim());
  uint64_t total = uint64_t{embeddings.size()} * (1 + varint_size(inner) + inner);
  if (!model.empty()) total += string_field_size(model);
  return total;
}

std::string too_large_message(uint64_t size) {
  return "Cannot return body with more than 4GB of data but got " + std::to_string(size) + " bytes";
}

Result<std::string> encode_embed_response(infer::Embeddings embeddings, std::string_view model) {
  const uint64_t size = embed_response_size(embeddings, model);
  // Because the size is known up front, an oversized answer fails before anything is built, and
  // reserve allocates once.
  if (size > kMaxResponseBytes) return Err(too_large_message(size));
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  const uint64_t inner = packed_floats_size(embeddings.dim());
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    out.push_back('\x0a');
    put_varint(out, inner);
    put_packed_floats(out, embeddings[i].vector);
    embeddings.release_before(i + 1);
  }
  // 0x12 is field 2, length-delimited; an empty model name is left out.
  if (!model.empty()) put_string_field(out, '\x12', model);
  return out;
}

Result<std::string> encode_rerank_response(std::span<const float> scores, std::string_view model) {
  const uint64_t size = packed_floats_size(scores.size()) + (model.empty() ? 0 : string_field_size(model));
  if (size > kMaxResponseBytes) return Err(too_large_message(size));
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  put_packed_floats(out, scores);
  if (!model.empty()) put_string_field(out, '\x12', model);
  return out;
}

// Fields are written in field-number order. Default values are left out: false flags, a zero dim,
// and an empty device or version.
std::string encode_capabilities(const Capabilities& caps) {
  std::string out;
  if (caps.embed_enabled) out.append("\x08\x01", 2);
  if (caps.rerank_enabled) out.append("\x10\x01", 2);
  if (caps.embedding_dim != 0) {
    out.push_back('\x18');
    put_varint(out, caps.embedding_dim);
  }
  for (std::string_view m : caps.models) put_string_field(out, '\x22', m);
  if (!caps.device.empty()) put_string_field(out, '\x2a', caps.device);
  if (!caps.version.empty()) put_string_field(out, '\x32', caps.version);
  return out;
}

}  // namespace quillbax::server::wire
