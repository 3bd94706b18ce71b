#include "internal/tolvar/pane.h"

#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "internal/tolvar/methods.h"

namespace velmora::tolvar {

Result<PaneStatus> GetPane(const Context& ctx, Client& client, const std::string& pane_id) {
  const json::Value params = {{"pane_id", pane_id}};
  json::Value reply;
  VELMORA_TRY(client.CallValue(ctx, kPaneGet, &params, &reply));
  PaneStatus out;
  json::Reader r(reply);
  if (const json::Value* pane = r.Member("pane")) {
    json::Reader pr(*pane);
    pr.String("agent", out.Agent).String("agent_status", out.AgentStatus).String("worktree", out.Worktree);
    if (auto st = pr.Done(); !st) r.Fail("pane", st.error());
  }
  VELMORA_TRY(r.Done());
  return out;
}

bool PaneNotFound(const Error& err) {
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
    return PaneCheck{.Gone = true, .Why = "pane " + s.PaneID + " is now in worktree " + pane->Worktree};
  }
  if (!pane->Agent.empty() && !s.AgentName.empty() && pane->Agent != s.AgentName) {
    return PaneCheck{.Gone = true, .Why = "pane " + s.PaneID + " now runs agent " + pane->Agent};
  }
  return PaneCheck{};
}

Result<std::string> ReadPane(const Context& ctx, Client& client, const std::string& pane_id,
                             std::string_view source) {
  const json::Value params = {{"pane_id", pane_id},
                              {"source", std::string(source.empty() ? kReadRecent : source)}};
  json::Value reply;
  VELMORA_TRY(client.CallValue(ctx, kPaneRead, &params, &reply));
  json::Reader r(reply);
  std::string text;
  if (const json::Value* read = r.Member("read")) {
    json::Reader inner(*read);
    inner.String("text", text);
    VELMORA_TRY(inner.Done());
  }
  VELMORA_TRY(r.Done());
  return text;
}

}  // namespace velmora::tolvar
