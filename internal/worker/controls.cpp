// Remote controls: an operator who saw a permission prompt in a published
// capture grants or denies it at the coordinator, and the worker types the
// answer into the pane, but only while the pane still shows what the
// operator saw. Each command ends with one resolution sent back.
//
// The coordinator may list a command again when its resolution was lost, and
// a worker killed between typing and resolving sees it again after restart.
// The revision check alone does not stop a second answer there (the pane may
// still, or again, show the same prompt), so every command whose answer was
// sent, or may have been, is recorded on disk before the input goes out and
// is never typed again: a listed-again command gets its first outcome.
#include <algorithm>

#include "internal/worker/controls.h"
#include "internal/worker/task_step.h"
#include "internal/worker/last_error.h"
#include "internal/worker/panes.h"
#include "internal/harness/pane_status.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/tolvar/pane_input.h"

namespace velmora::daemon {

namespace {

constexpr const char* kStale = "stale";
constexpr const char* kRejected = "rejected";
constexpr const char* kAcknowledged = "acknowledged";
constexpr const char* kNotAcknowledged = "tolvar did not acknowledge input: ";
// Written before the input goes out; stays when the worker dies before the
// agent host answers.
constexpr const char* kStoppedBeforeAnswer = "the worker stopped before tolvar answered; not typed again";
// Far more than an operator queues between two passes; the oldest go first.
constexpr size_t kMaxTypedCommands = 1000;
constexpr size_t kMaxNoteBytes = 1024;
// IDs are kept in the record, so they are bounded too.
constexpr size_t kMaxCommandIDBytes = 1024;
constexpr uint64_t kMaxTypedFileBytes = uint64_t(4) << 20;
// An entry whose resolution never got through is kept this long after the
// coordinator stops listing it; the record must not grow for ever.
constexpr auto kTypedCommandLife = std::chrono::hours(24);

// A command that cannot be resolved, because it names nothing to resolve
// (or an ID too long to keep in the record). Every other field is checked
// by the command's own resolution: an empty pane or task is stale, an empty
// kind a denial.
Status checkCommand(const federation::Command& c) {
  if (c.ID.empty()) return Fail("json: \"id\" missing or empty");
  if (c.ID.size() > kMaxCommandIDBytes) {
    return Fail("json: \"id\" longer than " + std::to_string(kMaxCommandIDBytes) + " bytes");
  }
  return Ok();
}

// One bad record is skipped, recorded and logged; the others are resolved.
void skipCommand(worker& w, size_t index, const Error& err) {
  const std::string what = "command " + std::to_string(index) + " of the command list skipped";
  recordError(w, Wrap(what, err));
  Log(what + ": " + Loggable(err.Text()));
}

worker::typedCommand* findTyped(worker& w, const std::string& id) {
  for (auto& t : w.cache.typedCommands) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

Status saveTyped(const worker& w) {
  const std::string path = typedCommandsPath(w);
  if (path.empty()) return Ok();
  if (w.cache.typedCommands.empty()) return RemoveFile(path);
  VELMORA_TRY(MkdirAll(DirName(path), 0700));
  return WriteFileAtomic(path, EncodeTypedCommands(w.cache.typedCommands), 0600);
}

void saveTypedOrLog(const worker& w, const std::string& command_id) {
  auto st = saveTyped(w);
  if (!st) Log("record command " + Loggable(command_id) + ": " + Loggable(st.error().Text()));
}

void loadTyped(worker& w) {
  if (w.cache.typedCommandsLoaded) return;
  w.cache.typedCommandsLoaded = true;
  const std::string path = typedCommandsPath(w);
  if (path.empty() || !Exists(path)) return;
  // Our own file, linked by an operator perhaps, but never a FIFO to block on.
  auto text = ReadRegularFile(path, kMaxTypedFileBytes, {.follow_links = true});
  if (!text) {
    Log("typed commands: " + Loggable(text.error().Text()));
    return;
  }
  auto list = DecodeTypedCommands(*text);
  if (!list) {
    Log("typed commands: " + Loggable(path) + ": " + Loggable(list.error().Text()));
    return;
  }
  w.cache.typedCommands = std::move(*list);
}

// Entries whose command the coordinator accepted the resolution of and no
// longer lists are done with; so are old ones it no longer lists.
void forgetUnlisted(worker& w, const std::vector<federation::Command>& list) {
  const size_t before = w.cache.typedCommands.size();
  const Time old = w.services.wallClock->Now().Add(-std::chrono::duration_cast<Duration>(kTypedCommandLife));
  std::erase_if(w.cache.typedCommands, [&](const worker::typedCommand& t) {
    const bool listed =
        std::any_of(list.begin(), list.end(), [&](const federation::Command& c) { return c.ID == t.ID; });
    return !listed && (t.Resolved || t.At < old);
  });
  if (w.cache.typedCommands.size() == before) return;
  if (auto st = saveTyped(w); !st) Log("typed commands: " + Loggable(st.error().Text()));
}

// Stale and rejected resolutions that fail are not reported: the coordinator
// lists the command again and it is decided again. Once one is taken, the
// journal tells it: "task T-1: command c-1 stale: capture revision changed".
// True when the coordinator took the resolution.
bool resolve(const Context& ctx, const worker& w, const federation::Command& cmd, const char* status,
             const std::string& message) {
  const std::string& id = cmd.ID;
  auto st = w.services.api.ResolveCommand(ctx, id, status, Redact(message));
  const bool acknowledged = std::string_view(status) == kAcknowledged;
  if (!st && acknowledged) {
    Log("ack command " + Loggable(id) + ": " + Loggable(st.error().Text()));
  }
  if (st && !acknowledged) {
    Log(LogPriority::kWarning, "task " + Loggable(cmd.TaskID) + ": command " + Loggable(id) + " " + status + ": " +
                                   Loggable(message));
  }
  return bool(st);
}

// The resolution of a typed command reached the coordinator.
void resolvedTyped(worker& w, const std::string& id) {
  worker::typedCommand* typed = findTyped(w, id);
  if (typed == nullptr || typed->Resolved) return;
  typed->Resolved = true;
  saveTypedOrLog(w, id);
}

Status sendInput(const Context& ctx, tolvar::Client& client, const std::string& pane_id,
                 const approvalInput& input) {
  if (!input.Keys.empty()) return tolvar::SendKeys(ctx, client, pane_id, input.Keys);
  return tolvar::SendText(ctx, client, pane_id, input.Text);
}

// Cost: the pass's pane check, at most one agent host read, one capture
// upload, one agent host input call, two small file writes and one
// resolution.
void runCommand(const Context& ctx, worker& w, const federation::Command& cmd) {
  if (const worker::typedCommand* typed = findTyped(w, cmd.ID)) {
    const bool accepted = typed->Delivered ? resolve(ctx, w, cmd, kAcknowledged, "")
                                           : resolve(ctx, w, cmd, kRejected, kNotAcknowledged + typed->Note);
    if (accepted) resolvedTyped(w, cmd.ID);
    return;
  }

  // A task whose step is typing into its pane (a prompt, a notice) is left
  // for a later pass: the coordinator lists the command until it is resolved.
  if (stepBusy(w, cmd.TaskID)) return;
  std::string why;
  const paneState pane = checkPane(ctx, w, cmd.TaskID, &why);  // a lost pane leaves the session here
  auto found = w.state.sessions.find(cmd.TaskID);
  if (found == w.state.sessions.end() || found->second.PaneID != cmd.PaneID) {
    resolve(ctx, w, cmd, kStale, "session or pane changed");
    return;
  }
  if (pane != paneState::kHeld) {
    resolve(ctx, w, cmd, kRejected, "capture unavailable: " + why);
    return;
  }
  const tolvar::Session& session = found->second;
  auto text = harness::PaneCapture(ctx, paneReader(w), session, "recent");
  if (!text) {
    resolve(ctx, w, cmd, kRejected, "capture unavailable: " + text.error().Text());
    return;
  }
  auto stored = w.services.api.PublishCapture(ctx, {.TaskID = cmd.TaskID, .PaneID = session.PaneID, .Text = *text});
  if (!stored) {
    resolve(ctx, w, cmd, kRejected, "cannot publish capture: " + stored.error().Text());
    return;
  }
  if (stored->Revision != cmd.CaptureRevision) {
    resolve(ctx, w, cmd, kStale, "capture revision changed");
    return;
  }
  auto input = approvalResponse(*text, cmd.Kind);
  if (!input) {
    resolve(ctx, w, cmd, kRejected, "prompt does not expose an executable approval control");
    return;
  }

  if (w.cache.typedCommands.size() >= kMaxTypedCommands) w.cache.typedCommands.erase(w.cache.typedCommands.begin());
  w.cache.typedCommands.push_back(
      {.ID = cmd.ID, .Delivered = false, .Note = kStoppedBeforeAnswer, .At = w.services.wallClock->Now()});
  if (auto st = saveTyped(w); !st) {
    // Without the record a restart could type it twice; the command stays
    // pending and is tried again on the next pass.
    w.cache.typedCommands.pop_back();
    Log("record command " + Loggable(cmd.ID) + ": " + Loggable(st.error().Text()));
    return;
  }
  auto sent = sendInput(ctx, *w.services.tolvar, session.PaneID, *input);
  wakePane(w, cmd.TaskID);  // its screen answers now
  worker::typedCommand* typed = findTyped(w, cmd.ID);
  if (sent) {
    typed->Delivered = true;
    typed->Note.clear();
    Log("task " + Loggable(cmd.TaskID) + ": approval typed into pane " + Loggable(session.PaneID) + " (command " +
        Loggable(cmd.ID) + ", " + Loggable(cmd.Kind) + ")");
  } else if (IsError(sent.error(), tolvar::ErrProtocol)) {
    // A refusal types nothing: a command listed again may still be answered.
    std::erase_if(w.cache.typedCommands, [&](const worker::typedCommand& t) { return t.ID == cmd.ID; });
  } else {
    typed->Note = sent.error().Text().substr(0, kMaxNoteBytes);
  }
  saveTypedOrLog(w, cmd.ID);
  const bool accepted = sent ? resolve(ctx, w, cmd, kAcknowledged, "")
                             : resolve(ctx, w, cmd, kRejected, kNotAcknowledged + sent.error().Text());
  if (accepted) resolvedTyped(w, cmd.ID);
}

}  // namespace

std::optional<approvalInput> approvalResponse(std::string_view pane_text, std::string_view kind) {
  const bool grant = kind == "grant_approval";
  if (ContainsFold(pane_text, "[y/n]") || ContainsFold(pane_text, "(y/n)")) {
    return approvalInput{.Text = grant ? "y\n" : "n\n"};
  }
  if (grant) {
    bool menu = true;
    for (std::string_view phrase : {"allow once", "allow always", "reject", "enter confirm"}) {
      menu = menu && ContainsFold(pane_text, phrase);
    }
    if (menu) return approvalInput{.Keys = {"ENTER"}};
  }
  return std::nullopt;
}

std::string typedCommandsPath(const worker& w) {
  return w.settings.statePath.empty() ? std::string() : w.settings.statePath + ".commands";
}

std::string EncodeTypedCommands(const std::vector<worker::typedCommand>& list) {
  json::Object out = json::Object::array();
  for (const auto& t : list) {
    json::Object o;
    o["id"] = t.ID;
    o["delivered"] = t.Delivered;
    o["note"] = t.Note;
    o["resolved"] = t.Resolved;
    // As read: the clock gives UTC, and an instant read at another offset
    // may have no four-digit year in UTC, which no record could hold.
    o["at"] = t.At.RFC3339();
    out.push_back(std::move(o));
  }
  return json::Encode(out);
}

Result<std::vector<worker::typedCommand>> DecodeTypedCommands(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_array()) return Fail(std::string("json: want array, got ") + json::TypeName(*v));
  std::vector<worker::typedCommand> out;
  for (const auto& item : *v) {
    worker::typedCommand t;
    json::Reader r(item);
    // Records written before "resolved" and "at" read as unresolved and old.
    r.String("id", t.ID).Bool("delivered", t.Delivered).String("note", t.Note).Bool("resolved", t.Resolved).Time(
        "at", t.At);
    VELMORA_TRY(r.Done());
    out.push_back(std::move(t));
  }
  return out;
}

// Cost: one coordinator request for the list, then runCommand per command.
void runControls(const Context& ctx, worker& w) {
  if (w.services.tolvar == nullptr) return;
  loadTyped(w);
  auto list = w.services.api.Commands(ctx);
  if (!list) {
    logFailure(w, {"", "poll controls"}, "poll controls: " + Loggable(list.error().Text()), list.error().Text());
    return;
  }
  logRecovery(w, {"", "poll controls"});
  std::vector<federation::Command> usable;
  for (const federation::SkippedCommand& bad : list->skipped) skipCommand(w, bad.index, bad.error);
  // A record's index counts every record of the answer, skipped ones too.
  size_t index = 0;
  auto skipped = list->skipped.begin();
  for (federation::Command& c : list->commands) {
    while (skipped != list->skipped.end() && skipped->index == index) ++skipped, ++index;
    if (Status ok = checkCommand(c); !ok) {
      skipCommand(w, index++, ok.error());
      continue;
    }
    ++index;
    usable.push_back(std::move(c));
  }
  forgetUnlisted(w, usable);
  for (const federation::Command& cmd : usable) runCommand(ctx, w, cmd);
}

}  // namespace velmora::daemon
