/*
 * Checks the report prompt byte for byte, and the parser through whole report texts: what it
 * accepts, what it refuses and with which message. Small helpers build the inputs: one joins
 * lines, one completes a partial report with default answers, one repeats a multi-byte character.
 * Most parser cases are rows of a table, run in a loop that names the row in a failure and
 * compares either the parsed fields or the full error text. Expected strings are typed out here
 * instead of being taken from the implementation, so a change of wording there must be made here
 * too.
 */
#include "internal/harness/handoff_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::harness {
namespace {

// The separator goes between lines only, so a caller that wants the last line ended must append
// it.
std::string Join(const std::vector<std::string>& lines, const std::string& sep = "\n") {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? sep : "") + lines[i];
  return out;
}

TEST(HandoffRequestPrompt, ExactBytes) {
  // Typed with the real characters, so a wrong dash or arrow in the
  // implementation shows up as a byte difference.
  const std::vector<std::string> kLines = {
      "Velmora is about to rotate this task. Write ONLY the following labelled answers to "
      ".velmora-handoff-report.md, then stop. Output nothing else.",
      "",
      "NEXT: the single next action (one line).",
      "WHY: why that is next (one line).",
      "REMAINING: outstanding items, one line each. If none: NONE.",
      "DEAD ENDS: approaches tried that failed — \"tried X → failed because Y\", one per line. If "
      "none: NONE.",
      "OPEN Q: unresolved decisions, one line each. If none: NONE.",
      "LEARNED: constraints discovered that are NOT in TASK.md, one line each. If none: NONE.",
      "",
      "Do NOT include: what you completed (the diff shows it), the goal or done-criteria (TASK.md "
      "holds them), git SHAs/branches/paths, or a prose summary. No headings and no report. Do not "
      "edit TASK.md.",
  };
  // Compares whole strings, the line feeds included, so a line split or merged differently fails
  // as well.
  EXPECT_EQ(std::string(kHandoffRequestPrompt), Join(kLines));
  // Names the likeliest slip separately: a line feed left after the last line.
  EXPECT_NE(kHandoffRequestPrompt.back(), '\n');
}

// Mixes both ways of answering: a value on the label's own line and a list below a bare label.
const std::vector<std::string> kWorkedExample = {
    "NEXT: add a retry loop to the uploader",
    "WHY: uploads fail on the first network timeout",
    "REMAINING:",
    "- wire the retry count into the config",
    "- document the new option",
    "DEAD ENDS: tried raising the client timeout → failed because the server closes idle sockets",
    "OPEN Q: NONE",
    "LEARNED: NONE",
};

// The CR LF pass shows that no "\r" stays at the end of a value, since every expectation is the
// same for both separators.
TEST(ParseHandoffAnswer, WorkedExampleWithEitherLineEnd) {
  for (const std::string sep : {"\n", "\r\n"}) {
    SCOPED_TRACE(sep == "\n" ? "LF" : "CR LF");
    // The separator added at the end leaves an empty piece after it, which the parser must skip as
    // a blank line.
    auto got = parseHandoffAnswer(Join(kWorkedExample, sep) + sep);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Action, "add a retry loop to the uploader — uploads fail on the first network timeout");
    EXPECT_EQ(got->Why, "");
    EXPECT_EQ(got->Remaining,
              (std::vector<std::string>{"wire the retry count into the config", "document the new option"}));
    // Stops the test here when the count is wrong, because the next lines index element 0.
    ASSERT_EQ(got->DeadEnds.size(), 1u);
    EXPECT_EQ(got->DeadEnds[0].Tried, "raising the client timeout");
    EXPECT_EQ(got->DeadEnds[0].WhyFailed, "the server closes idle sockets");
    EXPECT_TRUE(got->OpenQuestions.empty());
    EXPECT_TRUE(got->Learned.empty());
  }
}

// A valid report with the given lines in front of default answers for every
// label that the lines do not open themselves.
std::string Report(std::vector<std::string> lines) {
  // Defaults are appended after the given lines, so an unlabelled given line still continues the
  // given label before it and not a default.
  const std::vector<std::pair<std::string, std::string>> kDefaults = {
      {"NEXT:", "NEXT: fix the parser"},   {"WHY:", "WHY: the tests fail"},
      {"REMAINING:", "REMAINING: NONE"},   {"DEAD ENDS:", "DEAD ENDS: NONE"},
      {"OPEN Q:", "OPEN Q: NONE"},         {"LEARNED:", "LEARNED: NONE"},
  };
  for (const auto& [label, line] : kDefaults) {
    bool present = false;
    // The label is searched for anywhere in the line, so that an indented "   NEXT: a" counts as
    // present. "NEXT : three" does not contain "NEXT:", so the default NEXT is still added. An
    // item that merely mentions a label with its colon would suppress that default.
    for (const std::string& l : lines) present = present || l.find(label) != std::string::npos;
    if (!present) lines.push_back(line);
  }
  // The last line has no line feed, so these reports also cover a final line that ends with the
  // input.
  return Join(lines);
}

TEST(ParseHandoffAnswer, AcceptedForms) {
  // Rows are filled by position and the defaults match what Report() yields by itself, so a row
  // spells out fields only up to the last one that differs.
  struct Case {
    const char* name;
    std::string report;
    std::string action = "fix the parser — the tests fail";
    std::vector<std::string> remaining = {};
    std::vector<continuity::DeadEnd> dead_ends = {};
    std::vector<std::string> learned = {};
  };
  // The joining dash with its two blanks takes 5 bytes, so 145 + 5 + 50 gives the 200 bytes that
  // must still pass.
  const std::string k145(145, 'n');
  // In the dead-end row with two arrows the split is at the first one, so the second stays in the
  // reason as "q → r".
  const Case kCases[] = {
      {"label alone, answer on the next line", Report({"NEXT:", "  do the thing  "}),
       "do the thing — the tests fail"},
      {"indented label line and blank lines", Report({"", "   NEXT: a  ", "\t", "WHY:\tb"}), "a — b"},
      {"lower-case and spaced labels continue the current label",
       Report({"REMAINING: one", "next: two", "NEXT : three"}), "fix the parser — the tests fail",
       {"one", "next: two", "NEXT : three"}},
      {"only the hyphen is a list marker", Report({"REMAINING:", "- a", "* b", "-c", "-  d"}),
       "fix the parser — the tests fail", {"a", "* b", "-c", "d"}},
      {"a label twice accumulates", Report({"REMAINING: a", "LEARNED: x", "REMAINING: b"}),
       "fix the parser — the tests fail", {"a", "b"}, {}, {"x"}},
      {"NONE is exact", Report({"REMAINING: none", "- NONE."}), "fix the parser — the tests fail",
       {"none", "NONE."}},
      {"arrow without blanks", Report({"DEAD ENDS: tried A→failed because B"}),
       "fix the parser — the tests fail", {}, {{"A", "B"}}},
      {"dead ends in order, trimmed",
       Report({"DEAD ENDS:", "- tried  x  →   failed because   y ", "- tried p → failed because q → r"}),
       "fix the parser — the tests fail", {}, {{"x", "y"}, {"p", "q → r"}}},
      {"action of exactly 200 bytes", Report({"NEXT: " + k145, "WHY: " + std::string(50, 'w')}),
       k145 + " — " + std::string(50, 'w')},
  };
  // No row answers OPEN Q, which is why that list is expected to be empty throughout.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseHandoffAnswer(c.report);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Action, c.action);
    EXPECT_EQ(got->Remaining, c.remaining);
    EXPECT_EQ(got->DeadEnds, c.dead_ends);
    EXPECT_EQ(got->Learned, c.learned);
    EXPECT_TRUE(got->OpenQuestions.empty());
  }
}

// Needed for characters of several bytes, which the std::string fill constructor cannot repeat.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParseHandoffAnswer, Failures) {
  const char* kDeadEndForm = "DEAD ENDS: want 'tried X → failed because Y'";
  const char* kSmuggled = "invalid handoff authored field: prose smuggled into list";
  struct Case {
    const char* name;
    std::string report;
    std::string want;
  };
  // Several rows hold two faults, to pin which is reported first: a missing label before a doubled
  // NEXT, REMAINING before OPEN Q. In the character-boundary row "a" and 150 two-byte characters
  // make 301 bytes; byte 200 is the second half of a character, so the cut moves back to 199,
  // which keeps "a" and 99 characters. NEXT of 150 and WHY of 50 bytes are within the limit
  // singly, but joined they make 205.
  const Case kCases[] = {
      {"heading at the top", "# Handoff\n" + Report({}), "unexpected line \"# Handoff\""},
      {"lower-case label before any label", "  next: x\n" + Report({}), "unexpected line \"next: x\""},
      {"blank before the colon", "NEXT : x\n" + Report({}), "unexpected line \"NEXT : x\""},
      {"control characters quoted", "\x01\tx\n" + Report({}), "unexpected line \"\\x01\\tx\""},
      // A line of megabytes is quoted in part: the error is logged every pass.
      {"line of 200 bytes quoted whole", std::string(200, 'x') + "\n" + Report({}),
       "unexpected line \"" + std::string(200, 'x') + "\""},
      {"longer line quoted in part", std::string(20 << 20, 'x'),
       "unexpected line \"" + std::string(200, 'x') + "\"... (20971520 bytes)"},
      {"cut at a character boundary", "a" + Repeat("\xC3\xA9", 150),
       "unexpected line \"a" + Repeat("\xC3\xA9", 99) + "\"... (301 bytes)"},
      {"empty report", "", "missing NEXT"},
      {"label without value", Report({"LEARNED:"}), "missing LEARNED"},
      {"labels checked in order", "OPEN Q: x\nREMAINING:\n", "missing NEXT"},
      {"no LEARNED label",
       "NEXT: a\nWHY: b\nREMAINING: NONE\nDEAD ENDS: NONE\nOPEN Q: NONE\n", "missing LEARNED"},
      {"two NEXT lines", Report({"NEXT: a", "NEXT: b"}), "NEXT and WHY each require one line"},
      {"WHY with a continuation", Report({"WHY: a", "b"}), "NEXT and WHY each require one line"},
      {"missing before count", Report({"NEXT: a", "NEXT: b", "OPEN Q:"}), "missing OPEN Q"},
      {"NONE and an item under REMAINING", Report({"REMAINING: NONE", "- more"}),
       "REMAINING: NONE must be the only value"},
      {"NONE twice", Report({"OPEN Q: NONE", "NONE"}), "OPEN Q: NONE must be the only value"},
      {"NONE and an item under LEARNED", Report({"LEARNED: x", "NONE"}),
       "LEARNED: NONE must be the only value"},
      {"REMAINING before OPEN Q", Report({"REMAINING: x", "NONE", "OPEN Q: y", "NONE"}),
       "REMAINING: NONE must be the only value"},
      {"NONE and an item under DEAD ENDS", Report({"DEAD ENDS: NONE", "- tried a → failed because b"}),
       "DEAD ENDS: NONE must be the only value"},
      {"ascii arrow", Report({"DEAD ENDS: tried a -> failed because b"}), kDeadEndForm},
      {"capital Tried", Report({"DEAD ENDS: Tried a → failed because b"}), kDeadEndForm},
      {"nothing after failed because", Report({"DEAD ENDS: tried a → failed because"}), kDeadEndForm},
      {"blanks after failed because", Report({"DEAD ENDS: tried a → failed because   "}), kDeadEndForm},
      {"nothing tried", Report({"DEAD ENDS: tried   → failed because b"}), kDeadEndForm},
      {"no blank after tried", Report({"DEAD ENDS: tried→failed because b"}), kDeadEndForm},
      {"second dead end malformed", Report({"DEAD ENDS:", "- tried a → failed because b", "- c"}),
       kDeadEndForm},
      {"NEXT mentions the handoff", Report({"NEXT: write the Handoff notes"}),
       "invalid handoff action: must name concrete next work, not a handoff"},
      {"WHY mentions the report", Report({"WHY: see report.md"}),
       "invalid handoff action: must name concrete next work, not a handoff"},
      {"NEXT sends the agent back", Report({"NEXT: continue the task"}),
       "invalid handoff action: must name concrete next work, not a handoff"},
      {"NEXT of 150 and WHY of 50 bytes",
       Report({"NEXT: " + std::string(150, 'n'), "WHY: " + std::string(50, 'w')}), kSmuggled},
      {"REMAINING item of 201 bytes", Report({"REMAINING: " + std::string(201, 'r')}), kSmuggled},
      {"dead end of 201 bytes",
       Report({"DEAD ENDS: tried " + std::string(201, 't') + " → failed because b"}), kSmuggled},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseHandoffAnswer(c.report);
    // The error may be read only once the parse is known to have failed, hence ASSERT and not
    // EXPECT.
    ASSERT_FALSE(got);
    // The whole message is compared, so the label prefix, the quoting and the byte count are fixed
    // too.
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Calls the function directly, so the message comes without the label that the parser puts before
// it.
TEST(AnswerList, NoneRule) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
    bool ok;
  };
  // The lower-case "none" is an ordinary value, and a doubled "NONE" fails just as one mixed with
  // other values does.
  const Case kCases[] = {
      {{"NONE"}, {}, true},
      {{"a", "b"}, {"a", "b"}, true},
      {{"none"}, {"none"}, true},
      {{"NONE", "NONE"}, {}, false},
      {{"a", "NONE"}, {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Join(c.in, ","));
    auto got = answerList(c.in);
    ASSERT_EQ(bool(got), c.ok);
    // The list exists only on success and the error only on failure, so each branch reads just its
    // own side.
    if (c.ok) EXPECT_EQ(*got, c.want);
    else EXPECT_EQ(got.error().Text(), "NONE must be the only value");
  }
}

}  // namespace
}  // namespace velmora::harness
