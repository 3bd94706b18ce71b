/*
 * Drives a CoordinatorDouble over real HTTP and compares two views of it: the status, headers and
 * body a client gets, and the state and records the double's own methods report afterwards. Most
 * tests use a fixture that starts a fresh double per test and sends requests with a worker header
 * and bearer token, so a worker has to register before its other calls are accepted. The tests
 * that need special options or a timed shutdown build their own double and client. Versions,
 * sequence numbers and revisions are asserted as exact steps, so adding, removing or reordering a
 * call in a test shifts the numbers expected after it.
 */
#include "testing/doubles/coordinator/coordinator_double.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/platform/http.h"

namespace velmora::testing {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The space and the slash are there on purpose: the ID travels raw in the worker header and in
// JSON, but must be percent-encoded in a path. kWorkerPath is that encoded form, with %20 for the
// space and %2F for the slash, and the two have to be changed together.
constexpr char kWorker[] = "w 1/a";
constexpr char kWorkerPath[] = "w%201%2Fa";
constexpr char kToken[] = "tok-123";

// Whether a request is held by a hang within the timeout. Bounded, so that a
// client that fails before it hangs fails the test instead of hanging it.
bool HangsWithin(const CoordinatorDouble& coord, std::chrono::milliseconds timeout) {
  // Polls every 5 ms. The check after the loop catches a hang that began during the last sleep,
  // and still gives one look when the timeout is zero.
  for (auto until = Clock::now() + timeout; Clock::now() < until;) {
    if (coord.HangingRequests() > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return coord.HangingRequests() > 0;
}

// Talks to the double the way the worker does: one kept-alive client,
// bearer token and worker header on everything but registration.
class Fixture : public ::testing::Test {
 protected:
  // The double is only constructed here. It starts in SetUp because ASSERT_TRUE cannot be used in
  // a constructor, and a fatal failure in SetUp keeps the test body from running against a server
  // that is not there.
  explicit Fixture(CoordinatorOptions options = {}) : coord_(options) {}
  void SetUp() override { ASSERT_TRUE(coord_.Start()); }

  // An empty worker or token leaves its header out altogether, which is how the tests send
  // anonymous requests. An absent body sends none, while "" counts as a body and gets a
  // Content-Type. A transport failure fails the test without ending it and yields a default
  // response, so requests expected to break the connection must use http_ directly.
  HttpResponse Call(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                    std::string worker = kWorker, std::string token = kToken) {
    HttpRequest req{method, coord_.url() + path, {}, std::move(body)};
    if (!worker.empty()) req.headers.emplace_back("X-Velmora-Worker", worker);
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    // Asks req.body, since body itself was moved into the request above.
    if (req.body) req.headers.emplace_back("Content-Type", "application/json");
    auto r = http_->Do(Context::Background(), req);
    // The streamed message is evaluated only when the check fails, so r.error() is not touched on
    // a successful result.
    EXPECT_TRUE(r) << method << " " << path << ": " << r.error().Text();
    return r ? *r : HttpResponse{};
  }

  // Sends no worker header. The admit argument takes the bearer slot, and "" means no
  // Authorization header; token goes into the body and is what the worker must present as its
  // bearer token from then on.
  HttpResponse Register(const std::string& id = kWorker, const std::string& token = kToken,
                        const std::string& admit = "") {
    json body = {{"address", ""},      {"build", {{"revision", "r"}, {"time", "t"}, {"dirty", false}}},
                 {"capacity", 1},      {"id", id},
                 {"supported_projects", json::array({"p"})}, {"token", token}};
    return Call("POST", "/v1/federation/workers", body.dump(), "", admit);
  }

  // The cursor is exclusive: Feed(2) starts with the event whose seq is 3. A body that is not JSON
  // makes the parse throw, which fails the test.
  json Feed(uint64_t since) { return json::parse(Call("GET", "/v1/federation/events?since=" + std::to_string(since)).body); }

  // Declared before http_, so it is destroyed after it: the client and its kept-alive connection
  // are gone by the time the double stops.
  CoordinatorDouble coord_;
  std::unique_ptr<HttpClient> http_ = NewCurlHttpClient();
};

// The same ID registered twice gives 201 and then 200. Those two calls and the heartbeat are the
// three recorded requests, so index 2 below is the heartbeat.
TEST_F(Fixture, RegisterThenHeartbeat) {
  auto first = Register();
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(json::parse(first.body)["id"], kWorker);
  EXPECT_EQ(Register().status, 200);

  // Kept as text rather than built from json, because the test later compares the recorded bytes;
  // a dump could order the keys differently.
  std::string health = R"({"tolvar_status":"reachable","checked_at":"0001-01-01T00:00:00Z","error_at":"0001-01-01T00:00:00Z"})";
  auto hb = Call("POST", std::string("/v1/federation/workers/") + kWorkerPath + "/heartbeat", health);
  EXPECT_EQ(hb.status, 204);
  auto beats = coord_.Heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].worker_id, kWorker);
  EXPECT_EQ(beats[0].raw, health);
  EXPECT_EQ(beats[0].body["tolvar_status"], "reachable");

  auto reqs = coord_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].target, std::string("/v1/federation/workers/") + kWorkerPath + "/heartbeat");
  // Looked up in lower case although it was sent as "Authorization", which checks that Header
  // ignores case.
  EXPECT_EQ(reqs[2].Header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[2].body, health);
  EXPECT_EQ(reqs[2].status, 204);
  EXPECT_FALSE(reqs[0].HasHeader("X-Velmora-Worker"));
  EXPECT_EQ(coord_.Registrations().at(0).body["token"], kToken);
}

// Two workers are registered so that one's valid token and path can be tried with the other's
// identity.
TEST_F(Fixture, RefusesUnknownWorkersAndBadTokens) {
  ASSERT_EQ(Register().status, 201);
  ASSERT_EQ(Register("other", "tok-other").status, 201);
  const std::string hb = std::string("/v1/federation/workers/") + kWorkerPath + "/heartbeat";
  struct Case {
    const char* name;
    const char* method;
    std::string path, worker, token;
    int status;
    const char* body;
  };
  // Apart from the cases about the header or token, the credentials are good, so 403 and 404 show
  // what happens after authentication. The "stranger" case uses a real worker's path and token and
  // still gets "unknown worker", so it is the header that names the caller. Bodies are compared
  // exactly, including the newline that only "unknown worker" ends with.
  const Case kCases[] = {
      {"unknown worker", "POST", hb, "stranger", kToken, 401, "unknown worker\n"},
      {"no worker header", "GET", "/v1/tasks", "", kToken, 401, "unknown worker\n"},
      {"wrong token", "POST", hb, kWorker, "nope", 401, "bad token"},
      {"no token", "GET", "/v1/federation/events?since=0", kWorker, "", 401, "bad token"},
      {"another worker's token", "GET", "/v1/tasks", kWorker, "tok-other", 401, "bad token"},
      {"another worker's path", "POST", "/v1/federation/workers/other/heartbeat", kWorker, kToken, 403,
       "worker mismatch"},
      {"unknown endpoint", "GET", "/v1/nothing", kWorker, kToken, 404, "not found"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> body;
    if (std::string(c.method) == "POST") body = "{}";
    auto r = Call(c.method, c.path, body, c.worker, c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A refused heartbeat must leave no trace in Heartbeats(), though four of the cases above posted
  // one.
  EXPECT_TRUE(coord_.Heartbeats().empty());

  // A restarted coordinator has forgotten everybody.
  EXPECT_EQ(Call("GET", "/v1/tasks").status, 200);
  // The 200 just before proves the credentials were good, so the 401 after this call can only come
  // from the lost registration.
  coord_.ForgetWorkers();
  auto after = Call("GET", "/v1/tasks");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.status_text, "401 Unauthorized");
  EXPECT_EQ(after.body, "unknown worker\n");
}

class AdmitFixture : public Fixture {
 protected:
  AdmitFixture() : Fixture(CoordinatorOptions{.admit_token = "let-me-in"}) {}
};

TEST_F(AdmitFixture, RegistrationNeedsTheAdmitToken) {
  // The empty string sends no Authorization header at all, and kToken shows that the token a
  // worker registers with does not admit it.
  for (const char* admit : {"", "wrong", kToken}) {
    SCOPED_TRACE(admit);
    auto r = Register(kWorker, kToken, admit);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "admission refused");
  }
  EXPECT_EQ(Register(kWorker, kToken, "let-me-in").status, 201);
  // Once admitted, the worker uses its own token; the admit token matters for registration alone.
  EXPECT_EQ(Call("GET", "/v1/tasks").status, 200);
}

// The three calls below fix the feed: seq 1 creates t1, seq 2 leases it and seq 3 creates t2. The
// cursors and event indexes further down rely on that order.
TEST_F(Fixture, LeasedTaskShowsInTheTaskListAndTheFeed) {
  ASSERT_EQ(Register().status, 201);
  std::string id = coord_.CreateTask({.id = "t1", .project = "proj", .title = "Fix it", .acceptance = {"a", "b"}});
  // A new task is at version 1 and the lease adds one, hence 2. An unknown task would give
  // nullopt, which also compares unequal to 2.
  ASSERT_EQ(coord_.LeaseTask(id, kWorker, "ref/1", 600), 2);
  coord_.CreateTask({.id = "t2", .project = "proj"});

  auto list = Call("GET", "/v1/tasks");
  // ordered_json keeps the keys in the order they arrived; plain json would sort them and hide a
  // change in the wire order.
  auto tasks = nlohmann::ordered_json::parse(list.body);
  ASSERT_EQ(tasks.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : tasks[0].items()) keys.push_back(k);
  // The empty parent, description and quality gate are left out of the wire form, whereas an empty
  // capability list stays as null and an unset blocked_at as the zero time.
  EXPECT_THAT(keys, ElementsAre("id", "source", "external_id", "project", "capability", "inherent_priority",
                                "state", "lease", "handoff_ref", "version", "title", "acceptance", "blocked_at"));
  EXPECT_EQ(tasks[0]["state"], "leased");
  EXPECT_EQ(tasks[0]["lease"]["harness_id"], kWorker);
  EXPECT_TRUE(tasks[0]["capability"].is_null());
  EXPECT_EQ(tasks[0]["blocked_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(tasks[0]["version"], 2);
  EXPECT_EQ(tasks[1]["state"], "queued");
  EXPECT_FALSE(tasks[1].contains("lease"));

  auto feed = nlohmann::ordered_json::parse(Call("GET", "/v1/federation/events?since=0").body);
  EXPECT_EQ(feed["cursor"], 3);
  ASSERT_EQ(feed["events"].size(), 3u);
  const auto& created = feed["events"][0];
  keys.clear();
  for (const auto& [k, v] : created.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("schema_version", "seq", "id", "type", "task_id", "version", "at", "payload", "surface"));
  EXPECT_EQ(created["schema_version"], 2);
  EXPECT_EQ(created["type"], "TaskCreated");
  EXPECT_EQ(created["payload"]["project"], "proj");
  EXPECT_EQ(created["payload"]["external_id"], "t1");
  EXPECT_EQ(created["surface"], "double");
  const auto& leased = feed["events"][1];
  EXPECT_EQ(leased["type"], "TaskLeased");
  EXPECT_EQ(leased["seq"], 2);
  EXPECT_EQ(leased["version"], 2);
  EXPECT_EQ(leased["payload"]["harness_id"], kWorker);
  EXPECT_EQ(leased["payload"]["handoff_ref"], "ref/1");
  EXPECT_TRUE(leased["payload"]["until_ns"].is_number_integer());

  auto later = Feed(2);
  ASSERT_EQ(later["events"].size(), 1u);
  EXPECT_EQ(later["events"][0]["task_id"], "t2");
  // Asking from the end of the feed returns no events but repeats the cursor, so a poller keeps
  // its place.
  EXPECT_EQ(Feed(3)["events"].size(), 0u);
  EXPECT_EQ(Feed(3)["cursor"], 3);

  EXPECT_EQ(Call("POST", "/v1/federation/events/ack", R"({"cursor":3})").status, 204);
  EXPECT_EQ(coord_.AckedCursor(kWorker), 3u);
  // A negative cursor is a bad request, as is a since value that is not a number.
  EXPECT_EQ(Call("POST", "/v1/federation/events/ack", R"({"cursor":-1})").status, 400);
  EXPECT_EQ(Call("GET", "/v1/federation/events?since=x").status, 400);
}

// Sequence numbers 5, 9 and 3 are appended out of order. The next emitted event gets 10, one past
// the highest seen rather than one past the last appended, and since=4 then delivers 5, 9 and 10
// but not 3.
TEST_F(Fixture, RawEventsAreDeliveredVerbatimByTheirSeq) {
  ASSERT_EQ(Register().status, 201);
  const std::string odd = R"({"seq":9,"type":"Mystery","payload":{"z":1,"a":[]}})";
  coord_.AppendRawEvent(R"({"seq":5,"type":"X"})");
  coord_.AppendRawEvent(odd);
  coord_.AppendRawEvent(R"({"seq":3,"type":"Y"})");
  EXPECT_EQ(coord_.EmitEvent("TaskFailed", "t9"), 10u);
  auto body = Call("GET", "/v1/federation/events?since=4").body;
  // The commas on both sides show the event sitting unchanged between its neighbours. Parsing and
  // dumping it again would move "payload" ahead of "seq" and break the match.
  EXPECT_THAT(body, HasSubstr("," + odd + ","));
  auto feed = json::parse(body);
  ASSERT_EQ(feed["events"].size(), 3u);
  EXPECT_EQ(feed["events"][0]["seq"], 5);
  EXPECT_EQ(feed["events"][2]["type"], "TaskFailed");
  EXPECT_EQ(feed["cursor"], 10);
}

// Follows t1 through renewal and completion and t2 through a release. Both are leased at version
// 2, and every accepted renewal moves the version that the next call has to name.
TEST_F(Fixture, RenewCompleteAndReleaseCheckHolderAndVersion) {
  ASSERT_EQ(Register().status, 201);
  ASSERT_EQ(Register("other", "tok-other").status, 201);
  coord_.CreateTask({.id = "t1", .project = "p"});
  coord_.CreateTask({.id = "t2", .project = "p"});
  ASSERT_EQ(coord_.LeaseTask("t1", kWorker), 2);
  ASSERT_EQ(coord_.LeaseTask("t2", kWorker), 2);
  const std::string base = std::string("/v1/federation/workers/") + kWorkerPath;

  struct Case {
    const char* name;
    std::string path, body, worker, token;
    int status;
  };
  // Each row spoils one thing about a request that would otherwise pass. In "not the holder", for
  // instance, the version is the current 2 and the other worker uses its own path and token, so
  // the 409 comes from the lease alone.
  const Case kRefused[] = {
      {"stale version", base + "/renew", R"({"expected_version":1,"task_id":"t1","ttl_seconds":1800})", kWorker, kToken, 409},
      {"no ttl", base + "/renew", R"({"expected_version":2,"task_id":"t1"})", kWorker, kToken, 400},
      {"unknown task", base + "/renew", R"({"expected_version":2,"task_id":"nope","ttl_seconds":5})", kWorker, kToken, 404},
      {"not the holder", "/v1/federation/workers/other/renew", R"({"expected_version":2,"task_id":"t1","ttl_seconds":5})", "other", "tok-other", 409},
      {"complete stale", base + "/complete", R"({"expected_version":7,"task_id":"t1"})", kWorker, kToken, 409},
      {"not JSON", base + "/complete", "nope", kWorker, kToken, 400},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("POST", c.path, c.body, c.worker, c.token).status, c.status);
  }
  // Two creations and two leases make the four.
  EXPECT_EQ(coord_.Events().size(), 4u) << "refused calls emit nothing";

  EXPECT_EQ(Call("POST", base + "/renew", R"({"expected_version":2,"task_id":"t1","ttl_seconds":1800})").status, 200);
  auto renewed = coord_.Events().back();
  EXPECT_EQ(renewed["type"], "TaskLeaseRenewed");
  EXPECT_EQ(renewed["version"], 3);
  EXPECT_EQ(renewed["payload"]["harness_id"], kWorker);
  EXPECT_GT(renewed["payload"]["until_ns"].get<int64_t>(), 0);
  EXPECT_EQ(coord_.Task("t1")["version"], 3);

  // Names version 3, the one the renewal above produced; with 2 it would be refused as stale.
  const std::string completion = R"({"branch":"velmora/t1","expected_version":3,"handoff_ref":"art/9","receipt":{},"remote":"origin","result_sha":"abc","task_id":"t1"})";
  EXPECT_EQ(Call("POST", base + "/complete", completion).status, 200);
  EXPECT_EQ(coord_.Completions().at(0).raw, completion);
  EXPECT_EQ(coord_.Task("t1")["state"], "completed");
  EXPECT_FALSE(coord_.Task("t1").contains("lease"));
  EXPECT_EQ(coord_.Events().back()["type"], "TaskCompleted");
  EXPECT_EQ(Call("POST", base + "/complete", completion).status, 409) << "twice";

  // Unlike a renewal or completion, this body carries no expected_version; it names the task and
  // its new handoff reference.
  EXPECT_EQ(Call("POST", base + "/handoff", R"({"anchor_sha":"def","handoff_ref":"art/1","task_id":"t2"})").status, 200);
  auto t2 = coord_.Task("t2");
  EXPECT_EQ(t2["state"], "queued");
  EXPECT_EQ(t2["handoff_ref"], "art/1");
  EXPECT_FALSE(t2.contains("lease"));
  EXPECT_EQ(coord_.Events().back()["type"], "TaskReleased");
  EXPECT_EQ(coord_.Releases().size(), 1u);
  // Leased again, the task carries its handoff reference.
  coord_.LeaseTask("t2", kWorker);
  EXPECT_EQ(coord_.Events().back()["payload"]["handoff_ref"], "art/1");
}

// The feed must show the release before the new lease, and that lease must carry the reference
// just handed in, with no LeaseTask call from the test in between.
TEST(CoordinatorDoubleRelet, ReleasedTaskIsLeasedAgainWithItsHandoff) {
  CoordinatorDouble coord({.relet_released = true});
  ASSERT_TRUE(coord.Start());
  auto http = NewCurlHttpClient();
  // Returns -1 when no answer came, a value no HTTP status can equal. Registration passes auth as
  // false and so goes out without worker header or token.
  auto post = [&](const std::string& path, const std::string& body, bool auth) {
    HttpRequest req{"POST", coord.url() + path, {}, body};
    if (auth) req.headers = {{"X-Velmora-Worker", "w"}, {"Authorization", "Bearer t"}};
    auto r = http->Do(Context::Background(), req);
    return r ? r->status : -1;
  };
  ASSERT_EQ(post("/v1/federation/workers", R"({"id":"w","token":"t"})", false), 201);
  coord.CreateTask({.id = "t1", .project = "p"});
  coord.LeaseTask("t1", "w");
  ASSERT_EQ(post("/v1/federation/workers/w/handoff", R"({"anchor_sha":"a","handoff_ref":"art/7","task_id":"t1"})", true), 200);
  auto events = coord.Events();
  // Guards the size() - 2 below, which would wrap around on a shorter feed because the size is
  // unsigned.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["type"], "TaskReleased");
  EXPECT_EQ(events.back()["type"], "TaskLeased");
  EXPECT_EQ(events.back()["payload"]["handoff_ref"], "art/7");
  EXPECT_EQ(coord.Task("t1")["state"], "leased");
}

TEST_F(Fixture, ArtifactsCapturesAndCommands) {
  ASSERT_EQ(Register().status, 201);
  // The explicit length of 6 keeps the NUL and what follows it; without it the string would end
  // after "doc". The NUL and the 0xff byte prove that artifacts are carried as raw bytes.
  const std::string bytes("doc\0\xff\n", 6);
  // Built by hand because Call labels every body as JSON.
  HttpRequest up{"POST", coord_.url() + "/v1/artifacts",
                 {{"Content-Type", "application/octet-stream"}, {"X-Velmora-Worker", kWorker},
                  {"Authorization", std::string("Bearer ") + kToken}},
                 bytes};
  auto put = http_->Do(Context::Background(), up);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 201);
  std::string ref = json::parse(put->body)["ref"];
  // Fatal on purpose: without a slash, find would return npos and the replace below would throw.
  ASSERT_THAT(ref, HasSubstr("/"));
  EXPECT_EQ(coord_.GetArtifact(ref), bytes);
  std::string escaped = ref;
  // Escapes the first slash only, so it relies on references that contain a single one.
  escaped.replace(escaped.find('/'), 1, "%2F");
  auto got = Call("GET", "/v1/artifacts/" + escaped);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  coord_.PutArtifact("with space", "x");
  EXPECT_EQ(Call("GET", "/v1/artifacts/with%20space").body, "x");
  EXPECT_EQ(Call("GET", "/v1/artifacts/" + ref).status, 404) << "an unescaped slash is another path";

  const std::string base = std::string("/v1/federation/workers/") + kWorkerPath;
  // Posted before t1 is created, so a capture is accepted for a task the double does not know. The
  // revision of 0 is a placeholder that the answer replaces.
  const std::string capture = R"({"task_id":"t1","pane_id":"%3","text":"hi","revision":0,"at":"0001-01-01T00:00:00Z"})";
  auto c1 = nlohmann::ordered_json::parse(Call("POST", base + "/captures", capture).body);
  auto c2 = nlohmann::ordered_json::parse(Call("POST", base + "/captures", capture).body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : c1.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("task_id", "pane_id", "text", "revision", "at"));
  EXPECT_EQ(c1["text"], "hi");
  // The same text sent twice still moves to the next revision, since stable_capture_revisions is
  // off by default.
  EXPECT_EQ(c2["revision"].get<uint64_t>(), c1["revision"].get<uint64_t>() + 1);
  EXPECT_EQ(coord_.Captures().size(), 2u);

  coord_.CreateTask({.id = "t1", .project = "p"});
  coord_.LeaseTask("t1", kWorker);
  // With no worker_id, the command goes to whoever holds the lease on t1 when commands are
  // fetched, so the lease above must come first. The space in the ID makes the resolve path need
  // escaping.
  std::string mine = coord_.QueueCommand({.id = "c 1", .task_id = "t1", .pane_id = "%3", .capture_revision = 2});
  // Concerns the same task but names another worker, so it must be missing from this worker's
  // list.
  coord_.QueueCommand({.worker_id = "someone-else", .task_id = "t1"});
  auto pending = json::parse(Call("GET", "/v1/federation/commands").body);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], "c 1");
  EXPECT_EQ(pending[0]["kind"], "grant_approval");
  EXPECT_EQ(pending[0]["capture_revision"], 2);
  EXPECT_EQ(pending[0]["status"], "pending");
  EXPECT_FALSE(pending[0].contains("error"));

  // The first resolution settles the command and a second one gets 409, whatever status it brings.
  // The command then leaves the worker's list but stays in Commands(), with the message stored as
  // "error".
  EXPECT_EQ(Call("POST", "/v1/federation/commands/c%201", R"({"message":"pane moved on","status":"stale"})").status, 200);
  EXPECT_EQ(Call("POST", "/v1/federation/commands/c%201", R"({"message":"","status":"acknowledged"})").status, 409);
  EXPECT_EQ(Call("POST", "/v1/federation/commands/nope", "{}").status, 404);
  EXPECT_EQ(json::parse(Call("GET", "/v1/federation/commands").body).size(), 0u);
  auto all = coord_.Commands();
  EXPECT_EQ(all[0]["status"], "stale");
  EXPECT_EQ(all[0]["error"], "pane moved on");
  EXPECT_EQ(coord_.Resolutions().at(0).body["status"], "stale");
}

// The first matching fault wins, so each step either uses up or resets its fault or picks a prefix
// that later steps do not touch. The close, huge and delay faults stay in place until the reset
// that frees the hang.
TEST_F(Fixture, FaultsAnswerAsToldThenStop) {
  ASSERT_EQ(Register().status, 201);
  coord_.AddFault({.method = "GET", .path_prefix = "/v1/tasks", .kind = Fault::Kind::kStatus, .status = 503,
                   .body = "down for maintenance", .times = 1});
  auto faulted = Call("GET", "/v1/tasks");
  EXPECT_EQ(faulted.status_text, "503 Service Unavailable");
  EXPECT_EQ(faulted.body, "down for maintenance");
  EXPECT_EQ(Call("GET", "/v1/tasks").status, 200) << "a fault with times=1 is spent";

  coord_.AddFault({.path_prefix = "/v1/federation/events", .kind = Fault::Kind::kGarbage});
  auto garbage = Call("GET", "/v1/federation/events?since=0");
  EXPECT_EQ(garbage.status, 200);
  EXPECT_FALSE(json::accept(garbage.body));
  // This fault has no limit on its uses and its prefix also covers "/v1/federation/events/ack", so
  // left in place it would win over the delay fault added for that path below.
  coord_.ResetFaults();
  EXPECT_TRUE(json::accept(Call("GET", "/v1/federation/events?since=0").body));

  coord_.AddFault({.path_prefix = "/v1/federation/commands", .kind = Fault::Kind::kClose});
  // Goes past Call, which would report the expected broken connection as a failure. It needs no
  // credentials, because a fault strikes before they are checked.
  auto closed = http_->Do(Context::Background(), {"GET", coord_.url() + "/v1/federation/commands", {}, std::nullopt});
  EXPECT_FALSE(closed);

  HttpLimits small;
  small.max_body = 1 << 20;
  // The body is 4 << 20 = 4194304 bytes, four times the client's limit of 1048576, so the client
  // has to give up part way.
  coord_.AddFault({.path_prefix = "/v1/artifacts/", .kind = Fault::Kind::kHuge, .huge_bytes = 4 << 20});
  auto huge = NewCurlHttpClient(small)->Do(Context::Background(),
                                           {"GET", coord_.url() + "/v1/artifacts/x", {}, std::nullopt});
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().Text(), HasSubstr("response body larger than 1048576 bytes"));

  coord_.AddFault({.method = "POST", .path_prefix = "/v1/federation/events/ack", .kind = Fault::Kind::kDelay,
                   .delay_ms = 150});
  auto start = Clock::now();
  EXPECT_EQ(Call("POST", "/v1/federation/events/ack", R"({"cursor":1})").status, 204);
  // Only a lower bound is checked, so a slow machine cannot fail it.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(coord_.AckedCursor(kWorker), 1u) << "a delayed request is still served";

  // A hang lasts until the faults are reset.
  coord_.AddFault({.path_prefix = "/v1/tasks", .kind = Fault::Kind::kHang});
  std::optional<int> hung_status;
  // Uses its own client, so the blocked call does not share http_ with the main thread.
  // hung_status is read only after join, which makes the plain variable enough.
  std::thread hung([&] {
    auto r = NewCurlHttpClient()->Do(Context::Background(),
                                     {"GET", coord_.url() + "/v1/tasks", {}, std::nullopt});
    if (r) hung_status = r->status;
  });
  // The reset must wait for this, or it could drop the fault before the request arrived. EXPECT
  // rather than ASSERT, because returning early would destroy a joinable thread and terminate the
  // program.
  EXPECT_TRUE(HangsWithin(coord_, std::chrono::seconds(10)));
  coord_.ResetFaults();
  hung.join();
  // A released request is not served after all: without credentials, normal handling would have
  // given 401.
  EXPECT_EQ(hung_status, 503);

  // Control endpoints are never faulted.
  coord_.AddFault({.path_prefix = "/", .kind = Fault::Kind::kStatus, .status = 500});
  EXPECT_EQ(Call("GET", "/_double/health", std::nullopt, "", "").status, 200);
  EXPECT_EQ(Call("GET", "/v1/tasks").status, 500);
}

// Stop has to cope with two connections at once: one idle after a finished request and one whose
// request is held by a hang.
TEST(CoordinatorDoubleStop, ReturnsWhileARequestHangs) {
  CoordinatorDouble coord;
  ASSERT_TRUE(coord.Start());
  // An idle kept-alive connection must not hold the stop up either.
  auto idle = NewCurlHttpClient();
  ASSERT_TRUE(idle->Do(Context::Background(), {"GET", coord.url() + "/_double/health", {}, std::nullopt}));
  coord.AddFault({.path_prefix = "/v1/", .kind = Fault::Kind::kHang});
  std::atomic<bool> answered{false};
  std::thread client([&] {
    auto r = NewCurlHttpClient()->Do(Context::Background(), {"GET", coord.url() + "/v1/tasks", {}, std::nullopt});
    // Set whether the call got an answer or an error; what matters is that the client is no longer
    // waiting.
    answered = true;
  });
  EXPECT_TRUE(HangsWithin(coord, std::chrono::seconds(10)));
  EXPECT_FALSE(answered.load());
  auto start = Clock::now();
  coord.Stop();
  // Twice the second or so that Stop promises, to leave room for a loaded machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  client.join();
  EXPECT_TRUE(answered.load());
}

// Control calls carry neither worker header nor token. Their effects are checked through the C++
// methods and the worker endpoints, which shows that all of them work on one state.
TEST_F(Fixture, ControlEndpointsDriveTheSameState) {
  auto created = Call("POST", "/_double/tasks", R"({"id":"t1","project":"p","title":"T"})", "", "");
  EXPECT_EQ(json::parse(created.body)["id"], "t1");
  auto leased = Call("POST", "/_double/tasks/t1/lease", R"({"harness_id":"h","handoff_ref":"r","ttl_seconds":60})", "", "");
  EXPECT_EQ(json::parse(leased.body)["version"], 2);
  EXPECT_EQ(coord_.Task("t1")["lease"]["harness_id"], "h");
  // A null in the patch removes the key instead of storing null, which is why the task no longer
  // contains a lease.
  EXPECT_EQ(Call("POST", "/_double/tasks/t1/patch", R"({"state":"blocked","lease":null})", "", "").status, 200);
  EXPECT_EQ(coord_.Task("t1")["state"], "blocked");
  EXPECT_FALSE(coord_.Task("t1").contains("lease"));
  EXPECT_EQ(Call("POST", "/_double/events/raw", "not json at all", "", "").status, 200);
  // Compared as text, because one raw event that is not JSON makes the whole array unparsable.
  EXPECT_THAT(Call("GET", "/_double/events", std::nullopt, "", "").body, HasSubstr(",not json at all]"));
  // Added before the worker registers; the prefix does not match the registration path, so that
  // call still gets its 201.
  EXPECT_EQ(Call("POST", "/_double/faults", R"({"path_prefix":"/v1/tasks","kind":"status","status":502})", "", "").status, 200);
  ASSERT_EQ(Register().status, 201);
  EXPECT_EQ(Call("GET", "/v1/tasks").status, 502);
  EXPECT_EQ(Call("POST", "/_double/faults", R"({"kind":"sideways"})", "", "").status, 400);
  EXPECT_EQ(Call("POST", "/_double/faults/reset", "", "", "").status, 200);
  EXPECT_EQ(Call("GET", "/v1/tasks").status, 200);
  auto beats = Call("GET", "/_double/heartbeats", std::nullopt, "", "");
  EXPECT_EQ(beats.body, "[]");
  EXPECT_EQ(Call("POST", "/_double/forget-workers", "", "", "").status, 200);
  EXPECT_EQ(Call("GET", "/v1/tasks").body, "unknown worker\n");
  auto requests = json::parse(Call("GET", "/_double/requests", std::nullopt, "", "").body);
  // Control requests are recorded too, so the first entry is the task creation at the top of this
  // test.
  EXPECT_EQ(requests[0]["target"], "/_double/tasks");
  EXPECT_EQ(requests[0]["body"], R"({"id":"t1","project":"p","title":"T"})");
}

TEST(CoordinatorDoubleOptions, StableRevisionsHeldRenewalsAndShortGrants) {
  CoordinatorDouble coord({.stable_capture_revisions = true, .renew_grant_seconds = 60});
  ASSERT_TRUE(coord.Start());
  auto http = NewCurlHttpClient();
  // Anything but a JSON object comes back as null. A missing "version" then compares unequal and
  // fails its check, while a missing "revision" makes get throw.
  auto post = [&](const std::string& path, const std::string& body) {
    HttpRequest req{"POST", coord.url() + path, {{"X-Velmora-Worker", "w"}, {"Authorization", "Bearer t"}}, body};
    auto r = http->Do(Context::Background(), req);
    EXPECT_TRUE(r);
    return r && !r->body.empty() && r->body[0] == '{' ? json::parse(r->body) : json();
  };
  post("/v1/federation/workers", R"({"id":"w","token":"t"})");
  auto capture = [&](const char* pane, const char* text) {
    return post("/v1/federation/workers/w/captures",
                json{{"task_id", "t1"}, {"pane_id", pane}, {"text", text}}.dump())["revision"].get<uint64_t>();
  };
  // The later values are relative to this one. All panes draw on one counter, and a repeated text
  // uses up no number: p2 gets first + 1, and p1 gets first + 2 for "b" and first + 3 for the
  // return to "a".
  const uint64_t first = capture("p1", "a");
  EXPECT_EQ(capture("p1", "a"), first) << "unchanged text keeps its revision";
  EXPECT_EQ(capture("p2", "a"), first + 1) << "per pane";
  EXPECT_EQ(capture("p1", "b"), first + 2);
  EXPECT_EQ(capture("p1", "a"), first + 3) << "text seen before, but not the last";

  coord.CreateTask({.id = "t1", .project = "p"});
  coord.LeaseTask("t1", "w");
  const size_t events = coord.Events().size();
  coord.HoldRenewals(true);
  // Sent twice while renewals are held. The task stays at version 2, so both pass the check and
  // are promised 3. On release the first takes the task from 2 to 3, the second still expects 2
  // and is dropped, and one event results.
  const std::string renew = R"({"expected_version":2,"task_id":"t1","ttl_seconds":1800})";
  EXPECT_EQ(post("/v1/federation/workers/w/renew", renew)["version"], 3);
  EXPECT_EQ(post("/v1/federation/workers/w/renew", renew)["version"], 3) << "nothing applied yet";
  EXPECT_EQ(coord.Task("t1")["version"], 2);
  EXPECT_EQ(coord.Events().size(), events);
  coord.HoldRenewals(false);
  ASSERT_EQ(coord.Events().size(), events + 1) << "the second found the task moved on";
  EXPECT_EQ(coord.Task("t1")["version"], 3);
  auto until_ns = coord.Events().back()["payload"]["until_ns"].get<int64_t>();
  // The request asked for 1800 seconds but the option caps a grant at 60. Whole seconds are
  // compared, and the lower bound of 55 allows for time spent between the renewal and this line.
  auto granted = until_ns / 1'000'000'000 - std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(granted, 55);
  EXPECT_LE(granted, 60);
}

// What n heartbeats of a registered worker got from a double in chaos: one
// word per request, the heartbeats it took in and its own counts.
struct ChaosRun {
  // Each entry is the status, a colon and at most the first 8 bytes of the body, such as "204:"
  // for a heartbeat that went well, or "dropped" when no answer arrived.
  std::vector<std::string> outcomes;
  size_t heartbeats_taken = 0;
  ChaosCounts counts;
};

// One client sends its requests strictly one after another, so the seeded draws always fall on the
// same requests; sending in parallel would lose the replay. Tries at registering take draws too,
// so they shift which heartbeats are hit.
ChaosRun RunChaos(uint64_t seed, double share, int n) {
  // The stall is cut to 20 ms because the default of 8 seconds would apply to every stalled
  // request.
  CoordinatorDouble coord({.chaos_share = share, .chaos_seed = seed, .chaos_stall_ms = 20});
  EXPECT_TRUE(coord.Start());
  auto http = NewCurlHttpClient();
  auto call = [&](const std::string& path, const std::string& body) {
    HttpRequest req{"POST", coord.url() + path, {{"X-Velmora-Worker", "w"}, {"Authorization", "Bearer t"}}, body};
    auto r = http->Do(Context::Background(), req);
    return r ? std::to_string(r->status) + ":" + r->body.substr(0, 8) : std::string("dropped");
  };
  ChaosRun run;
  // Registration is spoiled like any request; the worker tries again.
  for (int i = 0; i < 50 && coord.Registrations().empty(); ++i) call("/v1/federation/workers", R"({"id":"w","token":"t"})");
  EXPECT_FALSE(coord.Registrations().empty());
  EXPECT_EQ(call("/_double/health", ""), "200:ok") << "control paths are never spoiled";
  for (int i = 0; i < n; ++i) run.outcomes.push_back(call("/v1/federation/workers/w/heartbeat", "{}"));
  run.heartbeats_taken = coord.Heartbeats().size();
  // Counts the spoiled registration tries as well, although outcomes lists heartbeats only. The
  // equalities in the test below therefore also depend on how registration fares under the chosen
  // seed.
  run.counts = coord.Chaos();
  return run;
}

TEST(CoordinatorDoubleChaos, SpoilsASeededShareInEveryWay) {
  const int n = 300;
  const ChaosRun a = RunChaos(7, 0.4, n), again = RunChaos(7, 0.4, n), other = RunChaos(8, 0.4, n);
  EXPECT_EQ(a.outcomes, again.outcomes) << "a seed replays";
  EXPECT_NE(a.outcomes, other.outcomes);

  const size_t clean = size_t(std::count(a.outcomes.begin(), a.outcomes.end(), "204:"));
  // A share of 0.4 over 300 requests gives about 120 faults; the bounds allow 60 either way.
  EXPECT_GT(a.counts.Total(), 60u);
  EXPECT_LT(a.counts.Total(), 180u);
  for (uint64_t kind : {a.counts.status_5xx, a.counts.garbage, a.counts.stall, a.counts.drop, a.counts.drop_after})
    EXPECT_GT(kind, 0u);
  // Garbage and a drop after the answer was made come from requests the
  // double acted on; the worker saw them fail all the same. The others did
  // nothing.
  EXPECT_EQ(a.heartbeats_taken, clean + a.counts.garbage + a.counts.drop_after);
  // The client cannot tell a drop before the request was acted on from one after it, so only their
  // sum can be matched.
  EXPECT_EQ(size_t(std::count(a.outcomes.begin(), a.outcomes.end(), "dropped")),
            a.counts.drop + a.counts.drop_after);
  // The body text is what tells a stall from any other 5xx answer.
  EXPECT_EQ(size_t(std::count(a.outcomes.begin(), a.outcomes.end(), "503:stalled")), a.counts.stall);
  // The literal is split because a hex escape takes in every hex digit that follows: "\x01c" would
  // be read as the single byte 0x1c. The garbage prefix is exactly the 8 bytes that an outcome
  // keeps.
  EXPECT_EQ(size_t(std::count(a.outcomes.begin(), a.outcomes.end(), std::string("200:\x01" "chaos{{"))),
            a.counts.garbage);

  // With a share of 0 the seed has no effect, and all 20 heartbeats must arrive.
  const ChaosRun calm = RunChaos(7, 0, 20);
  EXPECT_EQ(calm.counts.Total(), 0u);
  EXPECT_EQ(calm.heartbeats_taken, 20u);
}

}  // namespace
}  // namespace velmora::testing
