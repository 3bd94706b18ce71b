#include "internal/worker/state.h"

#include <algorithm>
#include <limits>

#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace velmora::daemon {

const Error ErrNewerState = Error::Sentinel("state file of a newer format");

namespace {

// The error a member decoder reports, as `json: "key": ...`.
Error MemberError(const char* key, const Error& err) {
  const json::Value null;
  json::Reader r(null);
  r.Fail(key, err);
  return r.Done().error();
}

// One map member of the file, from its exact text: each entry is decoded on
// its own, so the file is never held as one parsed tree (it keeps every task
// the worker has seen).
template <typename T, typename Decode>
Status DecodeMap(std::string_view raw, const char* key, std::map<std::string, T>& out, Decode decode) {
  if (raw.empty() || raw == "null") return Ok();
  if (raw.front() != '{') {
    return Fail(MemberError(key, Error(std::string("want object, got ") + json::RawTypeName(raw))));
  }
  auto items = json::RawMembers(raw);
  if (!items) return Fail(items.error());
  for (auto& [id, text] : *items) {
    auto item = decode(text);
    if (!item) return Fail(MemberError(key, Wrap(Quote(id), item.error())));
    out[id] = std::move(*item);
  }
  return Ok();
}

template <typename T, typename Decode>
auto FromText(Decode decode) {
  return [decode](std::string_view text) -> Result<T> {
    auto v = json::Parse(text);
    if (!v) return Fail(v.error());
    return decode(*v);
  };
}

void AppendKey(std::string& out, bool& first, const std::string& id) {
  if (!first) out += ',';
  first = false;
  json::AppendString(out, id);
  out += ':';
}

// The state file is written in three parts: what comes before the tasks
// (version, cursor, sessions), the tasks, and what follows them (leases).
void AppendHead(std::string& out, uint64_t cursor, const std::map<std::string, tolvar::Session>& sessions) {
  out += "{\"version\":";
  out += std::to_string(kStateVersion);
  out += ",\"cursor\":";
  out += std::to_string(cursor);
  out += ",\"sessions\":{";
  bool first = true;
  for (const auto& [id, session] : sessions) {
    AppendKey(out, first, id);
    out += json::Encode(tolvar::EncodeSession(session));
  }
  out += '}';
}

// The whole text: head, tasks, tail. With write, in pieces of about kPiece
// bytes through one buffer that stays in the processor's cache; without, all
// into buf.
constexpr size_t kPiece = size_t(1) << 20;

Status AppendState(std::string& buf, const std::string& head, const std::map<std::string, domain::Task>& tasks,
                   const std::string& tail, const WriteFunc* write) {
  buf += head;
  buf += ",\"tasks\":{";
  bool first = true;
  // The tasks lie scattered on the heap and encoding them waits on memory
  // more than it computes: fetch the task after next and the strings of the
  // next one while this one is written.
  auto ahead = tasks.begin(), after = ahead;
  for (int i = 0; i < 2 && after != tasks.end(); ++i) ++after;
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    if (after != tasks.end()) {
      const char* node = reinterpret_cast<const char*>(&after->second);
      for (size_t line = 0; line < sizeof(domain::Task); line += 64) __builtin_prefetch(node + line);
      ++after;
    }
    if (++ahead != tasks.end()) {
      const domain::Task& next = ahead->second;
      for (const std::string* s : {&next.Title, &next.Description}) __builtin_prefetch(s->data());
      for (const auto* list : {&next.Capability, &next.Acceptance}) {
        if (!list->empty()) __builtin_prefetch(list->data());
      }
    }
    AppendKey(buf, first, it->first);
    domain::AppendTask(buf, it->second);
    if (write != nullptr && buf.size() >= kPiece) VELMORA_TRY((*write)(buf));
  }
  buf += '}';
  buf += tail;
  if (write != nullptr) return (*write)(buf);
  return Ok();
}

void AppendTail(std::string& out, const std::map<std::string, lease>& leases) {
  out += ",\"leases\":{";
  bool first = true;
  for (const auto& [id, l] : leases) {
    AppendKey(out, first, id);
    out += json::Encode(EncodeLeaseRecord(l));
  }
  out += "}}";
}

// "20261220T045425Z": a UTC time that sorts and fits in a file name.
std::string FileStamp(const Time& t) {
  std::string stamp;
  for (char c : Time::FromUnix(t.UnixSeconds(), 0, 0).RFC3339()) {
    if (c != '-' && c != ':') stamp += c;
  }
  return stamp;
}

// A state file that is there but unusable is left out of the worker's
// state, as if it were missing, but an operator must hear of it and be able
// to look at it: the next save would replace it.
void SetAside(const std::string& path, const Error& why) {
  std::string line = "state file " + path + " ignored: " + why.Text();
  auto info = StatFile(path);
  if (info && info->is_regular) {
    auto kept = RenameAside(path, ".bad-" + FileStamp(Time::NowUTC()));
    line += kept ? "; kept as " + *kept : "; cannot keep it: " + kept.error().Text();
  }
  Log(line);
}

}  // namespace

json::Object EncodeLeaseRecord(const lease& l) {
  json::Object o;
  json::PutIfNotEmpty(o, "handoff_ref", l.HandoffRef);
  o["version"] = l.Version;
  o["until"] = l.Until.RFC3339();
  return o;
}

Result<lease> DecodeLeaseRecord(const json::Value& v) {
  lease l;
  json::Reader r(v);
  r.String("handoff_ref", l.HandoffRef).Int64("version", l.Version).Time("until", l.Until);
  VELMORA_TRY(r.Done());
  return l;
}

std::string EncodeState(uint64_t cursor, const std::map<std::string, tolvar::Session>& sessions,
                        const std::map<std::string, domain::Task>& tasks,
                        const std::map<std::string, lease>& leases) {
  std::string head, tail, out;
  AppendHead(head, cursor, sessions);
  AppendTail(tail, leases);
  (void)AppendState(out, head, tasks, tail, nullptr);
  return out;
}

std::string EncodeState(const workerState& s) { return EncodeState(s.Cursor, s.Sessions, s.Tasks, s.Leases); }

namespace {

// One unsigned member from its exact text; absent text leaves out as is.
Status DecodeUint64(std::string_view raw, const char* key, uint64_t& out) {
  if (raw.empty()) return Ok();
  auto v = json::Parse(raw);
  if (!v) return Fail(v.error());
  json::Value top = json::Value::object();
  top[key] = std::move(*v);
  json::Reader r(top);
  r.Uint64(key, out);
  return r.Done();
}

}  // namespace

Result<workerState> DecodeState(std::string_view text) {
  auto members = json::RawMembers(text);
  if (!members) return Fail(members.error());
  std::string_view version, cursor, sessions, tasks, leases;
  for (const auto& [key, raw] : *members) {
    if (key == "version") version = raw;
    if (key == "cursor") cursor = raw;
    if (key == "sessions") sessions = raw;
    if (key == "tasks") tasks = raw;
    if (key == "leases") leases = raw;
  }
  // The version first: a newer format's other members may mean something
  // else, and failing on them would set the file aside as bad.
  uint64_t format = 1;  // a file without "version" predates it
  VELMORA_TRY(DecodeUint64(version, "version", format));
  if (format == 0) return Fail(MemberError("version", Error("want 1 or more, got 0")));
  if (format > kStateVersion) {
    return Fail(WrapWith(ErrNewerState, "format version " + std::to_string(format) +
                                            " is newer than this worker reads (" + std::to_string(kStateVersion) + ")"));
  }
  workerState s;
  VELMORA_TRY(DecodeUint64(cursor, "cursor", s.Cursor));
  VELMORA_TRY(DecodeMap(sessions, "sessions", s.Sessions, FromText<tolvar::Session>(tolvar::DecodeSession)));
  domain::TaskDecoder decoder;
  VELMORA_TRY(DecodeMap(tasks, "tasks", s.Tasks, [&decoder](std::string_view t) { return decoder.Decode(t); }));
  VELMORA_TRY(DecodeMap(leases, "leases", s.Leases, FromText<lease>(DecodeLeaseRecord)));
  return s;
}

Status load(worker& w) {
  // One worker per state file: a temporary file beside it is what a save
  // killed mid-write left, as large as the state, and nothing else removes it.
  if (auto removed = RemoveAtomicLeftovers(w.settings.statePath); removed && *removed > 0) {
    Log("removed " + std::to_string(*removed) + " temporary files of an interrupted save of " + w.settings.statePath);
  }
  // No bound: whatever save wrote must be read back. The operator may link
  // the file elsewhere, but a FIFO in its place must not hold up start-up.
  auto text = ReadRegularFile(w.settings.statePath, std::numeric_limits<uint64_t>::max(), {.follow_links = true});
  if (!text) {
    if (!IsError(text.error(), ErrNotExist)) SetAside(w.settings.statePath, text.error());
    return Ok();
  }
  auto state = DecodeState(*text);
  if (!state && IsError(state.error(), ErrNewerState)) {
    // Neither set aside nor replaced: the newer worker that wrote it may
    // be started again and must find it whole.
    return Fail(WrapWith(state.error(), "state file " + w.settings.statePath + ": " + state.error().Text() +
                                            "; it is left as it is: run a worker that reads it, or move it away"));
  }
  if (!state) {
    SetAside(w.settings.statePath, state.error());
    return Ok();
  }
  w.state.cursor = state->Cursor;
  w.state.sessions = std::move(state->Sessions);
  w.state.tasks = std::move(state->Tasks);
  w.state.leases = std::move(state->Leases);
  return Ok();
}

namespace {

// Equal as the file would have them: times with the offsets it keeps.
bool writtenSame(const std::map<std::string, tolvar::Session>& a, const std::map<std::string, tolvar::Session>& b) {
  return a == b && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return Identical(x.second.HandoffRequestedAt, y.second.HandoffRequestedAt);
         });
}

bool writtenSame(const std::map<std::string, lease>& a, const std::map<std::string, lease>& b) {
  return a == b && std::equal(a.begin(), a.end(), b.begin(),
                              [](const auto& x, const auto& y) { return Identical(x.second.Until, y.second.Until); });
}

}  // namespace

Status save(worker& w) {
  if (w.services.save) return w.services.save();
  workerCache::savedFile& last = w.cache.lastSave;
  auto on_disk = StatFile(w.settings.statePath);
  if (last.written && last.taskChanges == w.state.tasks.changes() && on_disk && on_disk->dev == last.dev &&
      on_disk->ino == last.ino && on_disk->size == last.size && on_disk->mod_time == last.modTime &&
      last.cursor == w.state.cursor && writtenSame(last.sessions, w.state.sessions) && writtenSame(last.leases, w.state.leases)) {
    return Ok();  // the file already holds exactly this state
  }
  ++last.encodes;
  std::string head, tail;
  AppendHead(head, w.state.cursor, w.state.sessions);
  AppendTail(tail, w.state.leases);
  VELMORA_TRY(MkdirAll(DirName(w.settings.statePath), 0700));
  VELMORA_TRY(WriteFileAtomicWith(w.settings.statePath, 0600, [&](const WriteFunc& write) {
    std::string buf;
    buf.reserve(kPiece + (size_t(64) << 10));
    return AppendState(buf, head, w.state.tasks, tail, &write);
  }));
  last.written = false;
  if (auto written = StatFile(w.settings.statePath)) {
    last.written = true;
    last.taskChanges = w.state.tasks.changes();
    last.cursor = w.state.cursor;
    last.sessions = w.state.sessions;
    last.leases = w.state.leases;
    last.dev = written->dev;
    last.ino = written->ino;
    last.size = written->size;
    last.modTime = written->mod_time;
  }
  return Ok();
}

}  // namespace velmora::daemon
