// Capture publishing: the coordinator keeps the recent text of every agent
// pane, which operators read and act on through remote controls.
#include "cmd/velmora-worker/agent_steps.h"
#include "cmd/velmora-worker/lifecycle.h"
#include "internal/harness/pane_status.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace velmora::daemon {

std::string loggable(std::string_view s) {
  constexpr size_t kMaxLogged = 2048;
  const bool cut = s.size() > kMaxLogged;
  const std::string_view head = cut ? s.substr(0, kMaxLogged) : s;
  // Quotes and backslashes cannot break a line; anything else Quote would
  // escape (controls, invalid UTF-8, invisible characters) could.
  std::string plain = "\"";
  for (char c : head) {
    if (c == '"' || c == '\\') plain += '\\';
    plain += c;
  }
  plain += '"';
  std::string quoted = Quote(head);
  std::string out = quoted == plain ? std::string(head) : std::move(quoted);
  if (cut) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

// Cost per session: one agent host read and one coordinator request, every
// pass, with the whole text: revisions are the coordinator's business.
void publishCaptures(const Context& ctx, worker& w) {
  if (w.tolvar == nullptr) return;
  const harness::CLIAdapter reader = paneReader(w);
  for (const auto& [task_id, session] : w.sessions) {
    auto text = harness::PaneCapture(ctx, reader, session, "recent");
    if (!text) continue;  // a pane that cannot be read has nothing to show
    federation::Capture capture{.TaskID = task_id, .PaneID = session.PaneID, .Text = std::move(*text)};
    auto stored = w.api.PublishCapture(ctx, capture);
    if (!stored) Log("publish capture " + loggable(task_id) + ": " + loggable(stored.error().Text()));
  }
}

}  // namespace velmora::daemon
