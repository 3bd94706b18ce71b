#include "internal/harness/handoff_report.h"

#include <array>
#include <cstddef>

#include "internal/platform/text.h"

namespace velmora::harness {

// The dash is U+2014 and the arrow U+2192, written as bytes so that an
// editor cannot swap them for look-alikes.
const std::string_view kHandoffRequestPrompt =
    "Velmora is about to rotate this task. Write ONLY the following labelled answers to "
    ".velmora-handoff-report.md, then stop. Output nothing else.\n"
    "\n"
    "NEXT: the single next action (one line).\n"
    "WHY: why that is next (one line).\n"
    "REMAINING: outstanding items, one line each. If none: NONE.\n"
    "DEAD ENDS: approaches tried that failed \xE2\x80\x94 \"tried X \xE2\x86\x92 failed because Y\", "
    "one per line. If none: NONE.\n"
    "OPEN Q: unresolved decisions, one line each. If none: NONE.\n"
    "LEARNED: constraints discovered that are NOT in TASK.md, one line each. If none: NONE.\n"
    "\n"
    "Do NOT include: what you completed (the diff shows it), the goal or done-criteria (TASK.md "
    "holds them), git SHAs/branches/paths, or a prose summary. No headings and no report. Do not "
    "edit TASK.md.";

namespace {

constexpr size_t kLabelCount = std::size(kHandoffLabels);
enum Label : size_t { kNext, kWhy, kRemaining, kDeadEnds, kOpenQ, kLearned };

constexpr std::string_view kEmDash = " \xE2\x80\x94 ";
constexpr std::string_view kArrow = "\xE2\x86\x92";
constexpr std::string_view kDeadEndForm =
    "DEAD ENDS: want 'tried X \xE2\x86\x92 failed because Y'";

// A line of the report quoted in an error, which is logged every pass the
// report stays: enough of it to recognise, never the whole of a line that
// may be megabytes long. Cut at a character boundary, the length noted.
constexpr size_t kQuotedLineBytes = 200;
std::string QuoteLine(std::string_view line) {
  if (line.size() <= kQuotedLineBytes) return Quote(line);
  size_t cut = kQuotedLineBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return Quote(line.substr(0, cut)) + "... (" + std::to_string(line.size()) + " bytes)";
}

// The label that line opens (label and colon at its very start), or
// kLabelCount when it opens none.
size_t LabelOf(std::string_view line) {
  for (size_t i = 0; i < kLabelCount; ++i) {
    std::string_view label = kHandoffLabels[i];
    if (line.size() > label.size() && line.starts_with(label) && line[label.size()] == ':') return i;
  }
  return kLabelCount;
}

// "tried X → failed because Y" split into X and Y; false when malformed.
bool SplitDeadEnd(std::string_view item, continuity::DeadEnd* out) {
  size_t arrow = item.find(kArrow);
  if (arrow == std::string_view::npos) return false;
  std::string_view before = item.substr(0, arrow);
  std::string_view after = TrimSpace(item.substr(arrow + kArrow.size()));
  constexpr std::string_view kTried = "tried ";
  constexpr std::string_view kFailed = "failed because ";
  if (!before.starts_with(kTried) || !after.starts_with(kFailed)) return false;
  out->Tried = std::string(TrimSpace(before.substr(kTried.size())));
  out->WhyFailed = std::string(TrimSpace(after.substr(kFailed.size())));
  return !out->Tried.empty() && !out->WhyFailed.empty();
}

}  // namespace

Result<std::vector<std::string>> answerList(const std::vector<std::string>& values) {
  if (values.size() == 1 && values[0] == "NONE") return std::vector<std::string>{};
  for (const std::string& v : values) {
    if (v == "NONE") return Fail("NONE must be the only value");
  }
  return values;
}

Result<handoffAnswer> parseHandoffAnswer(std::string_view report) {
  std::array<std::vector<std::string>, kLabelCount> values;
  size_t current = kLabelCount;

  // Lines end at "\n"; a "\r" before it goes with the trimming, which also
  // covers the CR LF form.
  size_t pos = 0;
  while (pos <= report.size()) {
    size_t end = report.find('\n', pos);
    if (end == std::string_view::npos) end = report.size();
    std::string_view line = TrimSpace(report.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;

    size_t label = LabelOf(line);
    if (label != kLabelCount) {
      current = label;
      std::string_view rest = TrimSpace(line.substr(kHandoffLabels[label].size() + 1));
      if (!rest.empty()) values[label].emplace_back(rest);
      continue;
    }
    if (current == kLabelCount) return Fail("unexpected line " + QuoteLine(line));
    if (line.starts_with("- ")) line = TrimSpace(line.substr(2));
    values[current].emplace_back(line);
  }

  for (size_t i = 0; i < kLabelCount; ++i) {
    if (values[i].empty()) return Fail("missing " + std::string(kHandoffLabels[i]));
  }
  if (values[kNext].size() != 1 || values[kWhy].size() != 1) {
    return Fail("NEXT and WHY each require one line");
  }

  handoffAnswer answer;
  answer.Action = values[kNext][0] + std::string(kEmDash) + values[kWhy][0];
  const std::pair<Label, std::vector<std::string>*> kLists[] = {
      {kRemaining, &answer.Remaining}, {kOpenQ, &answer.OpenQuestions}, {kLearned, &answer.Learned}};
  for (const auto& [label, out] : kLists) {
    auto list = answerList(values[label]);
    if (!list) return Fail(Wrap(kHandoffLabels[label], list.error()));
    *out = std::move(*list);
  }
  auto dead_ends = answerList(values[kDeadEnds]);
  if (!dead_ends) return Fail(Wrap("DEAD ENDS", dead_ends.error()));
  for (const std::string& item : *dead_ends) {
    continuity::DeadEnd d;
    if (!SplitDeadEnd(item, &d)) return Fail(std::string(kDeadEndForm));
    answer.DeadEnds.push_back(std::move(d));
  }

  // The document rules apply to the report's content as they will to the
  // handoff built from it; the anchor here is a stand-in that passes them.
  continuity::Handoff draft;
  draft.Meta = {"answer", "", "manual", 0};
  draft.Anchor = {std::string(40, '0'), "answer", {}};
  draft.Action = answer.Action;
  draft.Remaining = answer.Remaining;
  draft.DeadEnds = answer.DeadEnds;
  draft.OpenQuestions = answer.OpenQuestions;
  draft.Learned = answer.Learned;
  VELMORA_TRY(continuity::Validate(draft));
  return answer;
}

}  // namespace velmora::harness
