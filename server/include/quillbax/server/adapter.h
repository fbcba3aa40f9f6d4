// The server adapter: the gRPC side of quillbax.v1.InferenceService.
//
// It is registered as the server's generic callback service, so every
// request reaches it whatever its path: it routes the path itself, decodes
// the request message with the wire codec, calls InferenceSvc, and answers
// with the encoded response or a status. Deadlines sent by clients
// ("grpc-timeout") are enforced here too (the gRPC layer's own deadline
// handling is switched off), so that an expired call ends with CANCELLED
// "Timeout expired".
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <grpcpp/generic/async_generic_service.h>

#include "quillbax/server/svc.h"

namespace quillbax::server {

enum class Method { kEmbed, kRerank, kGetCapabilities, kUnknown };

// The method a request path names: the path component of the request URI
// (a query string is not part of it; an empty path counts as "/") compared
// whole and case-sensitively with the three method paths.
Method route(std::string_view path);

class DeadlineWatch;

class InferenceServiceServer final : public grpc::CallbackGenericService {
 public:
  explicit InferenceServiceServer(std::shared_ptr<const InferenceSvc> svc);
  ~InferenceServiceServer() override;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  std::shared_ptr<const InferenceSvc> svc_;
  // Owned here alone: a call's last reference may be dropped on the watch's
  // own thread, which must not end up destroying (joining) itself.
  std::unique_ptr<DeadlineWatch> deadlines_;
};

}  // namespace quillbax::server
