// The serving lifecycle: announce the address, bind, serve gRPC until an
// interrupt arrives, then drain and return.
#pragma once

#include <memory>

#include "quillbax/result.h"
#include "quillbax/server/args.h"
#include "quillbax/server/blocking_pool.h"
#include "quillbax/server/svc.h"

namespace quillbax::server {

// Quiets the gRPC library's own diagnostic output, so that only this
// program's lines reach standard error. Call before anything touches gRPC.
void silence_grpc_logging();

// Serves `state` on `listen` until SIGINT, then stops gracefully: answers
// every call in progress, takes no new connection, and returns. Inference
// runs on `pool`, which the caller keeps, and destroys on its own thread,
// after this returns. The error is the serving layer's short text
// ("transport error" when the address cannot be bound); the caller reports it.
Status serve(const SocketAddress& listen, std::shared_ptr<const InferState> state, BlockingPool& pool);

}  // namespace quillbax::server
