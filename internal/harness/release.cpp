#include "internal/harness/release.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "internal/continuity/scratch.h"
#include "internal/git/git.h"
#include "internal/git/head.h"
#include "internal/harness/activity.h"
#include "internal/harness/handoff_report.h"
#include "internal/platform/files.h"
#include "internal/platform/sha256.h"
#include "internal/platform/text.h"
#include "internal/tolvar/methods.h"
#include "internal/tolvar/release_agent.h"
#include "internal/tolvar/tolvar.h"

namespace velmora::harness {

namespace {

// A null client is a wiring fault of the caller; it must not crash the pass.
Result<tolvar::Client*> clientOf(const CLIAdapter& a) {
  if (a.Client == nullptr) return Fail("adapter: agent host client required");
  return a.Client;
}

// The SHA-256 in lower-case hexadecimal of the worktree's entry as git sees
// it (a link's target text, never what it points to); nullopt when it
// cannot be read (missing, a directory, no permission). Files of any size
// are hashed in pieces.
std::optional<std::string> fileHash(const std::string& root, const std::string& relative) {
  auto hex = Sha256TreeEntry(root, relative);
  if (!hex) return std::nullopt;
  return std::move(*hex);
}

int hexDigit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Paths of a -z listing, without empty pieces and the handoff document.
void addListed(std::string_view listing, std::set<std::string>* paths) {
  for (auto& path : Split(listing, '\0')) {
    if (path.empty() || path == kHandoffDocumentFile) continue;
    paths->insert(std::move(path));
  }
}

}  // namespace

const std::string_view kNoReportAnswer =
    "NEXT: Read the latest commits, the last of which may snapshot unfinished work, then resume the first unmet "
    "done criterion of TASK.md\n"
    "WHY: the previous agent left no usable report of where it stopped\n"
    "REMAINING: every done criterion of TASK.md not yet met\n"
    "DEAD ENDS: NONE\n"
    "OPEN Q: NONE\n"
    "LEARNED: NONE\n";

Status prompt(const Context& ctx, const CLIAdapter& a, const Session& s, const std::string& text, Duration wait,
              const tolvar::PromptTimings& timings) {
  auto client = clientOf(a);
  if (!client) return Fail(client.error());
  (*client)->BindAgent(s.PaneID, s.AgentName);
  return tolvar::Prompt(ctx, **client, s.PaneID, text, wait, timings);
}

Status RequestHandoff(const Context& ctx, const CLIAdapter& a, const Session& s,
                      const tolvar::PromptTimings& timings) {
  return prompt(ctx, a, s, std::string(kHandoffRequestPrompt), kHandoffRequestWait, timings);
}

std::string handoffReason(const Session& s) {
  for (const char* reason : continuity::kReasons) {
    if (s.HandoffReason == reason) return s.HandoffReason;
  }
  return "threshold";
}

std::string handoffID(const Session& s) {
  const std::string lower = AsciiLower(s.AgentName.empty() ? s.PaneID : s.AgentName);
  std::string id;
  bool in_run = false;
  for (char c : lower) {
    const bool valid = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (valid) {
      id += c;
    } else if (!in_run) {
      id += '-';
    }
    in_run = !valid;
  }
  const size_t first = id.find_first_not_of("-_");
  if (first == std::string::npos) return "session";
  return id.substr(first, id.find_last_not_of("-_") - first + 1);
}

std::string sha256sum(const std::string& path) {
  auto hex = Sha256File(path);
  if (!hex) return "";
  std::string digest;
  digest.reserve(hex->size() / 2);
  for (size_t i = 0; i + 1 < hex->size(); i += 2) {
    digest += static_cast<char>(hexDigit((*hex)[i]) << 4 | hexDigit((*hex)[i + 1]));
  }
  return digest;
}

Result<std::vector<continuity::Dirty>> dirtyFiles(const Context& ctx, const std::string& root, const Runner& runner) {
  // Only the working tree counts: changes that are merely staged are
  // already in the index and would not be lost by a fresh checkout anyway.
  // Listings are taken whole: a cut one would leave files out of the handoff.
  constexpr git::Options listing{.output = git::Output::kStdout, .max_output = git::kMaxListing};
  auto modified = git::Run(ctx, runner, root, {"diff", "--name-only", "-z"}, listing);
  if (!modified) return Fail(modified.error());
  auto untracked = git::Run(ctx, runner, root, {"ls-files", "--others", "--exclude-standard", "-z"}, listing);
  if (!untracked) return Fail(untracked.error());

  std::set<std::string> paths;  // byte order: std::string compares as unsigned bytes
  addListed(*modified, &paths);
  addListed(*untracked, &paths);

  std::vector<continuity::Dirty> dirty;
  dirty.reserve(paths.size());
  for (const auto& path : paths) {
    auto hash = fileHash(root, path);
    if (!hash) return Fail("adapter: hash dirty file " + path);
    dirty.push_back({path, std::move(*hash)});
  }
  return dirty;
}

Result<continuity::Handoff> canonicalHandoff(const Context& ctx, const Session& s, std::string_view report,
                                             const std::string& command, const Runner& runner) {
  auto answer = parseHandoffAnswer(report);
  if (!answer) return Fail(Wrap("adapter: invalid handoff answer", answer.error()));
  auto head = git::HeadSHA(ctx, s.Worktree, runner);
  if (!head) return Fail(Wrap("adapter: read worktree HEAD", head.error()));
  auto branch = git::Run(ctx, runner, s.Worktree, {"branch", "--show-current"}, git::kStdoutOnly);
  if (!branch) return Fail(Wrap("adapter: read worktree branch", branch.error()));
  auto dirty = dirtyFiles(ctx, s.Worktree, runner);
  if (!dirty) return Fail(dirty.error());

  continuity::Handoff h;
  h.Meta.ID = handoffID(s);
  h.Meta.Reason = handoffReason(s);
  h.Meta.RotationIndex = 0;
  h.Anchor.GitSHA = std::move(*head);
  h.Anchor.Branch = std::string(TrimSpace(*branch));
  h.Anchor.Dirty = std::move(*dirty);
  h.Remaining = std::move(answer->Remaining);
  h.Action = std::move(answer->Action);
  h.Command = command;
  h.DeadEnds = std::move(answer->DeadEnds);
  h.OpenQuestions = std::move(answer->OpenQuestions);
  h.Learned = std::move(answer->Learned);
  return h;
}

Status CheckReport(std::string_view text) {
  if (TrimSpace(text).empty()) return Fail("adapter: semantic handoff report is empty");
  auto answer = parseHandoffAnswer(text);
  if (!answer) return Fail(Wrap("adapter: invalid handoff answer", answer.error()));
  return Ok();
}

namespace {

// Everything of a release after the report was read: report_path is the
// report to remove once the document is built, "" when there is none.
Result<std::string> releaseWith(const Context& ctx, const CLIAdapter& a, const Session& s,
                                std::string_view report, const std::string& report_path, const Runner& runner,
                                const StoredFunc& stored) {
  auto client = clientOf(a);
  if (!client) return Fail(client.error());
  const std::string command = lastObservedCommand(a, s);
  auto built = canonicalHandoff(ctx, s, report, command, runner);
  if (!built) return Fail(built.error());
  continuity::Handoff h = std::move(*built);

  // The agent may still be writing: a file that changed since it was hashed
  // would make the document lie about the worktree.
  for (const auto& d : h.Anchor.Dirty) {
    if (fileHash(s.Worktree, d.Path) != d.SHA256) {
      return Fail("adapter: handoff dirty file changed since it was written: " + d.Path);
    }
  }
  std::erase_if(h.Anchor.Dirty, [](const continuity::Dirty& d) { return CleanPath(d.Path) == kHandoffReportFile; });

  // The name is settled before anything is committed or pushed, and before
  // the report goes, so that a name git cannot settle leaves the report for
  // the next pass.
  std::string branch;
  if (!h.Anchor.Dirty.empty() || !a.Remote.empty()) {
    auto free = continuity::FreeScratchBranch(ctx, s.Worktree, std::string(kScratchBranchPrefix) + h.Meta.ID,
                                              a.Remote, runner);
    if (!free) return Fail(Wrap("adapter: scratch branch", free.error()));
    branch = std::move(*free);
  }

  // From here on the report is consumed: a failure below is not retried by
  // the next pass, and what was done stays done.
  if (!report_path.empty()) {
    if (auto removed = RemoveFile(report_path); !removed) {
      return Fail(Wrap("adapter: remove transferred semantic report", removed.error()));
    }
  }

  if (!h.Anchor.Dirty.empty()) {
    const std::string message = "velmora: pre-release WIP snapshot (" + h.Meta.ID + ")";
    if (auto st = continuity::ScratchCommit(ctx, s.Worktree, branch, message, runner); !st) {
      return Fail(Wrap("adapter: scratch commit", st.error()));
    }
    if (!a.Remote.empty()) {
      if (auto st = continuity::ScratchPush(ctx, s.Worktree, branch, a.Remote, runner); !st) {
        return Fail(Wrap("adapter: push scratch branch", st.error()));
      }
    }
    auto head = git::HeadSHA(ctx, s.Worktree, runner);
    if (!head) return Fail(Wrap("adapter: read scratch HEAD", head.error()));
    h.Anchor.GitSHA = std::move(*head);
    h.Anchor.Branch = branch;
    h.Anchor.Dirty.clear();
  } else if (!a.Remote.empty()) {
    // A clean worktree anchors at a commit that may exist only on this
    // machine (the agent committed but never pushed). Publishing it under
    // the scratch name lets another machine fetch it; the anchor keeps the
    // task branch, which the next worker recreates at that commit.
    const std::string refspec = h.Anchor.GitSHA + ":refs/heads/" + branch;
    if (auto st = git::Run(ctx, runner, s.Worktree, {"push", "--", a.Remote, refspec}, git::kStdoutOnly); !st) {
      return Fail(Wrap("adapter: push scratch branch", st.error()));
    }
  }

  auto ref = continuity::Save(h, *a.CAS);
  if (!ref) return Fail(Wrap("adapter: upload handoff", ref.error()));
  if (stored) stored(*ref, h.Anchor.GitSHA);

  if (auto st = tolvar::ReleaseAgent(ctx, **client, s.PaneID, a.Harness); !st) {
    return Fail(Wrap("adapter: " + std::string(tolvar::kPaneReleaseAgent), st.error()));
  }
  return std::move(*ref);
}

}  // namespace

Result<std::string> Release(const Context& ctx, const CLIAdapter& a, const Session& s, const Runner& runner,
                            const StoredFunc& stored) {
  if (a.CAS == nullptr) return Fail("adapter: CAS store required to upload handoff");
  auto client = clientOf(a);
  if (!client) return Fail(client.error());

  const std::string report_path = JoinPath(s.Worktree, kHandoffReportFile);
  // The report is the agent's, in a worktree the repository fills: never
  // through a link, never a FIFO, never more than a report can be.
  auto report = ReadRegularFile(report_path, kMaxHandoffReportBytes);
  if (!report && IsError(report.error(), ErrNotExist)) {
    return Fail(Wrap("adapter: semantic handoff report not written yet (" + report_path + ")", report.error()));
  }
  if (!report) return Fail(Wrap("adapter: semantic handoff report unreadable", report.error()));
  if (TrimSpace(*report).empty()) return Fail("adapter: semantic handoff report is empty");
  return releaseWith(ctx, a, s, *report, report_path, runner, stored);
}

Result<std::string> ReleaseUnreported(const Context& ctx, const CLIAdapter& a, const Session& s,
                                      const Runner& runner, const StoredFunc& stored) {
  if (a.CAS == nullptr) return Fail("adapter: CAS store required to upload handoff");
  return releaseWith(ctx, a, s, kNoReportAnswer, "", runner, stored);
}

Result<std::string> SetReportAside(const Context& ctx, const std::string& repo, const std::string& root, int from,
                                   const Runner& runner) {
  auto path = git::Run(ctx, runner, repo, {"rev-parse", "--path-format=absolute", "--git-path", "info/exclude"},
                       git::kStdoutOnly);
  if (!path) return Fail(path.error());
  const std::string exclude(TrimSpace(*path));
  const std::string pattern = "/" + std::string(kRejectedReportPrefix) + "*";
  std::string rules;
  if (auto existing = ReadFile(exclude); existing) {
    rules = std::move(*existing);
  } else if (!IsError(existing.error(), ErrNotExist)) {
    return Fail(existing.error());
  }
  bool listed = false;
  for (const auto& line : Split(rules, '\n')) listed = listed || TrimSpace(line) == pattern;
  if (!listed) {
    if (!rules.empty() && rules.back() != '\n') rules += '\n';
    rules += pattern + "\n";
    VELMORA_TRY(MkdirAll(DirName(exclude)));
    VELMORA_TRY(WriteFileAtomic(exclude, rules, 0644));
  }
  for (int n = std::max(from, 1);; ++n) {
    const std::string name = std::string(kRejectedReportPrefix) + std::to_string(n);
    const std::string aside = JoinPath(root, name);
    if (LstatFile(aside)) continue;
    std::error_code ec;
    std::filesystem::rename(JoinPath(root, kHandoffReportFile), aside, ec);
    if (ec) return Fail("rename " + JoinPath(root, kHandoffReportFile) + " " + aside + ": " + ec.message());
    return name;
  }
}

}  // namespace velmora::harness
