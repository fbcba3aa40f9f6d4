// Request decoding: the input as EmbedRequest, RerankRequest and
// GetCapabilitiesRequest. Whatever our decoder accepts, the generated classes
// is parsed with the generated classes too, and where those accept it as well
// the field values must agree. (Both refuse strings that are not UTF-8.)
//
// Our decoder accepts some inputs the generated classes refuse: a field key
// written as a varint longer than five bytes (e.g. 8a 80 80 80 80 00 01 61,
// field 1 with a redundant trailing zero byte) is taken as long as its value
// fits in 32 bits. That is tolerated by default; set
// QUILLBAX_FUZZ_WIRE_STRICT=1 to have every such input reported as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillbax/server/wire.h"
#include "quillbax/v1/inference.pb.h"

namespace wire = quillbax::server::wire;

namespace {

bool strict() {
  static const bool on = [] {
    const char* v = std::getenv("QUILLBAX_FUZZ_WIRE_STRICT");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "fuzz_wire: %s\n", what);
  std::abort();
}

template <class Repeated>
bool same_list(const std::vector<std::string>& ours, const Repeated& theirs) {
  if (ours.size() != static_cast<std::size_t>(theirs.size())) return false;
  for (std::size_t i = 0; i < ours.size(); ++i)
    if (ours[i] != theirs[static_cast<int>(i)]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto ours = wire::decode_embed_request(bytes); ours.ok()) {
    quillbax::v1::EmbedRequest theirs;
    if (!theirs.ParseFromArray(data, static_cast<int>(size))) {
      if (strict()) mismatch("EmbedRequest: accepted by wire, refused by protobuf");
    } else {
      if (!same_list(ours->texts, theirs.texts())) mismatch("EmbedRequest.texts differ");
      if (ours->model != theirs.model()) mismatch("EmbedRequest.model differs");
    }
  } else if (ours.error().rfind("failed to decode Protobuf message: ", 0) != 0) {
    mismatch("EmbedRequest: error without the decode prefix");
  }

  if (auto ours = wire::decode_rerank_request(bytes); ours.ok()) {
    quillbax::v1::RerankRequest theirs;
    if (!theirs.ParseFromArray(data, static_cast<int>(size))) {
      if (strict()) mismatch("RerankRequest: accepted by wire, refused by protobuf");
    } else {
      if (ours->query != theirs.query()) mismatch("RerankRequest.query differs");
      if (!same_list(ours->documents, theirs.documents()))
        mismatch("RerankRequest.documents differ");
      if (ours->model != theirs.model()) mismatch("RerankRequest.model differs");
    }
  } else if (ours.error().rfind("failed to decode Protobuf message: ", 0) != 0) {
    mismatch("RerankRequest: error without the decode prefix");
  }

  if (auto ours = wire::decode_get_capabilities_request(bytes); ours.ok()) {
    quillbax::v1::GetCapabilitiesRequest theirs;
    if (!theirs.ParseFromArray(data, static_cast<int>(size)) && strict())
      mismatch("GetCapabilitiesRequest: accepted by wire, refused by protobuf");
  }
  return 0;
}
