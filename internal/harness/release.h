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

// Scratch branches are this prefix followed by the handoff ID.
inline constexpr std::string_view kScratchBranchPrefix = "velmora/scratch/";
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

// The 32-byte SHA-256 digest of the file's content; empty when the file
// cannot be read.
std::string sha256sum(const std::string& path);

// The uncommitted files of the worktree at root with the hashes of their
// content, sorted by path in byte order: tracked files whose working copy
// differs from the index, and untracked files that are not ignored, less
// ".velmora-handoff.json". Fails with git's process error unchanged, or
// "adapter: hash dirty file <path>" for a file that cannot be read (a
// tracked file deleted from the working tree). Cost: two git processes and
// one read per file.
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

// Consumes the session's handoff report: builds the canonical handoff with
// the last observed command, re-checks the dirty files' hashes, removes the
// report, commits uncommitted work on the scratch branch and pushes it to
// a.Remote (when set; when there was nothing to commit, the anchor commit is
// pushed to the scratch branch instead, so that another machine can fetch
// it), stores the document in a.CAS, and releases the agent from its pane
// (tolvar::ReleaseAgent). Returns the document's reference.
//
// Failures before the report is removed leave it in place: "adapter: CAS
// store required to upload handoff", "adapter: agent host client required",
// "adapter: semantic handoff report not written yet (<path>): <cause>",
// "adapter: semantic handoff report unreadable: <cause>" (not a regular
// file, a link, longer than kMaxHandoffReportBytes),
// "adapter: semantic handoff report is empty", canonicalHandoff's errors,
// "adapter: handoff dirty file changed since it was written: <path>",
// "adapter: remove transferred semantic report: <cause>". After it, what
// was done stays done: "adapter: scratch commit: <cause>", "adapter: push
// scratch branch: <cause>", "adapter: read scratch HEAD: <cause>",
// "adapter: upload handoff: <cause>", "adapter: pane.release_agent:
// <cause>".
// Cost: up to a dozen git processes (one push), one upload, one exchange.
//
// stored, when given, is called with the reference and the anchor commit as
// soon as the document is stored, before the agent is released.
using StoredFunc = std::function<void(const std::string& ref, const std::string& anchor)>;
[[nodiscard]] Result<std::string> Release(const Context& ctx, const CLIAdapter& a, const Session& s,
                                          const Runner& runner = DefaultRunner(), const StoredFunc& stored = {});

}  // namespace velmora::harness
