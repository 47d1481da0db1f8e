#include "server/uring/uring_loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "console/stream.h"
#include "server/serving_end.h"

namespace chirp::server {

namespace {

constexpr unsigned kSubmissionEntries = 1024;
// Room for the completions of many turns' operations: a burst of thousands of connections
// arriving or going at once should not need the kernel's overflow list.
constexpr unsigned kCompletionEntries = 8192;

// The loop waits for the first completion, never for a batch: a wait for more saves a
// turn's io_uring_enter and log write only while the loop has time to spare, and holds
// every request that arrives meanwhile. With clients that send their next request when they
// have the answer, as most do, that wait is each request's, and under load the turns gather
// what arrived while the last one ran.

// The operations the loop uses. A send with zero copy is not used; it is asked for because
// kernels that have it (6.0 on) also have the multishot receive, which has no opcode of its own.
constexpr int kNeededOperations[] = {IORING_OP_ACCEPT,  IORING_OP_RECV,     IORING_OP_SEND,
                                     IORING_OP_ASYNC_CANCEL, IORING_OP_CLOSE, IORING_OP_TIMEOUT,
                                     IORING_OP_POLL_ADD, IORING_OP_SEND_ZC};
// EXT_ARG lets the wait take its time limit without a timeout entry of its own in the queue.
constexpr unsigned kNeededFeatures =
    IORING_FEAT_NODROP | IORING_FEAT_FAST_POLL | IORING_FEAT_CQE_SKIP | IORING_FEAT_EXT_ARG;

}  // namespace

std::unique_ptr<UringLoop> UringLoop::Create(const web::HttpService& service, int& error) {
  std::unique_ptr<UringLoop> loop(new UringLoop(service));
  error = loop->Setup();
  if (error != 0) return nullptr;
  return loop;
}

int UringLoop::Setup() {
  io_uring_params params{};
  // Only the loop's own thread submits; a ring of a single issuer has to be enabled by that
  // thread, so it starts disabled and the loop enables it when it starts to run.
  params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED;
  params.cq_entries = kCompletionEntries;
  int error = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
  if (error == -EINVAL) {
    // Before 6.1: completions are then posted as they happen rather than at the wait.
    params = {};
    params.flags = IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    error = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
  }
  if (error < 0) return error;
  ring_ready_ = true;
  if ((params.features & kNeededFeatures) != kNeededFeatures) return -EOPNOTSUPP;
  io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
  if (probe == nullptr) return -EOPNOTSUPP;
  bool supported = true;
  for (int operation : kNeededOperations) supported = supported && io_uring_opcode_supported(probe, operation);
  io_uring_free_probe(probe);
  if (!supported) return -EOPNOTSUPP;
  return buffers_.Register(ring_);
}

UringLoop::~UringLoop() {
  // The ring goes first: once it is gone the kernel holds no buffer of a connection's.
  if (ring_ready_) io_uring_queue_exit(&ring_);
}

base::ErrorPtr UringLoop::AcceptFrom(int listener, AcceptBackoff& backoff, ServingEnd& end) {
  core_.ServeUntil(end);
  io_uring_sqe* sqe = Entry();
  io_uring_prep_poll_add(sqe, end.Fd(), POLLIN);
  io_uring_sqe_set_data64(sqe, CompletionTag(this, Completion::kEnd));
  acceptor_ = std::make_unique<UringAcceptor>(*this, listener, backoff, end);
  acceptor_->Arm();
  return nullptr;
}

bool UringLoop::Enable() {
  if (enabled_ || (ring_.flags & IORING_SETUP_R_DISABLED) == 0) return enabled_ = true;
  // liburing 2.3 declares io_uring_enable_rings but does not export it.
  if (syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) < 0) {
    core_.Fail(std::make_shared<base::SyscallError>("io_uring_register", errno));
    return false;
  }
  return enabled_ = true;
}

void UringLoop::Run() {
  if (!Enable()) return;
  // The access lines of a turn go out in one write, before its answers are submitted and
  // before the loop waits.
  console::OutputBatch lines;
  while (!core_.Ended()) core_.Turn(*this, true);
}

std::size_t UringLoop::Poll() {
  if (!Enable()) return 0;
  console::OutputBatch lines;
  return core_.Turn(*this, false);
}

bool UringLoop::SubmitAndWait(std::optional<std::chrono::nanoseconds> limit) {
  int result;
  if (!limit) {
    result = io_uring_submit_and_wait(&ring_, 1);
  } else if (*limit == std::chrono::nanoseconds::zero()) {
    result = io_uring_submit_and_get_events(&ring_);
  } else {
    __kernel_timespec wait{static_cast<long long>(limit->count() / 1'000'000'000),
                           static_cast<long long>(limit->count() % 1'000'000'000)};
    io_uring_cqe* first = nullptr;
    result = io_uring_submit_and_wait_timeout(&ring_, &first, 1, &wait, nullptr);
    if (result == -ETIME) result = 0;
  }
  if (result < 0 && result != -EINTR && result != -EBUSY && result != -EAGAIN) {
    core_.Fail(std::make_shared<base::SyscallError>("io_uring_enter", -result));
    return false;
  }
  return true;
}

UringConnection* UringLoop::Handle(const io_uring_cqe& cqe) {
  const Completion kind = KindOf(cqe.user_data);
  void* object = ObjectOf(cqe.user_data);
  switch (kind) {
    case Completion::kNone:
      return nullptr;
    case Completion::kReceive: {
      auto* connection = static_cast<UringConnection*>(object);
      connection->OnReceive(cqe.res, cqe.flags);
      return connection;
    }
    case Completion::kSend: {
      auto* connection = static_cast<UringConnection*>(object);
      connection->OnSent(cqe.res);
      return connection;
    }
    case Completion::kAccept: {
      auto* accept = static_cast<UringAcceptor::Accept*>(object);
      accept->acceptor->OnAccepted(*accept, cqe.res, cqe.flags);
      return nullptr;
    }
    case Completion::kRetry:
      static_cast<UringAcceptor*>(object)->Arm();
      return nullptr;
    case Completion::kEnd:
      core_.OnEnd();
      return nullptr;
  }
  return nullptr;
}

io_uring_sqe* UringLoop::Entry() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  while (sqe == nullptr) {
    // The queue is full: what it holds goes to the kernel now, answers among it.
    Core::HandOver([&] { io_uring_submit(&ring_); });
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

void UringLoop::Quiet(io_uring_sqe* sqe) {
  sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
  io_uring_sqe_set_data64(sqe, CompletionTag(nullptr, Completion::kNone));
}

}  // namespace chirp::server
