/*
 * Converts the worker's cursor, sessions, tasks and leases to one JSON object and back, and keeps
 * that object on disk. Loading decodes into a separate workerState and moves it into the worker
 * only when all of it was good. Saving encodes the live fields and compares them with lastSave,
 * the record of the previous write, to skip needless writes.
 */
#include "cmd/velmora-worker/state.h"

#include "internal/platform/files.h"
#include "internal/platform/text.h"

namespace velmora::daemon {

namespace {

// The file is small; a limit keeps a corrupted giant file from exhausting memory.
constexpr uint64_t kMaxStateBytes = uint64_t(256) << 20;

// A missing member is no fault and leaves out untouched. Decoding stops at the first bad entry,
// with its quoted id in the error; entries before it are already in out, so the caller must
// discard the map on failure.
template <typename T, typename Decode>
Status DecodeMap(json::Reader& r, const char* key, std::map<std::string, T>& out, Decode decode) {
  const json::Value* m = r.ok() ? r.Member(key) : nullptr;
  if (m == nullptr) return r.Done();
  if (!m->is_object()) {
    r.Fail(key, Error(std::string("want object, got ") + json::TypeName(*m)));
    return r.Done();
  }
  for (const auto& [id, value] : m->items()) {
    auto item = decode(value);
    if (!item) {
      r.Fail(key, Wrap(Quote(id), item.error()));
      return r.Done();
    }
    out[id] = std::move(*item);
  }
  return Ok();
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
  json::Object o;
  o["cursor"] = cursor;
  // Created up front so that an empty map is written as {} and not left out.
  o["sessions"] = json::Object::object();
  for (const auto& [id, session] : sessions) o["sessions"][id] = tolvar::EncodeSession(session);
  o["tasks"] = json::Object::object();
  for (const auto& [id, task] : tasks) o["tasks"][id] = domain::EncodeTask(task);
  o["leases"] = json::Object::object();
  for (const auto& [id, l] : leases) o["leases"][id] = EncodeLeaseRecord(l);
  return json::Encode(o);
}

std::string EncodeState(const workerState& s) { return EncodeState(s.Cursor, s.Sessions, s.Tasks, s.Leases); }

Result<workerState> DecodeState(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  workerState s;
  json::Reader r(*parsed);
  r.Uint64("cursor", s.Cursor);
  VELMORA_TRY(DecodeMap(r, "sessions", s.Sessions, tolvar::DecodeSession));
  VELMORA_TRY(DecodeMap(r, "tasks", s.Tasks, domain::DecodeTask));
  VELMORA_TRY(DecodeMap(r, "leases", s.Leases, DecodeLeaseRecord));
  VELMORA_TRY(r.Done());
  return s;
}

// Does not set lastSave, so loading alone never makes save skip a write.
void load(worker& w) {
  auto text = ReadFile(w.statePath, kMaxStateBytes);
  if (!text) return;
  auto state = DecodeState(*text);
  if (!state) return;
  w.cursor = state->Cursor;
  w.sessions = std::move(state->Sessions);
  w.tasks = std::move(state->Tasks);
  w.leases = std::move(state->Leases);
}

Status save(worker& w) {
  std::string bytes = EncodeState(w.cursor, w.sessions, w.tasks, w.leases);
  auto on_disk = StatFile(w.statePath);
  const worker::savedFile& last = w.lastSave;
  // Equal bytes show the state is unchanged; device, inode, size and time show nobody replaced or
  // edited the file since.
  if (on_disk && bytes == last.bytes && on_disk->dev == last.dev && on_disk->ino == last.ino &&
      on_disk->size == last.size && on_disk->mod_time == last.modTime) {
    return Ok();  // the file already holds exactly this state
  }
  VELMORA_TRY(MkdirAll(DirName(w.statePath), 0700));
  VELMORA_TRY(WriteFileAtomic(w.statePath, bytes, 0600));
  // Cleared first: if the stat below fails, the next save writes again instead of trusting an
  // outdated record.
  w.lastSave = {};
  if (auto written = StatFile(w.statePath)) {
    w.lastSave = {std::move(bytes), written->dev, written->ino, written->size, written->mod_time};
  }
  return Ok();
}

}  // namespace velmora::daemon
