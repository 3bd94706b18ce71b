// Rotating an agent, from the adapter's side: asking the agent for its
// handoff report, turning the report and the worktree's git state into the
// canonical handoff document (every field from the report or from git, none
// composed by the worker), snapshotting uncommitted work on a scratch branch
// that another machine can fetch, storing the document and releasing the
// agent from its pane. Free functions over a CLIAdapter value; they keep no
// state. Git runs under the caller's context, so the stop signal ends a hung
// push.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/continuity/handoff.h"
#include "internal/harness/adapter.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"
#include "internal/tolvar/prompt.h"

namespace velmora::harness {

// Scratch branches are this prefix followed by the handoff ID (and "-2",
// "-3", ... when that name is taken, see continuity::FreeScratchBranch).
// Task branches are "velmora/<task ID>": under "velmora/" every deeper name
// would clash with the task branch of some ID ("velmora/scratch" against
// "velmora/scratch/x"), so scratch branches live beside it. Documents of
// earlier releases may name "velmora/scratch/<ID>"; a pickup reads their
// anchor commit whatever their branch is called.
inline constexpr std::string_view kScratchBranchPrefix = "velmora-scratch/";
// A report that was rejected is kept aside in the worktree as this prefix
// followed by a number, ignored by git so that no commit takes it.
inline constexpr std::string_view kRejectedReportPrefix = ".velmora-handoff-report.rejected-";
// The answers of a document for an agent that left no usable report: they
// send the next agent to the work itself.
extern const std::string_view kNoReportAnswer;
// Never counted as a dirty file.
inline constexpr std::string_view kHandoffDocumentFile = ".velmora-handoff.json";
// How long a handoff request waits for the agent to go idle again.
inline constexpr std::chrono::seconds kHandoffRequestWait{60};

// Binds the session's agent name to its pane (the binding lives only in the
// client's memory; the session may come from the state file), then Prompt
// (tolvar/prompt.h) with the text and wait. Its error is returned unchanged;
// an adapter without a client fails with "adapter: agent host client
// required", as do RequestHandoff and Release.
[[nodiscard]] Status prompt(const Context& ctx, const CLIAdapter& a, const Session& s,
                            const std::string& text, Duration wait, const tolvar::PromptTimings& timings = {});

// prompt with kHandoffRequestPrompt and kHandoffRequestWait.
[[nodiscard]] Status RequestHandoff(const Context& ctx, const CLIAdapter& a, const Session& s,
                                    const tolvar::PromptTimings& timings = {});

// The session's HandoffReason when it is exactly "manual", "thrash",
// "milestone" or "threshold"; otherwise "threshold".
std::string handoffReason(const Session& s);

// The session's AgentName (or PaneID when that is empty), lower-cased, every
// run of characters outside [a-z0-9_-] made one "-", leading and trailing
// "-" and "_" removed; "session" when nothing is left. handoffID of agent
// "cl-T_01" is "cl-t_01"; of pane "P:7" without agent, "p-7".
std::string handoffID(const Session& s);

// The 32-byte SHA-256 digest of the file's content, read in pieces; empty
// when it cannot be read as a regular file (a link is not followed).
std::string sha256sum(const std::string& path);

// The uncommitted files of the worktree at root with the hashes of their
// content, sorted by path in byte order: tracked files whose working copy
// differs from the index, and untracked files that are not ignored, less
// ".velmora-handoff.json". Each is hashed as git stores it (a link as its
// target text, never what it points to), in pieces whatever its size. Fails
// with git's process error unchanged, or "adapter: hash dirty file <path>"
// for a file that cannot be read (a tracked file deleted from the working
// tree). Cost: two git processes and one read per file.
[[nodiscard]] Result<std::vector<continuity::Dirty>> dirtyFiles(const Context& ctx, const std::string& root,
                                                                const Runner& runner = DefaultRunner());

// The canonical handoff of the session: the parsed report's authored part,
// anchored at HEAD, the current branch and the dirty files of the session's
// worktree, with ID handoffID, reason handoffReason, rotation index 0 and
// the given command. Not validated here (continuity::Save does). Fails with
// "adapter: invalid handoff answer: <cause>", "adapter: read worktree HEAD:
// <cause>", "adapter: read worktree branch: <cause>" or dirtyFiles' error;
// the record is then empty.
[[nodiscard]] Result<continuity::Handoff> canonicalHandoff(const Context& ctx, const Session& s,
                                                           std::string_view report, const std::string& command,
                                                           const Runner& runner = DefaultRunner());

// Whether Release would take a report of this text: Ok, or the error Release
// fails with for it ("adapter: semantic handoff report is empty", "adapter:
// invalid handoff answer: <the parser's error>", whose cause is what the
// agent got wrong).
[[nodiscard]] Status CheckReport(std::string_view text);

// Consumes the session's handoff report: builds the canonical handoff with
// the last observed command, re-checks the dirty files' hashes, removes the
// report, commits uncommitted work on the scratch branch and pushes it to
// a.Remote (when set; when there was nothing to commit, the anchor commit is
// pushed to the scratch branch instead, so that another machine can fetch
// it), stores the document in a.CAS, and releases the agent from its pane
// (tolvar::ReleaseAgent). Returns the document's reference. The scratch
// branch is the first free one (continuity::FreeScratchBranch): never forced.
//
// Failures before the report is removed leave it in place: "adapter: CAS
// store required to upload handoff", "adapter: agent host client required",
// "adapter: semantic handoff report not written yet (<path>): <cause>",
// "adapter: semantic handoff report unreadable: <cause>" (not a regular
// file, a link, longer than kMaxHandoffReportBytes),
// "adapter: semantic handoff report is empty", canonicalHandoff's errors,
// "adapter: handoff dirty file changed since it was written: <path>",
// "adapter: scratch branch: <cause>", "adapter: remove transferred semantic
// report: <cause>". After it, what was done stays done: "adapter: scratch
// commit: <cause>", "adapter: push scratch branch: <cause>", "adapter: read
// scratch HEAD: <cause>", "adapter: upload handoff: <cause>", "adapter:
// pane.release_agent: <cause>".
// Cost: up to two dozen git processes (one ls-remote, one push), one upload,
// one exchange.
//
// stored, when given, is called with the reference and the anchor commit as
// soon as the document is stored, before the agent is released.
using StoredFunc = std::function<void(const std::string& ref, const std::string& anchor)>;
[[nodiscard]] Result<std::string> Release(const Context& ctx, const CLIAdapter& a, const Session& s,
                                          const Runner& runner = DefaultRunner(), const StoredFunc& stored = {});

// Release for an agent that left no usable report (none came in time, or
// every one was rejected): the document's answers are kNoReportAnswer, and
// everything else, the scratch snapshot of uncommitted work included, is as
// Release makes it. Reads and removes no report. Failures as Release's from
// the hashes on.
[[nodiscard]] Result<std::string> ReleaseUnreported(const Context& ctx, const CLIAdapter& a, const Session& s,
                                                    const Runner& runner = DefaultRunner(),
                                                    const StoredFunc& stored = {});

// Sets the report of the worktree at root aside as <root>/<kRejectedReportPrefix><n>,
// n the first number from `from` on whose name is free, after making git
// ignore such files in the info/exclude of repo, the base checkout whose
// repository the worktree shares (the worktree's own git link is the
// agent's to change), so that neither a scratch snapshot nor a delivery
// commits them. Returns the name given. Fails with the file or git error.
// Cost: one git process, a small file write the first time, one rename.
[[nodiscard]] Result<std::string> SetReportAside(const Context& ctx, const std::string& repo,
                                                 const std::string& root, int from,
                                                 const Runner& runner = DefaultRunner());

}  // namespace velmora::harness
