/*
 * Turns a Handoff into checked JSON and back. Writing goes through Validate, EncodeRecord and
 * json::Encode, then decodes the fresh text before giving it out; Save hands that text to the
 * store. Reading parses one value, walks down the nested records in DecodeRecord and ends in
 * Validate, so both directions obey the same rules. Errors from nested records gain their position
 * on the way up. The compiled patterns are the only state that calls share.
 */
#include "internal/continuity/handoff.h"

#include <re2/re2.h>

#include <initializer_list>

#include "internal/platform/json.h"
#include "internal/platform/text.h"

namespace velmora::continuity {

namespace {

// Compiled on the first call and then reused; C++ makes the initialisation of a local static
// thread-safe.
const RE2& CircularAction() {
  static const RE2 re(kCircularAction);
  return re;
}

const RE2& CircularCommand() {
  static const RE2 re(kCircularCommand);
  return re;
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

bool ValidReason(std::string_view reason) {
  for (const char* r : kReasons) {
    if (reason == r) return true;
  }
  return false;
}

// A path that names a file inside the worktree: relative, not empty, and
// without a ".." component.
bool InsideWorktree(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  // Whole components are compared: "a/../b" is refused at its second, while "a..b" is a single one
  // and passes. After a trailing slash start equals the size, which substr allows; end then
  // becomes the size, start passes it and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Status ValidateItems(const std::vector<std::string>& items) {
  for (const auto& item : items) VELMORA_TRY(validateAuthoredLine(item));
  return Ok();
}

// ---- writing

json::Object EncodeRecord(const Handoff& h) {
  json::Object meta;
  meta["id"] = h.Meta.ID;
  json::PutIfNotEmpty(meta, "parent", h.Meta.Parent);
  meta["reason"] = h.Meta.Reason;
  meta["rotation_index"] = h.Meta.RotationIndex;

  json::Object anchor;
  anchor["git_sha"] = h.Anchor.GitSHA;
  anchor["branch"] = h.Anchor.Branch;
  if (!h.Anchor.Dirty.empty()) {
    json::Object dirty = json::Object::array();
    for (const auto& d : h.Anchor.Dirty) {
      json::Object entry;
      entry["path"] = d.Path;
      entry["sha256"] = d.SHA256;
      dirty.push_back(std::move(entry));
    }
    anchor["dirty"] = std::move(dirty);
  }

  // Stays null when there are no dead ends, so the key is still written, unlike "dirty", which is
  // left out. DecodeList reads both forms as an empty list.
  json::Object dead_ends = nullptr;
  if (!h.DeadEnds.empty()) {
    dead_ends = json::Object::array();
    for (const auto& d : h.DeadEnds) {
      json::Object entry;
      entry["tried"] = d.Tried;
      entry["why_failed"] = d.WhyFailed;
      dead_ends.push_back(std::move(entry));
    }
  }

  json::Object o;
  o["meta"] = std::move(meta);
  o["anchor"] = std::move(anchor);
  o["remaining"] = json::StringListOrNull(h.Remaining);
  o["action"] = h.Action;
  o["command"] = h.Command;
  o["dead_ends"] = std::move(dead_ends);
  o["open_questions"] = json::StringListOrNull(h.OpenQuestions);
  o["learned"] = json::StringListOrNull(h.Learned);
  return o;
}

// ---- reading

// Refuses any member of an object that the format does not define. Non-objects
// are left to the typed reader, which reports them.
Status RejectUnknown(const json::Value& v, std::initializer_list<std::string_view> known) {
  if (!v.is_object()) return Ok();
  for (const auto& [key, value] : v.items()) {
    bool found = false;
    for (std::string_view k : known) found = found || key == k;
    if (!found) return Fail("json: unknown field " + Quote(key));
  }
  return Ok();
}

// The error of a nested member, prefixed with where it sits ("anchor: dirty[1]: ...").
Error Within(std::string_view where, const Error& err) { return Wrap(where, err); }

Status WrongType(std::string_view where, const char* want, const json::Value& got) {
  return Fail("json: " + Quote(where) + ": want " + want + ", got " + json::TypeName(got));
}

Status DecodeMeta(const json::Value& v, Meta* m) {
  VELMORA_TRY(RejectUnknown(v, {"id", "parent", "reason", "rotation_index"}));
  json::Reader r(v);
  r.String("id", m->ID).String("parent", m->Parent).String("reason", m->Reason).Int64("rotation_index", m->RotationIndex);
  return r.Done();
}

Status DecodeDirty(const json::Value& v, Dirty* d) {
  VELMORA_TRY(RejectUnknown(v, {"path", "sha256"}));
  json::Reader r(v);
  r.String("path", d->Path).String("sha256", d->SHA256);
  return r.Done();
}

Status DecodeDeadEnd(const json::Value& v, DeadEnd* d) {
  VELMORA_TRY(RejectUnknown(v, {"tried", "why_failed"}));
  json::Reader r(v);
  r.String("tried", d->Tried).String("why_failed", d->WhyFailed);
  return r.Done();
}

// Reads an array of records with decode_one; absent and null give none. Each
// element is appended before it is read, so a failure keeps what was read.
template <typename T, typename F>
Status DecodeList(const json::Value& parent, const char* key, std::vector<T>* out, F decode_one) {
  // Callers have already had Done refuse a parent that is neither an object nor null, so what
  // returns here is null, which has no list.
  if (!parent.is_object()) return Ok();
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return Ok();
  if (!it->is_array()) return WrongType(key, "array", *it);
  for (size_t i = 0; i < it->size(); ++i) {
    // The pointer to this element is used only during its own decode_one call, so the vector may
    // move its elements when the next one is appended.
    out->emplace_back();
    if (auto st = decode_one((*it)[i], &out->back()); !st) {
      return Fail(Within(std::string(key) + "[" + std::to_string(i) + "]", st.error()));
    }
  }
  return Ok();
}

Status DecodeAnchor(const json::Value& v, Anchor* a) {
  VELMORA_TRY(RejectUnknown(v, {"git_sha", "branch", "dirty"}));
  json::Reader r(v);
  r.String("git_sha", a->GitSHA).String("branch", a->Branch);
  VELMORA_TRY(r.Done());
  return DecodeList(v, "dirty", &a->Dirty, DecodeDirty);
}

Status DecodeRecord(const json::Value& v, Handoff* h) {
  // Unknown keys at this level are reported before any field is read: {"meta":5,"x":1} fails on
  // "x", not on the type of meta.
  VELMORA_TRY(RejectUnknown(v, {"meta", "anchor", "remaining", "action", "command", "dead_ends",
                                "open_questions", "learned"}));
  json::Reader r(v);
  VELMORA_TRY(r.Done());  // neither an object nor null
  // A missing meta or anchor is no reading error. Its record keeps the defaults, and Validate
  // later refuses the empty ID or commit.
  if (const json::Value* m = r.Member("meta")) {
    if (auto st = DecodeMeta(*m, &h->Meta); !st) return Fail(Within("meta", st.error()));
  }
  if (const json::Value* a = r.Member("anchor")) {
    if (auto st = DecodeAnchor(*a, &h->Anchor); !st) return Fail(Within("anchor", st.error()));
  }
  r.StringList("remaining", h->Remaining).String("action", h->Action).String("command", h->Command);
  VELMORA_TRY(r.Done());
  VELMORA_TRY(DecodeList(v, "dead_ends", &h->DeadEnds, DecodeDeadEnd));
  r.StringList("open_questions", h->OpenQuestions).StringList("learned", h->Learned);
  return r.Done();
}

}  // namespace

Status validateAuthoredLine(std::string_view text) {
  if (Blank(text)) return Fail("invalid handoff authored field: empty item");
  // The limit counts bytes, not characters: 200 ASCII letters pass, but 67 characters of three
  // bytes each make 201 and are refused.
  if (text.find("\n#") != std::string_view::npos || text.size() > kMaxAuthoredLine) {
    return Fail("invalid handoff authored field: prose smuggled into list");
  }
  return Ok();
}

Status Validate(const Handoff& h) {
  if (Blank(h.Meta.ID) || !ValidReason(h.Meta.Reason) || h.Meta.RotationIndex < 0) {
    return Fail("invalid handoff meta");
  }
  // The length test must come first: it stops the evaluation for an empty commit, on which front()
  // would be undefined.
  if (h.Anchor.GitSHA.size() != 40 || h.Anchor.GitSHA.front() == '-' || h.Anchor.Branch.empty() ||
      Blank(h.Action)) {
    return Fail("invalid handoff required fields");
  }
  // The match is a search, so "handoff" is refused anywhere in the action, in any case. Only the
  // last alternative is anchored: "Continue the task" is refused, "Then continue the task" is not.
  if (RE2::PartialMatch(h.Action, CircularAction())) {
    return Fail("invalid handoff action: must name concrete next work, not a handoff");
  }
  VELMORA_TRY(validateAuthoredLine(h.Action));
  // This pattern is the only rule for the command, so it may be empty or longer than an authored
  // item.
  if (RE2::PartialMatch(h.Command, CircularCommand())) {
    return Fail("invalid handoff command: must not point to a handoff or report");
  }
  VELMORA_TRY(ValidateItems(h.Remaining));
  VELMORA_TRY(ValidateItems(h.OpenQuestions));
  VELMORA_TRY(ValidateItems(h.Learned));
  for (const auto& d : h.Anchor.Dirty) {
    if (!InsideWorktree(d.Path) || d.SHA256.size() != 64) return Fail("invalid dirty anchor");
  }
  for (const auto& d : h.DeadEnds) {
    if (Blank(d.Tried) || Blank(d.WhyFailed)) return Fail("invalid dead end");
    VELMORA_TRY(validateAuthoredLine(d.Tried));
    VELMORA_TRY(validateAuthoredLine(d.WhyFailed));
  }
  return Ok();
}

Result<std::string> Encode(const Handoff& h) {
  VELMORA_TRY(Validate(h));
  std::string bytes = json::Encode(EncodeRecord(h));
  // Replacing bad UTF-8 can lengthen an item past its limit; what is stored
  // must be readable at pickup, so check the text as a reader will see it.
  Handoff read_back;
  // For example, an item of 199 ASCII bytes and one bad byte passes the first check at 200 bytes.
  // U+FFFD takes three bytes in UTF-8, so the item is written with 202 and refused here.
  VELMORA_TRY(Decode(bytes, &read_back));
  return bytes;
}

// The reset comes before parsing, so data must not view a string held in *out.
Status Decode(std::string_view data, Handoff* out) {
  *out = Handoff{};
  auto v = json::ParseFirst(data);
  if (!v) return Fail(v.error());
  // nlohmann throws on some accessors; none should fire on a parsed value,
  // but no exception may leave this module.
  try {
    VELMORA_TRY(DecodeRecord(*v, out));
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  return Validate(*out);
}

Result<std::string> Save(const Handoff& h, CAS& store) {
  auto bytes = Encode(h);
  if (!bytes) return Fail(bytes.error());
  // Reached only with text that Decode has accepted, so a refused document never gets to the
  // store.
  return store.PutArtifact(*bytes);
}

}  // namespace velmora::continuity
