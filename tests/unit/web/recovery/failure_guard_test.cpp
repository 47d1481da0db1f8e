/*
 * Runs requests through the real stage list with a handler that throws, then checks what the
 * client received, what the access log says and what the failure guard reported. The access-log
 * stage sits in front of the guard, so its line shows the status left after the failure was
 * handled. The fixture's Serve does one such round and leaves the results in members for the test
 * to compare. Other tests cover the stack that a report shows, reports written by several threads
 * at once, and the two helpers that classify broken connections and record request errors.
 */
#include "web/recovery/failure_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "console/run_mode.h"
#include "support/fakes.h"
#include "support/run_mode_guard.h"
#include "web/access_log/access_log.h"
#include "web/failure.h"
#include "web/http_service.h"
#include "web/recovery/throw_trace.h"

namespace chirp::testing {
namespace {

using base::ErrorPtr;

// Builds a network error around a system call error, the nesting that IsBrokenConnection looks
// for; the code decides whether it counts as a broken connection.
ErrorPtr NetError(int code) {
  return std::make_shared<base::NetOpError>("write", "127.0.0.1:8080->127.0.0.1:5000",
                                           std::make_shared<base::SyscallError>("write", code));
}

// The program's stages in front of a handler that fails on purpose.
class FailureGuardTest : public ::testing::Test {
 protected:
  // Serves one request and stores the results in the members. The default request carries an
  // Authorization and a Cookie field so that reports can be checked for masking them. A test that
  // needs its own clock must set clock_ before the call, because the guard stage receives it while
  // the stages are being set up.
  void Serve(std::function<void(web::RequestContext&)> handler, const std::string& raw =
                 "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: probe\r\nAccept: */*\r\n"
                 "Authorization: secret\r\nCookie: c=1\r\n\r\n") {
    web::HttpService service;
    // Stages run in the order they are added. With the guard in front, a throwing handler would
    // unwind through the access-log stage before being caught.
    service.Use({web::AccessLogStage(console::Stdout(), false), "access"});
    service.Use({web::FailureGuardStage(console::Stderr(), web::AnswerInternalError, clock_), "guard"});
    web::HandlerList list;
    list.Append(service.Stages());
    list.Append({std::move(handler), "handler"});
    service.Routes().Register("GET", "/ping", list);
    web::RequestContext context(service);
    ParsedRequest parsed(raw);
    // Points at a local, so it is usable just while this call runs, for instance from the clock;
    // it is set back to null before the local goes away.
    request_ = &parsed.request;
    {
      // The captures live as long as this block, so their texts are copied out before it ends.
      CapturedFd out(STDOUT_FILENO);
      CapturedFd err(STDERR_FILENO);
      service.Dispatch(context, response_, parsed.request);
      stdout_ = out.Text();
      stderr_ = err.Text();
    }
    errors_ = context.Errors().ErrorLines();
    recorded_ = context.Recorder().RecordedStatus();
    request_ = nullptr;
  }

  // Gives the status column of the access-log line, or -1 when there is no such line. Warnings
  // that begin with [CHIRP-debug] do not match, since the pattern wants the bracket closed right
  // after CHIRP.
  int AccessStatus() const {
    std::smatch m;
    std::regex line(R"(\[CHIRP\] [^|]*\| (\d+) \|)");
    return std::regex_search(stdout_, m, line) ? std::stoi(m[1]) : -1;
  }

  web::WallClock clock_ = web::SystemWallClock;
  web::Request* request_ = nullptr;  // the request being served
  FakeResponse response_;
  std::string stdout_, stderr_, errors_;
  int recorded_ = 0;
};

// Writing the body first sends the header with status 200, so the failure comes too late to change
// what the client sees.
void WriteThenThrow(web::RequestContext& c, ErrorPtr error) {
  c.Recorder().Fields().Set("Content-Type", "application/json; charset=utf-8");
  c.Recorder().WriteBody("{");
  throw web::Failure(std::move(error));
}

TEST_F(FailureGuardTest, NoFailureLeavesNoReport) {
  Serve([](web::RequestContext& c) { c.Recorder().WriteBody("ok"); });
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(errors_, "");
  EXPECT_EQ(response_.sent_status, 200);
  EXPECT_EQ(AccessStatus(), 200);
}

// A broken connection is reported with the request head even in release mode, but without the
// recovery tag or a stack. No 500 is attempted, so the recorded status stays 200, and the message
// is added to the request's errors, which the access log prints.
TEST_F(FailureGuardTest, BrokenConnectionGetsTheShortReportAndAnErrorEntry) {
  for (int code : {EPIPE, ECONNRESET}) {  // strerror gives both with a capital first letter
    const ScopedRunMode run_mode("release");
    Serve([code](web::RequestContext& c) { WriteThenThrow(c, NetError(code)); });
    const std::string message = NetError(code)->Message();
    // The message goes into a pattern, so its special characters get a backslash first; the $&
    // stands for the matched character. The expected head lists Host first and the other fields by
    // name, with the Authorization and Cookie values replaced by a star.
    std::regex report("\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d " + std::regex_replace(message, std::regex(R"([.>\[\]()])"), "\\$&") +
                      "\nGET /ping HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: \\*/\\*\r\nAuthorization: \\*\r\n"
                      "Cookie: \\*\r\nUser-Agent: probe\r\n\r\n\x1b\\[0m\n");
    EXPECT_TRUE(std::regex_match(stderr_, report)) << stderr_;
    EXPECT_EQ(errors_, "Error #01: " + message + "\n");
    EXPECT_EQ(recorded_, 200);
    EXPECT_EQ(AccessStatus(), 200);
    EXPECT_NE(stdout_.find("\"/ping\"\nError #01: " + message + "\n"), std::string::npos) << stdout_;
  }
}

// Nothing has been sent when the handler throws, so the guard can still set the status. Fields set
// earlier stay, and unlike a broken connection this failure adds no entry to the request's errors.
TEST_F(FailureGuardTest, FailureBeforeTheHeaderIsAnswered500KeepingEarlierFields) {
  const ScopedRunMode run_mode("release");
  Serve([](web::RequestContext& c) {
    c.Recorder().Fields().Set("X-Early", "kept");
    throw web::Failure(std::string("text failure"));
  });
  EXPECT_EQ(response_.sent_status, 500);
  EXPECT_EQ(response_.body, "");
  EXPECT_EQ(response_.SentField("X-Early"), "kept");
  EXPECT_EQ(AccessStatus(), 500);
  EXPECT_EQ(errors_, "");
  EXPECT_TRUE(stderr_.find("[Recovery] ") != std::string::npos);
  EXPECT_EQ(stderr_.find("GET /ping HTTP/1.1"), std::string::npos) << "release reports carry no head dump";
  EXPECT_NE(stderr_.find(" panic recovered:\ntext failure\n"), std::string::npos) << stderr_;
}

// Covers what may be thrown and the text that the report shows for it. A broken connection inside
// another error gets the long form, since the guard does not look through the wrapper. A null text
// pointer has no text to read, so it is described by its type, as the int is.
TEST_F(FailureGuardTest, OtherFailuresGetTheLongFormAnd500) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string text;
  };
  const Case cases[] = {
      {"network error without a system call", [] { throw web::Failure(std::make_shared<base::NetOpError>("write", "peer", nullptr)); },
       "write tcp peer"},
      {"system call with another message", [] { throw web::Failure(NetError(EBADF)); }, NetError(EBADF)->Message()},
      {"wraps a broken connection",
       [] { throw web::Failure(std::make_shared<base::WrappedError>("handler", NetError(EPIPE))); },
       "handler: " + NetError(EPIPE)->Message()},
      {"standard exception", [] { throw std::runtime_error("plain"); }, "plain"},
      {"text", [] { throw std::string("a text"); }, "a text"},
      {"text view", [] { throw std::string_view("a viewed text"); }, "a viewed text"},
      {"text literal", [] { throw "a literal"; }, "a literal"},
      {"text in a buffer", [] {
         // Thrown as a char pointer without const. The buffer is static so that the pointer still
         // leads to live storage after the lambda has been left.
         static char buffer[] = "a buffer";
         throw buffer;
       }, "a buffer"},
      {"null text pointer", [] { throw static_cast<const char*>(nullptr); }, "exception of type char const*"},
      {"anything else", [] { throw 42; }, "exception of type int"},
  };
  const ScopedRunMode run_mode("release");
  for (const Case& c : cases) {
    Serve([&c](web::RequestContext&) { c.raise(); });
    EXPECT_EQ(response_.sent_status, 500) << c.name;
    EXPECT_EQ(AccessStatus(), 500) << c.name;
    EXPECT_EQ(errors_, "") << c.name;
    EXPECT_NE(stderr_.find(" panic recovered:\n" + c.text + "\n"), std::string::npos) << c.name << "\n" << stderr_;
  }
}

// The long form in debug mode consists of the request head, an empty line, the failure text and
// then the stack. A stack entry is a file, line and address, optionally followed by a tab and the
// source line.
TEST_F(FailureGuardTest, DebugReportMatchesTheExampleByteForByte) {
  const ScopedRunMode run_mode("debug");
  Serve([](web::RequestContext& c) { WriteThenThrow(c, base::MakeError("M")); });
  std::regex report(
      "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
      "\\[Recovery\\] \\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d panic recovered:\n"
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: \\*/\\*\r\nAuthorization: \\*\r\nCookie: \\*\r\n"
      "User-Agent: probe\r\n\r\n"
      "\n"
      "M\n"
      "([^\n]+:\\d+ \\(0x[0-9a-f]+\\)\n(\t[^\n]*\n)?)+"
      "\x1b\\[0m\n");
  EXPECT_TRUE(std::regex_match(stderr_, report)) << stderr_;
  // The header had gone out: the client keeps its 200, the recorder warns, the log says 500.
  EXPECT_EQ(response_.sent_status, 200);
  // The recorder takes the 500 although the client has already been sent 200, and the access log
  // follows the recorder.
  EXPECT_EQ(recorded_, 500);
  std::size_t warning = stdout_.find("[CHIRP-debug] [WARNING] Headers were already written. Wanted to override status code 200 with 500\n");
  ASSERT_NE(warning, std::string::npos) << stdout_;
  // The warning is printed while the guard answers; the access-log stage writes its line once the
  // guard has returned.
  EXPECT_LT(warning, stdout_.find("[CHIRP] "));
  EXPECT_EQ(AccessStatus(), 500);
}

TEST_F(FailureGuardTest, ReportTimeIsReadOnceTheHeadDumpAndTheStackTextAreBuilt) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(CHIRP_SOURCE_DIR);  // where the recorded source paths lead
  // Reading the clock changes what a head dump or stack text built afterwards would show: the
  // request gains a field and the source files go out of reach.
  clock_ = [this] {
    request_->fields.push_back({"X-After-The-Clock", "1"});
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    return std::time(nullptr);
  };
  int thrown_at = 0;
  const ScopedRunMode run_mode("debug");
  Serve([&thrown_at](web::RequestContext&) {
    // Both statements share a line so that the remembered number is the line of the throw.
    thrown_at = __LINE__; throw std::runtime_error("late clock");
  });
  // The clock left the process in the temporary directory. Going back comes before the checks,
  // because a failed ASSERT leaves the test at once.
  std::filesystem::current_path(previous);
  ASSERT_NE(stderr_.find(" panic recovered:\nGET /ping HTTP/1.1\r\n"), std::string::npos) << stderr_;
  EXPECT_EQ(stderr_.find("X-After-The-Clock"), std::string::npos) << stderr_;
  const std::string thrower = std::string(__FILE__) + ":" + std::to_string(thrown_at) + " (0x";
  const std::size_t frame = stderr_.find("\n" + thrower);
  ASSERT_NE(frame, std::string::npos) << stderr_;
  // The text after the frame's line break should be the source line, which starts with a tab. It
  // is missing if the source file was looked up after the clock had moved the directory away.
  const std::size_t source_line = stderr_.find('\n', frame + 1) + 1;
  EXPECT_EQ(stderr_.substr(source_line, 1), "\t") << "the thrower's source line is missing\n" << stderr_;
}

// The failure text is followed directly by the first frame, so skipping the M and its line break
// leads to it. That frame must lie in this file, where the throw is, and not in the guard that
// caught it.
TEST_F(FailureGuardTest, StackStartsWhereTheFailureWasRaised) {
  const ScopedRunMode run_mode("release");
  Serve([](web::RequestContext& c) { WriteThenThrow(c, base::MakeError("M")); });
  std::size_t first = stderr_.find("M\n") + 2;
  std::string first_frame = stderr_.substr(first, stderr_.find('\n', first) - first);
  EXPECT_NE(first_frame.find("failure_guard_test.cpp:"), std::string::npos) << stderr_;
  EXPECT_EQ(stderr_.find("FailureGuardStage::Handle"), std::string::npos) << "the guard's own frames are left out";
  EXPECT_TRUE(web::ThrownStack().empty()) << "the guard forgets the record it used";
}

// Set anew by each call of ThrowAndCatchEarlier and read later to recognise that throw in a
// report.
int earlier_throw_line = 0;

// Leaves the calling thread's last throw at a line of its own, caught on the spot.
[[gnu::noinline]] void ThrowAndCatchEarlier() {
  try {
    earlier_throw_line = __LINE__; throw std::runtime_error("earlier");
  } catch (const std::runtime_error&) {
  }
}

// The exception is thrown away from the serving thread, so rethrowing it there involves no throw
// expression on that thread. Joining before the return makes sure the pointer has been filled in.
std::exception_ptr ThrownOnAnotherThread() {
  std::exception_ptr thrown;
  std::thread([&thrown] {
    try {
      throw std::runtime_error("elsewhere");
    } catch (...) {
      thrown = std::current_exception();
    }
  }).join();
  return thrown;
}

// The first line of each frame in the stack text of a long-form report outside debug mode.
std::vector<std::string> StackFrames(const std::string& report, const std::string& failure_text) {
  std::vector<std::string> frames;
  const std::string opening = " panic recovered:\n" + failure_text + "\n";
  std::size_t at = report.find(opening);
  if (at == std::string::npos) return frames;
  at += opening.size();
  for (std::size_t end; (end = report.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = report.substr(at, end - at);
    if (!line.starts_with('\t') && !line.starts_with("\x1b[0m")) frames.push_back(line);
  }
  return frames;
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

// A rethrown or ready-made exception has no recorded throw on the serving thread. The guard must
// then show the stack at the place of the catch and not reuse the record of the thread's previous,
// unrelated throw.
TEST_F(FailureGuardTest, AFailureWithoutAThrowOfItsOwnIsShownWithTheStackWhereItWasCaught) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string text;
  };
  const std::exception_ptr from_another_thread = ThrownOnAnotherThread();
  const Case cases[] = {
      {"rethrown from another thread", [&] { std::rethrow_exception(from_another_thread); }, "elsewhere"},
      {"a task's failure through its future",
       [] { std::async(std::launch::async, [] { throw std::runtime_error("in a task"); }).get(); }, "in a task"},
      // Often made in the memory that the earlier exception, of the same type, was freed from.
      {"made without a throw", [] { std::rethrow_exception(std::make_exception_ptr(std::runtime_error("made"))); },
       "made"},
  };
  const ScopedRunMode run_mode("release");
  for (const Case& c : cases) {
    Serve([&c](web::RequestContext&) {
      // Leaves a stale record behind, which the failure raised next must not be matched with.
      ThrowAndCatchEarlier();
      c.raise();
    });
    const std::vector<std::string> frames = StackFrames(stderr_, c.text);
    ASSERT_FALSE(frames.empty()) << c.name << "\n" << stderr_;
    EXPECT_FALSE(AnyStartsWith(frames, std::string(__FILE__) + ":" + std::to_string(earlier_throw_line) + " "))
        << c.name << ": an earlier throw's stack\n" << stderr_;
    EXPECT_FALSE(AnyStartsWith(frames, "src/web/recovery/failure_guard.cpp:")) << c.name << "\n" << stderr_;
    // What ran the guard, outward: the stage list and the access-log stage in front of it.
    EXPECT_TRUE(AnyStartsWith(frames, "src/web/request_context.cpp:")) << c.name << "\n" << stderr_;
    EXPECT_TRUE(AnyStartsWith(frames, "src/web/access_log/access_log.cpp:")) << c.name << "\n" << stderr_;
    EXPECT_TRUE(web::ThrownStack().empty()) << c.name << ": the record outlived the guard";
  }
}

// Four threads serve ten requests apiece through one shared service, with one context per thread.
// The 40 reports must come out whole, in whatever order.
TEST_F(FailureGuardTest, ConcurrentFailuresGiveWholeReports) {
  web::HttpService service;
  service.Use({web::FailureGuardStage(console::Stderr(), web::AnswerInternalError), "guard"});
  web::HandlerList list;
  list.Append(service.Stages());
  list.Append({[](web::RequestContext&) { throw std::runtime_error("concurrent"); }, "handler"});
  service.Routes().Register("GET", "/ping", list);
  const ScopedRunMode run_mode("release");
  std::string text;
  {
    CapturedFd err(STDERR_FILENO);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&service] {
        web::RequestContext context(service);
        for (int i = 0; i < 10; ++i) {
          ParsedRequest parsed("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
          FakeResponse response;
          service.Dispatch(context, response, parsed.request);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Read after the joins, so that the text holds the reports of the finished threads.
    text = err.Text();
  }
  // The escape character is allowed just in the opening and closing colour codes, so a report
  // broken into by another one cannot match.
  std::regex one_report("\n\n\x1b\\[31m[^\x1b]*\\[Recovery\\][^\x1b]*concurrent\n[^\x1b]*\x1b\\[0m\n");
  auto begin = std::sregex_iterator(text.begin(), text.end(), one_report);
  std::size_t covered = 0;
  int count = 0;
  // Adding up the matched lengths finds stray text: if the sum equals the size of the capture,
  // nothing lies outside a whole report.
  for (auto it = begin; it != std::sregex_iterator(); ++it, ++count) covered += it->length();
  EXPECT_EQ(count, 40);
  EXPECT_EQ(covered, text.size()) << "reports interleaved";
}

// The outermost error must be the network error, with EPIPE or ECONNRESET inside. A wrapper around
// it, a bare system call error, another code such as ETIMEDOUT, or a text that merely says broken
// pipe does not count.
TEST(IsBrokenConnection, OnlyANetworkErrorItselfCounts) {
  EXPECT_TRUE(web::IsBrokenConnection({NetError(EPIPE), ""}));
  EXPECT_TRUE(web::IsBrokenConnection({NetError(ECONNRESET), ""}));
  EXPECT_FALSE(web::IsBrokenConnection({NetError(ETIMEDOUT), ""}));
  EXPECT_FALSE(web::IsBrokenConnection({std::make_shared<base::WrappedError>("x", NetError(EPIPE)), ""}));
  EXPECT_FALSE(web::IsBrokenConnection({std::make_shared<base::SyscallError>("write", EPIPE), ""}));
  EXPECT_FALSE(web::IsBrokenConnection({nullptr, "broken pipe"}));
}

// An absent error raises a failure and leaves no entry, which is why the final count is two. An
// entry found inside a wrapper is added itself, so the returned reference has the same address and
// the outer error gets no entry of its own. An error without an entry gets a new one of the
// private kind.
TEST(AddRequestError, RefusesAnAbsentErrorAndKeepsExistingEntries) {
  web::HttpService service;
  ServedRequest served(service);
  web::RequestContext& context = served.context;
  try {
    web::AddRequestError(context, nullptr);
    ADD_FAILURE() << "no failure raised";
  } catch (const web::Failure& failure) {
    EXPECT_EQ(failure.Message(), "err is nil");
  }
  auto entry = std::make_shared<web::RequestError>(base::MakeError("inner"), static_cast<web::ErrorKind>(2));
  const web::RequestError& added = web::AddRequestError(context, std::make_shared<base::WrappedError>("outer", entry));
  EXPECT_EQ(&added, entry.get());
  const web::RequestError& fresh = web::AddRequestError(context, base::MakeError("new"));
  EXPECT_EQ(fresh.Kind(), web::ErrorKind::kPrivate);
  EXPECT_EQ(context.Errors().size(), 2u);
}

}  // namespace
}  // namespace chirp::testing
