#include "internal/continuity/task_file.h"

#include <string_view>

#include "internal/domain/hash.h"
#include "internal/platform/files.h"
#include "internal/platform/text.h"

namespace velmora::continuity {

namespace {

constexpr std::string_view kCompletionText =
    "\n## Completion\n\n"
    "Run the configured quality gate. When the task is ready for the worker to verify and "
    "deliver, create `.velmora/done`. Do not write a prose completion report.\n\n"
    "This file is immutable for the lifetime of the task (\u00a76.2) \u2014 its hash is\n"
    "carried in every handoff and re-verified on every pickup. Do not edit it.\n";

}  // namespace

std::string RenderTaskFile(const domain::Task& task) {
  std::string out;
  out += "# Task " + task.ID + "\n\n";
  if (!task.Title.empty()) out += task.Title + "\n\n";
  out += "- Project: " + task.Project + "\n";
  out += "- Source: " + task.Source + "/" + task.ExternalID + "\n";
  out += "- Priority: " + std::to_string(task.InherentPriority) + "\n";
  if (!task.Capability.empty()) {
    out += "- Capability: ";
    for (size_t i = 0; i < task.Capability.size(); ++i) {
      if (i > 0) out += ", ";
      out += task.Capability[i];
    }
    out += "\n";
  }
  if (task.Due) {
    // Whole seconds in UTC: the fraction is dropped, not rounded.
    out += "- Due: " + Time::FromUnix(task.Due->UnixSeconds(), 0, 0).RFC3339() + "\n";
  }
  if (!task.Parent.empty()) out += "- Parent: " + task.Parent + "\n";
  if (!TrimSpace(task.Description).empty()) {
    out += "\n## Instructions\n\n" + task.Description + "\n";
  }
  if (!task.Acceptance.empty()) {
    out += "\n## Acceptance criteria\n";
    for (const auto& criterion : task.Acceptance) out += "\n- " + criterion;
    out += "\n";
  }
  if (!task.QualityGate.empty()) out += "\n## Quality gate\n\n" + task.QualityGate + "\n";
  out += kCompletionText;
  return out;
}

std::string TaskFileHash(const domain::Task& task) { return domain::Hash(RenderTaskFile(task)); }

Status VerifyTaskFile(const std::string& root, const std::string& expected) {
  if (expected.empty()) return Fail("TASK.md hash required");
  auto data = ReadRegularFile(JoinPath(root, kTaskFileName), kMaxTaskFileBytes);
  if (!data) return Fail(data.error());
  if (domain::Hash(*data) != expected) return Fail("TASK.md changed");
  return Ok();
}

Result<bool> RestoreTaskFile(const std::string& root, const domain::Task& task, const std::string& expected) {
  if (expected.empty()) return Fail("TASK.md hash required");
  const std::string want = RenderTaskFile(task);
  if (domain::Hash(want) != expected) {
    return Fail("task " + task.ID + " no longer renders the TASK.md of hash " + expected);
  }
  const std::string path = JoinPath(root, kTaskFileName);
  // Read only a regular file, and no more than the rendering: the agent may
  // have left a FIFO or a huge file there.
  if (auto info = LstatFile(path); info && info->is_regular && info->size == want.size()) {
    if (auto have = ReadFile(path, want.size()); have && *have == want) return false;
  }
  // Removed first: a link must not lead the write elsewhere, a hard link must
  // not carry it into another file, and a directory cannot be renamed over.
  VELMORA_TRY(RemoveAll(path));
  VELMORA_TRY(WriteFileAtomic(path, want, 0644));
  return true;
}

}  // namespace velmora::continuity
