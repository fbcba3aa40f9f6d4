// The quillbax.v1 wire codec used by the server adapter.
//
// Requests are decoded by hand rather than through the generated classes so
// that a malformed message is refused with a precise reason (which field, and
// what is wrong with it); responses are encoded straight from the encoders'
// vectors into the output buffer, with no intermediate message object. The
// byte layout is the standard proto3 one for quillbax/v1/inference.proto (the
// tests hold it against the generated code).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillbax/infer/backend.h"
#include "quillbax/result.h"
#include "quillbax/utf8.h"

namespace quillbax::server::wire {

struct EmbedRequest {
  std::vector<std::string> texts;
  std::string model;
};

struct RerankRequest {
  std::string query;
  std::vector<std::string> documents;
  std::string model;
};

struct GetCapabilitiesRequest {};

struct Capabilities {
  bool embed_enabled = false;
  bool rerank_enabled = false;
  uint32_t embedding_dim = 0;
  std::vector<std::string_view> models;
  std::string_view device;
  std::string_view version;
};

// Decoding. The error is the whole status message:
// "failed to decode Protobuf message: [Message.field: ]reason".
Result<EmbedRequest> decode_embed_request(std::string_view bytes);
Result<RerankRequest> decode_rerank_request(std::string_view bytes);
Result<GetCapabilitiesRequest> decode_get_capabilities_request(std::string_view bytes);

// The largest response the transport can frame: its length field has 32 bits.
inline constexpr uint64_t kMaxResponseBytes = (uint64_t{1} << 32) - 1;

// Encoding. Fails (with the status message) only when the response would
// not fit in one frame. The embeddings are consumed: the memory of the
// vectors already copied into the response is given back as the encoding
// goes (Embeddings::release_before), so that a large answer is not held
// twice.
Result<std::string> encode_embed_response(infer::Embeddings embeddings, std::string_view model);
Result<std::string> encode_rerank_response(std::span<const float> scores, std::string_view model);
std::string encode_capabilities(const Capabilities& caps);

// The encoded size of an EmbedResponse, computed without encoding it.
uint64_t embed_response_size(const infer::Embeddings& embeddings, std::string_view model);
// "Cannot return body with more than 4GB of data but got {} bytes".
std::string too_large_message(uint64_t size);

// True when `s` is well-formed UTF-8 (the project-wide check).
using ::quillbax::valid_utf8;

}  // namespace quillbax::server::wire
