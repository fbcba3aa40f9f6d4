#include "quillbax/server/adapter.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <grpc/support/time.h>
#include <grpcpp/support/byte_buffer.h>

namespace quillbax::server {

namespace {
constexpr std::string_view kService = "/quillbax.v1.InferenceService/";
}  // namespace

Method route(std::string_view path) {
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty()) path = "/";
  if (!path.starts_with(kService)) return Method::kUnknown;
  const std::string_view name = path.substr(kService.size());
  if (name == "Embed") return Method::kEmbed;
  if (name == "Rerank") return Method::kRerank;
  if (name == "GetCapabilities") return Method::kGetCapabilities;
  return Method::kUnknown;
}

// Something that can run out of time.
class Expirable {
 public:
  virtual ~Expirable() = default;
  virtual void expire() = 0;
};

// One thread that ends calls whose deadline has passed. It holds the calls
// weakly, and a call that ends by itself takes its entry out, so the table
// only ever holds calls in progress.
class DeadlineWatch {
 public:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  DeadlineWatch() : thread_([this] { run(); }) {}
  ~DeadlineWatch() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  Key add(std::chrono::steady_clock::time_point when, std::weak_ptr<Expirable> call) {
    Key key;
    bool sooner = false;
    {
      std::lock_guard lock(mu_);
      key = Key{when, next_id_++};
      table_.emplace(key, std::move(call));
      sooner = when < wake_at_;
    }
    // The thread wakes by itself at wake_at_ and then looks at the table
    // again: only a deadline before that needs it woken now. Calls with
    // like deadlines (one client's) therefore cost the thread no wake-up
    // each.
    if (sooner) cv_.notify_all();
    return key;
  }

  void remove(const Key& key) {
    std::lock_guard lock(mu_);
    table_.erase(key);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (table_.empty()) {
        wake_at_ = std::chrono::steady_clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      const auto first = table_.begin();
      // A copy: the entry may be removed while the lock is released.
      const std::chrono::steady_clock::time_point when = first->first.first;
      const auto now = std::chrono::steady_clock::now();
      if (now < when) {
        wake_at_ = when;
        cv_.wait_until(lock, when);
        continue;
      }
      // Awake until the table has been looked at again: no add() needs to
      // wake the thread meanwhile.
      wake_at_ = now;
      std::weak_ptr<Expirable> due = std::move(first->second);
      table_.erase(first);
      lock.unlock();
      if (auto call = due.lock()) call->expire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Expirable>> table_;
  // When the thread will next look at the table by itself (max while it
  // waits for the table to fill). A removed entry leaves it unchanged: the
  // thread then wakes for nothing, once.
  std::chrono::steady_clock::time_point wake_at_ = std::chrono::steady_clock::time_point::min();
  uint64_t next_id_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

namespace {

// gRPC runs a reactor's callbacks only after the operation that leads to
// them (the reactor's creation and StartRead before OnReadDone, Finish before
// OnDone), and frees a slice only after it was handed over, ordering both
// with synchronisation inside the library. Debian's grpc is not built for
// ThreadSanitizer, which therefore cannot see that order; under TSan it is
// stated here (a release before each hand-over, an acquire in each
// callback), elsewhere these do nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handed_to_grpc(void* p) { __tsan_release(p); }
void called_by_grpc(void* p) { __tsan_acquire(p); }
#else
void handed_to_grpc(void*) {}
void called_by_grpc(void*) {}
#endif

grpc::Status to_grpc(const RpcStatus& s) {
  return grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message);
}

// The request message as one contiguous run of bytes: a view of the
// buffer's only slice when it has one, else a copy into `storage`.
std::string_view contiguous(const grpc::ByteBuffer& buf, std::vector<grpc::Slice>& slices,
                            std::string& storage) {
  if (!buf.Dump(&slices).ok() || slices.empty()) return {};
  if (slices.size() == 1)
    return {reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()};
  storage.reserve(buf.Length());
  for (const auto& s : slices) storage.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return storage;
}

// Wraps encoded bytes in a ByteBuffer without copying them.
grpc::ByteBuffer to_byte_buffer(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  handed_to_grpc(owned);
  grpc::Slice slice(owned->data(), owned->size(),
                    [](void* p) {
                      called_by_grpc(p);
                      delete static_cast<std::string*>(p);
                    },
                    owned);
  return grpc::ByteBuffer(&slice, 1);
}

// One call. grpc holds it as its reactor until OnDone; the inference job
// (through CallSink) and the deadline watch (weakly) may hold it longer.
class Call final : public grpc::ServerGenericBidiReactor,
                   public CallSink,
                   public Expirable,
                   public std::enable_shared_from_this<Call> {
 public:
  static Call* start(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<const InferenceSvc> svc,
                     DeadlineWatch* deadlines) {
    auto call = std::shared_ptr<Call>(new Call(route(ctx->method()), std::move(svc)));
    call->self_ = call;
    if (call->method_ == Method::kUnknown) {
      // Answered at once, without reading the body: headers only, no message.
      call->state_ = State::kFinished;
      handed_to_grpc(call.get());
      call->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return call.get();
    }
    handed_to_grpc(call.get());
    call->StartRead(&call->request_);
    const gpr_timespec deadline = ctx->raw_deadline();
    if (gpr_time_cmp(deadline, gpr_inf_future(deadline.clock_type)) != 0) {
      const gpr_timespec left = gpr_time_sub(deadline, gpr_now(deadline.clock_type));
      const auto when = std::chrono::steady_clock::now() + std::chrono::seconds(left.tv_sec) +
                        std::chrono::nanoseconds(left.tv_nsec);
      // The read may already have completed, on another thread; a call that
      // has finished meanwhile needs no deadline.
      std::lock_guard lock(call->mu_);
      if (call->state_ != State::kFinished) {
        call->deadlines_ = deadlines;
        call->deadline_key_ = deadlines->add(when, call);
      }
    }
    return call.get();
  }

  // CallSink
  bool claim() override {
    std::lock_guard lock(mu_);
    if (state_ != State::kWaiting) return false;
    state_ = State::kClaimed;
    return true;
  }

  void send(Reply reply) override {
    {
      std::lock_guard lock(mu_);
      state_ = State::kFinished;
    }
    if (reply.ok()) {
      respond(std::move(reply).value());
    } else {
      handed_to_grpc(this);
      Finish(to_grpc(reply.error()));
    }
  }

  // Expirable: the client's deadline has passed.
  void expire() override { abandon(grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired")); }

  // Reactor
  void OnReadDone(bool ok) override {
    called_by_grpc(this);
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kReading) return;  // abandoned meanwhile
      if (!ok) {
        state_ = State::kFinished;
      } else {
        state_ = State::kWaiting;
      }
    }
    if (!ok) {
      handed_to_grpc(this);
      return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
    }
    dispatch();
  }

  void OnCancel() override {
    called_by_grpc(this);
    abandon(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    called_by_grpc(this);
    DeadlineWatch* watch = nullptr;
    {
      std::lock_guard lock(mu_);
      watch = std::exchange(deadlines_, nullptr);
    }
    if (watch != nullptr) watch->remove(deadline_key_);
    self_.reset();
  }

 private:
  enum class State { kReading, kWaiting, kClaimed, kFinished };

  Call(Method m, std::shared_ptr<const InferenceSvc> svc) : method_(m), svc_(std::move(svc)) {}

  void abandon(const grpc::Status& status) {
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kReading && state_ != State::kWaiting) return;
      state_ = State::kFinished;
    }
    handed_to_grpc(this);
    Finish(status);
  }

  void respond(std::string bytes) {
    response_ = to_byte_buffer(std::move(bytes));
    handed_to_grpc(this);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // Fails a call that is still in kWaiting, before any handler has it.
  void fail_decode(std::string message) {
    if (claim()) send(Err(RpcStatus{Code::kInternal, std::move(message)}));
  }

  void dispatch() {
    std::vector<grpc::Slice> slices;
    std::string storage;
    const std::string_view bytes = contiguous(request_, slices, storage);
    // The decoded request owns its texts; the received bytes go at once.
    auto release = [&] {
      slices.clear();
      std::string().swap(storage);
      request_.Clear();
    };
    switch (method_) {
      case Method::kEmbed: {
        auto req = wire::decode_embed_request(bytes);
        release();
        if (!req.ok()) return fail_decode(std::move(req).error());
        return svc_->embed(std::move(req).value(), shared_from_this());
      }
      case Method::kRerank: {
        auto req = wire::decode_rerank_request(bytes);
        release();
        if (!req.ok()) return fail_decode(std::move(req).error());
        return svc_->rerank(std::move(req).value(), shared_from_this());
      }
      case Method::kGetCapabilities: {
        auto req = wire::decode_get_capabilities_request(bytes);
        if (!req.ok()) return fail_decode(std::move(req).error());
        std::string answer = svc_->get_capabilities(*req);
        if (claim()) send(std::move(answer));
        return;
      }
      case Method::kUnknown: break;
    }
  }

  const Method method_;
  std::shared_ptr<const InferenceSvc> svc_;
  std::mutex mu_;
  State state_ = State::kReading;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  // Set when the client sent a deadline. The adapter that owns the watch
  // outlives the server, and so every OnDone.
  DeadlineWatch* deadlines_ = nullptr;
  DeadlineWatch::Key deadline_key_;
  std::shared_ptr<Call> self_;
};

}  // namespace

InferenceServiceServer::InferenceServiceServer(std::shared_ptr<const InferenceSvc> svc)
    : svc_(std::move(svc)), deadlines_(std::make_unique<DeadlineWatch>()) {}

InferenceServiceServer::~InferenceServiceServer() = default;

grpc::ServerGenericBidiReactor* InferenceServiceServer::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  return Call::start(ctx, svc_, deadlines_.get());
}

}  // namespace quillbax::server
