/*
 * Opens a worktree in the agent host and starts a harness agent in its root pane, riding out slow
 * or failing steps with timed loops. Worktree must run first with the same Client, since it
 * records the pane ID that StartAgent looks up by path. StartAgent then goes through a boot loop
 * around agent.start, an attach loop around the pane check and, for Claude, the trust dialog, and
 * binds the agent's name to the pane once these have passed. Each loop tries first, checks its
 * deadline second and sleeps last, so even a zero window gets one attempt.
 */
#include "internal/tolvar/agent.h"

#include <cstdint>
#include <utility>

#include "internal/platform/json.h"
#include "internal/platform/sha256.h"
#include "internal/platform/text.h"
#include "internal/tolvar/methods.h"
#include "internal/tolvar/pane.h"
#include "internal/tolvar/pane_input.h"
#include "internal/tolvar/prompt.h"

namespace velmora::tolvar {

namespace {

constexpr size_t kMaxAgentName = 32;

// The reply members of worktree.create and worktree.open that are read,
// checked strictly by type.
struct worktreeResponse {
  std::string Path;
  std::string WorktreePath;
  std::string RootPaneID;
  std::string RootPaneAgent;       // checked, not used
  std::string WorkspaceRootPaneID;  // checked, not used
};

// Reads the string obj[outer][inner] into out; absent levels leave it as is.
void NestedString(json::Reader& r, const char* outer, const char* inner, std::string& out) {
  const json::Value* v = r.Member(outer);
  if (v == nullptr) return;
  json::Reader nested(*v);
  nested.String(inner, out);
  if (auto st = nested.Done(); !st) r.Fail(outer, st.error());
}

// Errors of the nested readers are handed up to r under the member's name, so the single r.Done()
// at the end reports a wrong type at either depth. No part of a reply that fails the check is
// returned.
Result<worktreeResponse> DecodeWorktreeResponse(const json::Value& v) {
  worktreeResponse out;
  json::Reader r(v);
  r.String("path", out.Path);
  NestedString(r, "worktree", "path", out.WorktreePath);
  if (const json::Value* pane = r.Member("root_pane")) {
    json::Reader pr(*pane);
    pr.String("pane_id", out.RootPaneID).String("agent", out.RootPaneAgent);
    if (auto st = pr.Done(); !st) r.Fail("root_pane", st.error());
  }
  if (const json::Value* workspace = r.Member("workspace")) {
    json::Reader wr(*workspace);
    NestedString(wr, "root_pane", "pane_id", out.WorkspaceRootPaneID);
    if (auto st = wr.Done(); !st) r.Fail("workspace", st.error());
  }
  VELMORA_TRY(r.Done());
  return out;
}

Result<worktreeResponse> OpenOnce(const Context& ctx, Client& client, std::string_view method,
                                  const json::Value& params) {
  json::Value reply;
  VELMORA_TRY(client.CallValue(ctx, method, &params, &reply));
  return DecodeWorktreeResponse(reply);
}

// One agent.start; the reply becomes the Session (a missing result: empty).
Result<Session> StartOnce(const Context& ctx, Client& client, const json::Value& params) {
  json::Value reply;
  VELMORA_TRY(client.CallValue(ctx, kAgentStart, &params, &reply));
  return DecodeSession(reply);
}

// Returns views of literals, not of the local lower-cased copy, so they stay valid after the
// return. The length sum in agentName needs the prefixes to stay short: the longest here has 5
// characters.
std::string_view HarnessPrefix(std::string_view harness) {
  const std::string lower = AsciiLower(harness);
  if (lower == "opencode") return "oc";
  if (lower == "claude") return "cl";
  if (lower == "codex") return "cx";
  return "agent";
}

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && (s.front() == '-' || s.front() == '_')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '-' || s.back() == '_')) s.remove_suffix(1);
  return s;
}

std::string_view TrimDashesRight(std::string_view s) {
  while (!s.empty() && (s.back() == '-' || s.back() == '_')) s.remove_suffix(1);
  return s;
}

// "." and the digits of v, `digits` wide, trailing zeros dropped; "" for 0.
std::string Fraction(uint64_t v, int digits) {
  std::string out(digits, '0');
  // Filling from the right keeps leading zeros, which carry the place value: v = 50 with 3 digits
  // becomes "050" and then ".05".
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!out.empty() && out.back() == '0') out.pop_back();
  return out.empty() ? out : "." + out;
}

}  // namespace

const RE2& invalidAgentName() {
  static const RE2* const re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2("[^a-z0-9_-]+", opts);
  }();
  return *re;
}

Result<std::string> Worktree(const Context& ctx, Client& client, const std::string& cwd,
                             const std::string& path) {
  const json::Value params = {{"cwd", cwd}, {"path", path}};
  auto reply = OpenOnce(ctx, client, kWorktreeCreate, params);
  if (!reply && ContainsFold(reply.error().Text(), "already exists")) {
    reply = OpenOnce(ctx, client, kWorktreeOpen, params);
  }
  if (!reply) return Fail(reply.error());
  // A reply without a pane ID leaves an earlier record for path in place instead of blanking it.
  if (!reply->RootPaneID.empty()) client.RecordRootPane(path, reply->RootPaneID);
  return reply->Path.empty() ? reply->WorktreePath : reply->Path;
}

std::string agentName(std::string_view harness, std::string_view task_id) {
  const std::string_view prefix = HarnessPrefix(harness);
  std::string cleaned = AsciiLower(task_id);
  RE2::GlobalReplace(&cleaned, invalidAgentName(), "-");
  cleaned = std::string(TrimDashes(cleaned));
  if (cleaned.empty()) cleaned = "session";

  std::string name = std::string(prefix) + "-" + cleaned;
  if (name.size() <= kMaxAgentName) return name;
  // prefix + "-" + kept + "-" + 8 hex digits fills the 32 exactly.
  const size_t keep = 22 - prefix.size();
  // With the prefix "cl", 20 characters are kept: 2 + 1 + 20 + 1 + 8 = 32. The cut may end on a
  // dash, hence the second trim. kept cannot become empty, because cleaned starts with a letter or
  // digit by now.
  const std::string_view kept = TrimDashesRight(std::string_view(cleaned).substr(0, keep));
  return std::string(prefix) + "-" + std::string(kept) + "-" + Sha256Hex(task_id).substr(0, 8);
}

Result<bool> paneAgentAttached(const Context& ctx, Client& client, const std::string& pane_id) {
  auto pane = GetPane(ctx, client, pane_id);
  if (!pane) return Fail(pane.error());
  return !pane->Agent.empty() && !pane->AgentStatus.empty() && pane->AgentStatus != "unknown";
}

bool claudeWorkspaceTrustPrompt(std::string_view text) {
  return text.find("Accessing workspace:") != std::string_view::npos &&
         text.find("Yes, I trust this folder") != std::string_view::npos;
}

Status confirmClaudeWorkspaceTrust(const Context& ctx, Client& client, const std::string& pane_id,
                                   const StartTimings& timings) {
  // One variable serves two windows in turn: first for the dialog to appear, then, restarted at
  // the answer, for it to go. With the defaults, a dialog answered after 14 s has until 29 s to
  // clear.
  Deadline deadline = Clock::now() + timings.claude_trust_observe_window;
  bool answered = false;
  for (;;) {
    auto text = paneText(ctx, client, pane_id);
    // A failed read counts as no dialog, so an unreadable pane does not fail the start while the
    // dialog has yet to be seen.
    const bool showing = text && claudeWorkspaceTrustPrompt(*text);
    if (showing && !answered) {
      if (auto sent = SendText(ctx, client, pane_id, "1\n"); !sent) {
        return Fail(Wrap("tolvar: accept Claude workspace trust for pane " + pane_id, sent.error()));
      }
      // From now on the loop waits for the dialog to go and sends nothing more, since a second "1"
      // could land in the agent's own input.
      answered = true;
      deadline = Clock::now() + timings.claude_trust_clear_window;
    } else if (!showing && answered) {
      return Ok();
    }
    if (Clock::now() > deadline) break;
    VELMORA_TRY(SleepFor(ctx, timings.claude_trust_poll));
  }
  // Never seen: this harness did not ask.
  if (!answered) return Ok();
  return Fail("tolvar: Claude workspace trust prompt did not clear for pane " + pane_id);
}

Result<Session> StartAgent(const Context& ctx, Client& client, const std::string& path,
                           const std::string& harness, const std::string& task_id,
                           const StartTimings& timings) {
  const std::string pane = client.RootPane(path);
  if (pane.empty()) return Fail("tolvar: no pane recorded for worktree " + path);
  const std::string name = agentName(harness, task_id);
  const json::Value params = {
      {"pane_id", pane}, {"kind", harness}, {"name", name}, {"args", json::Value::array()}};

  // Boot: the agent host may still be coming up, so every failure is retried.
  Session session;
  const Deadline boot_deadline = Clock::now() + timings.boot_retry_window;
  for (;;) {
    auto started = StartOnce(ctx, client, params);
    if (started) {
      session = std::move(*started);
      break;
    }
    // An earlier attempt (or an earlier pass) already started it.
    if (ContainsFold(started.error().Text(), "already")) break;
    // Tested after the "already" check, so such a refusal counts as started even when it arrives
    // past the deadline.
    if (Clock::now() > boot_deadline) return Fail(started.error());
    VELMORA_TRY(SleepFor(ctx, timings.boot_retry_delay));
  }

  // Attach: the harness takes a while to come up in the pane.
  const Deadline attach_deadline = Clock::now() + timings.agent_attach_window;
  for (;;) {
    // A failed check and "not attached yet" are both polled again; which of the two the last pass
    // saw decides the message after the deadline.
    auto attached = paneAgentAttached(ctx, client, pane);
    if (attached && *attached) {
      if (AsciiLower(harness) == "claude") {
        VELMORA_TRY(confirmClaudeWorkspaceTrust(ctx, client, pane, timings));
      }
      // These four overwrite whatever the reply held, and are all that is set when the start was
      // refused with "already".
      session.PaneID = pane;
      session.Worktree = path;
      session.Harness = harness;
      session.AgentName = name;
      client.BindAgent(pane, name);
      return session;
    }
    if (Clock::now() > attach_deadline) {
      const std::string head = "tolvar: agent.start reported success for pane " + pane;
      if (!attached) {
        return Fail(WrapWith(attached.error(),
                             head + " but confirming attach failed: " + attached.error().Text()));
      }
      return Fail(head + " but no agent attached within " +
                  FormatDuration(timings.agent_attach_window));
    }
    VELMORA_TRY(SleepFor(ctx, timings.agent_attach_poll));
  }
}

// Below one second a single unit with a fraction is used; from one second on it is hours, minutes
// and seconds. 61,250 ms gives secs = 61 and frac = 250,000,000, so minutes = 1, secs = 1 and the
// text is "1m1.25s".
std::string FormatDuration(Duration d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  // Unsigned so that the most negative duration has a magnitude.
  uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  std::string out = ns < 0 ? "-" : "";
  if (u < 1'000'000'000) {
    if (u < 1'000) return out + std::to_string(u) + "ns";
    if (u < 1'000'000) return out + std::to_string(u / 1'000) + Fraction(u % 1'000, 3) + "µs";
    return out + std::to_string(u / 1'000'000) + Fraction(u % 1'000'000, 6) + "ms";
  }
  const uint64_t frac = u % 1'000'000'000;
  uint64_t secs = u / 1'000'000'000;
  const uint64_t hours = secs / 3600;
  const uint64_t minutes = secs / 60 % 60;
  secs %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once hours are written, minutes are too, even when zero: 3600 s reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + std::to_string(secs) + Fraction(frac, 9) + "s";
}

}  // namespace velmora::tolvar
