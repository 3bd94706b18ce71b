/*
 * Serves a coordinator's HTTP interface on the loopback address from state held in memory, so that
 * tests can run a worker against it and inspect what it sent. The public methods and the
 * "/_double/" endpoints act on the same State, under one mutex. Handle records each request, then
 * lets a control endpoint, a scripted fault, random chaos or Serve answer it, and finally notes
 * the status in the record. Functions ending in Locked expect the mutex to be held, while HoldFor,
 * Hang, TakeFault and the chaos draws take it themselves and must be called without it. An object
 * is started once and stopped once.
 */
#include "testing/doubles/coordinator/coordinator_double.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

namespace velmora::testing {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The wire form writes blocked_at for every task, so a task without such a time needs a value for
// it, and this is the one.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";
constexpr int64_t kSchemaVersion = 2;

// Wall-clock time rather than a steady clock, because the result is sent out as a date.
// Nanoseconds since 1970 fit into 64 signed bits until the year 2262.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// RFC 3339 in UTC with the fraction's trailing zeros dropped.
std::string Rfc3339(int64_t ns) {
  using namespace std::chrono;
  // For example, 1500000000 splits into the day 1970-01-01 and a rest of 1 s and 500000000 ns. The
  // fraction is printed as ".500000000" and trimmed to ".5", which gives "1970-01-01T00:00:01.5Z".
  sys_time<nanoseconds> tp{nanoseconds(ns)};
  // Rounds down, not towards zero, so a time before 1970 still has a time of day that is not
  // negative: -1 ns falls on 1969-12-31 at 23:59:59.999999999.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{tp - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()));
  std::string out = buf;
  // A zero fraction is left out altogether. A fraction that is not zero has a digit at which the
  // trimming stops, so the dot is never stripped.
  if (long frac = long(hms.subseconds().count()); frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

// Writes compact JSON. Bytes that are not valid UTF-8 become replacement characters instead of
// throwing, which matters because text from requests is stored and sent back.
template <typename J>
std::string Dump(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Gives -1 for anything but a hex digit, which is how PercentDecode recognises a malformed escape
// before it converts.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2F" becomes 2 * 16 + 15 = 47, a slash. A malformed or cut-off escape such as "%zz" or a final
// "%2" is copied as it stands, and "+" stays a plus sign.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += char(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Path segments of a raw target, each unescaped on its own so that an
// escaped slash stays inside its segment.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 1;
  // Starts behind the leading slash. "/v1/tasks" gives "v1" and "tasks", and "/v1/tasks/" adds an
  // empty third segment because the bound includes the end, so it matches no two-segment route.
  // "/v1/artifacts/art%2F1" keeps "art/1" as one segment.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    out.push_back(PercentDecode(path.substr(pos, next - pos)));
    pos = next + 1;
  }
  return out;
}

std::string Lower(std::string s) {
  // The cast is needed because tolower is undefined for negative values, which a plain char above
  // 127 can have.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The integer 0 and false count as empty along with null and empty strings, lists and objects. A
// floating-point 0.0 does not.
bool IsEmptyValue(const json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_array() && v.empty()) || (v.is_object() && v.empty()) ||
         (v.is_number_integer() && v.get<int64_t>() == 0) || (v.is_boolean() && !v.get<bool>());
}

// A task in its wire form: the keys in record order, the omittable ones
// left out when empty, the others always written.
ojson TaskWire(const json& t) {
  enum Mode { kAlways, kOmitEmpty };
  // The table's order is the order on the wire: ojson keeps keys as they were inserted, while the
  // stored json sorts them.
  static const std::pair<const char*, Mode> kKeys[] = {
      {"id", kAlways},          {"source", kAlways},       {"external_id", kAlways},
      {"project", kAlways},     {"capability", kAlways},   {"parent", kOmitEmpty},
      {"inherent_priority", kAlways}, {"due", kOmitEmpty}, {"estimate", kOmitEmpty},
      {"state", kAlways},       {"lease", kOmitEmpty},     {"handoff_ref", kOmitEmpty},
      {"version", kAlways},     {"title", kOmitEmpty},     {"description", kOmitEmpty},
      {"acceptance", kOmitEmpty}, {"quality_gate", kOmitEmpty}, {"blocker", kOmitEmpty},
      {"blocked_at", kAlways},  {"last_pane_id", kOmitEmpty}, {"last_harness_id", kOmitEmpty},
      {"pane_state", kOmitEmpty},
  };
  ojson w = ojson::object();
  for (const auto& [key, mode] : kKeys) {
    // A missing key and an explicit null are treated alike from here on.
    json v = t.contains(key) ? t[key] : json();
    if (mode == kOmitEmpty) {
      // The trip through text turns the stored json into the ordered type.
      if (!IsEmptyValue(v)) w[key] = ojson::parse(Dump(v));
      continue;
    }
    std::string k = key;
    if (k == "capability") {
      // An empty list goes out as null, as a list that was never set would.
      w[key] = v.is_array() && v.empty() ? ojson() : ojson::parse(Dump(v));
    } else if (v.is_null()) {
      // A key that must be present but has no value gets the zero of its kind: 0 for the two
      // numbers, the zero time for blocked_at and an empty string for the rest.
      if (k == "inherent_priority" || k == "version") w[key] = 0;
      else if (k == "blocked_at") w[key] = kZeroTime;
      else w[key] = "";
    } else {
      w[key] = ojson::parse(Dump(v));
    }
  }
  return w;
}

// Events are turned into text once, when they are appended, and served from that text. Each reader
// therefore gets the same bytes, with the time of the append. Sequence number 7 gets the id
// "evt-7".
std::string EventText(uint64_t seq, const std::string& type, const std::string& task_id, int64_t version,
                      const ojson& payload) {
  ojson e;
  e["schema_version"] = kSchemaVersion;
  e["seq"] = seq;
  e["id"] = "evt-" + std::to_string(seq);
  e["type"] = type;
  e["task_id"] = task_id;
  e["version"] = version;
  e["at"] = Rfc3339(NowNs());
  e["payload"] = payload;
  e["surface"] = "double";
  return Dump(e);
}

Fault::Kind FaultKindFromName(const std::string& name) {
  static const std::pair<const char*, Fault::Kind> kKinds[] = {
      {"delay", Fault::Kind::kDelay}, {"status", Fault::Kind::kStatus}, {"hang", Fault::Kind::kHang},
      {"close", Fault::Kind::kClose}, {"garbage", Fault::Kind::kGarbage}, {"huge", Fault::Kind::kHuge},
  };
  for (const auto& [n, k] : kKinds) {
    if (name == n) return k;
  }
  // Reached through a control request, where Control catches it and answers 400 with this message.
  throw std::invalid_argument("unknown fault kind " + name);
}

// Keys that are absent keep the defaults of Fault, except that an absent kind means "status" and
// an absent times means -1, which TakeFault never uses up. A value of the wrong type throws and
// ends as a 400.
Fault FaultFromJson(const json& j) {
  Fault f;
  f.method = j.value("method", "");
  f.path_prefix = j.value("path_prefix", "");
  f.kind = FaultKindFromName(j.value("kind", "status"));
  f.status = j.value("status", f.status);
  f.body = j.value("body", f.body);
  f.delay_ms = j.value("delay_ms", 0);
  f.huge_bytes = j.value("huge_bytes", f.huge_bytes);
  f.times = j.value("times", -1);
  return f;
}

// An empty id asks CreateTaskLocked to make one up. Absent keys take defaults, while a key of the
// wrong type throws and Control answers 400.
TaskSpec TaskSpecFromJson(const json& j) {
  TaskSpec t;
  t.id = j.value("id", "");
  t.source = j.value("source", t.source);
  t.external_id = j.value("external_id", "");
  t.project = j.value("project", "");
  t.capability = j.value("capability", std::vector<std::string>{});
  t.parent = j.value("parent", "");
  t.inherent_priority = j.value("inherent_priority", int64_t(0));
  t.title = j.value("title", "");
  t.description = j.value("description", "");
  t.acceptance = j.value("acceptance", std::vector<std::string>{});
  t.quality_gate = j.value("quality_gate", "");
  return t;
}

// An empty worker_id addresses the command to whichever worker holds the lease on its task when
// commands are polled.
CommandSpec CommandSpecFromJson(const json& j) {
  CommandSpec c;
  c.id = j.value("id", "");
  c.worker_id = j.value("worker_id", "");
  c.task_id = j.value("task_id", "");
  c.kind = j.value("kind", c.kind);
  c.pane_id = j.value("pane_id", "");
  c.capture_revision = j.value("capture_revision", uint64_t(0));
  return c;
}

// Bad input and the literal text "null" give the same result, so callers go on to test for the
// type they need.
json ParseOrNull(const std::string& raw) {
  try {
    return json::parse(raw);
  } catch (const json::exception&) {
    return json();
  }
}

void Text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void Json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

json ReceivedToJson(const std::vector<Received>& list) {
  json out = json::array();
  for (const auto& r : list) {
    // A body that is null is shown as its raw text instead.
    out.push_back({{"worker_id", r.worker_id}, {"body", r.body.is_null() ? json(r.raw) : r.body}});
  }
  return out;
}

}  // namespace

// Names compare without regard to case, as in HTTP, and the first match wins. An absent header and
// an empty one both give "", which is what HasHeader is there to tell apart.
std::string RecordedRequest::Header(const std::string& name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  std::string want = Lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return Lower(h.first) == want; });
}

// Lives behind the double's unique_ptr, so its address stays fixed for the server thread and for
// the handlers that hold a reference to it.
struct CoordinatorDouble::State {
  // Reads the seed from opt, not from o, which has been moved from by then. This relies on opt
  // being declared before chaos_rng.
  explicit State(CoordinatorOptions o) : opt(std::move(o)), chaos_rng(opt.chaos_seed) {}

  CoordinatorOptions opt;
  httplib::Server server;
  std::thread thread;
  // 0 before Start, and not positive when binding failed.
  int port = 0;
  // Start and Stop use these two flags without taking mu, so the two calls must not overlap.
  bool running = false;
  bool stopped = false;  // a stopped server is not started again

  // Guards the fields below. Mutable so that the const getters can lock it.
  mutable std::mutex mu;
  std::condition_variable stop_cv;  // wakes requests held by a fault
  // Set by Stop and not taken back, which fits a server that runs once.
  bool stopping = false;
  uint64_t fault_generation = 0;  // bumped by ResetFaults, which ends hangs
  int hanging = 0;                // requests held by a hang right now

  // The token of each worker's latest registration. Clearing the map makes requests from every
  // worker fail with 401 until it registers again.
  std::map<std::string, std::string> worker_tokens;
  // The last cursor each worker acknowledged, overwritten even by a lower one.
  std::map<std::string, uint64_t> acked;
  // Keeps the order of creation, which the map below loses by sorting on the ID.
  std::vector<std::string> task_order;
  std::map<std::string, json> tasks;
  // The number is kept beside the text because a raw event need not be readable JSON.
  struct EventRec {
    uint64_t seq;
    std::string raw;
  };
  std::vector<EventRec> events;
  // The highest number used so far, not a count: a raw event can jump ahead.
  uint64_t last_seq = 0;
  std::map<std::string, std::string> artifacts;
  uint64_t artifact_count = 0;
  struct CommandRec {
    std::string worker_id;
    json cmd;  // wire keys
  };
  std::vector<CommandRec> commands;
  uint64_t command_count = 0;
  uint64_t task_count = 0;
  uint64_t capture_revision = 0;
  // stable_capture_revisions: last text and revision per task and pane.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, uint64_t>> last_capture;
  bool hold_renewals = false;
  // A renewal that was answered as granted but has not been applied. The worker and the expected
  // version are kept so that the checks can be repeated when it is released.
  struct HeldRenewal {
    std::string task_id, worker;
    int64_t expected;
    int64_t ttl;
  };
  std::vector<HeldRenewal> held_renewals;
  std::vector<RecordedRequest> requests;
  // Filled once a request has passed its checks, in order of arrival. Refused requests appear in
  // requests alone.
  std::vector<Received> registrations, heartbeats, acks, renewals, completions, releases, captures,
      resolutions, uploads;
  // Searched in the order of adding. A used-up fault stays in the list with times at 0 until the
  // faults are reset.
  std::vector<Fault> faults;
  std::mt19937_64 chaos_rng;
  ChaosCounts chaos;

  // ----- state changes; mu held -----

  uint64_t AppendLocked(const std::string& type, const std::string& task_id, int64_t version,
                        const ojson& payload) {
    // Raised before use, so the first event is number 1 and a reader that asks for events since 0
    // gets everything.
    uint64_t seq = ++last_seq;
    events.push_back({seq, EventText(seq, type, task_id, version, payload)});
    return seq;
  }

  std::string CreateTaskLocked(const TaskSpec& spec) {
    // A given ID is taken as it is and leaves the counter where it was.
    std::string id = spec.id.empty() ? "task-" + std::to_string(++task_count) : spec.id;
    json t;
    t["id"] = id;
    t["source"] = spec.source;
    t["external_id"] = spec.external_id.empty() ? id : spec.external_id;
    t["project"] = spec.project;
    t["capability"] = spec.capability;
    t["parent"] = spec.parent;
    t["inherent_priority"] = spec.inherent_priority;
    t["state"] = "queued";
    t["version"] = 1;
    t["title"] = spec.title;
    t["description"] = spec.description;
    t["acceptance"] = spec.acceptance;
    t["quality_gate"] = spec.quality_gate;
    t["blocked_at"] = kZeroTime;
    // Has to come before the task is stored, as the ID would then be found every time. Creating a
    // task under a known ID replaces it and keeps its place in the list.
    if (!tasks.count(id)) task_order.push_back(id);
    tasks[id] = t;
    ojson payload;
    payload["source"] = spec.source;
    payload["external_id"] = t["external_id"].get<std::string>();
    payload["project"] = spec.project;
    payload["capability"] = spec.capability;
    payload["title"] = spec.title;
    payload["description"] = spec.description;
    payload["acceptance"] = spec.acceptance;
    payload["quality_gate"] = spec.quality_gate;
    AppendLocked("TaskCreated", id, 1, payload);
    return id;
  }

  std::optional<int64_t> LeaseLocked(const std::string& task_id, const std::string& harness_id,
                                     std::optional<std::string> handoff_ref, std::optional<int64_t> ttl) {
    auto it = tasks.find(task_id);
    if (it == tasks.end()) return std::nullopt;
    json& t = it->second;
    // A ttl of 60 puts the expiry 60 * 1'000'000'000 ns ahead. The expiry is just written down: no
    // code here ends a lease when that moment passes, so a test that wants this changes the task
    // itself.
    int64_t until_ns = NowNs() + ttl.value_or(opt.lease_ttl_seconds) * 1'000'000'000;
    // Without a ref the task keeps the one it has. An empty ref clears it, as the wire form leaves
    // an empty one out.
    if (handoff_ref) t["handoff_ref"] = *handoff_ref;
    // The state is not examined. Leasing a task that is already leased or completed hands it to
    // the new holder at the next version.
    int64_t version = t.value("version", int64_t(0)) + 1;
    t["version"] = version;
    t["state"] = "leased";
    t["lease"] = {{"harness_id", harness_id}, {"until", Rfc3339(until_ns)}};
    ojson payload;
    payload["harness_id"] = harness_id;
    payload["handoff_ref"] = t.value("handoff_ref", "");
    payload["until_ns"] = until_ns;
    AppendLocked("TaskLeased", task_id, version, payload);
    return version;
  }

  // Extends the lease by ttl seconds at the next version, with its event;
  // returns the new expiry.
  int64_t RenewLocked(json& t, const std::string& worker, int64_t ttl) {
    // Holder and version are the caller's to check: the renew action does it through HeldTask, and
    // HoldRenewalsLocked repeats the checks itself.
    int64_t until_ns = NowNs() + ttl * 1'000'000'000;
    int64_t version = t.value("version", int64_t(0)) + 1;
    t["version"] = version;
    t["lease"]["until"] = Rfc3339(until_ns);
    ojson payload;
    payload["harness_id"] = worker;
    payload["until_ns"] = until_ns;
    AppendLocked("TaskLeaseRenewed", t["id"], version, payload);
    return until_ns;
  }

  // Switching the hold on makes later renewals wait; switching it off applies the waiting ones in
  // order of arrival. If two wait for version 3, the first takes the task to 4 and the second no
  // longer matches and is dropped, although its sender was told it succeeded.
  void HoldRenewalsLocked(bool hold) {
    hold_renewals = hold;
    if (hold) return;
    for (const auto& h : held_renewals) {
      auto it = tasks.find(h.task_id);
      if (it == tasks.end()) continue;
      json& t = it->second;
      // What the request would have been refused for, had it been applied at once.
      if (t.value("state", "") != "leased" || !t.contains("lease") || !t["lease"].is_object() ||
          t["lease"].value("harness_id", "") != h.worker || t.value("version", int64_t(0)) != h.expected) {
        continue;
      }
      RenewLocked(t, h.worker, h.ttl);
    }
    // Empties the list of the dropped renewals too, so none is tried again at the next release.
    held_renewals.clear();
  }

  std::string QueueCommandLocked(const CommandSpec& spec) {
    // The command just waits as "pending" until a worker polls for it. IDs are not checked for
    // duplicates, and a resolution goes to the first command with its ID.
    std::string id = spec.id.empty() ? "cmd-" + std::to_string(++command_count) : spec.id;
    json c;
    c["id"] = id;
    c["task_id"] = spec.task_id;
    c["kind"] = spec.kind;
    c["pane_id"] = spec.pane_id;
    c["capture_revision"] = spec.capture_revision;
    c["created_at"] = Rfc3339(NowNs());
    c["status"] = "pending";
    c["error"] = "";
    commands.push_back({spec.worker_id, c});
    return id;
  }

  uint64_t AppendRawLocked(const std::string& raw) {
    // The next number is the fallback for text that is not JSON or has no unsigned "seq". The text
    // is stored untouched either way, so a test can put a broken event into the feed.
    uint64_t seq = last_seq + 1;
    json parsed = ParseOrNull(raw);
    if (parsed.is_object() && parsed.contains("seq") && parsed["seq"].is_number_unsigned())
      seq = parsed["seq"].get<uint64_t>();
    // A low number must not turn the counter back. With the counter at 5, a raw event 3 leaves it
    // there, while a raw event 9 makes the next one 10.
    last_seq = std::max(last_seq, seq);
    events.push_back({seq, raw});
    return seq;
  }

  // ----- serving -----

  // True when the double started stopping during the wait.
  bool HoldFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The wait gives up mu, so other requests are served meanwhile. ResetFaults wakes it as well,
    // but the condition is still false then and the delay runs to its end.
    return stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  // Holds a hanging request until the double stops or its faults are reset.
  void Hang() {
    std::unique_lock lock(mu);
    // Remembered under the lock, so a reset from here on is noticed, while one that came before
    // this request does not end it.
    uint64_t generation = fault_generation;
    // Lets a test wait until a request is really being held before it goes on.
    ++hanging;
    stop_cv.wait(lock, [&] { return stopping || fault_generation != generation; });
    --hanging;
  }

  // The first fault that fits wins. A copy is returned, so mu is free again before the fault waits
  // or answers, and a reset in between cannot pull it away.
  std::optional<Fault> TakeFault(const std::string& method, const std::string& target) {
    std::lock_guard lock(mu);
    for (auto& f : faults) {
      if (f.times == 0) continue;
      if (!f.method.empty() && f.method != method) continue;
      // Compares with the raw target, query included. An empty prefix fits every request.
      if (!target.starts_with(f.path_prefix)) continue;
      // With times at 2, two requests are hit before the count reaches 0 and the fault is passed
      // over. A negative count is left alone and has no limit.
      if (f.times > 0) --f.times;
      return f;
    }
    return std::nullopt;
  }

  // Answers as the fault says; false when the request should go on normally.
  bool ApplyFault(const Fault& f, httplib::Response& res) {
    // The delay comes before the kind is looked at, so any kind can be made slow. A double that is
    // stopping answers 503 at once instead of finishing the wait.
    if (f.delay_ms > 0 && HoldFor(std::chrono::milliseconds(f.delay_ms))) {
      Text(res, 503, "stopping");
      return true;
    }
    switch (f.kind) {
      case Fault::Kind::kDelay:
        // The wait was the whole fault, so the request is then handled as usual.
        return false;
      case Fault::Kind::kStatus:
        res.status = f.status;
        res.set_content(f.body, "text/plain; charset=utf-8");
        return true;
      case Fault::Kind::kHang:
        Hang();
        Text(res, 503, "hang ended");
        return true;
      case Fault::Kind::kGarbage:
        // Sent with status 200 and a JSON content type, so that nothing but parsing the body
        // reveals the fault.
        Json(res, 200, std::string("\x01garbage{{{ not json", 20));
        return true;
      case Fault::Kind::kClose:
        res.status = 200;
        // Announces 1000 bytes and delivers 7. The client gets good headers and the start of an
        // object, and then a closed connection.
        res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset == 0) sink.write("{\"cut\":", 7);
          return false;  // drops the connection mid-body
        });
        return true;
      case Fault::Kind::kHuge: {
        res.status = 200;
        // Copied because the provider runs after this function has returned, when the fault it was
        // handed may be gone.
        size_t total = f.huge_bytes;
        res.set_content_provider(total, "application/json",
                                 [total](size_t offset, size_t, httplib::DataSink& sink) {
                                   // One shared block of 65536 spaces is sent again and again, so
                                   // the memory used does not grow with the size of the answer.
                                   static const std::string chunk(64 << 10, ' ');
                                   // The last block is cut to what is left: 100000 bytes go out as
                                   // 65536 and then 34464.
                                   size_t n = std::min(chunk.size(), total - offset);
                                   return sink.write(chunk.data(), n);
                                 });
        return true;
      }
    }
    return false;
  }

  // kDrop cuts the answer without serving the request. kDropAfter serves it first, so the state
  // has changed although the worker sees a failure.
  enum class ChaosKind { kNone, k5xx, kGarbage, kStall, kDrop, kDropAfter };

  // One draw per request, under the lock, so that a seed gives the same
  // sequence of outcomes for the same sequence of requests.
  ChaosKind DrawChaos() {
    if (opt.chaos_share <= 0) return ChaosKind::kNone;
    std::lock_guard lock(mu);
    // The draw lies in [0, 1): a share of 0.1 hits about one request in ten, and a share of 1 hits
    // them all. A second draw then picks one of the five kinds with equal chance.
    if (std::uniform_real_distribution<double>(0, 1)(chaos_rng) >= opt.chaos_share) return ChaosKind::kNone;
    switch (std::uniform_int_distribution<int>(0, 4)(chaos_rng)) {
      case 0: ++chaos.status_5xx; return ChaosKind::k5xx;
      case 1: ++chaos.garbage; return ChaosKind::kGarbage;
      case 2: ++chaos.stall; return ChaosKind::kStall;
      case 3: ++chaos.drop; return ChaosKind::kDrop;
      default: ++chaos.drop_after; return ChaosKind::kDropAfter;
    }
  }

  // Takes the lock again because DrawChaos has released it. It draws from the same generator, so
  // the code is also fixed by the seed and the order of requests.
  int Draw5xx() {
    static constexpr int kCodes[] = {500, 502, 503, 504};
    std::lock_guard lock(mu);
    return kCodes[std::uniform_int_distribution<int>(0, 3)(chaos_rng)];
  }

  static void CutAnswer(httplib::Response& res) {
    res.status = 200;
    // Serve may already have filled in an answer. Its body and content type are removed first so
    // that the cut answer replaces them.
    res.body.clear();
    res.headers.erase("Content-Type");
    res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) sink.write("{\"cut\":", 7);
      return false;
    });
  }

  // The worker a request comes from, or nullopt with res filled.
  std::optional<std::string> Authenticate(const httplib::Request& req, httplib::Response& res) {
    // A missing header reads as "", so it is refused just like an unknown worker. The caller holds
    // mu, as the token map is read here.
    std::string worker = req.get_header_value("X-Velmora-Worker");
    auto it = worker_tokens.find(worker);
    if (worker.empty() || it == worker_tokens.end()) {
      Text(res, 401, "unknown worker\n");
      return std::nullopt;
    }
    if (req.get_header_value("Authorization") != "Bearer " + it->second) {
      Text(res, 401, "bad token");
      return std::nullopt;
    }
    return worker;
  }

  // Lists, numbers and text that is not JSON all end in the same 400, so callers can look up keys
  // without checking the type of the body again.
  static std::optional<json> BodyObject(const httplib::Request& req, httplib::Response& res) {
    json body = ParseOrNull(req.body);
    if (!body.is_object()) {
      Text(res, 400, "body is not a JSON object");
      return std::nullopt;
    }
    return body;
  }

  // The task leased to worker, or nullptr with res filled.
  json* HeldTask(const json& body, const std::string& worker, httplib::Response& res, bool check_version) {
    // The checks run from the request to the task: 400 for a missing ID, 404 for an unknown one,
    // then 409 when the worker is not the holder.
    if (!body.contains("task_id") || !body["task_id"].is_string()) {
      Text(res, 400, "missing task_id");
      return nullptr;
    }
    auto it = tasks.find(body["task_id"].get<std::string>());
    if (it == tasks.end()) {
      Text(res, 404, "unknown task");
      return nullptr;
    }
    json& t = it->second;
    // State and lease are both tested because a patch can change either one alone. The lease must
    // be known to be an object before value is called on it, as that throws for other types.
    if (t.value("state", "") != "leased" || !t.contains("lease") || !t["lease"].is_object() ||
        t["lease"].value("harness_id", "") != worker) {
      Text(res, 409, "lease not held");
      return nullptr;
    }
    // Renewing and completing ask for the version, handing off does not.
    if (check_version) {
      if (!body.contains("expected_version") || !body["expected_version"].is_number_integer()) {
        Text(res, 400, "missing expected_version");
        return nullptr;
      }
      int64_t have = t.value("version", int64_t(0));
      int64_t want = body["expected_version"].get<int64_t>();
      // A request that expects 3 while the task is at 4 gets 409, with both numbers in the text.
      // This is how a worker with an outdated view is turned away.
      if (want != have) {
        Text(res, 409, "version mismatch: task at " + std::to_string(have) + ", expected " + std::to_string(want));
        return nullptr;
      }
    }
    // Points into the map, so it may be used only while mu is held.
    return &t;
  }

  void Register(const httplib::Request& req, httplib::Response& res) {
    // An empty admit_token lets any worker register.
    if (!opt.admit_token.empty() && req.get_header_value("Authorization") != "Bearer " + opt.admit_token) {
      Text(res, 403, "admission refused");
      return;
    }
    auto body = BodyObject(req, res);
    if (!body) return;
    if (!(*body).contains("id") || !(*body)["id"].is_string() || (*body)["id"].get<std::string>().empty() ||
        !(*body).contains("token") || !(*body)["token"].is_string()) {
      Text(res, 400, "registration needs a string id and token");
      return;
    }
    std::string id = (*body)["id"];
    // Looked up before the token is stored, as each worker would look known afterwards. A first
    // registration answers 201 and a repeated one 200, and the repeated one replaces the token.
    bool known = worker_tokens.count(id) > 0;
    worker_tokens[id] = (*body)["token"];
    registrations.push_back({id, req.body, *body});
    Json(res, known ? 200 : 201, Dump(json{{"id", id}, {"online", true}}));
  }

  void PerWorker(const httplib::Request& req, httplib::Response& res, const std::string& path_worker,
                 const std::string& action) {
    // The headers are checked first, then that the worker in the path is the same one, so a worker
    // cannot act in another's name.
    auto worker = Authenticate(req, res);
    if (!worker) return;
    if (*worker != path_worker) {
      Text(res, 403, "worker mismatch");
      return;
    }
    if (req.method != "POST") {
      Text(res, 405, "method not allowed");
      return;
    }
    auto body = BodyObject(req, res);
    if (!body) return;
    const json& b = *body;
    if (action == "heartbeat") {
      // A heartbeat is recorded and changes no task or lease.
      heartbeats.push_back({*worker, req.body, b});
      res.status = 204;
    } else if (action == "renew") {
      json* t = HeldTask(b, *worker, res, true);
      if (t == nullptr) return;
      if (!b.contains("ttl_seconds") || !b["ttl_seconds"].is_number_integer() || b["ttl_seconds"].get<int64_t>() <= 0) {
        Text(res, 400, "ttl_seconds must be a positive integer");
        return;
      }
      int64_t ttl = b["ttl_seconds"].get<int64_t>();
      // The grant can be shorter than the request: with a cap of 60, asking for 300 gives 60. The
      // recorded body still shows what was asked.
      if (opt.renew_grant_seconds > 0) ttl = std::min(ttl, opt.renew_grant_seconds);
      renewals.push_back({*worker, req.body, b});
      const std::string task_id = (*t)["id"];
      // Claims success at the next version and leaves the task alone. There is no "until" in this
      // answer, since no expiry has been set yet. The task keeps its version, so further requests
      // with the same expected version are accepted too.
      if (hold_renewals) {
        int64_t expected = b["expected_version"].get<int64_t>();
        held_renewals.push_back({task_id, *worker, expected, ttl});
        Json(res, 200, Dump(json{{"task_id", task_id}, {"version", expected + 1}}));
        return;
      }
      int64_t until_ns = RenewLocked(*t, *worker, ttl);
      Json(res, 200, Dump(json{{"task_id", task_id}, {"version", (*t)["version"]}, {"until", Rfc3339(until_ns)}}));
    } else if (action == "handoff") {
      json* t = HeldTask(b, *worker, res, false);
      if (t == nullptr) return;
      std::string ref = b.value("handoff_ref", "");
      int64_t version = t->value("version", int64_t(0)) + 1;
      (*t)["version"] = version;
      (*t)["state"] = "queued";
      (*t)["handoff_ref"] = ref;
      t->erase("lease");
      releases.push_back({*worker, req.body, b});
      ojson payload;
      payload["anchor_sha"] = b.value("anchor_sha", "");
      payload["handoff_ref"] = ref;
      std::string id = (*t)["id"];
      AppendLocked("TaskReleased", id, version, payload);
      // Leased straight back to the same worker, so one handoff raises the version twice: from 3
      // to 4 for the release and to 5 for the new lease.
      if (opt.relet_released) LeaseLocked(id, *worker, ref, std::nullopt);
      Json(res, 200, "{}");
    } else if (action == "complete") {
      json* t = HeldTask(b, *worker, res, true);
      if (t == nullptr) return;
      int64_t version = t->value("version", int64_t(0)) + 1;
      (*t)["version"] = version;
      (*t)["state"] = "completed";
      // Without a lease the task is held by nobody, so a second completion is refused with 409.
      t->erase("lease");
      completions.push_back({*worker, req.body, b});
      ojson payload;
      payload["branch"] = b.value("branch", "");
      payload["result_sha"] = b.value("result_sha", "");
      AppendLocked("TaskCompleted", (*t)["id"], version, payload);
      Json(res, 200, "{}");
    } else if (action == "captures") {
      ojson answer;
      answer["task_id"] = b.value("task_id", "");
      answer["pane_id"] = b.value("pane_id", "");
      answer["text"] = b.value("text", "");
      uint64_t revision = 0;
      if (opt.stable_capture_revisions) {
        auto& last = last_capture[{answer["task_id"].get<std::string>(), answer["pane_id"].get<std::string>()}];
        // A new entry has revision 0, which is never handed out, so its first capture gets a fresh
        // number. In this mode the texts "a", "a", "b" from one pane get 1, 1, 2; without it they
        // would get 1, 2, 3.
        if (last.second == 0 || last.first != answer["text"].get<std::string>()) {
          last = {answer["text"].get<std::string>(), ++capture_revision};
        }
        revision = last.second;
      } else {
        revision = ++capture_revision;
      }
      answer["revision"] = revision;
      answer["at"] = Rfc3339(NowNs());
      std::string text = Dump(answer);
      // Keeps the request as the raw text and the answer, with its revision, as the body.
      captures.push_back({*worker, req.body, json::parse(text)});
      Json(res, 200, text);
    } else {
      Text(res, 404, "not found");
    }
  }

  void Feed(httplib::Response& res, const std::string& query) {
    // A query without since reads from the first event.
    uint64_t since = 0;
    size_t limit = opt.events_page_size;
    // Query parameters: since (required digits), limit (optional).
    size_t pos = 0;
    // The bound includes the end, so an empty query makes one round with an empty key, which is
    // ignored like any unknown parameter.
    while (pos <= query.size()) {
      size_t amp = query.find('&', pos);
      if (amp == std::string::npos) amp = query.size();
      std::string kv = query.substr(pos, amp - pos);
      size_t eq = kv.find('=');
      std::string key = kv.substr(0, eq), value = eq == std::string::npos ? "" : kv.substr(eq + 1);
      if (key == "since" || key == "limit") {
        // The largest 64-bit number has 20 digits, so longer values are refused here. A value of
        // 20 digits can still be too large; stoull then throws, and the answer is the same 400.
        if (value.empty() || value.size() > 20 || value.find_first_not_of("0123456789") != std::string::npos) {
          Text(res, 400, "bad " + key);
          return;
        }
        try {
          uint64_t n = std::stoull(value);
          if (key == "since") since = n;
          else limit = size_t(n);
        } catch (const std::exception&) {
          Text(res, 400, "bad " + key);
          return;
        }
      }
      pos = amp + 1;
    }
    std::string out = "[";
    // Stays at since when there is nothing newer, so the reader does not move. With events 1 to 5,
    // since=2 and limit=2, the answer holds 3 and 4 and the cursor is 4. A limit of 0 means no
    // limit.
    uint64_t cursor = since;
    size_t n = 0;
    for (const auto& e : events) {
      if (e.seq <= since) continue;
      if (limit > 0 && n == limit) break;
      if (n++ > 0) out += ',';
      // Inserted as text, not parsed, so a broken raw event reaches the worker exactly as a test
      // wrote it.
      out += e.raw;
      cursor = std::max(cursor, e.seq);
    }
    out += "]";
    Json(res, 200, "{\"cursor\":" + std::to_string(cursor) + ",\"events\":" + out + "}");
  }

  void Serve(const httplib::Request& req, httplib::Response& res, const std::string& path,
             const std::string& query) {
    std::vector<std::string> seg = Segments(path);
    // "*" stands for any one segment; the number of segments must be equal.
    auto is = [&](std::initializer_list<const char*> want) {
      if (seg.size() != want.size()) return false;
      size_t i = 0;
      for (const char* w : want) {
        if (*w != '*' && seg[i] != w) return false;
        ++i;
      }
      return true;
    };
    // Held until the answer is complete. The functions called from here must not lock mu
    // themselves, as it is not recursive and they would wait for ever.
    std::lock_guard lock(mu);
    // Handled before Authenticate because a worker that registers has no token on record yet.
    // PerWorker authenticates on its own.
    if (is({"v1", "federation", "workers"})) {
      if (req.method != "POST") return Text(res, 405, "method not allowed");
      return Register(req, res);
    }
    if (is({"v1", "federation", "workers", "*", "*"})) return PerWorker(req, res, seg[3], seg[4]);
    // An unknown path is a 404 even without valid credentials; the known ones go on to the token
    // check.
    if (!(is({"v1", "federation", "events"}) || is({"v1", "federation", "events", "ack"}) ||
          is({"v1", "tasks"}) || is({"v1", "artifacts"}) || is({"v1", "artifacts", "*"}) ||
          is({"v1", "federation", "commands"}) || is({"v1", "federation", "commands", "*"}))) {
      return Text(res, 404, "not found");
    }
    auto worker = Authenticate(req, res);
    if (!worker) return;
    const bool get = req.method == "GET";
    if (is({"v1", "federation", "events"}) && get) return Feed(res, query);
    if (is({"v1", "federation", "events", "ack"}) && !get) {
      auto body = BodyObject(req, res);
      if (!body) return;
      if (!(*body).contains("cursor") || !(*body)["cursor"].is_number_unsigned()) {
        return Text(res, 400, "cursor must be an unsigned integer");
      }
      acked[*worker] = (*body)["cursor"].get<uint64_t>();
      acks.push_back({*worker, req.body, *body});
      res.status = 204;
      return;
    }
    if (is({"v1", "tasks"}) && get) {
      ojson list = ojson::array();
      for (const auto& id : task_order) list.push_back(TaskWire(tasks[id]));
      return Json(res, 200, Dump(list));
    }
    if (is({"v1", "artifacts", "*"}) && get) {
      // The segment is already decoded, so the ref "art/1" is found when it is requested as
      // "art%2F1".
      auto it = artifacts.find(seg[2]);
      if (it == artifacts.end()) return Text(res, 404, "unknown artifact");
      res.status = 200;
      res.set_content(it->second, "application/octet-stream");
      return;
    }
    if (is({"v1", "artifacts"}) && !get) {
      std::string ref = "art/" + std::to_string(++artifact_count);
      artifacts[ref] = req.body;
      std::string answer = Dump(json{{"ref", ref}});
      // The uploaded bytes are kept as the raw text and the answer with the new ref as the body.
      uploads.push_back({*worker, req.body, json::parse(answer)});
      return Json(res, 201, answer);
    }
    if (is({"v1", "federation", "commands"}) && get) {
      ojson list = ojson::array();
      for (const auto& c : commands) {
        if (c.cmd["status"] != "pending") continue;
        // A command without a worker goes to the holder of its task's lease at the time of this
        // poll. It therefore follows the task to a new holder, and nobody gets it while the task
        // has no lease.
        std::string target = c.worker_id;
        if (target.empty()) {
          auto t = tasks.find(c.cmd["task_id"].get<std::string>());
          if (t != tasks.end() && t->second.contains("lease") && t->second["lease"].is_object())
            target = t->second["lease"].value("harness_id", "");
        }
        if (target == *worker) list.push_back(CommandWire(c.cmd));
      }
      return Json(res, 200, Dump(list));
    }
    if (is({"v1", "federation", "commands", "*"}) && !get) {
      auto body = BodyObject(req, res);
      if (!body) return;
      for (auto& c : commands) {
        if (c.cmd["id"] != seg[3]) continue;
        // The first resolution counts, and a repeated one gets 409.
        if (c.cmd["status"] != "pending") return Text(res, 409, "command already resolved");
        // Stored as it was sent, so the command stops being handed out for any status other than
        // "pending", a missing one included.
        c.cmd["status"] = body->value("status", "");
        c.cmd["error"] = body->value("message", "");
        resolutions.push_back({*worker, req.body, *body});
        return Json(res, 200, "{}");
      }
      return Text(res, 404, "unknown command");
    }
    // Reached for a known path with the wrong method.
    Text(res, 405, "method not allowed");
  }

  // Writes the keys in a fixed order, and the error only when there is one.
  static ojson CommandWire(const json& c) {
    ojson w;
    for (const char* key : {"id", "task_id", "kind", "pane_id", "capture_revision", "created_at", "status"})
      w[key] = ojson::parse(Dump(c[key]));
    if (!c.value("error", "").empty()) w["error"] = c["error"].get<std::string>();
    return w;
  }

  // Every command in any status, with the worker it was addressed to, which the worker's own
  // listing leaves out.
  ojson AllCommandsLocked() const {
    ojson list = ojson::array();
    for (const auto& c : commands) {
      ojson w = CommandWire(c.cmd);
      w["worker_id"] = c.worker_id;
      list.push_back(w);
    }
    return list;
  }

  ojson TasksLocked() const {
    ojson list = ojson::array();
    for (const auto& id : task_order) list.push_back(TaskWire(tasks.at(id)));
    return list;
  }

  // Joins the stored texts unparsed, like the feed, so one broken raw event makes the whole list
  // unreadable as JSON.
  std::string EventsLocked() const {
    std::string out = "[";
    for (size_t i = 0; i < events.size(); ++i) {
      if (i > 0) out += ',';
      out += events[i].raw;
    }
    return out + "]";
  }

  // The "/_double/" endpoints: the same controls as the public methods.
  void Control(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg) {
    auto is = [&](std::initializer_list<const char*> want) {
      if (seg.size() != want.size()) return false;
      size_t i = 0;
      for (const char* w : want) {
        if (*w != '*' && seg[i] != w) return false;
        ++i;
      }
      return true;
    };
    const bool get = req.method == "GET";
    // An empty body counts as an empty object, so controls with defaults can be called without
    // one. A body that does not parse throws, and the catch below answers 400.
    auto body = [&]() { return req.body.empty() ? json::object() : json::parse(req.body); };
    std::lock_guard lock(mu);
    try {
      if (is({"_double", "health"})) return Text(res, 200, "ok");
      if (is({"_double", "tasks"}) && get) return Json(res, 200, Dump(TasksLocked()));
      if (is({"_double", "tasks"})) {
        return Json(res, 200, Dump(json{{"id", CreateTaskLocked(TaskSpecFromJson(body()))}}));
      }
      if (is({"_double", "tasks", "*", "lease"}) && !get) {
        json b = body();
        std::optional<std::string> ref;
        // An absent key must stay distinct from an empty value: without it the task keeps its old
        // ref.
        if (b.contains("handoff_ref")) ref = b["handoff_ref"].get<std::string>();
        std::optional<int64_t> ttl;
        if (b.contains("ttl_seconds")) ttl = b["ttl_seconds"].get<int64_t>();
        auto v = LeaseLocked(seg[2], b.value("harness_id", ""), ref, ttl);
        if (!v) return Text(res, 404, "unknown task");
        return Json(res, 200, Dump(json{{"version", *v}}));
      }
      if (is({"_double", "tasks", "*", "patch"}) && !get) {
        auto it = tasks.find(seg[2]);
        if (it == tasks.end()) return Text(res, 404, "unknown task");
        json patch = body();
        // Null removes a key, and any other value replaces the old one whole, nested objects
        // included. The version is not raised and no event is sent unless the test does so itself.
        for (const auto& [k, v] : patch.items()) {
          if (v.is_null()) it->second.erase(k);
          else it->second[k] = v;
        }
        return Json(res, 200, "{}");
      }
      if (is({"_double", "events"}) && get) return Json(res, 200, EventsLocked());
      if (is({"_double", "events"})) {
        json b = body();
        std::string task_id = b.value("task_id", "");
        auto t = tasks.find(task_id);
        // An event may name a task that does not exist; it then carries version 0.
        int64_t version = t == tasks.end() ? 0 : t->second.value("version", int64_t(0));
        ojson payload = ojson::parse(Dump(b.value("payload", json::object())));
        return Json(res, 200, Dump(json{{"seq", AppendLocked(b.value("type", ""), task_id, version, payload)}}));
      }
      if (is({"_double", "events", "raw"}) && !get) {
        return Json(res, 200, Dump(json{{"seq", AppendRawLocked(req.body)}}));
      }
      if (is({"_double", "artifacts", "*"})) {
        if (get) {
          auto it = artifacts.find(seg[2]);
          if (it == artifacts.end()) return Text(res, 404, "unknown artifact");
          res.set_content(it->second, "application/octet-stream");
          return;
        }
        artifacts[seg[2]] = req.body;
        return Json(res, 200, Dump(json{{"ref", seg[2]}}));
      }
      if (is({"_double", "commands"}) && get) return Json(res, 200, Dump(AllCommandsLocked()));
      if (is({"_double", "commands"})) {
        return Json(res, 200, Dump(json{{"id", QueueCommandLocked(CommandSpecFromJson(body()))}}));
      }
      if (is({"_double", "renewals", "hold"}) && !get) {
        HoldRenewalsLocked(body().value("hold", false));
        return Json(res, 200, "{}");
      }
      if (is({"_double", "forget-workers"}) && !get) {
        worker_tokens.clear();
        return Json(res, 200, "{}");
      }
      if (is({"_double", "requests"}) && get) {
        json list = json::array();
        for (const auto& r : requests) {
          json headers = json::object();
          // An object holds one value per name, so the last of several headers with the same name
          // is shown.
          for (const auto& [k, v] : r.headers) headers[k] = v;
          list.push_back({{"method", r.method}, {"target", r.target}, {"headers", headers},
                          {"body", r.body}, {"status", r.status}});
        }
        return Json(res, 200, Dump(list));
      }
      if (is({"_double", "requests", "clear"}) && !get) {
        requests.clear();
        return Json(res, 200, "{}");
      }
      if (is({"_double", "acked"}) && get) return Json(res, 200, Dump(json(acked)));
      if (is({"_double", "hanging"}) && get) return Json(res, 200, Dump(json{{"count", hanging}}));
      if (is({"_double", "chaos"}) && get) {
        return Json(res, 200, Dump(json{{"5xx", chaos.status_5xx}, {"garbage", chaos.garbage}, {"stall", chaos.stall},
                                        {"drop", chaos.drop}, {"drop_after", chaos.drop_after}}));
      }
      // Pairs each endpoint name with a pointer to its list, so that one loop serves them all.
      static const std::pair<const char*, std::vector<Received> State::*> kLists[] = {
          {"registrations", &State::registrations}, {"heartbeats", &State::heartbeats},
          {"acks", &State::acks},                   {"renewals", &State::renewals},
          {"completions", &State::completions},     {"releases", &State::releases},
          {"captures", &State::captures},           {"resolutions", &State::resolutions},
          {"uploads", &State::uploads},
      };
      for (const auto& [name, member] : kLists) {
        if (seg.size() == 2 && seg[1] == name && get) return Json(res, 200, Dump(ReceivedToJson(this->*member)));
      }
      if (is({"_double", "faults"}) && !get) {
        faults.push_back(FaultFromJson(body()));
        return Json(res, 200, "{}");
      }
      if (is({"_double", "faults", "reset"}) && !get) {
        faults.clear();
        // Ends the hangs in progress: each of them compares this number with the one it started
        // with.
        ++fault_generation;
        stop_cv.notify_all();
        return Json(res, 200, "{}");
      }
      Text(res, 404, "not found");
    } catch (const std::exception& e) {
      Text(res, 400, std::string("bad control request: ") + e.what());
    }
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // An index rather than a reference, because the vector can move its elements while other
    // requests are being added.
    size_t index;
    {
      std::lock_guard lock(mu);
      RecordedRequest r;
      r.method = req.method;
      r.target = req.target;
      for (const auto& [k, v] : req.headers) {
        // httplib adds the peer's address as pseudo-headers; they were not sent.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        r.headers.emplace_back(k, v);
      }
      r.body = req.body;
      index = requests.size();
      requests.push_back(std::move(r));
    }
    // Split from the raw target and not taken from the decoded path, so that Segments can still
    // tell an escaped slash from a separator.
    std::string path = req.target.substr(0, req.target.find('?'));
    std::string query = req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
    // Control requests skip faults and chaos, so a test can always undo what it set up. They are
    // recorded like the others.
    if (path.starts_with("/_double/")) {
      // A fault that only delays returns false, and the request then goes on to the chaos draw
      // like any other.
      Control(req, res, Segments(path));
    } else if (auto fault = TakeFault(req.method, req.target); fault && ApplyFault(*fault, res)) {
      // answered by the fault
    } else {
      switch (DrawChaos()) {
        case ChaosKind::kNone:
          Serve(req, res, path, query);
          break;
        case ChaosKind::k5xx:
          Text(res, Draw5xx(), "chaos");
          break;
        case ChaosKind::kGarbage:
          // A garbled answer to a request the coordinator took: a 200 it had
          // not acted on would be a coordinator that lies, not a fault.
          Serve(req, res, path, query);
          res.headers.erase("Content-Type");
          // The literal is in two pieces because "c" is a hex digit and would otherwise be read as
          // part of the escape. The length is 1 + 17 = 18 characters.
          Json(res, 200, std::string("\x01" "chaos{{{ not json", 18));
          break;
        case ChaosKind::kStall:
          (void)HoldFor(std::chrono::milliseconds(opt.chaos_stall_ms));
          Text(res, 503, "stalled");
          break;
        case ChaosKind::kDrop:
          CutAnswer(res);
          break;
        case ChaosKind::kDropAfter:
          Serve(req, res, path, query);
          CutAnswer(res);
          break;
      }
    }
    std::lock_guard lock(mu);
    // The list may have been cleared while the request was served. The index can then be out of
    // range or belong to a newer request, and the status is not written to one with a different
    // target.
    if (index < requests.size() && requests[index].target == req.target) requests[index].status = res.status;
  }
};

CoordinatorDouble::CoordinatorDouble(CoordinatorOptions options)
    : s_(std::make_unique<State>(std::move(options))) {}

// The server thread and the handlers refer to State, so they have to be finished before it is
// destroyed.
CoordinatorDouble::~CoordinatorDouble() { Stop(); }

bool CoordinatorDouble::Start() {
  State& s = *s_;
  // Starting a running double is harmless and reports success; starting a stopped one reports
  // failure.
  if (s.running) return true;
  if (s.stopped) return false;
  // Requests held by faults must not starve the others.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.Handle(req, res); };
  // Any path, control characters included once unescaped.
  s.server.Get("[\\s\\S]*", handler);
  s.server.Post("[\\s\\S]*", handler);
  s.server.set_logger([&s](const httplib::Request& req, const httplib::Response& res) {
    if (!s.opt.log_requests) return;
    std::fprintf(stderr, "coordinator-double: %s %s %d\n", req.method.c_str(),
                 req.target.substr(0, req.target.find('?')).c_str(), res.status);
    std::fflush(stderr);
  });
  // An idle kept-alive connection holds its server thread, and Stop(), for
  // this long. Requests of one poll pass come close together and reuse the
  // connection; the worker's next pass, 5 s later, finds it closed and
  // connects again, well away from the moment the server closes it.
  s.server.set_keep_alive_timeout(1);
  // cpp-httplib closes a connection after five requests by default; a real
  // coordinator keeps it, and the worker's connection reuse should show.
  s.server.set_keep_alive_max_count(100000);
  // Head and body go out in separate writes; without this each answer waits
  // for the client's delayed acknowledgement.
  s.server.set_tcp_nodelay(true);
  // Port 0 lets the system choose a free one, so that several doubles can run side by side.
  if (s.opt.port == 0) {
    s.port = s.server.bind_to_any_port("127.0.0.1");
  } else {
    s.port = s.server.bind_to_port("127.0.0.1", s.opt.port) ? s.opt.port : -1;
  }
  if (s.port <= 0) return false;
  // Binding was done on the calling thread, so the port is known and a failure could be returned
  // before any thread existed. Start then waits until the server runs, so a request sent right
  // after it finds a listener.
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.running = true;
  return true;
}

void CoordinatorDouble::Stop() {
  State& s = *s_;
  if (!s.running) return;
  {
    // Set under mu so that a request about to wait cannot miss it. The held requests must be woken
    // before the join, which otherwise would wait for handlers that do not return.
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.stop_cv.notify_all();
  s.server.stop();
  s.thread.join();
  s.running = false;
  s.stopped = true;
}

int CoordinatorDouble::port() const { return s_->port; }
// Of use after a successful Start, as the port is not known before.
std::string CoordinatorDouble::url() const { return "http://127.0.0.1:" + std::to_string(s_->port); }

std::string CoordinatorDouble::CreateTask(const TaskSpec& spec) {
  std::lock_guard lock(s_->mu);
  return s_->CreateTaskLocked(spec);
}

// Gives the task's new version, which a worker must send as expected_version, or nullopt for an
// unknown task.
std::optional<int64_t> CoordinatorDouble::LeaseTask(const std::string& task_id, const std::string& harness_id,
                                                    std::optional<std::string> handoff_ref,
                                                    std::optional<int64_t> ttl_seconds) {
  std::lock_guard lock(s_->mu);
  return s_->LeaseLocked(task_id, harness_id, std::move(handoff_ref), ttl_seconds);
}

// Works like the patch endpoint: null erases a key, and neither the version nor the events change.
// False means the task is unknown.
bool CoordinatorDouble::PatchTask(const std::string& task_id, const nlohmann::json& patch) {
  std::lock_guard lock(s_->mu);
  auto it = s_->tasks.find(task_id);
  if (it == s_->tasks.end()) return false;
  for (const auto& [k, v] : patch.items()) {
    if (v.is_null()) it->second.erase(k);
    else it->second[k] = v;
  }
  return true;
}

// Adds to the feed without touching the task, so a test can announce something the task list does
// not show.
uint64_t CoordinatorDouble::EmitEvent(const std::string& type, const std::string& task_id,
                                      const nlohmann::json& payload) {
  std::lock_guard lock(s_->mu);
  auto t = s_->tasks.find(task_id);
  int64_t version = t == s_->tasks.end() ? 0 : t->second.value("version", int64_t(0));
  return s_->AppendLocked(type, task_id, version, ojson::parse(Dump(payload)));
}

uint64_t CoordinatorDouble::AppendRawEvent(const std::string& raw) {
  std::lock_guard lock(s_->mu);
  return s_->AppendRawLocked(raw);
}

void CoordinatorDouble::PutArtifact(const std::string& ref, const std::string& bytes) {
  std::lock_guard lock(s_->mu);
  s_->artifacts[ref] = bytes;
}

std::optional<std::string> CoordinatorDouble::GetArtifact(const std::string& ref) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->artifacts.find(ref);
  if (it == s_->artifacts.end()) return std::nullopt;
  // A copy, so the caller can use it after the lock is gone.
  return it->second;
}

std::string CoordinatorDouble::QueueCommand(const CommandSpec& spec) {
  std::lock_guard lock(s_->mu);
  return s_->QueueCommandLocked(spec);
}

void CoordinatorDouble::ForgetWorkers() {
  std::lock_guard lock(s_->mu);
  s_->worker_tokens.clear();
}

std::vector<RecordedRequest> CoordinatorDouble::Requests() const {
  std::lock_guard lock(s_->mu);
  // Returns a copy, so a test can go through it while requests keep arriving. A request still
  // being served is in the list already, without its final status.
  return s_->requests;
}

void CoordinatorDouble::ClearRequests() {
  std::lock_guard lock(s_->mu);
  s_->requests.clear();
}

// Each getter returns a copy of one list, made under the lock. A member pointer table does the
// same job for the control endpoints.
#define VELMORA_RECEIVED_GETTER(Name, member)              \
  std::vector<Received> CoordinatorDouble::Name() const { \
    std::lock_guard lock(s_->mu);                          \
    return s_->member;                                     \
  }
VELMORA_RECEIVED_GETTER(Registrations, registrations)
VELMORA_RECEIVED_GETTER(Heartbeats, heartbeats)
VELMORA_RECEIVED_GETTER(Acks, acks)
VELMORA_RECEIVED_GETTER(Renewals, renewals)
VELMORA_RECEIVED_GETTER(Completions, completions)
VELMORA_RECEIVED_GETTER(Releases, releases)
VELMORA_RECEIVED_GETTER(Captures, captures)
VELMORA_RECEIVED_GETTER(Resolutions, resolutions)
VELMORA_RECEIVED_GETTER(Uploads, uploads)
#undef VELMORA_RECEIVED_GETTER

std::optional<uint64_t> CoordinatorDouble::AckedCursor(const std::string& worker_id) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->acked.find(worker_id);
  // Nullopt means the worker never acknowledged anything, which differs from an acknowledged
  // cursor of 0.
  if (it == s_->acked.end()) return std::nullopt;
  return it->second;
}

// Shows the task as a worker would receive it, with empty optional keys left out, and JSON null
// for an unknown ID.
nlohmann::json CoordinatorDouble::Task(const std::string& task_id) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->tasks.find(task_id);
  if (it == s_->tasks.end()) return nullptr;
  return nlohmann::json::parse(Dump(TaskWire(it->second)));
}

nlohmann::json CoordinatorDouble::Tasks() const {
  std::lock_guard lock(s_->mu);
  return nlohmann::json::parse(Dump(s_->TasksLocked()));
}

nlohmann::json CoordinatorDouble::Events() const {
  std::lock_guard lock(s_->mu);
  json out = json::array();
  // Parsed one by one, so a broken raw event becomes null and the others stay readable.
  for (const auto& e : s_->events) out.push_back(ParseOrNull(e.raw));
  return out;
}

nlohmann::json CoordinatorDouble::Commands() const {
  std::lock_guard lock(s_->mu);
  return nlohmann::json::parse(Dump(s_->AllCommandsLocked()));
}

void CoordinatorDouble::AddFault(const Fault& fault) {
  std::lock_guard lock(s_->mu);
  s_->faults.push_back(fault);
}

int CoordinatorDouble::HangingRequests() const {
  std::lock_guard lock(s_->mu);
  return s_->hanging;
}

ChaosCounts CoordinatorDouble::Chaos() const {
  std::lock_guard lock(s_->mu);
  return s_->chaos;
}

void CoordinatorDouble::HoldRenewals(bool hold) {
  std::lock_guard lock(s_->mu);
  s_->HoldRenewalsLocked(hold);
}

void CoordinatorDouble::ResetFaults() {
  {
    std::lock_guard lock(s_->mu);
    s_->faults.clear();
    // Changed under mu, so a request that is about to hang either sees the new number from the
    // start or is woken by it. A fault that is merely delaying runs on, and the chaos settings
    // stay as they are.
    ++s_->fault_generation;
  }
  s_->stop_cv.notify_all();
}

}  // namespace velmora::testing
