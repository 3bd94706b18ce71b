// The handoff report: the handful of labelled one-line answers that an agent
// writes into its worktree before it is rotated, holding only what git and
// TASK.md cannot tell the next agent (the next action and why, what remains,
// what failed, open questions, learned constraints). This file fixes the
// prompt that asks for the report and the parser that turns the report into
// the authored part of a handoff document. Plain functions; safe across
// threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/continuity/handoff.h"
#include "internal/platform/error.h"

namespace velmora::harness {

// The report file, at the root of the agent's worktree.
inline constexpr std::string_view kHandoffReportFile = ".velmora-handoff-report.md";
// A report is a few lines; anything longer is not read.
inline constexpr uint64_t kMaxHandoffReportBytes = uint64_t(1) << 20;

// The labels of the report, in the order in which they are checked.
inline constexpr std::string_view kHandoffLabels[] = {"NEXT",      "WHY",    "REMAINING",
                                                      "DEAD ENDS", "OPEN Q", "LEARNED"};

// The prompt that asks the agent for its report: ten lines joined by line
// feeds, none after the last.
extern const std::string_view kHandoffRequestPrompt;

// The parsed report.
struct handoffAnswer {
  std::string Action;  // "<NEXT> — <WHY>"
  std::string Why;     // not filled: the WHY answer travels inside Action
  std::vector<std::string> Remaining;
  std::vector<continuity::DeadEnd> DeadEnds;
  std::vector<std::string> OpenQuestions;
  std::vector<std::string> Learned;
};

// Parses a report and checks its content against the handoff document rules
// (item length, no empty items, no circular action) through a draft
// document. Fails with "unexpected line <quoted>" for text before the first
// label, "missing <LABEL>", "NEXT and WHY each require one line",
// "<LABEL>: NONE must be the only value", "DEAD ENDS: want 'tried X →
// failed because Y'", or the document rule's own message.
[[nodiscard]] Result<handoffAnswer> parseHandoffAnswer(std::string_view report);

// The values of one label: the empty list for the single value "NONE"
// (compared exactly), the values unchanged when none is "NONE", else
// "NONE must be the only value".
[[nodiscard]] Result<std::vector<std::string>> answerList(const std::vector<std::string>& values);

}  // namespace velmora::harness
