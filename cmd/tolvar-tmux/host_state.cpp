/*
 * Turns the host's counters and pane records into one line of JSON and back, and moves that text
 * to and from disk. Loading reads the file and hands its text to the decoder; saving encodes first
 * and then replaces the file in one step. Fields left out when they are empty or false come back
 * as such, because decoding starts from a default record.
 */
#include "cmd/tolvar-tmux/host_state.h"

#include "internal/platform/files.h"
#include "internal/platform/json.h"

namespace velmora::tmuxhost {

namespace {
// 16 << 20 is 16,777,216 bytes (16 MiB), the limit handed to ReadFile.
constexpr uint64_t kMaxStateBytes = uint64_t(16) << 20;
}  // namespace

std::string EncodeHostState(const HostState& s) {
  json::Object panes = json::Object::array();
  for (const PaneRecord& p : s.panes) {
    json::Object o;
    o["id"] = p.id;
    o["tmux"] = p.tmux;
    o["session"] = p.session;
    o["worktree"] = p.worktree;
    json::PutIfNotEmpty(o, "agent", p.agent);
    json::PutIfNotEmpty(o, "kind", p.kind);
    json::PutIfNotEmpty(o, "tolvar_id", p.tolvar_id);
    if (p.released) o["released"] = true;
    panes.push_back(std::move(o));
  }
  json::Object o;
  o["panes_made"] = s.panes_made;
  o["agents_made"] = s.agents_made;
  o["panes"] = std::move(panes);
  return json::Encode(o) + "\n";
}

Result<HostState> DecodeHostState(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  HostState s;
  json::Reader r(*v);
  r.Uint64("panes_made", s.panes_made).Uint64("agents_made", s.agents_made);
  if (const json::Value* panes = r.Member("panes")) {
    if (!panes->is_array()) return Fail(std::string("json: \"panes\": want array, got ") + json::TypeName(*panes));
    for (const json::Value& item : *panes) {
      PaneRecord p;
      json::Reader pr(item);
      pr.String("id", p.id)
          .String("tmux", p.tmux)
          .String("session", p.session)
          .String("worktree", p.worktree)
          .String("agent", p.agent)
          .String("kind", p.kind)
          .String("tolvar_id", p.tolvar_id)
          .Bool("released", p.released);
      // One bad record fails the whole decode instead of being skipped: a pane dropped here would
      // be missing when the host takes its panes back.
      if (auto st = pr.Done(); !st) return Fail(Wrap("json: \"panes\"", st.error()));
      s.panes.push_back(std::move(p));
    }
  }
  VELMORA_TRY(r.Done());
  return s;
}

Result<HostState> LoadHostState(const std::string& path) {
  auto text = ReadFile(path, kMaxStateBytes);
  if (!text) {
    // Only this error means a first run.
    if (IsError(text.error(), ErrNotExist)) return HostState{};
    return Fail(text.error());
  }
  auto s = DecodeHostState(*text);
  if (!s) return Fail(Wrap(path, s.error()));
  return s;
}

Status SaveHostState(const std::string& path, const HostState& s) {
  return WriteFileAtomic(path, EncodeHostState(s), 0600);
}

}  // namespace velmora::tmuxhost
