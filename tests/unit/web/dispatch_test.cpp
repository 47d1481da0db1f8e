/*
 * Sends parsed requests through the service and checks what the client receives, what the recorder
 * remembers and what is printed on the debug channel. The fixture owns a service with /ping and
 * one counting stage, and its Dispatch helper parses, clears the response and runs the request. A
 * table covers routing, redirects and misses. Tests that need other stages build their own
 * service, and the last ones drive the handler chain, handler list and route table without a full
 * dispatch.
 */
#include <gtest/gtest.h>

#include "console/run_mode.h"
#include "main/ping_handler.h"
#include "main/startup.h"
#include "support/fakes.h"
#include "support/run_mode_guard.h"
#include "web/http_service.h"

namespace chirp::testing {
namespace {

// A service like the program's, with one recording stage in place of the real ones.
class DispatchTest : public ::testing::Test {
 protected:
  // The stage is added before the ping list is built, so that Stages() already holds it when the
  // list takes it in.
  explicit DispatchTest(web::ServiceSettings settings = {}) : service_(std::move(settings)), context_(service_) {
    service_.Use({[this](web::RequestContext& c) { ++stage_runs_; c.RunNext(); }, "recording"});
    web::HandlerList ping;
    ping.Append(service_.Stages());
    ping.Append(CHIRP_STAGE(chirp::PingHandler));
    service_.Routes().Register("GET", "/ping", ping);
  }

  // The parsed request is kept in a member because it must outlive the call. A request that the
  // parser refuses ends the helper before anything is dispatched.
  void Dispatch(const std::string& raw, web::Peer peer = PeerAt("127.0.0.1", 40000)) {
    parsed_ = std::make_unique<ParsedRequest>(raw, peer);
    ASSERT_FALSE(parsed_->Refused()) << parsed_->reader->Refused().detail;
    // A new response gives each dispatch its own counts and body when a test sends several
    // requests.
    response_ = FakeResponse();
    service_.Dispatch(context_, response_, parsed_->request);
  }

  // Declared first, so debug mode is set before the service is built and ends after it is
  // destroyed.
  const ScopedRunMode run_mode_{"debug"};
  web::HttpService service_;
  // Built from service_, so it must stay declared after it. The same context serves every dispatch
  // of a test.
  web::RequestContext context_;
  std::unique_ptr<ParsedRequest> parsed_;
  FakeResponse response_;
  // Not cleared between dispatches: it counts over the whole test.
  int stage_runs_ = 0;
};

struct Row {
  std::string request_line;
  int status;
  std::string location;      // "" when none is expected
  std::string content_type;
  std::string body;
  // True for a 404 as well as a match, because the service's stages also run when no route is
  // found; a redirect skips them.
  bool stages_run;
};

class DispatchTable : public DispatchTest, public ::testing::WithParamInterface<Row> {};

TEST_P(DispatchTable, Answers) {
  const Row& row = GetParam();
  Dispatch(row.request_line + "\r\nHost: example.com\r\n\r\n");
  EXPECT_EQ(response_.sent_status, row.status);
  // Exactly one header must go out, whichever way the answer was made.
  EXPECT_EQ(response_.header_sends, 1);
  EXPECT_EQ(response_.SentField("Location"), row.location);
  EXPECT_EQ(response_.SentField("Content-Type"), row.content_type);
  EXPECT_EQ(response_.body, row.body);
  EXPECT_EQ(stage_runs_ > 0, row.stages_run);
  EXPECT_EQ(context_.Recorder().RecordedStatus(), row.status);
}

const std::string kNotFound = "404 page not found";
const std::string kPong = R"({"message":"pong"})";
const std::string kJson = "application/json; charset=utf-8";

// Routing uses the decoded path, so /p%69ng matches and /ping%2F is redirected like /ping/. Only a
// single extra slash on a method that has the route is redirected: /ping// and POST /ping/ are
// misses. The "&" of a query is escaped in the HTML body but not in Location, and an absolute
// target keeps its scheme and host there.
INSTANTIATE_TEST_SUITE_P(
    Requests, DispatchTable,
    ::testing::Values(
        Row{"GET /ping HTTP/1.1", 200, "", kJson, kPong, true},
        Row{"GET /ping?x=1 HTTP/1.1", 200, "", kJson, kPong, true},
        Row{"GET /p%69ng HTTP/1.1", 200, "", kJson, kPong, true},
        Row{"GET /ping/ HTTP/1.1", 301, "/ping", "text/html; charset=utf-8",
            "<a href=\"/ping\">Moved Permanently</a>.\n\n", false},
        Row{"GET /ping/?a=1 HTTP/1.1", 301, "/ping?a=1", "text/html; charset=utf-8",
            "<a href=\"/ping?a=1\">Moved Permanently</a>.\n\n", false},
        Row{"GET /ping/?a=1&b=2 HTTP/1.1", 301, "/ping?a=1&b=2", "text/html; charset=utf-8",
            "<a href=\"/ping?a=1&amp;b=2\">Moved Permanently</a>.\n\n", false},
        Row{"GET /ping%2F HTTP/1.1", 301, "/ping", "text/html; charset=utf-8",
            "<a href=\"/ping\">Moved Permanently</a>.\n\n", false},
        Row{"GET http://example.com/ping/ HTTP/1.1", 301, "http://example.com/ping", "text/html; charset=utf-8",
            "<a href=\"http://example.com/ping\">Moved Permanently</a>.\n\n", false},
        Row{"GET /PING HTTP/1.1", 404, "", "text/plain", kNotFound, true},
        Row{"GET /nothere HTTP/1.1", 404, "", "text/plain", kNotFound, true},
        Row{"GET /ping// HTTP/1.1", 404, "", "text/plain", kNotFound, true},
        Row{"GET //ping HTTP/1.1", 404, "", "text/plain", kNotFound, true},
        Row{"GET /pingx HTTP/1.1", 404, "", "text/plain", kNotFound, true},
        Row{"GET / HTTP/1.1", 404, "", "text/plain", kNotFound, true},
        Row{"HEAD /ping HTTP/1.1", 404, "", "text/plain", kNotFound, true},
        Row{"POST /ping HTTP/1.1", 404, "", "text/plain", kNotFound, true},
        Row{"POST /ping/ HTTP/1.1", 404, "", "text/plain", kNotFound, true},
        Row{"get /ping HTTP/1.1", 404, "", "text/plain", kNotFound, true},
        Row{"CONNECT example.com:443 HTTP/1.1", 404, "", "text/plain", kNotFound, true}));

TEST_F(DispatchTest, RedirectBodiesHaveTheirExactLengths) {
  Dispatch("GET /ping/ HTTP/1.1\r\nHost: x\r\n\r\n");
  // 35 characters of fixed text, its two newlines included, plus 5 for "/ping"; the query "?a=1"
  // adds 4 more.
  EXPECT_EQ(response_.body.size(), 40u);
  Dispatch("GET /ping/?a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(response_.body.size(), 44u);
}

TEST_F(DispatchTest, RedirectPrintsTheDestinationOnTheDebugChannel) {
  // Capture starts before the dispatch, or the line would go to the real standard output.
  CapturedFd out(STDOUT_FILENO);
  Dispatch("GET /ping/?a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(out.Text(), "[CHIRP-debug] redirecting request 301: /ping --> /ping?a=1\n");
}

TEST_F(DispatchTest, ForwardedPrefixFromAnUntrustedPeerIsNotRead) {
  // Under the default settings this peer is not trusted, so "/api" must not appear in the
  // destination.
  Dispatch("GET /ping/ HTTP/1.1\r\nHost: x\r\nX-Forwarded-Prefix: /api\r\n\r\n", PeerAt("10.0.0.5", 1234));
  EXPECT_EQ(response_.SentField("Location"), "/ping");
}

TEST_F(DispatchTest, NoRouteStageThatRecordsAStatusGetsThatStatusWithoutBody) {
  // A separate service, so that the forbidding stage is the only one. It records 403 and writes
  // nothing, and the default 404 text and its content type must then stay out.
  web::HttpService service;
  service.Use({[](web::RequestContext& c) { c.Recorder().SetStatus(403); }, "forbid"});
  ServedRequest served(service, "GET /nothere HTTP/1.1\r\nHost: x\r\n\r\n");
  served.Dispatch();
  EXPECT_EQ(served.response.sent_status, 403);
  EXPECT_EQ(served.response.body, "");
  EXPECT_FALSE(served.response.HasSentField("Content-Type"));
}

TEST_F(DispatchTest, NotFoundWriteErrorIsReportedOnTheDebugChannel) {
  // Dispatched by hand, since the helper would replace response_ and lose the write error set
  // below.
  parsed_ = std::make_unique<ParsedRequest>("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  response_.write_error = base::MakeError("broken");
  CapturedFd out(STDOUT_FILENO);
  service_.Dispatch(context_, response_, parsed_->request);
  EXPECT_EQ(out.Text(), "[CHIRP-debug] cannot write message to writer during serve error: broken\n");
  // The status went out before the body failed, so the client still gets the 404.
  EXPECT_EQ(response_.sent_status, 404);
}

TEST_F(DispatchTest, LateStatusChangeIsRecordedAndWarnedAbout) {
  web::HttpService service;
  web::HandlerList late;
  late.Append({[](web::RequestContext& c) {
                 // Writing the body first sends the header with the default 200, so the SetStatus
                 // after it comes too late for the client.
                 c.Recorder().WriteBody("x");
                 c.Recorder().SetStatus(500);
               },
               "late"});
  service.Routes().Register("GET", "/ping", late);
  ServedRequest served(service, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  CapturedFd out(STDOUT_FILENO);
  served.Dispatch();
  EXPECT_EQ(out.Text(), "[CHIRP-debug] [WARNING] Headers were already written. Wanted to override status code 200 with 500\n");
  EXPECT_EQ(served.response.sent_status, 200);
  // The recorder keeps the late 500 although 200 was sent, so the two may differ after such a
  // change.
  EXPECT_EQ(served.context.Recorder().RecordedStatus(), 500);
  EXPECT_EQ(served.context.Recorder().WrittenSize(), 1);
}

TEST(RequestContext, StopEndsEveryEnclosingRun) {
  web::HttpService service;
  std::vector<std::string> ran;
  web::HandlerList list;
  // The outer stage resumes after RunNext returns, so its second entry is expected even though the
  // chain was stopped; only stages not yet started are skipped.
  list.Append({[&](web::RequestContext& c) { ran.push_back("outer"); c.RunNext(); ran.push_back("outer after"); }, "a"});
  list.Append({[&](web::RequestContext& c) { ran.push_back("stopper"); c.Stop(); }, "b"});
  list.Append({[&](web::RequestContext&) { ran.push_back("never"); }, "c"});
  ServedRequest served(service);
  // Before the first run the position is -1, one before the first handler.
  EXPECT_EQ(served.context.Position(), -1);
  served.context.SetHandlers(list);
  served.context.RunNext();
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "stopper", "outer after"}));
  // Stop moves the shared position past the end of any list, which is how the outer run also finds
  // nothing left.
  EXPECT_GE(served.context.Position(), web::RequestContext::kAbortPosition);
}

TEST(RequestContext, StageThatDoesNotCallRunNextIsFollowedByTheRest) {
  web::HttpService service;
  std::string order;
  web::HandlerList list;
  // Neither stage calls RunNext: the run itself goes on to the next stage when one returns, so
  // calling it is needed only to do work afterwards.
  list.Append({[&](web::RequestContext&) { order += "a"; }, "a"});
  list.Append({[&](web::RequestContext&) { order += "b"; }, "b"});
  ServedRequest served(service);
  served.context.SetHandlers(list);
  served.context.RunNext();
  EXPECT_EQ(order, "ab");
}

TEST(HandlerList, HoldsAtMost62Stages) {
  web::HandlerList list;
  for (int i = 0; i < 62; ++i) list.Append({[](web::RequestContext&) {}, "s"});
  // The 63rd stage is refused with an exception, not dropped silently.
  EXPECT_THROW(list.Append({[](web::RequestContext&) {}, "s"}), std::length_error);
}

TEST(RouteTable, MethodsAreComparedByteForByte) {
  web::RouteTable table;
  table.Register("GET", "/ping", {});
  EXPECT_NE(table.Find("GET"), nullptr);
  EXPECT_EQ(table.Find("get"), nullptr);
  EXPECT_EQ(table.Find("HEAD"), nullptr);
  // A miss can still carry a hint: no handlers, but the path would match without its one trailing
  // slash. Two slashes give no hint.
  auto hint = table.Find("GET")->Lookup("/ping/");
  EXPECT_EQ(hint.handlers, nullptr);
  EXPECT_TRUE(hint.trailing_slash_hint);
  EXPECT_FALSE(table.Find("GET")->Lookup("/ping//").trailing_slash_hint);
}

}  // namespace
}  // namespace chirp::testing
