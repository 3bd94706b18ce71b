/*
 * Reads a pane's state or text in one exchange and judges whether a session's pane is still its
 * own. GetPane and ReadPane give CallRead a callback that tries to take the members from
 * simdjson's parse; when read_fast stays false, they decode the raw reply with json::Reader, which
 * settles the value or the error. CheckSessionPane builds on GetPane: a not-found refusal or a
 * mismatch makes the pane gone, while other failures stay errors.
 */
#include "internal/tolvar/pane.h"

#include <simdjson.h>

#include "internal/platform/json.h"
#include "internal/platform/simdjson_read.h"
#include "internal/platform/text.h"
#include "internal/tolvar/methods.h"

namespace velmora::tolvar {

namespace {

// The object a result holds, or nothing for none: false when it is
// something else, which the strict reading words.
bool ResultNode(const simdjson::dom::element* result, json::Node& out) {
  out.reset();
  return result == nullptr || json::ReadNode(*result, out);
}

// Every pass reads each pane twice (pane.get, pane.read); the usual reply
// is read from simdjson's parse, anything unusual the strict way below.
bool FastPaneStatus(const simdjson::dom::element* result, PaneStatus& out) {
  json::Node top, pane;
  std::string_view agent, status, worktree;
  if (!ResultNode(result, top) || !json::GetNode(top, "pane", pane) || !json::GetString(pane, "agent", agent) ||
      !json::GetString(pane, "agent_status", status) || !json::GetString(pane, "worktree", worktree)) {
    return false;
  }
  // Assigned only after every read succeeded, so a false return leaves out untouched. The strings
  // are copied because a view does not own its text and out outlives the callback.
  out = PaneStatus{.Agent = std::string(agent), .AgentStatus = std::string(status), .Worktree = std::string(worktree)};
  return true;
}

bool FastPaneText(const simdjson::dom::element* result, std::string& out) {
  json::Node top, read;
  std::string_view text;
  if (!ResultNode(result, top) || !json::GetNode(top, "read", read) || !json::GetString(read, "text", text)) {
    return false;
  }
  out.assign(text);
  return true;
}

}  // namespace

Result<PaneStatus> GetPane(const Context& ctx, Client& client, const std::string& pane_id) {
  const json::Value params = {{"pane_id", pane_id}};
  PaneStatus fast;
  std::string raw;
  bool read_fast = false;
  VELMORA_TRY(client.CallRead(
      ctx, kPaneGet, &params, [&](const simdjson::dom::element* result) { return FastPaneStatus(result, fast); },
      &raw, &read_fast));
  if (read_fast) return fast;
  json::Value reply;
  VELMORA_TRY(DecodeResult(raw, &reply));
  PaneStatus out;
  json::Reader r(reply);
  // Without a pane object the three strings stay empty and the call succeeds, as for "pane": null.
  if (const json::Value* pane = r.Member("pane")) {
    json::Reader pr(*pane);
    pr.String("agent", out.Agent).String("agent_status", out.AgentStatus).String("worktree", out.Worktree);
    // Files the inner error under "pane", giving for instance json: "pane": "agent": want string,
    // got object; r.Done() below returns it.
    if (auto st = pr.Done(); !st) r.Fail("pane", st.error());
  }
  VELMORA_TRY(r.Done());
  return out;
}

bool PaneNotFound(const Error& err) {
  // Checked before the wording, so that a transport error that happens to contain "not found" does
  // not count as a missing pane.
  if (!IsError(err, ErrProtocol)) return false;
  const std::string& text = err.Text();
  return ContainsFold(text, "not found") || ContainsFold(text, "no such pane") || ContainsFold(text, "unknown pane");
}

Result<PaneCheck> CheckSessionPane(const Context& ctx, Client& client, const Session& s) {
  if (s.PaneID.empty()) return PaneCheck{.Gone = true, .Why = "no pane recorded"};
  auto pane = GetPane(ctx, client, s.PaneID);
  if (!pane) {
    if (PaneNotFound(pane.error())) return PaneCheck{.Gone = true, .Why = pane.error().Text()};
    return Fail(pane.error());
  }
  // Hosts number panes afresh after a restart: the same ID may now stand
  // for another task's pane.
  if (!pane->Worktree.empty() && !s.Worktree.empty() && CleanPath(pane->Worktree) != CleanPath(s.Worktree)) {
    // Both paths are cleaned before comparing, so "/wt/T-1/" and "/wt/T-1" are the same worktree.
    return PaneCheck{.Gone = true, .Why = "pane " + s.PaneID + " is now in worktree " + pane->Worktree};
  }
  // Reached only when the worktrees did not conflict, so a reply that differs in both reports the
  // worktree.
  if (!pane->Agent.empty() && !s.AgentName.empty() && pane->Agent != s.AgentName) {
    return PaneCheck{.Gone = true, .Why = "pane " + s.PaneID + " now runs agent " + pane->Agent};
  }
  return PaneCheck{};
}

Result<std::string> ReadPane(const Context& ctx, Client& client, const std::string& pane_id,
                             std::string_view source) {
  const json::Value params = {{"pane_id", pane_id},
                              {"source", std::string(source.empty() ? kReadRecent : source)}};
  std::string text, raw;
  bool read_fast = false;
  VELMORA_TRY(client.CallRead(
      ctx, kPaneRead, &params, [&](const simdjson::dom::element* result) { return FastPaneText(result, text); },
      &raw, &read_fast));
  if (read_fast) return text;
  // The strict reading must start from empty text, because a reply without "read" never sets it.
  text.clear();
  json::Value reply;
  VELMORA_TRY(DecodeResult(raw, &reply));
  json::Reader r(reply);
  if (const json::Value* read = r.Member("read")) {
    json::Reader inner(*read);
    inner.String("text", text);
    // Returned without naming "read", unlike GetPane's nested error: a text of 7 gives json:
    // "text": want string, got number.
    VELMORA_TRY(inner.Done());
  }
  VELMORA_TRY(r.Done());
  return text;
}

}  // namespace velmora::tolvar
