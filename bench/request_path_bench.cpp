// Microbenchmarks of the per-request path, each reporting heap allocations per iteration.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "console/run_mode.h"
#include "console/stream.h"
#include "main/json_response.h"
#include "main/ping_handler.h"
#include "server/http1/request_pool.h"
#include "server/http1/request_reader.h"
#include "web/access_log/access_log.h"
#include "web/access_log/path_literal.h"
#include "web/http_service.h"
#include "web/recovery/failure_guard.h"
#include "support/input_growth.h"

namespace {
// Per thread, so that benchmarks run on several threads count without a data race.
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace chirp {
namespace {

namespace http = boost::beast::http;

// Counts allocations over the timed loop and reports them per iteration.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state), start_(allocations) {}
  ~AllocationCounter() {
    state_.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(allocations - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  long start_;
};

const std::string kPingHead =
    "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: wrk\r\nAccept: */*\r\n\r\n";

// Puts a request's bytes where a connection would have read them.
void Fill(server::InputBuffer& input, std::string_view raw) {
  raw.copy(input.WritePointer(), raw.size());
  input.Commit(raw.size());
}

struct Parsed {
  explicit Parsed(const std::string& raw) : input(raw.size() + 1) {
    Fill(input, raw);
    server::RequestReader reader(arena, request, &peer);
    reader.Read(input);
  }
  web::Peer peer{*web::ParseIpAddress("127.0.0.1"), 40000};
  server::InputBuffer input;
  server::Arena arena;
  web::Request request;
};

class NullResponse final : public web::Response {
 public:
  web::HeaderFields& Fields() override { return fields; }
  void SendHeader(int) override {}
  web::WriteResult WriteBody(std::string_view bytes) override { return {bytes.size(), nullptr}; }
  web::HeaderFields fields;
};

console::Stream& DevNull() {
  static console::Stream stream(open("/dev/null", O_WRONLY));
  return stream;
}

web::HttpService ProgramLikeService(web::Stage handler, bool with_guard = true, console::Stream& out = DevNull()) {
  web::HttpService service;
  service.Use({web::AccessLogStage(out, false), "access"});
  if (with_guard) service.Use({web::FailureGuardStage(out, web::AnswerInternalError), "guard"});
  web::HandlerList ping;
  ping.Append(service.Stages());
  ping.Append(std::move(handler));
  service.Routes().Register("GET", "/ping", ping);
  return service;
}

// Dispatches one parsed head over and over into a response that keeps nothing.
void RunDispatch(benchmark::State& state, const web::HttpService& service, const std::string& head) {
  web::RequestContext context(service);
  Parsed parsed(head);
  NullResponse response;
  service.Dispatch(context, response, parsed.request);
  AllocationCounter counter(state);
  for (auto _ : state) {
    response.fields.Clear();
    service.Dispatch(context, response, parsed.request);
  }
}

void DispatchBench(benchmark::State& state, web::Stage handler, const std::string& head, bool with_guard = true) {
  console::SelectRunMode("release");
  RunDispatch(state, ProgramLikeService(std::move(handler), with_guard), head);
}

void StaticPong(web::RequestContext& context) {
  context.Recorder().Fields().Set("Content-Type", "application/json; charset=utf-8");
  context.Recorder().WriteBody(R"({"message":"pong"})");
}

void BM_DispatchPing(benchmark::State& state) { DispatchBench(state, CHIRP_STAGE(chirp::PingHandler), kPingHead); }
BENCHMARK(BM_DispatchPing);

// The event loops share one service and the standard-output stream. With a stream of each
// thread's own, the CPU time per request on two threads should stay what it is on one:
// nothing else on the path is shared. With the one stream, its lock is held for each line's
// write, which is about half of what a request costs here (against a tenth in the server,
// where the socket calls come on top), so the second variant is the lock's worst case.
void DispatchOnThreads(benchmark::State& state, bool shared_stream) {
  console::SelectRunMode("release");
  static const web::HttpService shared = ProgramLikeService(CHIRP_STAGE(chirp::PingHandler));
  thread_local console::Stream own_stream(open("/dev/null", O_WRONLY));
  thread_local const web::HttpService own = ProgramLikeService(CHIRP_STAGE(chirp::PingHandler), true, own_stream);
  RunDispatch(state, shared_stream ? shared : own, kPingHead);
}

void BM_DispatchPingOwnStream(benchmark::State& state) { DispatchOnThreads(state, false); }
BENCHMARK(BM_DispatchPingOwnStream)->Threads(1)->Threads(2);

void BM_DispatchPingSharedStream(benchmark::State& state) { DispatchOnThreads(state, true); }
BENCHMARK(BM_DispatchPingSharedStream)->Threads(1)->Threads(2);

void BM_DispatchPingWithoutJson(benchmark::State& state) { DispatchBench(state, CHIRP_STAGE(StaticPong), kPingHead); }
BENCHMARK(BM_DispatchPingWithoutJson);

// The same without the failure guard: what arming its catch costs.
void BM_DispatchPingWithoutJsonOrGuard(benchmark::State& state) {
  DispatchBench(state, CHIRP_STAGE(StaticPong), kPingHead, false);
}
BENCHMARK(BM_DispatchPingWithoutJsonOrGuard);

void BM_DispatchNotFound(benchmark::State& state) {
  DispatchBench(state, CHIRP_STAGE(StaticPong), "GET /nothere HTTP/1.1\r\nHost: x\r\n\r\n");
}
BENCHMARK(BM_DispatchNotFound);

void BM_FormatAccessLine(benchmark::State& state) {
  web::LogLineFields fields;
  fields.timestamp = std::time(nullptr);
  fields.status = 200;
  fields.latency = 523100;
  fields.client_address = "127.0.0.1";
  fields.method = "GET";
  fields.path = "/ping";
  std::string line;
  web::FormatAccessLine(line, fields);
  AllocationCounter counter(state);
  for (auto _ : state) {
    line.clear();
    web::FormatAccessLine(line, fields);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FormatAccessLine);

void BM_PathLiteral(benchmark::State& state) {
  const std::string path = "/caf\xC3\xA9/\xF0\x9F\x98\x80/a%20b?x=1&y=\x01";
  std::string out;
  AllocationCounter counter(state);
  for (auto _ : state) {
    out.clear();
    web::AppendQuotedLiteral(out, path);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PathLiteral);

void BM_ClientAddress(benchmark::State& state) {
  web::HttpService service;
  web::RequestContext context(service);
  Parsed parsed("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  parsed.peer = {*web::ParseIpAddress("2001:db8::1"), 5000};
  NullResponse response;
  context.Reset(response, parsed.request);
  std::string out;
  AllocationCounter counter(state);
  for (auto _ : state) {
    out.clear();
    context.AppendClientAddress(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ClientAddress);

void BM_JsonEncode(benchmark::State& state) {
  std::string out;
  AllocationCounter counter(state);
  for (auto _ : state) {
    out.clear();
    EncodeJson(out, nlohmann::json::object({{"message", "pong"}}));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonEncode);

void BM_HeadParseAndFrame(benchmark::State& state) {
  web::HttpService service;
  server::RequestPool loop(service);
  const web::Peer peer{*web::ParseIpAddress("127.0.0.1"), 40000};
  server::InputBuffer input;
  std::string out;
  AllocationCounter counter(state);
  for (auto _ : state) {
    Fill(input, kPingHead);
    server::RequestSlot* slot = loop.AcquireSlot();
    slot->reader.emplace(slot->arena, slot->request, &peer);
    slot->reader->Read(input);
    out.clear();
    slot->answer.Reset(out, slot->request.version_minor, false);
    slot->answer.Fields().Set("Content-Type", "application/json; charset=utf-8");
    slot->answer.WriteBody(R"({"message":"pong"})");
    slot->answer.Finish(false, false);
    loop.Release(slot);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_HeadParseAndFrame);

// A large head that comes in pieces, fed the way a connection feeds it: each piece lands in
// the input buffer (grown when full) and the reader takes what it can. The head, which is
// accepted, is a Host line and many 100-byte "X-Field-N: ..." lines, or one long field. A
// pending head should cost the same per byte whether it comes at once or 100 bytes at a time.
std::string LargeHead(std::size_t size, bool one_field) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\n";
  auto add_field = [&head](std::string name, std::size_t line_size) {
    name += ": ";
    head += name;
    head.append(line_size - name.size() - 2, 'v');
    head += "\r\n";
  };
  for (int n = 0; !one_field && head.size() + 200 <= size; ++n) add_field("X-Field-" + std::to_string(n), 100);
  add_field("X-Last", size - 2 - head.size());
  return head + "\r\n";
}

void BM_ReadHeadInPieces(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * 1024;
  const std::size_t piece = static_cast<std::size_t>(state.range(1));
  const std::string head = LargeHead(size, state.range(2) != 0);
  const web::Peer peer{*web::ParseIpAddress("127.0.0.1"), 40000};
  for (auto _ : state) {
    server::InputBuffer input;
    server::Arena arena;
    web::Request request;
    server::RequestReader reader(arena, request, &peer);
    server::RequestReader::Step step = server::RequestReader::Step::kNeedMore;
    for (std::size_t at = 0; at < head.size() && step == server::RequestReader::Step::kNeedMore;) {
      if (input.Writable() == 0) testing::GrowOutsideTheBudget(input);
      const std::size_t n = std::min({piece, input.Writable(), head.size() - at});
      std::memcpy(input.WritePointer(), head.data() + at, n);
      input.Commit(n);
      at += n;
      step = reader.Read(input);
    }
    if (step != server::RequestReader::Step::kDone) state.SkipWithError("the head was not read whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadHeadInPieces)
    ->ArgNames({"KiB", "piece", "one_field"})
    ->ArgsProduct({{256, 1024}, {100, 16384}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace chirp

BENCHMARK_MAIN();
