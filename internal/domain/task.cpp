/*
 * Writes tasks as JSON and reads them back along two paths. Encoding runs from AppendTask through
 * TaskBound, which computes an upper size, to WriteTask, which fills that room without checking
 * it, so those two must change together. Decoding through TaskDecoder tries FastTask on simdjson
 * first and, when that declines for whatever reason, starts over with json::Parse and DecodeTask,
 * which alone produce the error messages. A new task field therefore needs a place in WriteTask,
 * TaskBound, DecodeTask, the key table and FastTask, its reset included.
 */
#include "internal/domain/task.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/platform/simdjson_read.h"

namespace velmora::domain {

namespace {

Result<Estimate> DecodeEstimate(const json::Value& v) {
  Estimate e;
  json::Reader r(v);
  r.Double("value", e.Value).String("who", e.Who).Double("confidence", e.Confidence);
  // The chained reads report through Done, so this one check covers all three members.
  VELMORA_TRY(r.Done());
  return e;
}

}  // namespace

// Builds a JSON object, whereas WriteTask writes a task's lease straight into its buffer. The keys
// must stay the same in both, and match DecodeLease and kLeaseKeys.
json::Object EncodeLease(const Lease& l) {
  json::Object o;
  o["harness_id"] = l.HarnessID;
  o["until"] = l.Until.RFC3339();
  return o;
}

Result<Lease> DecodeLease(const json::Value& v) {
  Lease l;
  json::Reader r(v);
  r.String("harness_id", l.HarnessID).Time("until", l.Until);
  VELMORA_TRY(r.Done());
  return l;
}

namespace {

// The writer of one task: sized once for the whole record (TaskBound), then
// filled through a plain pointer, since the state file writes every cached
// task on every save that has changes.
class TaskWriter {
 public:
  // p must have TaskBound bytes free behind it; none of the methods below checks how much room is
  // left.
  explicit TaskWriter(char* p) : p_(p) {}
  char* end() const { return p_; }

  // Text that needs no escaping: punctuation, keys, numbers, times.
  template <size_t N>
  void Raw(const char (&text)[N]) {
    // N counts the literal's closing NUL, so N - 1 copies the text alone: for "null" N is 5 and 4
    // bytes are written.
    std::memcpy(p_, text, N - 1);
    p_ += N - 1;
  }
  void Raw(std::string_view text) {
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  // WriteString supplies the quotes itself, so callers add none.
  void String(std::string_view s) { p_ = json::WriteString(p_, s); }
  // 20 characters hold the longest value, -9223372036854775808: a sign and 19 digits.
  void Int(int64_t v) { p_ = std::to_chars(p_, p_ + 20, v).ptr; }
  void StringList(const std::vector<std::string>& list) {
    *p_++ = '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) *p_++ = ',';
      String(list[i]);
    }
    *p_++ = ']';
  }
  // RFC 3339 text needs no escaping; the zero time, in nearly every task
  // (blocked_at), is written without formatting it.
  void Time(const velmora::Time& t) {
    // Both tests are needed: the zero instant with another offset prints differently and has to be
    // formatted.
    if (t.IsZero() && t.OffsetSeconds() == 0) {
      Raw("\"0001-01-01T00:00:00Z\"");
      return;
    }
    *p_++ = '"';
    Raw(t.RFC3339());
    *p_++ = '"';
  }
  void Double(double f) {
    // AppendDouble needs a string to append to, hence the temporary; this runs only for tasks with
    // an estimate.
    std::string text;
    json::AppendDouble(text, f);
    Raw(text);
  }
  template <size_t N>
  void IfNotEmpty(const char (&key)[N], const std::string& value) {
    // Drops the key along with the value, so an empty string and an absent member are the same on
    // the wire.
    if (value.empty()) return;
    Raw(key);
    String(value);
  }

 private:
  char* p_;
};

// Room enough for WriteTask: every string at its longest escaping, plus the
// keys, punctuation, numbers and times.
size_t TaskBound(const Task& t) {
  // The 1024 has to hold all the fixed parts: the keys and punctuation, two integers of up to 20
  // characters, two doubles and up to three times (due, the lease's until, blocked_at). Strings
  // are added one by one, so a string field missing from this list could run past the buffer.
  size_t n = 1024;
  for (const std::string* s : {&t.ID, &t.Source, &t.ExternalID, &t.Project, &t.Parent, &t.State, &t.HandoffRef,
                               &t.Title, &t.Description, &t.QualityGate, &t.Blocker, &t.LastPaneID,
                               &t.LastHarness, &t.PaneState}) {
    n += json::StringBound(*s);
  }
  for (const auto* list : {&t.Capability, &t.Acceptance}) {
    // The extra 1 is the comma between elements; the brackets come out of the 1024.
    for (const std::string& s : *list) n += json::StringBound(s) + 1;
  }
  if (t.Estimate) n += json::StringBound(t.Estimate->Who);
  if (t.Lease) n += json::StringBound(t.Lease->HarnessID);
  return n;
}

char* WriteTask(char* p, const Task& t) {
  TaskWriter w(p);
  // The id is written unconditionally, so every later key can carry its own leading comma without
  // asking whether anything came before it.
  w.Raw("{\"id\":");
  w.String(t.ID);
  w.Raw(",\"source\":");
  w.String(t.Source);
  w.Raw(",\"external_id\":");
  w.String(t.ExternalID);
  w.Raw(",\"project\":");
  w.String(t.Project);
  w.Raw(",\"capability\":");
  // An empty list is written as null, and null reads back as an empty list. Acceptance differs:
  // when empty, it is left out altogether.
  if (t.Capability.empty()) {
    w.Raw("null");
  } else {
    w.StringList(t.Capability);
  }
  w.IfNotEmpty(",\"parent\":", t.Parent);
  w.Raw(",\"inherent_priority\":");
  w.Int(t.InherentPriority);
  if (t.Due) {
    w.Raw(",\"due\":");
    w.Time(*t.Due);
  }
  if (t.Estimate) {
    w.Raw(",\"estimate\":{\"value\":");
    w.Double(t.Estimate->Value);
    w.Raw(",\"who\":");
    w.String(t.Estimate->Who);
    w.Raw(",\"confidence\":");
    w.Double(t.Estimate->Confidence);
    w.Raw("}");
  }
  w.Raw(",\"state\":");
  w.String(t.State);
  if (t.Lease) {
    w.Raw(",\"lease\":{\"harness_id\":");
    w.String(t.Lease->HarnessID);
    w.Raw(",\"until\":");
    w.Time(t.Lease->Until);
    w.Raw("}");
  }
  w.IfNotEmpty(",\"handoff_ref\":", t.HandoffRef);
  w.Raw(",\"version\":");
  w.Int(t.Version);
  w.IfNotEmpty(",\"title\":", t.Title);
  w.IfNotEmpty(",\"description\":", t.Description);
  if (!t.Acceptance.empty()) {
    w.Raw(",\"acceptance\":");
    w.StringList(t.Acceptance);
  }
  w.IfNotEmpty(",\"quality_gate\":", t.QualityGate);
  w.IfNotEmpty(",\"blocker\":", t.Blocker);
  w.Raw(",\"blocked_at\":");
  w.Time(t.BlockedAt);
  w.IfNotEmpty(",\"last_pane_id\":", t.LastPaneID);
  w.IfNotEmpty(",\"last_harness_id\":", t.LastHarness);
  w.IfNotEmpty(",\"pane_state\":", t.PaneState);
  w.Raw("}");
  return w.end();
}

}  // namespace

void AppendTask(std::string& out, const Task& t) {
  // Taken before growing, because the callback's p is the start of the whole string and not of the
  // added room.
  const size_t old = out.size();
  // Grows once to the worst case without filling the new bytes first, then cuts the string to the
  // length the callback returns. With 10 bytes already in out and a task of 200 bytes, that is
  // 210.
  out.resize_and_overwrite(old + TaskBound(t), [&](char* p, size_t) {
    return static_cast<size_t>(WriteTask(p + old, t) - p);
  });
}

std::string EncodeTask(const Task& t) {
  std::string out;
  AppendTask(out, t);
  return out;
}

bool Identical(const Task& a, const Task& b) {
  // This has to come first: once it holds, Due is set in both or in neither, and likewise Lease.
  // That is why only a's are tested below before b's are dereferenced.
  if (!(a == b)) return false;
  if (a.Due && !Identical(*a.Due, *b.Due)) return false;
  if (a.Lease && !Identical(a.Lease->Until, b.Lease->Until)) return false;
  return Identical(a.BlockedAt, b.BlockedAt);
}

Result<Task> DecodeTask(const json::Value& v) {
  Task t;
  json::Reader r(v);
  r.String("id", t.ID)
      .String("source", t.Source)
      .String("external_id", t.ExternalID)
      .String("project", t.Project)
      .StringList("capability", t.Capability)
      .String("parent", t.Parent)
      .Int64("inherent_priority", t.InherentPriority)
      .OptionalTime("due", t.Due);
  // Asked only while r is ok, so that after an earlier failure the nested object is neither looked
  // up nor decoded.
  if (const json::Value* e = r.ok() ? r.Member("estimate") : nullptr) {
    auto est = DecodeEstimate(*e);
    // The nested error is recorded under the member's name and comes out of Done at the end.
    if (!est) r.Fail("estimate", est.error());
    else t.Estimate = *est;
  }
  r.String("state", t.State);
  if (const json::Value* l = r.ok() ? r.Member("lease") : nullptr) {
    auto lease = DecodeLease(*l);
    if (!lease) r.Fail("lease", lease.error());
    else t.Lease = *lease;
  }
  r.String("handoff_ref", t.HandoffRef)
      .Int64("version", t.Version)
      .String("title", t.Title)
      .String("description", t.Description)
      .StringList("acceptance", t.Acceptance)
      .String("quality_gate", t.QualityGate)
      .String("blocker", t.Blocker)
      .Time("blocked_at", t.BlockedAt)
      .String("last_pane_id", t.LastPaneID)
      .String("last_harness_id", t.LastHarness)
      .String("pane_state", t.PaneState);
  VELMORA_TRY(r.Done());
  return t;
}

Result<std::vector<Task>> DecodeTasks(const json::Value& v) {
  std::vector<Task> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(std::string("json: cannot read task list: want array, got ") + json::TypeName(v));
  out.reserve(v.size());
  for (const auto& item : v) {
    auto t = DecodeTask(item);
    // One bad item fails the whole list; the tasks decoded before it are dropped.
    if (!t) return Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace velmora::domain

// ---------------------------------------------------------------- TaskDecoder

namespace velmora::domain {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The fast reader takes texts up to this size; a parser keeps buffers of
// about ten times the largest text it has read.
constexpr size_t kFastMaxBytes = size_t(1) << 20;

// The keys of Task, Estimate and Lease that the reader knows, by field; a
// key seen twice sends the text the slow way, which keeps the last value.
enum TaskField {
  // The order must match kTaskKeys, because FieldOf returns an index into that table and FastTask
  // switches on it. kTaskFields stays last as the count, 22, and must not exceed 32, since each
  // field takes one bit of a uint32_t.
  kID, kSource, kExternalID, kProject, kCapability, kParent, kInherentPriority, kDue, kEstimate, kState,
  kLease, kHandoffRef, kVersion, kTitle, kDescription, kAcceptance, kQualityGate, kBlocker, kBlockedAt,
  kLastPaneID, kLastHarness, kPaneState, kTaskFields
};
// A name missing here still compiles, but shifts the later ones and leaves an empty entry at the
// end that would match a member with an empty key.
constexpr std::string_view kTaskKeys[kTaskFields] = {
    "id", "source", "external_id", "project", "capability", "parent", "inherent_priority", "due",
    "estimate", "state", "lease", "handoff_ref", "version", "title", "description", "acceptance",
    "quality_gate", "blocker", "blocked_at", "last_pane_id", "last_harness_id", "pane_state"};

template <size_t N>
int FieldOf(const std::string_view (&keys)[N], std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

bool FastDouble(element v, double& out) {
  // An integer is as good as a fraction for a double field. simdjson reports UINT64 for values
  // above the int64 range; 18446744073709551615 is rounded to 2^64. Each value_unsafe is covered
  // by the type just switched on.
  switch (v.type()) {
    case element_type::INT64: out = static_cast<double>(v.get_int64().value_unsafe()); return true;
    case element_type::UINT64: out = static_cast<double>(v.get_uint64().value_unsafe()); return true;
    case element_type::DOUBLE: {
      const double d = v.get_double().value_unsafe();
      // "-0" may read as an integer zero the slow way; let it decide.
      if (d == 0 && std::signbit(d)) return false;
      out = d;
      return true;
    }
    default: return false;
  }
}

// Walks an object's members: each known key once, null skipped. fn(field,
// value) returns false to give up. *set gets a bit for every field given to
// fn; the others were absent or null and keep their zero value.
template <size_t N, typename Fn>
bool FastObject(element v, const std::string_view (&keys)[N], uint32_t* set, Fn fn) {
  simdjson::dom::object object;
  // Also turns away a text that is a bare null, which then goes the slow way.
  if (v.get_object().get(object) != simdjson::SUCCESS) return false;
  uint32_t seen = 0;
  for (auto member : object) {
    const int field = FieldOf(keys, member.key);
    // Unknown keys leave before the repeat check, so repeating one of them does not cost the fast
    // path.
    if (field < 0) continue;
    const uint32_t bit = uint32_t(1) << field;
    if ((seen & bit) != 0) return false;
    // Noted before the null test, so that "version":1 followed by "version":null counts as a
    // repeat.
    seen |= bit;
    if (member.value.is_null()) continue;
    if (!fn(field, member.value)) return false;
    *set |= bit;
  }
  return true;
}

// Positions serve as field numbers: value 0, who 1 and confidence 2 give the masks 1, 2 and 4 used
// in FastTask.
constexpr std::string_view kEstimateKeys[] = {"value", "who", "confidence"};
constexpr std::string_view kLeaseKeys[] = {"harness_id", "until"};

// Decodes into t, which may hold an earlier task: every field is written or
// reset, and strings keep their buffers, so that a list of tasks much like
// the cache costs few allocations.
bool FastTask(element doc, Task& t) {
  // A false return can leave t half overwritten. Decode copes because its slow path, when it
  // succeeds, replaces the whole task.
  uint32_t set = 0;
  bool ok = FastObject(doc, kTaskKeys, &set, [&t](int field, element v) {
    switch (field) {
      case kID: return json::ReadString(v, t.ID);
      case kSource: return json::ReadString(v, t.Source);
      case kExternalID: return json::ReadString(v, t.ExternalID);
      case kProject: return json::ReadString(v, t.Project);
      case kCapability: return json::ReadStringList(v, t.Capability);
      case kParent: return json::ReadString(v, t.Parent);
      case kInherentPriority: return json::ReadInt64(v, t.InherentPriority);
      case kDue: {
        Time due;
        if (!json::ReadTime(v, due)) return false;
        t.Due = due;
        return true;
      }
      case kEstimate: {
        // Takes over an earlier task's estimate so that Who keeps its buffer; what is stale in it
        // is cleared below.
        Estimate& e = t.Estimate ? *t.Estimate : t.Estimate.emplace();
        uint32_t fields = 0;
        if (!FastObject(v, kEstimateKeys, &fields, [&e](int f, element x) {
              if (f == 0) return FastDouble(x, e.Value);
              if (f == 1) return json::ReadString(x, e.Who);
              return FastDouble(x, e.Confidence);
            })) {
          return false;
        }
        // Members absent or null in this object may still hold the earlier task's values. For
        // {"value":1} fields is 1, so Who and Confidence are reset.
        if ((fields & 1) == 0) e.Value = 0;
        if ((fields & 2) == 0) e.Who.clear();
        if ((fields & 4) == 0) e.Confidence = 0;
        return true;
      }
      case kState: return json::ReadString(v, t.State);
      case kLease: {
        Lease& l = t.Lease ? *t.Lease : t.Lease.emplace();
        uint32_t fields = 0;
        if (!FastObject(v, kLeaseKeys, &fields, [&l](int f, element x) {
              return f == 0 ? json::ReadString(x, l.HarnessID) : json::ReadTime(x, l.Until);
            })) {
          return false;
        }
        // As for the estimate: mask 1 is harness_id and mask 2 is until.
        if ((fields & 1) == 0) l.HarnessID.clear();
        if ((fields & 2) == 0) l.Until = Time();
        return true;
      }
      case kHandoffRef: return json::ReadString(v, t.HandoffRef);
      case kVersion: return json::ReadInt64(v, t.Version);
      case kTitle: return json::ReadString(v, t.Title);
      case kDescription: return json::ReadString(v, t.Description);
      case kAcceptance: return json::ReadStringList(v, t.Acceptance);
      case kQualityGate: return json::ReadString(v, t.QualityGate);
      case kBlocker: return json::ReadString(v, t.Blocker);
      case kBlockedAt: return json::ReadTime(v, t.BlockedAt);
      case kLastPaneID: return json::ReadString(v, t.LastPaneID);
      case kLastHarness: return json::ReadString(v, t.LastHarness);
      case kPaneState: return json::ReadString(v, t.PaneState);
      default: return false;
    }
  });
  if (!ok) return false;
  // True when the text gave the field no value, by absence or by null. The list and lines below
  // must cover every field of the switch; one left out would carry the previous task's value into
  // this one.
  auto reset = [set](int field) { return (set & (uint32_t(1) << field)) == 0; };
  for (auto [field, s] : {std::pair{kID, &t.ID}, {kSource, &t.Source}, {kExternalID, &t.ExternalID},
                          {kProject, &t.Project}, {kParent, &t.Parent}, {kState, &t.State},
                          {kHandoffRef, &t.HandoffRef}, {kTitle, &t.Title}, {kDescription, &t.Description},
                          {kQualityGate, &t.QualityGate}, {kBlocker, &t.Blocker}, {kLastPaneID, &t.LastPaneID},
                          {kLastHarness, &t.LastHarness}, {kPaneState, &t.PaneState}}) {
    if (reset(field)) s->clear();
  }
  if (reset(kCapability)) t.Capability.clear();
  if (reset(kAcceptance)) t.Acceptance.clear();
  if (reset(kInherentPriority)) t.InherentPriority = 0;
  if (reset(kVersion)) t.Version = 0;
  if (reset(kDue)) t.Due.reset();
  if (reset(kEstimate)) t.Estimate.reset();
  if (reset(kLease)) t.Lease.reset();
  if (reset(kBlockedAt)) t.BlockedAt = Time();
  return true;
}

// A \u escape of a surrogate: the slow reader replaces unpaired ones as Go
// does, which the fast one would refuse or keep.
bool HasSurrogateEscape(std::string_view s) {
  for (size_t i = s.find('\\'); i != std::string_view::npos && i + 3 < s.size(); i = s.find('\\', i + 2)) {
    if (s[i + 1] != 'u' || (s[i + 2] != 'd' && s[i + 2] != 'D')) continue;
    const char c = s[i + 3];
    if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
  }
  return false;
}

}  // namespace

struct TaskDecoder::Parser {
  simdjson::dom::parser json;
};

TaskDecoder::TaskDecoder() : parser_(std::make_unique<Parser>()) {}
// Defaulted here and not in the header, because unique_ptr can delete Parser only where the type
// is complete.
TaskDecoder::~TaskDecoder() = default;

Status TaskDecoder::Decode(std::string_view text, Task& out) {
  if (text.size() <= kFastMaxBytes && !HasSurrogateEscape(text)) {
    element doc;
    // A parse error and a refused field are treated alike: neither is reported, and the text is
    // judged afresh below. doc refers to memory owned by the parser, so FastTask must finish with
    // it before the next parse.
    if (!parser_->json.parse(text.data(), text.size()).get(doc) && FastTask(doc, out)) return Ok();
  }
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  auto t = DecodeTask(*v);
  if (!t) return Fail(t.error());
  out = std::move(*t);
  return Ok();
}

Result<Task> TaskDecoder::Decode(std::string_view text) {
  Task t;
  VELMORA_TRY(Decode(text, t));
  return t;
}

}  // namespace velmora::domain
