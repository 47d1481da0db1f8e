// The per-request path allocates nothing once warm: route matching, the stages, the
// recorder and the access line; request state is recycled by the loop.
// The replaced operator new below pairs with free(), which this warning cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "console/stream.h"
#include "main/json_response.h"
#include "server/http1/exchange.h"
#include "support/fakes.h"
#include "support/loop_client.h"
#include "unit/server/lifecycle_rows.h"
#include "web/access_log/access_log.h"
#include "web/http_service.h"
#include "web/recovery/failure_guard.h"

// Under AddressSanitizer or ThreadSanitizer the runtime's own operator new stays in place:
// it checks that every block goes back the way it came (a replacement of some of the
// forms would mix its blocks with the runtime's), and the runtimes allocate on their
// own, so the counts below are skipped there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CHIRP_COUNTS_ALLOCATIONS 0
#else
#define CHIRP_COUNTS_ALLOCATIONS 1
#endif

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
// While counting: the allocation of this index (0: the next one) fails; -1: none does.
thread_local long failing = -1;
}  // namespace

#if CHIRP_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
  if (counting && allocations++ == failing) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

#define SKIP_UNLESS_COUNTING_ALLOCATIONS()                                                           \
  if (!CHIRP_COUNTS_ALLOCATIONS) {                                                                   \
    GTEST_SKIP() << "allocations are not counted under a sanitizer, whose runtime replaces operator " \
                    "new and allocates on its own";                                                  \
  }

namespace chirp::testing {
namespace {

// Holds the answer in buffers that keep their storage, as the server's answer does.
class ReusingResponse final : public web::Response {
 public:
  web::HeaderFields& Fields() override { return fields_; }
  void SendHeader(int status) override { status_ = status; }
  web::WriteResult WriteBody(std::string_view bytes) override {
    body_.append(bytes);
    return {bytes.size(), nullptr};
  }
  void Reset() {
    fields_.Clear();
    body_.clear();
  }

 private:
  web::HeaderFields fields_;
  std::string body_;
  int status_ = 0;
};

void StaticAnswer(web::RequestContext& context) {
  context.Recorder().Fields().Set("Content-Type", "application/json; charset=utf-8");
  context.Recorder().WriteBody(R"({"message":"pong"})");
}

// The program's stages and a ping route, writing to `stream`.
void ServePing(web::HttpService& service, console::Stream& stream) {
  service.Use({web::AccessLogStage(stream, false), "access"});
  service.Use({web::FailureGuardStage(stream, web::AnswerInternalError), "guard"});
  web::HandlerList ping;
  ping.Append(service.Stages());
  ping.Append(CHIRP_STAGE(StaticAnswer));
  service.Routes().Register("GET", "/ping", ping);
}

long AllocationsPerDispatch(const std::string& raw) {
  console::Stream null_stream(open("/dev/null", O_WRONLY));
  web::HttpService service;
  ServePing(service, null_stream);
  web::RequestContext context(service);
  ParsedRequest parsed(raw);
  ReusingResponse response;
  for (int i = 0; i < 3; ++i) {  // warm up the reused buffers
    response.Reset();
    service.Dispatch(context, response, parsed.request);
  }
  allocations = 0;
  counting = true;
  for (int i = 0; i < 100; ++i) {
    response.Reset();
    service.Dispatch(context, response, parsed.request);
  }
  counting = false;
  close(null_stream.Fd());
  return allocations;
}

TEST(Allocations, PingThroughTheStagesAllocatesNothing) {
  SKIP_UNLESS_COUNTING_ALLOCATIONS();
  EXPECT_EQ(AllocationsPerDispatch("GET /ping?x=1 HTTP/1.1\r\nHost: x\r\nUser-Agent: probe\r\n\r\n"), 0);
}

TEST(Allocations, NotFoundThroughTheStagesAllocatesNothing) {
  SKIP_UNLESS_COUNTING_ALLOCATIONS();
  EXPECT_EQ(AllocationsPerDispatch("GET /nothere HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
}

// A connection's exchange, once its loop's buffers and request state are warm, takes nothing
// from the heap for a round of pipelined requests, received either way a back end receives.
TEST(Allocations, AnExchangeServingPipelinedRequestsAllocatesNothing) {
  SKIP_UNLESS_COUNTING_ALLOCATIONS();
  console::Stream null_stream(open("/dev/null", O_WRONLY));
  web::HttpService service;
  ServePing(service, null_stream);
  server::RequestPool pool(service);
  server::InputMemory memory;
  server::Exchange exchange(pool, memory, web::Peer{});
  std::string requests;
  for (int i = 0; i < 10; ++i) requests += "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  auto round = [&](bool into_room) {
    server::Next next{server::Next::Action::kRead};
    if (into_room) {
      const std::span<char> room = exchange.ReadRoom();
      std::memcpy(room.data(), requests.data(), requests.size());
      next = exchange.OnReceived(requests.size(), false);
    } else {
      next = exchange.OnReceived(std::string_view(requests), false);
    }
    while (next.action == server::Next::Action::kSend) next = exchange.OnSent(next.bytes.size());
    return next.action == server::Next::Action::kRead;
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(round(i % 2 == 0));  // warm up
  allocations = 0;
  counting = true;
  bool served = true;
  for (int i = 0; i < 100; ++i) served = round(i % 2 == 0) && served;
  counting = false;
  close(null_stream.Fd());
  EXPECT_TRUE(served);
  EXPECT_EQ(allocations, 0);
}

// Every allocation a cold loop makes for a connection's first request may fail, one at a time
// (the request slot, the input buffer, a header field, the parsed head's storage, the output,
// the access line): none throws out of the exchange; the request is answered 200, or 503 from
// the constant answer and the connection ends; and the budget's total returns to its start.
TEST(Allocations, EachAllocationOfARequestThatFailsIsAnswered503AndGivesEverythingBack) {
  SKIP_UNLESS_COUNTING_ALLOCATIONS();
  console::Stream null_stream(open("/dev/null", O_WRONLY));
  web::HttpService service;
  ServePing(service, null_stream);
  // Enough fields that their list grows, and a head past the arena's inline bytes.
  std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 40; ++i) request += "X-Field-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  request += "\r\n";
  using server::Next;
  // The answers the client gets, and whether the connection then ends, with allocation
  // `fail` failing.
  auto serve = [&](long fail, bool into_room) {
    server::InputBudget budget;
    std::string received;
    received.reserve(4096);  // before the count: the client's allocations are not the server's
    bool ends = false;
    {
      server::RequestPool pool(service, budget);
      server::InputMemory memory(budget);
      server::Exchange exchange(pool, memory, web::Peer{});
      allocations = 0;
      failing = fail;
      counting = true;
      Next next{Next::Action::kRead};
      try {
      if (into_room) {
        const std::span<char> room = exchange.ReadRoom();
        const std::size_t n = std::min(room.size(), request.size());
        std::memcpy(room.data(), request.data(), n);
        next = exchange.OnReceived(n, false);
        if (n < request.size() && next.action == Next::Action::kRead) {
          next = exchange.OnReceived(std::string_view(request).substr(n), false);
        }
      } else {
        next = exchange.OnReceived(std::string_view(request), false);
      }
      while (next.action == Next::Action::kSend) {
        received.append(next.bytes);
        next = exchange.OnSent(next.bytes.size());
      }
      } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "allocation " << fail << " failing threw out of the exchange";
      }
      counting = false;
      failing = -1;
      ends = next.action == Next::Action::kClose || next.action == Next::Action::kDrain;
    }
    EXPECT_EQ(budget.Total(), 0u) << "allocation " << fail << " failing left memory counted";
    return std::make_pair(received, ends);
  };
  for (const bool into_room : {true, false}) {
    SCOPED_TRACE(into_room ? "received into the exchange's room" : "received into the driver's buffer");
    serve(-1, into_room);
    const long made = allocations;
    ASSERT_GT(made, 3);
    long refused = 0;
    for (long fail = 0; fail < made; ++fail) {
      SCOPED_TRACE("allocation " + std::to_string(fail) + " of " + std::to_string(made) + " fails");
      const auto [received, ends] = serve(fail, into_room);
      bool says_close = false;
      const std::vector<int> statuses = lifecycle::Statuses(received, &says_close);
      if (statuses == std::vector<int>{503}) {
        ++refused;
        EXPECT_TRUE(says_close);
        EXPECT_TRUE(ends) << "the connection is kept after its 503";
      } else {
        // A failure the service itself answers (its guard), or one it does not need.
        EXPECT_EQ(statuses.size(), 1u) << received;
      }
    }
    EXPECT_GT(refused, 0) << "no failing allocation was answered 503";
  }
}

// A connection whose object cannot be made is refused as one the budget has no room for:
// closed at once, unanswered, with nothing left counted, and the next is served.
TEST(Allocations, AConnectionWhoseObjectCannotBeMadeIsRefusedAndTheNextServed) {
  SKIP_UNLESS_COUNTING_ALLOCATIONS();
  console::Stream null_stream(open("/dev/null", O_WRONLY));
  web::HttpService service;
  ServePing(service, null_stream);
  server::InputBudget& budget = server::ProcessInputBudget();
  for (const bool use_uring : {false, true}) {
    SCOPED_TRACE(use_uring ? "io_uring" : "epoll");
    const std::size_t start = budget.Total();
    {
      int error = 0;
      std::unique_ptr<server::UringLoop> uring = use_uring ? server::UringLoop::Create(service, error) : nullptr;
      if (use_uring && uring == nullptr) continue;
      LoopOnThisThread loop(service, uring.get());
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      PairClient refused(loop, fds[1]);
      allocations = 0;
      failing = 0;
      counting = true;
      loop.Open(fds[0], web::Peer{});
      counting = false;
      failing = -1;
      ASSERT_TRUE(refused.Pump());
      EXPECT_TRUE(refused.SawEnd()) << "not closed at once";
      EXPECT_TRUE(refused.Output().empty());
      EXPECT_EQ(loop.OpenConnections(), 0u);

      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      PairClient next(loop, fds[1]);
      loop.Open(fds[0], web::Peer{});
      ASSERT_TRUE(next.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(next.Pump());
      EXPECT_EQ(lifecycle::Statuses(next.Output()), std::vector<int>{200});
    }
    EXPECT_EQ(budget.Total(), start) << "the refused connection left memory counted";
  }
}

TEST(Allocations, MatchingAStaticRouteAllocatesNothing) {
  SKIP_UNLESS_COUNTING_ALLOCATIONS();
  web::RouteTable table;
  table.Register("GET", "/ping", {});
  table.Register("GET", "/other", {});
  allocations = 0;
  counting = true;
  const web::MethodTable* get = table.Find("GET");
  bool matched = get->Lookup("/ping").handlers != nullptr;
  bool hinted = get->Lookup("/other/").trailing_slash_hint;
  counting = false;
  EXPECT_TRUE(matched && hinted);
  EXPECT_EQ(allocations, 0);
}

TEST(Allocations, EncodingJsonIntoAGrownBufferAllocatesNothing) {
  SKIP_UNLESS_COUNTING_ALLOCATIONS();
  const nlohmann::json value = {{"message", "pong"}, {"list", {1, "<&>", nullptr}}};
  std::string out;
  EncodeJson(out, value);
  allocations = 0;
  counting = true;
  for (int i = 0; i < 100; ++i) {
    out.clear();
    EncodeJson(out, value);
  }
  counting = false;
  EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace chirp::testing
