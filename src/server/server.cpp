#include "server/server.h"

#include <unistd.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "server/accept_backoff.h"
#include "server/epoll/epoll_loop.h"
#include "server/http1/input_budget.h"
#include "server/listen_address.h"
#include "server/listener.h"
#include "server/loop_threads.h"
#include "server/process_sizing.h"
#include "server/serving_end.h"
#include "server/uring/uring_loop.h"

namespace chirp::server {

namespace {

// The io_uring loops, one per usable CPU, or none when io_uring cannot serve here.
std::vector<std::unique_ptr<UringLoop>> CreateUringLoops(const web::HttpService& service, unsigned count) {
  std::vector<std::unique_ptr<UringLoop>> loops;
  for (unsigned i = 0; i < count; ++i) {
    int error = 0;
    std::unique_ptr<UringLoop> loop = UringLoop::Create(service, error);
    if (loop == nullptr) return {};
    loops.push_back(std::move(loop));
  }
  return loops;
}

// Each loop accepts for itself from the one listening socket, on either back end.
template <class Loop>
base::ErrorPtr ServeWith(std::vector<std::unique_ptr<Loop>>& loops, int listener, const ReadyCallback& ready) {
  AcceptBackoff backoff(listener);
  ServingEnd end;
  for (auto& loop : loops) {
    if (base::ErrorPtr error = loop->AcceptFrom(listener, backoff, end)) return error;
  }
  // Once the loops' rings and buffers are mapped, which an address-space limit counts. A
  // program that set a bound of its own (a test's smaller one) keeps it.
  if (ProcessInputBudget().Bound() == 0) ProcessInputBudget().SetBound(InputMemoryBound(static_cast<unsigned>(loops.size())));
  // Grown input gets three quarters of the bound: with it at its share, a loop that has no
  // grown buffer of its own to shed still has room for hundreds of new connections that each
  // read a request, where grown input up to the bound would have it refuse them.
  ProcessInputBudget().SetGrownInputReserve(ProcessInputBudget().Bound() / 4);
  RunLoops(
      loops.size(), [&loops](std::size_t i) { loops[i]->Run(); }, ready,
      [&end](base::ErrorPtr error) { end.End(std::move(error)); });
  return end.Error();
}

}  // namespace

base::ErrorPtr Serve(const web::HttpService& service, std::string_view address, const ReadyCallback& ready) {
  std::uint16_t port = 0;
  if (base::ErrorPtr error = ResolveListenPort(address, port)) return error;
  const unsigned count = UsableCpuCount();

  // io_uring when the kernel offers all it takes; epoll where it is missing or forbidden
  // (io_uring_disabled, or a seccomp filter that refuses io_uring_setup).
  std::vector<std::unique_ptr<UringLoop>> rings = CreateUringLoops(service, count);
  int listener = -1;
  if (base::ErrorPtr error = Listen(address, port, rings.empty(), listener)) return error;
  base::ErrorPtr error;
  if (!rings.empty()) {
    error = ServeWith(rings, listener, ready);
  } else {
    std::vector<std::unique_ptr<EpollLoop>> loops;
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<EpollLoop>(service));
    error = ServeWith(loops, listener, ready);
  }
  ::close(listener);
  return error;
}

}  // namespace chirp::server
