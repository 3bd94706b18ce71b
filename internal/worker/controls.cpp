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

// The fields a command cannot do without; an empty one (or an ID too long to
// keep) makes the whole list suspect, as a record of the wrong type does.
Status checkCommands(const std::vector<federation::Command>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    const federation::Command& c = list[i];
    const std::string where = "json: commands[" + std::to_string(i) + "]: ";
    for (const auto& [key, value] : {std::pair{"id", &c.ID}, std::pair{"task_id", &c.TaskID},
                                     std::pair{"kind", &c.Kind}, std::pair{"pane_id", &c.PaneID}}) {
      if (value->empty()) return Fail(where + Quote(key) + " missing or empty");
    }
    if (c.ID.size() > kMaxCommandIDBytes) {
      return Fail(where + "\"id\" longer than " + std::to_string(kMaxCommandIDBytes) + " bytes");
    }
  }
  return Ok();
}

worker::typedCommand* findTyped(worker& w, const std::string& id) {
  for (auto& t : w.typedCommands) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

Status saveTyped(const worker& w) {
  const std::string path = typedCommandsPath(w);
  if (path.empty()) return Ok();
  if (w.typedCommands.empty()) return RemoveFile(path);
  VELMORA_TRY(MkdirAll(DirName(path), 0700));
  return WriteFileAtomic(path, EncodeTypedCommands(w.typedCommands), 0600);
}

void saveTypedOrLog(const worker& w, const std::string& command_id) {
  auto st = saveTyped(w);
  if (!st) Log("record command " + Loggable(command_id) + ": " + Loggable(st.error().Text()));
}

void loadTyped(worker& w) {
  if (w.typedCommandsLoaded) return;
  w.typedCommandsLoaded = true;
  const std::string path = typedCommandsPath(w);
  if (path.empty() || !Exists(path)) return;
  auto text = ReadFile(path, kMaxTypedFileBytes);
  if (!text) {
    Log("typed commands: " + Loggable(text.error().Text()));
    return;
  }
  auto list = DecodeTypedCommands(*text);
  if (!list) {
    Log("typed commands: " + Loggable(path) + ": " + Loggable(list.error().Text()));
    return;
  }
  w.typedCommands = std::move(*list);
}

// Entries whose command the coordinator no longer lists are done with.
void forgetUnlisted(worker& w, const std::vector<federation::Command>& list) {
  const size_t before = w.typedCommands.size();
  std::erase_if(w.typedCommands, [&](const worker::typedCommand& t) {
    return std::none_of(list.begin(), list.end(), [&](const federation::Command& c) { return c.ID == t.ID; });
  });
  if (w.typedCommands.size() == before) return;
  if (auto st = saveTyped(w); !st) Log("typed commands: " + Loggable(st.error().Text()));
}

// Stale and rejected resolutions that fail are not reported: the coordinator
// lists the command again and it is decided again.
void resolve(const Context& ctx, const worker& w, const std::string& id, const char* status,
             const std::string& message) {
  auto st = w.api.ResolveCommand(ctx, id, status, Redact(message));
  if (!st && std::string_view(status) == kAcknowledged) {
    Log("ack command " + Loggable(id) + ": " + Loggable(st.error().Text()));
  }
}

Status sendInput(const Context& ctx, tolvar::Client& client, const std::string& pane_id,
                 const approvalInput& input) {
  if (!input.Keys.empty()) return tolvar::SendKeys(ctx, client, pane_id, input.Keys);
  return tolvar::SendText(ctx, client, pane_id, input.Text);
}

// Cost: at most one agent host read, one capture upload, one agent host
// input call, two small file writes and one resolution.
void runCommand(const Context& ctx, worker& w, const federation::Command& cmd) {
  if (const worker::typedCommand* typed = findTyped(w, cmd.ID)) {
    if (typed->Delivered) {
      resolve(ctx, w, cmd.ID, kAcknowledged, "");
    } else {
      resolve(ctx, w, cmd.ID, kRejected, kNotAcknowledged + typed->Note);
    }
    return;
  }

  auto found = w.sessions.find(cmd.TaskID);
  if (found == w.sessions.end() || found->second.PaneID != cmd.PaneID) {
    return resolve(ctx, w, cmd.ID, kStale, "session or pane changed");
  }
  const tolvar::Session& session = found->second;
  auto text = harness::PaneCapture(ctx, paneReader(w), session, "recent");
  if (!text) return resolve(ctx, w, cmd.ID, kRejected, "capture unavailable: " + text.error().Text());
  auto stored = w.api.PublishCapture(ctx, {.TaskID = cmd.TaskID, .PaneID = session.PaneID, .Text = *text});
  if (!stored) return resolve(ctx, w, cmd.ID, kRejected, "cannot publish capture: " + stored.error().Text());
  if (stored->Revision != cmd.CaptureRevision) {
    return resolve(ctx, w, cmd.ID, kStale, "capture revision changed");
  }
  auto input = approvalResponse(*text, cmd.Kind);
  if (!input) {
    return resolve(ctx, w, cmd.ID, kRejected, "prompt does not expose an executable approval control");
  }

  if (w.typedCommands.size() >= kMaxTypedCommands) w.typedCommands.erase(w.typedCommands.begin());
  w.typedCommands.push_back({cmd.ID, false, kStoppedBeforeAnswer});
  if (auto st = saveTyped(w); !st) {
    // Without the record a restart could type it twice; the command stays
    // pending and is tried again on the next pass.
    w.typedCommands.pop_back();
    Log("record command " + Loggable(cmd.ID) + ": " + Loggable(st.error().Text()));
    return;
  }
  auto sent = sendInput(ctx, *w.tolvar, session.PaneID, *input);
  worker::typedCommand* typed = findTyped(w, cmd.ID);
  if (sent) {
    typed->Delivered = true;
    typed->Note.clear();
  } else if (IsError(sent.error(), tolvar::ErrProtocol)) {
    // A refusal types nothing: a command listed again may still be answered.
    std::erase_if(w.typedCommands, [&](const worker::typedCommand& t) { return t.ID == cmd.ID; });
  } else {
    typed->Note = sent.error().Text().substr(0, kMaxNoteBytes);
  }
  saveTypedOrLog(w, cmd.ID);
  if (!sent) return resolve(ctx, w, cmd.ID, kRejected, kNotAcknowledged + sent.error().Text());
  resolve(ctx, w, cmd.ID, kAcknowledged, "");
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
  return w.statePath.empty() ? std::string() : w.statePath + ".commands";
}

std::string EncodeTypedCommands(const std::vector<worker::typedCommand>& list) {
  json::Object out = json::Object::array();
  for (const auto& t : list) {
    json::Object o;
    o["id"] = t.ID;
    o["delivered"] = t.Delivered;
    o["note"] = t.Note;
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
    r.String("id", t.ID).Bool("delivered", t.Delivered).String("note", t.Note);
    VELMORA_TRY(r.Done());
    out.push_back(std::move(t));
  }
  return out;
}

// Cost: one coordinator request for the list, then runCommand per command.
void runControls(const Context& ctx, worker& w) {
  if (w.tolvar == nullptr) return;
  loadTyped(w);
  auto list = w.api.Commands(ctx);
  Status usable = list ? checkCommands(*list) : Status(Fail(list.error()));
  if (!usable) {
    Log("poll controls: " + Loggable(usable.error().Text()));
    return;
  }
  forgetUnlisted(w, *list);
  for (const federation::Command& cmd : *list) runCommand(ctx, w, cmd);
}

}  // namespace velmora::daemon
