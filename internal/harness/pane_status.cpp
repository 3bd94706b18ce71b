/*
 * Reads an agent's status and its pane text through the adapter's client. AgentStatus checks the
 * client, fetches the agent record and hands it to the recursive search; AtTurnBoundary builds on
 * AgentStatus and negates IsBusy, so both fail with the same error. PaneCapture shares only the
 * client check.
 */
#include "internal/harness/pane_status.h"

#include "internal/platform/text.h"
#include "internal/tolvar/agent_status.h"
#include "internal/tolvar/pane.h"

namespace velmora::harness {

namespace {

// An adapter built without a client is a caller's mistake; it fails the
// read instead of crashing the worker.
Status NeedClient(const CLIAdapter& a) {
  if (a.Client == nullptr) return Fail("adapter: agent host client required");
  return Ok();
}

}  // namespace

bool IsBusy(std::string_view status) { return AsciiLower(status) == "busy"; }

std::string statusFromAgentResult(const json::Value& v) {
  if (v.is_object()) {
    for (const char* key : {"status", "agent_status", "state"}) {
      auto it = v.find(key);
      // The string check has to come before get_ref, which throws on another type. A number or an
      // empty string moves on to the next key.
      if (it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return it->get<std::string>();
      }
    }
    // Reached only when none of the three keys gave a string, so an outer status beats a nested
    // one. A "status" that is itself an object is searched here too.
    for (const auto& member : v) {
      std::string found = statusFromAgentResult(member);
      if (!found.empty()) return found;
    }
    return "";
  }
  if (v.is_array()) {
    for (const auto& element : v) {
      std::string found = statusFromAgentResult(element);
      if (!found.empty()) return found;
    }
  }
  return "";
}

Result<std::string> AgentStatus(const Context& ctx, const CLIAdapter& a, const Session& s) {
  VELMORA_TRY(NeedClient(a));
  auto record = tolvar::GetAgent(ctx, *a.Client, s.PaneID);
  if (!record) return Fail(record.error());
  return statusFromAgentResult(*record);
}

Result<bool> AtTurnBoundary(const Context& ctx, const CLIAdapter& a, const Session& s) {
  auto status = AgentStatus(ctx, a, s);
  if (!status) return Fail(status.error());
  return !IsBusy(*status);
}

Result<std::string> PaneCapture(const Context& ctx, const CLIAdapter& a, const Session& s,
                                std::string_view source) {
  VELMORA_TRY(NeedClient(a));
  return tolvar::ReadPane(ctx, *a.Client, s.PaneID, source);
}

}  // namespace velmora::harness
