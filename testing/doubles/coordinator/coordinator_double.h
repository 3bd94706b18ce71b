// CoordinatorDouble: an in-memory stand-in for the coordinator's HTTP API,
// served on 127.0.0.1 from a background thread. It keeps workers, tasks, the
// event feed, artifacts, captures and commands; records every request; and
// can be told to fail, answer late, hang or answer nonsense on any endpoint.
// Tests drive it through the methods below; the standalone program exposes
// the same controls under "/_double/". Built on nlohmann::json alone, so it
// checks the worker's wire format independently of the worker's own codecs.
// All methods are safe to call from any thread while the server runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::testing {

struct CoordinatorOptions {
  int port = 0;                // 0: an ephemeral port
  std::string admit_token{};     // when set, registration needs "Bearer <admit_token>"
  bool log_requests = false;   // one line per request on standard error
  size_t events_page_size = 0; // 0: the whole rest of the feed in one answer
  // Lease a task released with a handoff again at once, to the same worker
  // and with the new handoff reference (a coordinator that re-queues work).
  bool relet_released = false;
  int64_t lease_ttl_seconds = 1800;  // default lease length of LeaseTask
  // A capture whose text is the last one stored for its task and pane keeps
  // that capture's revision, as the coordinator's contract with remote
  // controls asks; otherwise every capture gets the next revision.
  bool stable_capture_revisions = false;
  // A renewal grants at most this many seconds (0: what was asked).
  int64_t renew_grant_seconds = 0;
  // Chaos: this share of the requests outside "/_double/" goes wrong, drawn
  // from a generator seeded with chaos_seed, so that a run can be replayed.
  // Each faulted request gets one of: a 5xx answer, a stall of
  // chaos_stall_ms ending in a 503, a connection dropped before the request
  // is acted on (nothing done), or, after it was acted on, a 200 whose body
  // is garbage or a connection dropped (the answer is lost).
  double chaos_share = 0;
  uint64_t chaos_seed = 1;
  int chaos_stall_ms = 8000;
};

// How many requests chaos spoiled, per kind.
struct ChaosCounts {
  uint64_t status_5xx = 0, garbage = 0, stall = 0, drop = 0, drop_after = 0;
  uint64_t Total() const { return status_5xx + garbage + stall + drop + drop_after; }
};

// One request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, as sent (still escaped)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;  // the status answered (0 while unanswered or for a fault that cut it)

  // The first value of a header (case-insensitive name), "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// A body the double accepted from a worker (heartbeat, ack, completion, ...).
struct Received {
  std::string worker_id;
  std::string raw;       // exact body bytes
  nlohmann::json body;   // parsed raw, null when it was not JSON
};

// What CreateTask stores; every field lands in the task's wire form.
struct TaskSpec {
  std::string id{};  // "" picks "task-N"
  std::string source = "test";
  std::string external_id{};  // "" picks the id
  std::string project{};
  std::vector<std::string> capability{};
  std::string parent{};
  int64_t inherent_priority = 0;
  std::string title{};
  std::string description{};
  std::vector<std::string> acceptance{};
  std::string quality_gate{};
};

struct CommandSpec {
  std::string id{};         // "" picks "cmd-N"
  std::string worker_id{};  // "" means the task's lease holder when fetched
  std::string task_id{};
  std::string kind = "grant_approval";
  std::string pane_id{};
  uint64_t capture_revision = 0;
};

// A fault for every request whose method matches (empty: any) and whose
// target (path with query) starts with path_prefix. Control paths under
// "/_double/" are never faulted. The first matching fault wins.
struct Fault {
  enum class Kind {
    kDelay,    // wait delay_ms, then answer normally
    kStatus,   // answer status and body without acting on the request
    kHang,     // answer nothing until the double stops or ResetFaults()
    kClose,    // start a 200 answer, then drop the connection mid-body
    kGarbage,  // 200 with a body that is not JSON
    kHuge,     // 200 with a body of huge_bytes
  };
  std::string method{};
  std::string path_prefix{};
  Kind kind = Kind::kStatus;
  int status = 500;
  std::string body = "injected failure";
  int delay_ms = 0;  // applied before any kind
  size_t huge_bytes = size_t(80) << 20;
  int times = -1;    // how many requests it applies to; -1: all
};

class CoordinatorDouble {
 public:
  explicit CoordinatorDouble(CoordinatorOptions options = {});
  ~CoordinatorDouble();  // Stop()
  CoordinatorDouble(const CoordinatorDouble&) = delete;
  CoordinatorDouble& operator=(const CoordinatorDouble&) = delete;

  // Binds 127.0.0.1 and starts serving. False when the port cannot be bound
  // or the double was stopped already (it serves once).
  bool Start();
  // Ends every held request (hang, delay) and the server. Returns within
  // about a second even with idle kept-alive connections. Idempotent.
  void Stop();

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"

  // --- the coordinator's own state, as a controller would change it ---

  // Stores a queued task at version 1 and emits "TaskCreated". Returns its ID.
  std::string CreateTask(const TaskSpec& spec);
  // Leases the task to harness_id until now + ttl (options' default when
  // absent): state "leased", version + 1, and a "TaskLeased" event. A given
  // handoff_ref replaces the task's. Returns the new version, or nullopt for
  // an unknown task.
  std::optional<int64_t> LeaseTask(const std::string& task_id, const std::string& harness_id,
                                   std::optional<std::string> handoff_ref = std::nullopt,
                                   std::optional<int64_t> ttl_seconds = std::nullopt);
  // Overwrites wire keys of a task (no event, no version change): for a task
  // list that disagrees with the feed. False for an unknown task.
  bool PatchTask(const std::string& task_id, const nlohmann::json& patch);
  // Emits an event of any type about a task, at the task's version (0 when
  // unknown). Returns its seq.
  uint64_t EmitEvent(const std::string& type, const std::string& task_id,
                     const nlohmann::json& payload = nlohmann::json::object());
  // Appends an event exactly as given (any text). Its "seq", when it holds
  // an unsigned one, decides after which cursor it is delivered; otherwise
  // the next seq does. Returns that seq.
  uint64_t AppendRawEvent(const std::string& raw);
  void PutArtifact(const std::string& ref, const std::string& bytes);
  std::optional<std::string> GetArtifact(const std::string& ref) const;
  std::string QueueCommand(const CommandSpec& spec);
  // Forgets every registration, as a restarted coordinator would.
  void ForgetWorkers();

  // --- what the double saw ---

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  std::vector<Received> Registrations() const;
  std::vector<Received> Heartbeats() const;
  std::vector<Received> Acks() const;
  std::vector<Received> Renewals() const;
  std::vector<Received> Completions() const;
  std::vector<Received> Releases() const;
  std::vector<Received> Captures() const;
  std::vector<Received> Resolutions() const;
  std::vector<Received> Uploads() const;  // raw = the artifact bytes, body = {"ref": ...}
  // The last acknowledged cursor of a worker (nullopt: none yet).
  std::optional<uint64_t> AckedCursor(const std::string& worker_id) const;
  // A task in its wire form, null when unknown.
  nlohmann::json Task(const std::string& task_id) const;
  nlohmann::json Tasks() const;     // array, creation order
  nlohmann::json Events() const;    // array of the raw events, feed order
  nlohmann::json Commands() const;  // every command with its current status

  // --- faults ---

  void AddFault(const Fault& fault);
  // Drops every fault and lets requests held by a hang go (they get a 503).
  void ResetFaults();
  // How many requests a hang holds right now.
  int HangingRequests() const;
  // What chaos did so far; also GET /_double/chaos.
  ChaosCounts Chaos() const;

  // --- a coordinator slow to apply renewals ---

  // While held, a renewal that passes the checks is answered 200 but changes
  // nothing yet: no new version or expiry, no "TaskLeaseRenewed" event.
  // Letting go applies the held renewals in order, dropping each one whose
  // task has moved on (another holder or version) by then. Also
  // POST /_double/renewals/hold {"hold": bool}.
  void HoldRenewals(bool hold);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace velmora::testing
