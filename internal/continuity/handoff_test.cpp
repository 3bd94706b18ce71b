/*
 * Pins down the rules, the byte format and the storing of a Handoff. The rule and reading tables
 * start from one valid document, change it and look at the error that comes back, so they fix the
 * order of the checks as well as the checks. The encoding tests compare exact bytes and read them
 * back through Decode, which ties the two directions together. The decoding tests keep two kinds
 * of failure apart: text that cannot be read, and a readable document that breaks a rule. The Save
 * tests run against an in-memory store that records each put.
 */
#include "internal/continuity/handoff.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace velmora::continuity {
namespace {

// Parentheses matter here: with braces, 40 would be taken as a character and the string would be
// two characters long. The same holds for the 64 below.
const std::string kSHA(40, 'a');
const std::string kFileHash(64, 'b');

// A valid document with every list in use, so that each table row below
// breaks exactly the rules it names.
Handoff ValidHandoff() {
  Handoff h;
  h.Meta = {"h-2", "h-1", "threshold", 3};
  // Table rows write to Dirty[0] without checking the size, so this list must keep at least one
  // entry.
  h.Anchor = {kSHA, "velmora/t-1", {{"src/a.c", kFileHash}}};
  h.Remaining = {"wire the parser"};
  h.Action = "Fix the tokenizer";
  h.Command = "make test";
  // The "dirty before dead ends" row edits DeadEnds[0] in place, so this list must not be empty
  // either.
  h.DeadEnds = {{"a regex", "too slow"}};
  h.OpenQuestions = {"keep the old API?"};
  h.Learned = {"CI has no network"};
  return h;
}

// These texts are compared whole, so a change of wording in the validator has to be repeated here.
constexpr const char* kMeta = "invalid handoff meta";
constexpr const char* kRequired = "invalid handoff required fields";
constexpr const char* kCircular = "invalid handoff action: must name concrete next work, not a handoff";
constexpr const char* kCommand = "invalid handoff command: must not point to a handoff or report";
constexpr const char* kEmpty = "invalid handoff authored field: empty item";
// One text covers two rules: an item longer than 200 bytes, and an item with a line feed followed
// by a heading. A line feed alone is accepted.
constexpr const char* kSmuggled = "invalid handoff authored field: prose smuggled into list";
constexpr const char* kDirty = "invalid dirty anchor";
constexpr const char* kDeadEnd = "invalid dead end";

// Returns n characters in 2n bytes, which shows that the item limit counts bytes: 100 characters
// make 200 bytes and pass, 101 make 202 and fail.
std::string TwoByteChars(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xc3\xa9";  // é
  return s;
}

// Rows that break two rules at once fix which one is reported. A blank ID together with a blank
// action must give the meta error, so moving a check in Validate fails here even if every rule is
// still enforced.
TEST(Validate, RulesInOrder) {
  struct Case {
    const char* name;
    // Changes the document in place. A row may also replace it whole, as the minimal one does.
    std::function<void(Handoff&)> edit;
    const char* want;  // nullptr: valid
  };
  // Some inputs are sized to isolate one rule. The SHA that looks like an option is 15 + 25 = 40
  // characters, so it is not refused for its length, while 40 times 'z' is accepted although it is
  // not hex. The item of 199 letters and two blanks is 201 bytes and fails, though trimming would
  // bring it under the limit.
  const Case kCases[] = {
      {"valid", [](Handoff&) {}, nullptr},
      {"minimal: empty lists, no parent, no command",
       [](Handoff& h) { h = Handoff{{"x", "", "manual", 0}, {kSHA, "b", {}}, {}, "do it", "", {}, {}, {}}; },
       nullptr},
      // 1. meta
      {"blank ID and blank action: meta first", [](Handoff& h) { h.Meta.ID = " \t"; h.Action = ""; }, kMeta},
      {"reason with capital letter", [](Handoff& h) { h.Meta.Reason = "Threshold"; }, kMeta},
      {"empty reason", [](Handoff& h) { h.Meta.Reason = ""; }, kMeta},
      {"reason milestone", [](Handoff& h) { h.Meta.Reason = "milestone"; }, nullptr},
      {"reason thrash", [](Handoff& h) { h.Meta.Reason = "thrash"; }, nullptr},
      {"negative rotation index", [](Handoff& h) { h.Meta.RotationIndex = -1; }, kMeta},
      {"meta before anchor", [](Handoff& h) { h.Meta.RotationIndex = -1; h.Anchor.GitSHA = ""; }, kMeta},
      // 2. required fields
      {"sha of 39", [](Handoff& h) { h.Anchor.GitSHA = std::string(39, 'a'); }, kRequired},
      {"sha of 41", [](Handoff& h) { h.Anchor.GitSHA = std::string(41, 'a'); }, kRequired},
      {"sha of 40 non-hex", [](Handoff& h) { h.Anchor.GitSHA = std::string(40, 'z'); }, nullptr},
      {"sha that reads as a git option", [](Handoff& h) { h.Anchor.GitSHA = "--upload-pack=x" + std::string(25, 'a'); },
       kRequired},
      {"empty branch", [](Handoff& h) { h.Anchor.Branch = ""; }, kRequired},
      {"branch of one blank", [](Handoff& h) { h.Anchor.Branch = " "; }, nullptr},
      {"blank action", [](Handoff& h) { h.Action = " \n "; }, kRequired},
      {"blank action before circular command", [](Handoff& h) { h.Action = ""; h.Command = "cat report.md"; }, kRequired},
      // 3. circular action
      {"continue the task at start", [](Handoff& h) { h.Action = "Continue the task where it stopped"; }, kCircular},
      {"continue the task later in text", [](Handoff& h) { h.Action = "Fix the parser, then continue the task"; },
       nullptr},
      {"handoff anywhere", [](Handoff& h) { h.Action = "Add a HandOff section to the README"; }, kCircular},
      {"report.md", [](Handoff& h) { h.Action = "Read notes/REPORT.md first"; }, kCircular},
      {"dot is literal", [](Handoff& h) { h.Action = "Rename reportXmd"; }, nullptr},
      {"circular before too long", [](Handoff& h) { h.Action = "handoff " + std::string(300, 'x'); }, kCircular},
      // 4. action as authored item
      {"action of 201 bytes", [](Handoff& h) { h.Action = std::string(201, 'x'); }, kSmuggled},
      {"action with heading", [](Handoff& h) { h.Action = "fix\n# Plan"; }, kSmuggled},
      {"action before command", [](Handoff& h) { h.Action = "fix\n#"; h.Command = "cat report.md"; }, kSmuggled},
      // 5. circular command
      {"command reads the report", [](Handoff& h) { h.Command = "cat .velmora-handoff-report.md"; }, kCommand},
      {"command handoff-report", [](Handoff& h) { h.Command = "vim HANDOFF-REPORT.txt"; }, kCommand},
      {"command of 500 bytes", [](Handoff& h) { h.Command = std::string(500, 'x'); }, nullptr},
      {"command with heading is not authored", [](Handoff& h) { h.Command = "echo\n# x"; }, nullptr},
      {"command before lists", [](Handoff& h) { h.Command = "cat x/report.md"; h.Remaining = {""}; }, kCommand},
      // 6. authored lists
      {"item of 200 bytes", [](Handoff& h) { h.Remaining = {std::string(200, 'x')}; }, nullptr},
      {"item of 201 bytes", [](Handoff& h) { h.Remaining = {std::string(201, 'x')}; }, kSmuggled},
      {"100 two-byte characters", [](Handoff& h) { h.Remaining = {TwoByteChars(100)}; }, nullptr},
      {"101 two-byte characters", [](Handoff& h) { h.Remaining = {TwoByteChars(101)}; }, kSmuggled},
      {"length counted before trimming", [](Handoff& h) { h.Remaining = {std::string(199, 'x') + "  "}; }, kSmuggled},
      {"line feed without heading", [](Handoff& h) { h.Remaining = {"a\nb"}; }, nullptr},
      {"line feed and heading", [](Handoff& h) { h.Remaining = {"a\n# Heading"}; }, kSmuggled},
      {"blank item", [](Handoff& h) { h.Remaining = {"ok", "   "}; }, kEmpty},
      {"remaining before learned", [](Handoff& h) { h.Remaining = {" "}; h.Learned = {"a\n#b"}; }, kEmpty},
      {"open questions before learned", [](Handoff& h) { h.OpenQuestions = {"a\n#b"}; h.Learned = {""}; }, kSmuggled},
      {"blank learned", [](Handoff& h) { h.Learned = {"\t"}; }, kEmpty},
      {"lists before dirty", [](Handoff& h) { h.Learned = {""}; h.Anchor.Dirty[0].Path = "/x"; }, kEmpty},
      // 7. dirty entries
      {"absolute path", [](Handoff& h) { h.Anchor.Dirty[0].Path = "/etc/hosts"; }, kDirty},
      {"parent path", [](Handoff& h) { h.Anchor.Dirty[0].Path = "../outside"; }, kDirty},
      {"parent inside path", [](Handoff& h) { h.Anchor.Dirty[0].Path = "src/../../outside"; }, kDirty},
      {"trailing parent", [](Handoff& h) { h.Anchor.Dirty[0].Path = "src/.."; }, kDirty},
      {"empty path", [](Handoff& h) { h.Anchor.Dirty[0].Path = ""; }, kDirty},
      {"dots in a name", [](Handoff& h) { h.Anchor.Dirty[0].Path = "src/..hidden"; }, nullptr},
      {"hash of 63", [](Handoff& h) { h.Anchor.Dirty[0].SHA256 = std::string(63, 'b'); }, kDirty},
      {"second entry bad", [](Handoff& h) { h.Anchor.Dirty.push_back({"b", "short"}); }, kDirty},
      {"dirty before dead ends", [](Handoff& h) { h.Anchor.Dirty[0].Path = "/x"; h.DeadEnds[0].Tried = ""; }, kDirty},
      // 8. dead ends
      {"blank why", [](Handoff& h) { h.DeadEnds = {{"x", "   "}}; }, kDeadEnd},
      {"empty tried", [](Handoff& h) { h.DeadEnds = {{"", "why"}}; }, kDeadEnd},
      {"tried too long", [](Handoff& h) { h.DeadEnds = {{std::string(201, 't'), "why"}}; }, kSmuggled},
      {"why with heading", [](Handoff& h) { h.DeadEnds = {{"t", "a\n#b"}}; }, kSmuggled},
      {"entries in order", [](Handoff& h) { h.DeadEnds = {{"t", "a\n#b"}, {"", ""}}; }, kSmuggled},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one row's edit cannot reach the next.
    Handoff h = ValidHandoff();
    c.edit(h);
    auto st = Validate(h);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      // Has to be an ASSERT, because the next line reads an error that exists only after a
      // failure. It also ends the whole test, so later rows do not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

// Fixes the key order and the three ways an empty part is written: parent and dirty are left out,
// the other lists become null, and command stays as an empty string.
TEST(Encode, ExactBytes) {
  struct Case {
    const char* name;
    Handoff h;
    std::string want;
  };
  // In the first row the input holds the real U+2028 and U+2029 characters, while the raw string
  // expects each as a six-character escape. The angle brackets and the ampersand are escaped in
  // the same way.
  const Case kCases[] = {
      {"empty parts omitted or null",
       Handoff{{"h-1", "", "threshold", 2}, {kSHA, "velmora/t-1", {}}, {}, "Fix <a> & <b>\u2028now\u2029", "", {}, {}, {}},
       R"({"meta":{"id":"h-1","reason":"threshold","rotation_index":2},"anchor":{"git_sha":")" + kSHA +
           R"(","branch":"velmora/t-1"},"remaining":null,"action":"Fix \u003ca\u003e \u0026 \u003cb\u003e\u2028now\u2029",)"
           R"("command":"","dead_ends":null,"open_questions":null,"learned":null})"},
      {"every part", ValidHandoff(),
       R"({"meta":{"id":"h-2","parent":"h-1","reason":"threshold","rotation_index":3},"anchor":{"git_sha":")" + kSHA +
           R"(","branch":"velmora/t-1","dirty":[{"path":"src/a.c","sha256":")" + kFileHash +
           R"("}]},"remaining":["wire the parser"],"action":"Fix the tokenizer","command":"make test",)"
           R"("dead_ends":[{"tried":"a regex","why_failed":"too slow"}],"open_questions":["keep the old API?"],)"
           R"("learned":["CI has no network"]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto bytes = Encode(c.h);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(*bytes, c.want);

    // Reading back must give an equal document, so a list that was written as null or left out has
    // to return as an empty one.
    Handoff back;
    auto st = Decode(*bytes, &back);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(back, c.h);
  }
}

TEST(Encode, InvalidDocumentGivesValidationError) {
  Handoff h = ValidHandoff();
  // Any reason outside the accepted set would do. The point is that Encode passes on the
  // validator's text without adding to it.
  h.Meta.Reason = "bored";
  auto bytes = Encode(h);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().Text(), kMeta);
}

// Encode must apply the rules to the text it will write, not to the text it was given, because
// replacing a bad byte makes an item longer.
TEST(Encode, BadUTF8IsReplacedAndCheckedAsStored) {
  Handoff h = ValidHandoff();
  h.Learned = {"ab\xff"};
  auto bytes = Encode(h);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  Handoff back;
  ASSERT_TRUE(Decode(*bytes, &back));
  // The single byte 0xFF becomes the three bytes of U+FFFD, so the item grows from 3 bytes to 5.
  EXPECT_EQ(back.Learned, std::vector<std::string>{"ab\xef\xbf\xbd"});

  // 200 bytes before encoding, 202 once the bad byte becomes U+FFFD: storing
  // it would leave a document that no pickup can read.
  h.Learned = {std::string(199, 'x') + "\xff"};
  // Shows that the document in memory is within the limit, so the failure below can come only from
  // the replaced text.
  ASSERT_TRUE(Validate(h));
  auto too_long = Encode(h);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Text(), kSmuggled);
}

TEST(Decode, AcceptsEmptyFormsAndTrailingText) {
  // Uses forms that Encode does not write: empty lists for dirty and remaining, and no
  // open_questions key at all.
  const std::string doc = R"({"meta":{"id":"h","reason":"manual","rotation_index":0},)"
                          R"("anchor":{"git_sha":")" + kSHA + R"(","branch":"b","dirty":[]},)"
                          R"("remaining":[],"action":"go","command":"","dead_ends":null,"learned":null})";
  Handoff h;
  // Decode stops at the end of the first object. The text after it is not even valid JSON and
  // still causes no error.
  auto st = Decode(doc + "\n{not json at all", &h);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(h.Meta.ID, "h");
  EXPECT_TRUE(h.Anchor.Dirty.empty());
  EXPECT_TRUE(h.Remaining.empty());
  EXPECT_TRUE(h.OpenQuestions.empty());
  EXPECT_EQ(h.Action, "go");
}

TEST(Decode, RefusesWhatTheFormatDoesNotDefine) {
  // Starting from Encode's own output means each row differs from a readable document only by its
  // replacement.
  auto encoded = Encode(ValidHandoff());
  ASSERT_TRUE(encoded);
  const std::string good = *encoded;
  // Changes the first match only. A missing pattern is reported with EXPECT, since ASSERT cannot
  // be used in a function that returns a value, and the text then comes back unchanged.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string doc;
    // When empty, the row asks only for a failure that does not read like a broken rule, and
    // leaves the wording open.
    std::optional<std::string> want;  // exact text when the format is ours
  };
  // Errors inside a nested part carry the way to it, such as "anchor: dirty[0]: " before the
  // message. Keys match by exact case, so "Action" is unknown although "action" is defined.
  const Case kCases[] = {
      {"unknown key in meta", replace(R"("id":)", R"("extra":1,"id":)"), R"(meta: json: unknown field "extra")"},
      {"unknown top-level key", replace(R"("action":)", R"("Action":"x","action":)"), R"(json: unknown field "Action")"},
      {"unknown key in anchor", replace(R"("branch":)", R"("head":"x","branch":)"), R"(anchor: json: unknown field "head")"},
      {"unknown key in dirty entry", replace(R"("path":)", R"("mode":1,"path":)"),
       R"(anchor: dirty[0]: json: unknown field "mode")"},
      {"unknown key in dead end", replace(R"("tried":)", R"("when":1,"tried":)"),
       R"(dead_ends[0]: json: unknown field "when")"},
      {"dirty not a list", replace(R"("dirty":[{"path":"src/a.c","sha256":")" + kFileHash + R"("}])", R"("dirty":"src/a.c")"),
       std::nullopt},
      {"meta a string", replace(R"("meta":{"id":"h-2","parent":"h-1","reason":"threshold","rotation_index":3})",
                                R"("meta":"h-2")"),
       std::nullopt},
      {"rotation index not an integer", replace(R"("rotation_index":3)", R"("rotation_index":3.5)"), std::nullopt},
      {"list item not a string", replace(R"(["CI has no network"])", R"([7])"), std::nullopt},
      {"action a number", replace(R"("action":"Fix the tokenizer")", R"("action":1)"), std::nullopt},
      {"array at top", "[" + good + "]", std::nullopt},
      {"truncated", good.substr(0, good.size() - 1), std::nullopt},
      {"empty input", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Handoff h;
    auto st = Decode(c.doc, &h);
    ASSERT_FALSE(st);
    if (c.want) {
      EXPECT_EQ(st.error().Text(), *c.want);
    }
    // A search from the back limited to position 0 can match only at the start, so this checks
    // that the text does not begin with "invalid ", as the rule errors do.
    EXPECT_EQ(st.error().Text().rfind("invalid ", 0), std::string::npos)
        << "a reading error, not a rule: " << st.error().Text();
  }
}

// The caller gets the document even when a rule fails, so h must be filled in before validation
// reports its error.
TEST(Decode, InvalidDocumentIsReturnedAsRead) {
  Handoff want = ValidHandoff();
  want.Meta.Reason = "Threshold";
  // Written out by hand because Encode refuses a document with this reason.
  const std::string doc =
      R"({"meta":{"id":"h-2","parent":"h-1","reason":"Threshold","rotation_index":3},"anchor":{"git_sha":")" + kSHA +
      R"(","branch":"velmora/t-1","dirty":[{"path":"src/a.c","sha256":")" + kFileHash +
      R"("}]},"remaining":["wire the parser"],"action":"Fix the tokenizer","command":"make test",)"
      R"("dead_ends":[{"tried":"a regex","why_failed":"too slow"}],"open_questions":["keep the old API?"],)"
      R"("learned":["CI has no network"]})";
  Handoff h;
  auto st = Decode(doc, &h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kMeta);
  EXPECT_EQ(h, want);

  // A reading failure keeps what came before it.
  Handoff partial;
  // The meta part is complete before the number in git_sha stops the reading, so its ID is already
  // in place. Callers must therefore not take a filled field as a sign of success.
  ASSERT_FALSE(Decode(R"({"meta":{"id":"kept"},"anchor":{"git_sha":5}})", &partial));
  EXPECT_EQ(partial.Meta.ID, "kept");
}

// Keeps every put in memory, so a test can see both what Save sent and whether it sent anything.
class FakeCAS : public CAS {
 public:
  Result<std::string> Artifact(const std::string& ref) override { return Fail("no artifact " + ref); }
  Result<std::string> PutArtifact(std::string_view bytes) override {
    // Copies the bytes, since the view may not outlive the call. This happens before the failure
    // check, so a failed put is recorded too.
    stored.emplace_back(bytes);
    if (fail) return std::unexpected(*fail);
    // The number is the count after this put, so the first reference is "ref-1".
    return "ref-" + std::to_string(stored.size());
  }
  std::vector<std::string> stored;
  // When set, every put returns a copy of this error.
  std::optional<Error> fail;
};

TEST(Save, StoresTheEncodedDocument) {
  FakeCAS store;
  auto ref = Save(ValidHandoff(), store);
  ASSERT_TRUE(ref) << ref.error().Text();
  EXPECT_EQ(*ref, "ref-1");
  // Exactly one put is expected, holding the same bytes that Encode gives for this document.
  ASSERT_EQ(store.stored.size(), 1u);
  EXPECT_EQ(store.stored[0], *Encode(ValidHandoff()));
}

TEST(Save, InvalidDocumentIsNotStored) {
  FakeCAS store;
  Handoff h = ValidHandoff();
  h.Anchor.Dirty[0].Path = "/etc/hosts";
  auto ref = Save(h, store);
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().Text(), kDirty);
  // The error alone would not prove this: validation has to come before the put, or a bad document
  // would already be in the store.
  EXPECT_TRUE(store.stored.empty());
}

TEST(Save, StoreErrorIsReturnedUnchanged) {
  const Error down = Error::Sentinel("artifact upload: 503 Service Unavailable: busy");
  FakeCAS store;
  store.fail = down;
  auto ref = Save(ValidHandoff(), store);
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().Text(), down.Text());
  // Equal text is not enough, because callers may test for a particular error. Save has to hand
  // back the store's error so that both comparisons hold.
  EXPECT_TRUE(IsError(ref.error(), down));
}

}  // namespace
}  // namespace velmora::continuity
