// The coordinator client: a small value holding the base URL and the
// worker's credentials. Every operation makes exactly one HTTP request,
// without retries (the 5-second loop is the retry), and returns the decoded
// answer or an error. Cancelling the context aborts the request in flight.
// Copies share the HTTP client, which keeps connections alive between
// requests; use a client from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/event.h"
#include "internal/domain/task.h"
#include "internal/federation/records.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/platform/json.h"

namespace velmora::federation {

// Escapes one URL path segment: letters, digits and -_.~$&+:=@ stay, every
// other byte becomes %XX (upper-case hex). EscapeSegment("a/b c") == "a%2Fb%20c".
std::string EscapeSegment(std::string_view s);

// The route of a request path, for counting requests without their IDs:
// the path pattern with each ID as "{id}" (an artifact's as "{ref}"), the
// query left out; "other" for a path the client never asks for.
// RouteOf("/v1/federation/workers/w%2F1/heartbeat") == "/v1/federation/workers/{id}/heartbeat".
std::string_view RouteOf(std::string_view path);

// An event of the answer that does not decode: its sequence number when
// that much could be read (0 otherwise) and why it was refused.
struct SkippedEvent {
  uint64_t seq = 0;
  Error error;
};

struct EventsAnswer {
  std::vector<domain::Event> events;
  uint64_t cursor = 0;
  // One bad record must not hold up the feed: it is left out of events and
  // listed here, the rest of the answer taken in.
  std::vector<SkippedEvent> skipped;
};

// A record of the command list that does not decode: its place in the list
// and why it was refused. One bad record must not hold up every other
// command: the rest of the list is taken in.
struct SkippedCommand {
  size_t index = 0;
  Error error;
};

struct CommandsAnswer {
  std::vector<Command> commands;
  std::vector<SkippedCommand> skipped;
};

// What one task list may hold. The list is read as it arrives, one task's
// text at a time, so these bound a runaway answer, not the memory of a
// large one; an answer past a bound fails with an error that names it.
struct TaskListBounds {
  uint64_t bytes = uint64_t(4) << 30;
  uint64_t tasks = 4'000'000;
  size_t task_bytes = size_t(64) << 20;  // one task's text
};

class Client {
 public:
  std::string BaseURL;
  std::string WorkerID;
  std::string Token;
  std::string AdmitToken;
  // When null, a default client for the calling thread is used.
  std::shared_ptr<HttpClient> HTTP;
  TaskListBounds TaskList;
  // Told of every request as it ends: its route (RouteOf), how long it took,
  // and whether it failed (no answer, or a status outside 2xx). Optional.
  std::function<void(std::string_view route, Duration took, bool failed)> OnRequest;

  // BaseURL without trailing slashes, followed by path.
  std::string URL(std::string_view path) const;

  [[nodiscard]] Status Register(const Context& ctx, const Worker& w) const;

  [[nodiscard]] Result<EventsAnswer> Events(const Context& ctx, uint64_t since) const;
  [[nodiscard]] Result<std::vector<domain::Task>> Tasks(const Context& ctx) const;
  // The task list as it arrives: each(task) for every listed task in list
  // order, holding one task's text at a time; each may move from the task,
  // which is reused for the next one. Fails with each's error, on the first
  // task or piece of the list that does not decode (tasks before it were
  // already handed over), or past a bound of TaskList.
  [[nodiscard]] Status EachTask(const Context& ctx, const std::function<Status(domain::Task&)>& each) const;
  // The same before decoding: each(text) with the exact text of every listed
  // task, for a caller that can tell a task it already has from its text.
  [[nodiscard]] Status EachTaskText(const Context& ctx,
                                    const std::function<Status(std::string_view text)>& each) const;
  [[nodiscard]] Status Ack(const Context& ctx, uint64_t cursor) const;
  [[nodiscard]] Status Heartbeat(const Context& ctx, const WorkerHealth& h) const;
  [[nodiscard]] Status Renew(const Context& ctx, const std::string& task_id, int64_t expected_version,
                             int64_t ttl_seconds) const;

  [[nodiscard]] Result<std::string> Artifact(const Context& ctx, const std::string& ref) const;
  [[nodiscard]] Result<std::string> PutArtifact(const Context& ctx, std::string_view bytes) const;
  [[nodiscard]] Status Release(const Context& ctx, const std::string& task_id, const std::string& handoff_ref,
                               const std::string& anchor_sha) const;
  [[nodiscard]] Status Complete(const Context& ctx, const std::string& task_id, const std::string& handoff_ref,
                                const std::string& result_sha, const std::string& branch,
                                const std::string& remote, int64_t expected_version,
                                const json::Value& receipt) const;
  [[nodiscard]] Result<Capture> PublishCapture(const Context& ctx, const Capture& c) const;
  // The pending commands; a list that is not a JSON array (or null) fails.
  [[nodiscard]] Result<CommandsAnswer> Commands(const Context& ctx) const;
  [[nodiscard]] Status ResolveCommand(const Context& ctx, const std::string& id, const std::string& status,
                                      const std::string& message) const;

 private:
  // The shared request routine: worker headers, JSON body, 2xx or
  // "federation: <status>: <trimmed body>".
  [[nodiscard]] Result<HttpResponse> request(const Context& ctx, const char* method, std::string path,
                                             const json::Object* body,
                                             std::function<Status(std::string_view)> on_body = {}) const;
  [[nodiscard]] Result<HttpResponse> send(const Context& ctx, HttpRequest req) const;
  std::string WorkerPath(const char* suffix) const;
};

}  // namespace velmora::federation
