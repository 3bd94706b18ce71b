/*
 * These tests drive the coordinator client over real loopback HTTP and check both sides of each
 * exchange: the request that reached the server and the result the caller gets. A test sets a
 * canned reply, calls one client operation, then reads back the last recorded request. The reply
 * stays in force until it is replaced, so consecutive calls can share one. The server runs on its
 * own thread, and one mutex guards the reply and the recorded requests. The recorder sees paths
 * after decoding, so the escaping on the wire is checked at the end against a coordinator double
 * that keeps the raw target.
 */
#include "internal/federation/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/doubles/coordinator/coordinator_double.h"

#include <mutex>
#include <thread>

namespace velmora::federation {
namespace {

// A server that records each request and answers with the canned reply.
class Recorder {
 public:
  struct Seen {
    std::string method, target, body;
    httplib::Headers headers;
    // An absent header reads as "", the same as an empty one, so a test that needs the difference
    // asks Has.
    std::string Header(const char* name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
    bool Has(const char* name) const { return headers.count(name) != 0; }
  };

  // The port is bound before the thread starts, so port_ is final before another thread exists and
  // Base() is valid once the constructor returns.
  Recorder() {
    // Runs on a server thread. The request is stored before the reply goes out, so once a client
    // call has returned with an answer, Last() already shows its request.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      // req.path is already percent-decoded and carries no query; the query is put back from the
      // parsed parameters, so since=7 reads as "/v1/federation/events?since=7".
      std::string target = req.path;
      if (!req.params.empty()) {
        target += "?";
        for (const auto& [k, v] : req.params) target += k + "=" + v;
      }
      seen_.push_back(Seen{req.method, target, req.body, req.headers});
      res.status = status_;
      // JSON replies also go out as text/plain, so these tests pass only while the client decodes
      // by content and not by the declared type.
      res.set_content(body_, "text/plain");
    };
    // The patterns match whatever path is asked for, so a wrong path shows up as a wrong recorded
    // target instead of a 404. A PUT would match neither handler and go unrecorded.
    server_.Get(R"(.*)", handler);
    server_.Post(R"(.*)", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bounded: a server that cannot start fails the test instead of hanging it.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The wait above gives up after 5000 sleeps of 1 ms, at least five seconds. This is EXPECT
    // because a fatal gtest assertion returns from its function, which a constructor does not
    // allow.
    EXPECT_TRUE(server_.is_running()) << "the test server did not start";
  }
  ~Recorder() {
    // The order matters: listen_after_bind returns only once the server is stopped, so joining
    // first would hang, and destroying a thread not yet joined ends the process.
    server_.stop();
    thread_.join();
  }
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy taken under the lock, so later requests do not change it; before the first
  // request it is an empty Seen.
  Seen Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // The default reply, 200 with an empty JSON object, is enough for calls that need only a 2xx,
  // such as Register and Heartbeat.
  int status_ = 200;
  std::string body_ = "{}";
};

// gtest builds a new fixture for each test, so recorded requests and canned replies do not carry
// over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  Client MakeClient(const std::string& suffix = "") {
    Client c;
    c.BaseURL = server_.Base() + suffix;
    // The space and the slash make escaping visible: the ID must be "w%201%2Fx" as a path segment
    // but stay "w 1/x" in the worker header.
    c.WorkerID = "w 1/x";
    c.Token = "worker-token";
    // Its own HTTP client, so the kept-alive connection closes with it.
    c.HTTP = std::shared_ptr<HttpClient>(NewCurlHttpClient());
    return c;
  }
  Recorder server_;
  Context ctx_ = Context::Background();
};

TEST(EscapeSegment, KeepsTheUnreservedSetOnly) {
  EXPECT_EQ(EscapeSegment("aZ09-_.~$&+:=@"), "aZ09-_.~$&+:=@");
  // "%" is escaped too, so text that is already escaped would be escaped again. The byte 0xff is
  // not valid UTF-8 and still becomes %FF, as the work is done byte by byte.
  EXPECT_EQ(EscapeSegment("a/b c%?#\xff"), "a%2Fb%20c%25%3F%23%FF");
}

// The near misses matter as much as the matches: a worker path with no operation after the ID, an
// empty ID and an empty reference give "other", so unrecognised path text never becomes a route
// name.
TEST(RouteOf, IDsBecomePlaceholdersAndUnknownPathsOneRoute) {
  struct Case {
    const char* path;
    const char* want;
  };
  static const Case kCases[] = {
      {"/v1/federation/workers", "/v1/federation/workers"},
      {"/v1/federation/workers/w%201%2Fx/heartbeat", "/v1/federation/workers/{id}/heartbeat"},
      {"/v1/federation/workers/me/renew", "/v1/federation/workers/{id}/renew"},
      {"/v1/federation/workers/me/handoff", "/v1/federation/workers/{id}/handoff"},
      {"/v1/federation/workers/me/complete", "/v1/federation/workers/{id}/complete"},
      {"/v1/federation/workers/me/captures", "/v1/federation/workers/{id}/captures"},
      {"/v1/federation/events?since=42", "/v1/federation/events"},
      {"/v1/federation/events/ack", "/v1/federation/events/ack"},
      {"/v1/federation/commands", "/v1/federation/commands"},
      {"/v1/federation/commands/cmd-7", "/v1/federation/commands/{id}"},
      {"/v1/tasks", "/v1/tasks"},
      {"/v1/artifacts", "/v1/artifacts"},
      {"/v1/artifacts/sha256%3Aabc", "/v1/artifacts/{ref}"},
      {"/v1/federation/workers/me", "other"},
      {"/v1/federation/workers//heartbeat", "other"},
      {"/v1/tasks/T-1", "other"},
      {"/v1/artifacts/", "other"},
      {"", "other"},
      {"/secret-token-in-a-path", "other"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RouteOf(c.path), c.want);
  }
}

TEST_F(ClientTest, EveryRequestIsObservedWithItsRouteBehindAPathPrefix) {
  struct Seen {
    std::string route;
    bool failed;
  };
  std::vector<Seen> seen;
  Client c = MakeClient("/api/");
  // The callback appends to a local by reference. The client copied further down carries the same
  // callback, so its request lands in the same list.
  c.OnRequest = [&](std::string_view route, Duration took, bool failed) {
    EXPECT_GE(took, Duration::zero());
    seen.push_back({std::string(route), failed});
  };
  ASSERT_TRUE(c.Register(ctx_, Worker{}));
  ASSERT_TRUE(c.Heartbeat(ctx_, WorkerHealth{}));
  server_.Answer(200, R"({"ref":"sha256:1"})");
  ASSERT_TRUE(c.PutArtifact(ctx_, "bytes"));
  server_.Answer(503, "down");
  EXPECT_FALSE(c.Events(ctx_, 7));
  Client unreachable = c;
  // Nothing is expected to listen on port 1, so this covers a request that gets no answer at all,
  // while the 503 above covers an answer outside 2xx.
  unreachable.BaseURL = "http://127.0.0.1:1";
  EXPECT_FALSE(unreachable.Ack(ctx_, 1));
  // Five calls give five observations, which also shows that the two failed ones were not retried.
  // It must be fatal, because the loop indexes a table of five.
  ASSERT_EQ(seen.size(), 5u);
  const Seen want[] = {
      {"/v1/federation/workers", false},          {"/v1/federation/workers/{id}/heartbeat", false},
      {"/v1/artifacts", false},                   {"/v1/federation/events", true},
      {"/v1/federation/events/ack", true},
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].route, want[i].route);
    EXPECT_EQ(seen[i].failed, want[i].failed);
  }
}

TEST_F(ClientTest, TrailingSlashesAndPrefixGiveTheSameURLs) {
  // No slash, one or two after the base must give the same target; a slash left over would show up
  // as a double slash in the path.
  for (const char* suffix : {"", "/", "//"}) {
    SCOPED_TRACE(suffix);
    ASSERT_TRUE(MakeClient(suffix).Heartbeat(ctx_, WorkerHealth{}));
    EXPECT_EQ(server_.Last().target, "/v1/federation/workers/w 1/x/heartbeat")
        << "the server decodes the path; the escaping is checked below";
  }
  Client prefixed = MakeClient("/api/");
  EXPECT_EQ(prefixed.URL("/v1/federation/workers"), server_.Base() + "/api/v1/federation/workers");
  Client plain = MakeClient();
  EXPECT_EQ(plain.URL("/v1/x"), server_.Base() + "/v1/x");
}

TEST_F(ClientTest, RequestHeadersAndStatusErrors) {
  Client c = MakeClient();
  // 204 with an empty body counts as success: a heartbeat needs no JSON in the answer.
  server_.Answer(204, "");
  ASSERT_TRUE(c.Heartbeat(ctx_, WorkerHealth{"reachable", Time(), "", "", "", Time()}));
  auto seen = server_.Last();
  EXPECT_EQ(seen.Header("X-Velmora-Worker"), "w 1/x");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer worker-token");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  // The three empty strings leave no key in the body, whereas the unset times are still sent, as
  // year 1.
  EXPECT_EQ(seen.body,
            R"({"tolvar_status":"reachable","checked_at":"0001-01-01T00:00:00Z","error_at":"0001-01-01T00:00:00Z"})");

  // Only the outer whitespace is trimmed for the error; the line breaks inside the page stay.
  server_.Answer(404, "\n <html>\n not here\n</html>\n");
  auto st = c.Heartbeat(ctx_, WorkerHealth{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "federation: 404 Not Found: <html>\n not here\n</html>");

  server_.Answer(401, "unknown worker\n");
  auto ev = c.Events(ctx_, 0);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Text(), "federation: 401 Unauthorized: unknown worker");
  EXPECT_FALSE(server_.Last().Has("Content-Type")) << "no body, no content type";

  // A runaway body is cut in the error, which says how much was left out.
  server_.Answer(500, std::string(4096, 'x') + std::string(30'000, 'y'));
  auto big = c.Heartbeat(ctx_, WorkerHealth{});
  ASSERT_FALSE(big);
  // The body is 4096 + 30000 = 34096 bytes; the first 4096 are kept and the remaining 30000 are
  // only counted.
  EXPECT_EQ(big.error().Text(), "federation: 500 Internal Server Error: " + std::string(4096, 'x') + "... (30000 more bytes)");
}

TEST_F(ClientTest, RegisterBodyAndHeaders) {
  Client c = MakeClient();
  Worker w;
  w.ID = "w1";
  w.Capacity = 1;
  w.Build = buildinfo::Info{"abc", "2026-12-20T00:00:00Z", "false"};
  // The token in the body comes from the client's Token; the one set on the worker record here
  // must not appear.
  w.Token = "never-sent";
  ASSERT_TRUE(c.Register(ctx_, w));
  auto seen = server_.Last();
  EXPECT_EQ(seen.target, "/v1/federation/workers");
  EXPECT_EQ(seen.body,
            R"({"address":"","build":{"revision":"abc","time":"2026-12-20T00:00:00Z","dirty":"false"},)"
            R"("capacity":1,"id":"w1","supported_projects":[],"token":"worker-token"})");
  // With AdmitToken empty, registering sends neither an Authorization nor a worker header; once it
  // is set below, it goes out as the bearer token.
  EXPECT_FALSE(seen.Has("Authorization"));
  EXPECT_FALSE(seen.Has("X-Velmora-Worker"));

  c.AdmitToken = "admit";
  server_.Answer(403, "  no admission \n");
  auto st = c.Register(ctx_, w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "federation register: 403 Forbidden: no admission");
  EXPECT_EQ(server_.Last().Header("Authorization"), "Bearer admit");
}

TEST_F(ClientTest, FeedAnswers) {
  Client c = MakeClient();
  // Text after the first complete JSON value is ignored, and the payload is kept as its exact
  // source text, down to the space after the comma.
  server_.Answer(200, R"({"cursor":3,"events":[{"seq":3,"type":"TaskCreated","payload":{"b":1, "a":[2]},"x":0}]} trailing)");
  // The largest uint64 value, which would come out different if the cursor passed through a signed
  // integer or a double.
  auto ev = c.Events(ctx_, 18446744073709551615u);
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(server_.Last().target, "/v1/federation/events?since=18446744073709551615");
  ASSERT_EQ(ev->events.size(), 1u);
  EXPECT_EQ(ev->events[0].Payload, R"({"b":1, "a":[2]})");
  EXPECT_EQ(ev->cursor, 3u);

  // A missing events key means no events, not an error.
  server_.Answer(200, R"({"cursor":0})");
  ev = c.Events(ctx_, 0);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->events.empty());

  server_.Answer(200, "<html>");
  EXPECT_FALSE(c.Events(ctx_, 0));
  EXPECT_FALSE(c.Tasks(ctx_));

  server_.Answer(200, "[]");
  auto tasks = c.Tasks(ctx_);
  ASSERT_TRUE(tasks);
  EXPECT_TRUE(tasks->empty());

  // The reply is still "[]", so Ack succeeds on the status alone and does not need an object in
  // the answer.
  ASSERT_TRUE(c.Ack(ctx_, 7));
  EXPECT_EQ(server_.Last().body, R"({"cursor":7})");
  ASSERT_TRUE(c.Renew(ctx_, "t1", 4, 1800));
  EXPECT_EQ(server_.Last().body, R"({"expected_version":4,"task_id":"t1","ttl_seconds":1800})");
}

// A federation lists every task in one answer: a million is far past the
// 64 MiB that fails any other answer, and reads in full.
TEST_F(ClientTest, TaskListOfAMillionTasks) {
  constexpr int kTasks = 1'000'000;
  std::string list = "[";
  for (int i = 0; i < kTasks; ++i) {
    if (i > 0) list += ',';
    list += R"({"id":"task-)" + std::to_string(i) + R"(","project":"p","state":"queued","version":)" +
            std::to_string(i % 9) + R"(,"title":"Title of task )" + std::to_string(i) + "\"}";
  }
  list += "]";
  // Guards the test itself: a task with a six-digit number takes 95 bytes with its comma, so the
  // list is near 95 million bytes, against 67108864 for 64 MiB.
  ASSERT_GT(list.size(), size_t(64) << 20);
  server_.Answer(200, std::move(list));
  Client c = MakeClient();
  int seen = 0;
  std::string last;
  auto st = c.EachTask(ctx_, [&](domain::Task& t) -> Status {
    // seen is both the count so far and the number expected next, so a lost, repeated or reordered
    // task fails here, and the returned error ends the read.
    if (t.ID != "task-" + std::to_string(seen)) return Fail("out of order: " + t.ID);
    ++seen;
    last = t.Title;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(seen, kTasks);
  EXPECT_EQ(last, "Title of task 999999");
}

// Bounds stay against a runaway answer, and the error names the one hit.
TEST_F(ClientTest, TaskListBoundsNameThemselves) {
  struct Case {
    const char* name;
    TaskListBounds bounds;
    std::string body;
    std::string error;  // "" when the list reads
  };
  // Each task text is 10 bytes and the whole list 34, so it fits bounds of 100 and 20 bytes per
  // task but passes a list bound of 20.
  const std::string three = R"([{"id":"a"},{"id":"b"},{"id":"c"}])";
  // The single task is 5027 bytes and the list 5029: within the list bound of 10000, past the task
  // bound of 1000.
  const std::string big = R"([{"id":"a","description":")" + std::string(5000, 'x') + R"("}])";
  const Case kCases[] = {
      {"within every bound", {.bytes = 100, .tasks = 3, .task_bytes = 20}, three, ""},
      {"bytes", {.bytes = 20, .tasks = 3, .task_bytes = 20}, three,
       "task list: more than 20 bytes, the bound of one list"},
      {"tasks", {.bytes = 100, .tasks = 2, .task_bytes = 20}, three,
       "task list: more than 2 tasks, the bound of one list"},
      {"one task", {.bytes = 10000, .tasks = 3, .task_bytes = 1000}, big,
       "task list: a task of more than 1000 bytes, the bound of one task"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.Answer(200, c.body);
    Client client = MakeClient();
    client.TaskList = c.bounds;
    size_t n = 0;
    auto st = client.EachTask(ctx_, [&n](domain::Task&) -> Status {
      ++n;
      return Ok();
    });
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      // Three tasks pass with a bound of exactly 3, so the bound is the largest count allowed. The
      // failing cases leave n unchecked, since tasks ahead of the bound may already have been
      // handed over.
      EXPECT_EQ(n, 3u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "Get \"" + server_.Base() + "/v1/tasks\": " + c.error);
    }
  }
  // Any other answer keeps its own bound.
  server_.Answer(200, std::string((size_t(64) << 20) + 1, ' '));
  // The reply is 67108865 bytes, one more than the 64 MiB allowed for an answer that is not a task
  // list.
  auto huge = MakeClient().Artifact(ctx_, "ref");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().Text().find("response body larger than 67108864 bytes"), std::string::npos);
}

TEST_F(ClientTest, TaskListAnswersThatAreNotLists) {
  struct Case {
    const char* body;
    std::string error;  // "" for no tasks and no error
  };
  // null counts as an empty list and text after the closing bracket is ignored. In the last two
  // cases the first task is good, yet Tasks returns only the error and no partial list.
  const Case kCases[] = {
      {"null", ""},
      {" [ ] trailing", ""},
      {R"({"id":"a"})", "json: cannot read task list: want array, got object"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {R"([{"id":"a"},{"id":)", "unexpected end of JSON input"},
      {R"([{"id":"a"},{"id":7}])", R"(json: "id": want string, got number)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    server_.Answer(200, c.body);
    auto tasks = MakeClient().Tasks(ctx_);
    if (c.error.empty()) {
      ASSERT_TRUE(tasks) << tasks.error().Text();
      EXPECT_TRUE(tasks->empty());
    } else {
      ASSERT_FALSE(tasks);
      EXPECT_EQ(tasks.error().Text(), c.error);
    }
  }
  // The status is judged before the content: "busy" is not JSON, yet the error carries the status
  // and the body, not a decoding failure.
  server_.Answer(503, "busy");
  auto refused = MakeClient().Tasks(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "federation: 503 Service Unavailable: busy");
}

TEST_F(ClientTest, ArtifactsDeliveryCapturesAndCommands) {
  Client c = MakeClient();
  // The space after \x01 ends the hex escape; without it the "b" of "bytes" would be read as
  // another hex digit.
  server_.Answer(200, "raw \x01 bytes");
  auto art = c.Artifact(ctx_, "sha/1");
  ASSERT_TRUE(art);
  EXPECT_EQ(*art, "raw \x01 bytes");

  server_.Answer(201, R"({"ref":"r-9"})");
  // An empty artifact is still uploaded, with its content type, and any 2xx status such as 201 is
  // accepted.
  auto ref = c.PutArtifact(ctx_, "");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, "r-9");
  EXPECT_EQ(server_.Last().Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(server_.Last().Header("Authorization"), "Bearer worker-token");
  EXPECT_EQ(server_.Last().body, "");
  // An answer without a reference stored nothing the worker can name: a
  // release would publish no document, a completion no evidence.
  for (const char* answer : {"{}", R"({"ref":""})", R"({"ref":"  "})"}) {
    SCOPED_TRACE(answer);
    server_.Answer(200, answer);
    ref = c.PutArtifact(ctx_, "x");
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().Text(), "artifact upload: the answer names no reference");
  }
  server_.Answer(413, "too large\n");
  ref = c.PutArtifact(ctx_, "x");
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().Text(), "artifact upload: 413 Payload Too Large: too large");

  server_.Answer(200, "");
  ASSERT_TRUE(c.Release(ctx_, "t", "h", "a"));
  EXPECT_EQ(server_.Last().body, R"({"anchor_sha":"a","handoff_ref":"h","task_id":"t"})");
  // The zero version and the empty receipt are written out, not dropped as empty values.
  ASSERT_TRUE(c.Complete(ctx_, "t", "ev", "sha", "velmora/t", "origin", 0, json::Value::object()));
  EXPECT_EQ(server_.Last().body,
            R"({"branch":"velmora/t","expected_version":0,"handoff_ref":"ev","receipt":{},"remote":"origin","result_sha":"sha","task_id":"t"})");

  server_.Answer(200, R"({"task_id":"t","pane_id":"p","text":"x","revision":5,"at":"2026-12-20T01:02:03Z"})");
  auto cap = c.PublishCapture(ctx_, Capture{"t", "p", "x", 0, Time()});
  ASSERT_TRUE(cap);
  // The result is decoded from the answer: the capture went out with revision 0 and comes back
  // with 5.
  EXPECT_EQ(cap->Revision, 5u);
  EXPECT_EQ(server_.Last().body, R"({"task_id":"t","pane_id":"p","text":"x","revision":0,"at":"0001-01-01T00:00:00Z"})");

  server_.Answer(200, "[]");
  auto cmds = c.Commands(ctx_);
  ASSERT_TRUE(cmds);
  EXPECT_TRUE(cmds->commands.empty());
  // The first record has an ID of the wrong type and the second is not an object. The third still
  // decodes, and the skipped ones keep their list positions, 0 and 1.
  server_.Answer(200, R"([{"id":5},"x",{"id":"c2","kind":"grant_approval"}])");
  cmds = c.Commands(ctx_);
  ASSERT_TRUE(cmds);
  ASSERT_EQ(cmds->commands.size(), 1u);
  EXPECT_EQ(cmds->commands[0].ID, "c2");
  ASSERT_EQ(cmds->skipped.size(), 2u);
  EXPECT_EQ(cmds->skipped[0].index, 0u);
  EXPECT_EQ(cmds->skipped[0].error.Text(), "json: \"id\": want string, got number");
  EXPECT_EQ(cmds->skipped[1].index, 1u);
  // Skipping covers single records only; an answer that is not JSON at all fails the whole call.
  server_.Answer(200, "nope");
  EXPECT_FALSE(c.Commands(ctx_));
  server_.Answer(200, "");
  ASSERT_TRUE(c.ResolveCommand(ctx_, "c 1", "stale", "gone"));
  // The command ID travels in the path, so the body holds just the message and the status.
  EXPECT_EQ(server_.Last().body, R"({"message":"gone","status":"stale"})");
}

}  // namespace
}  // namespace velmora::federation

namespace velmora::federation {
namespace {

TEST(ClientEscaping, WorkerAndReferenceSegmentsAreEscapedOnTheWire) {
  // Its recorded targets stay percent-encoded, so unlike the recorder above it can tell "%2F" from
  // a real slash.
  testing::CoordinatorDouble coordinator;
  ASSERT_TRUE(coordinator.Start());
  Client c;
  c.BaseURL = coordinator.url();
  c.WorkerID = "w 1/x";
  c.Token = "t";
  c.HTTP = std::shared_ptr<HttpClient>(NewCurlHttpClient());
  Context ctx = Context::Background();
  EXPECT_FALSE(c.Heartbeat(ctx, WorkerHealth{}));  // not registered: refused, but recorded
  EXPECT_FALSE(c.Artifact(ctx, "art/7"));
  EXPECT_FALSE(c.ResolveCommand(ctx, "cmd 1", "stale", ""));
  auto requests = coordinator.Requests();
  // The three calls failed for the caller but were still recorded, in call order, which the
  // indexes below rely on.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/federation/workers/w%201%2Fx/heartbeat");
  EXPECT_EQ(requests[0].Header("X-Velmora-Worker"), "w 1/x");
  // An unescaped slash would split the reference into two path segments and ask for a different
  // resource.
  EXPECT_EQ(requests[1].target, "/v1/artifacts/art%2F7");
  EXPECT_EQ(requests[2].target, "/v1/federation/commands/cmd%201");
}

}  // namespace
}  // namespace velmora::federation
