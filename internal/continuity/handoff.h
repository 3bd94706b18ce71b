// The handoff document: what an agent that gives up a task leaves for the
// agent that picks it up. It says where the work stands in git (commit,
// branch, uncommitted files with their hashes), the single next action, what
// remains, which approaches failed, which questions are open and what was
// learned. Every authored item is one short line, and the document may never
// send the next agent back to a handoff or a report instead of to real work.
//
// Documents are stored once in the coordinator's content-addressed artifact
// store (CAS) and only read afterwards. Decode rejects keys the format does
// not define at every level, so a document written by a newer or foreign
// writer is refused rather than half understood. The functions here are
// plain functions of their arguments and safe across threads; the errors
// they return carry no prefix (callers add their own context).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace velmora::continuity {

// Greatest length of an authored item, in bytes of its UTF-8 form.
inline constexpr size_t kMaxAuthoredLine = 200;
// Valid Meta.Reason values, compared exactly.
inline constexpr const char* kReasons[] = {"threshold", "milestone", "thrash", "manual"};
// An action that points at a handoff or a report instead of at work.
inline constexpr const char* kCircularAction = R"((?i)handoff|report\.md|^continue the task)";
// A command that reads a handoff or a report.
inline constexpr const char* kCircularCommand = R"((?i)\.velmora-handoff|handoff-report|report\.md)";

struct Meta {
  std::string ID;
  std::string Parent;  // omitted from the document when empty
  std::string Reason;
  int64_t RotationIndex = 0;
  friend bool operator==(const Meta&, const Meta&) = default;
};

// One uncommitted file of the worktree.
struct Dirty {
  std::string Path;    // relative to the worktree root
  std::string SHA256;  // of the file's bytes, lower-case hexadecimal
  friend bool operator==(const Dirty&, const Dirty&) = default;
};

struct Anchor {
  std::string GitSHA;  // the commit the work stands on
  std::string Branch;
  std::vector<continuity::Dirty> Dirty;  // omitted from the document when empty
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// One approach that was tried and failed.
struct DeadEnd {
  std::string Tried;
  std::string WhyFailed;
  friend bool operator==(const DeadEnd&, const DeadEnd&) = default;
};

struct Handoff {
  continuity::Meta Meta;
  continuity::Anchor Anchor;
  std::vector<std::string> Remaining;
  std::string Action;   // the single next action
  std::string Command;  // last shell command the agent ran; may be empty
  std::vector<DeadEnd> DeadEnds;
  std::vector<std::string> OpenQuestions;
  std::vector<std::string> Learned;
  friend bool operator==(const Handoff&, const Handoff&) = default;
};

// The content-addressed artifact store in which documents are kept. The
// coordinator's implementation uploads under a context that nothing cancels,
// so these calls take none.
class CAS {
 public:
  virtual ~CAS() = default;
  // The bytes stored under ref.
  [[nodiscard]] virtual Result<std::string> Artifact(const std::string& ref) = 0;
  // Stores bytes and returns the reference under which they can be fetched.
  [[nodiscard]] virtual Result<std::string> PutArtifact(std::string_view bytes) = 0;
};

// Checks the document rule by rule and returns the error of the first rule
// that fails: meta ("invalid handoff meta"), required fields ("invalid
// handoff required fields"), a circular action, the action as an authored
// item, a circular command, the items of Remaining, OpenQuestions and
// Learned, the dirty entries ("invalid dirty anchor"), the dead ends
// ("invalid dead end", then Tried and WhyFailed as authored items).
// Beyond its length, the anchor commit may not begin with "-": it is later
// given to git, where it would read as an option.
[[nodiscard]] Status Validate(const Handoff& h);

// The rule for one authored item: not blank ("invalid handoff authored
// field: empty item"), no line feed followed by "#" and at most
// kMaxAuthoredLine bytes before trimming ("invalid handoff authored field:
// prose smuggled into list").
[[nodiscard]] Status validateAuthoredLine(std::string_view text);

// The validated document as compact JSON, keys in field order, with the
// wire escaping of <, >, &, U+2028 and U+2029. On failure returns the
// validation error and no bytes. Strings that are not valid UTF-8 are
// written with U+FFFD in place of the bad bytes; the document is validated
// again as it will be read back, so Encode never returns bytes that Decode
// would refuse.
[[nodiscard]] Result<std::string> Encode(const Handoff& h);

// Reads the first JSON value of data into *out (reset first) and validates
// it; bytes after that value are not looked at. Fails with the JSON reader's
// error on malformed JSON, a value of the wrong type or a key the format does
// not define (at any level), else with the validation error. *out holds
// whatever was read, also on failure.
[[nodiscard]] Status Decode(std::string_view data, Handoff* out);

// Encodes the document and stores it: the reference on success; the
// validation error, or the store's error unchanged.
[[nodiscard]] Result<std::string> Save(const Handoff& h, CAS& store);

}  // namespace velmora::continuity
