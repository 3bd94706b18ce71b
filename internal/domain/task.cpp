#include "internal/domain/task.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>

namespace velmora::domain {

namespace {

Result<Estimate> DecodeEstimate(const json::Value& v) {
  Estimate e;
  json::Reader r(v);
  r.Double("value", e.Value).String("who", e.Who).Double("confidence", e.Confidence);
  VELMORA_TRY(r.Done());
  return e;
}

}  // namespace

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

void AppendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;  // keys are plain ASCII, never escaped
  out += "\":";
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void AppendStringList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, list[i]);
  }
  out += ']';
}

// ,"key":"value" (the first member writes its own brace).
void Member(std::string& out, std::string_view key, const std::string& value) {
  out += ',';
  AppendKey(out, key);
  json::AppendString(out, value);
}

void MemberIfNotEmpty(std::string& out, std::string_view key, const std::string& value) {
  if (!value.empty()) Member(out, key, value);
}

void TimeMember(std::string& out, std::string_view key, const Time& t) { Member(out, key, t.RFC3339()); }

}  // namespace

void AppendTask(std::string& out, const Task& t) {
  out += '{';
  AppendKey(out, "id");
  json::AppendString(out, t.ID);
  Member(out, "source", t.Source);
  Member(out, "external_id", t.ExternalID);
  Member(out, "project", t.Project);
  out += ',';
  AppendKey(out, "capability");
  if (t.Capability.empty()) {
    out += "null";
  } else {
    AppendStringList(out, t.Capability);
  }
  MemberIfNotEmpty(out, "parent", t.Parent);
  out += ',';
  AppendKey(out, "inherent_priority");
  AppendInt(out, t.InherentPriority);
  if (t.Due) TimeMember(out, "due", *t.Due);
  if (t.Estimate) {
    out += ',';
    AppendKey(out, "estimate");
    out += '{';
    AppendKey(out, "value");
    json::AppendDouble(out, t.Estimate->Value);
    Member(out, "who", t.Estimate->Who);
    out += ',';
    AppendKey(out, "confidence");
    json::AppendDouble(out, t.Estimate->Confidence);
    out += '}';
  }
  Member(out, "state", t.State);
  if (t.Lease) {
    out += ',';
    AppendKey(out, "lease");
    out += '{';
    AppendKey(out, "harness_id");
    json::AppendString(out, t.Lease->HarnessID);
    TimeMember(out, "until", t.Lease->Until);
    out += '}';
  }
  MemberIfNotEmpty(out, "handoff_ref", t.HandoffRef);
  out += ',';
  AppendKey(out, "version");
  AppendInt(out, t.Version);
  MemberIfNotEmpty(out, "title", t.Title);
  MemberIfNotEmpty(out, "description", t.Description);
  if (!t.Acceptance.empty()) {
    out += ',';
    AppendKey(out, "acceptance");
    AppendStringList(out, t.Acceptance);
  }
  MemberIfNotEmpty(out, "quality_gate", t.QualityGate);
  MemberIfNotEmpty(out, "blocker", t.Blocker);
  TimeMember(out, "blocked_at", t.BlockedAt);
  MemberIfNotEmpty(out, "last_pane_id", t.LastPaneID);
  MemberIfNotEmpty(out, "last_harness_id", t.LastHarness);
  MemberIfNotEmpty(out, "pane_state", t.PaneState);
  out += '}';
}

std::string EncodeTask(const Task& t) {
  std::string out;
  AppendTask(out, t);
  return out;
}

namespace {

bool SameOffset(const Time& a, const Time& b) { return a.OffsetSeconds() == b.OffsetSeconds(); }

}  // namespace

bool Identical(const Task& a, const Task& b) {
  if (!(a == b)) return false;
  if (a.Due && !SameOffset(*a.Due, *b.Due)) return false;
  if (a.Lease && !SameOffset(a.Lease->Until, b.Lease->Until)) return false;
  return SameOffset(a.BlockedAt, b.BlockedAt);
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
  if (const json::Value* e = r.ok() ? r.Member("estimate") : nullptr) {
    auto est = DecodeEstimate(*e);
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
  kID, kSource, kExternalID, kProject, kCapability, kParent, kInherentPriority, kDue, kEstimate, kState,
  kLease, kHandoffRef, kVersion, kTitle, kDescription, kAcceptance, kQualityGate, kBlocker, kBlockedAt,
  kLastPaneID, kLastHarness, kPaneState, kTaskFields
};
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

bool FastString(element v, std::string& out) {
  if (v.type() != element_type::STRING) return false;
  out = v.get_string().value_unsafe();
  return true;
}

bool FastStringList(element v, std::vector<std::string>& out) {
  simdjson::dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS) return false;
  std::vector<std::string> list;
  for (element e : array) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.type() == element_type::STRING) {
      list.emplace_back(e.get_string().value_unsafe());
    } else {
      return false;
    }
  }
  out = std::move(list);
  return true;
}

// Integers above the int64 range are the slow reader's to refuse.
bool FastInt64(element v, int64_t& out) {
  if (v.type() != element_type::INT64) return false;
  out = v.get_int64().value_unsafe();
  return true;
}

bool FastDouble(element v, double& out) {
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

bool FastTime(element v, Time& out) {
  if (v.type() != element_type::STRING) return false;
  auto t = Time::ParseRFC3339(v.get_string().value_unsafe());
  if (!t) return false;
  out = *t;
  return true;
}

// Walks an object's members: each known key once, null skipped. fn(field,
// value) returns false to give up.
template <size_t N, typename Fn>
bool FastObject(element v, const std::string_view (&keys)[N], Fn fn) {
  simdjson::dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return false;
  uint32_t seen = 0;
  for (auto member : object) {
    const int field = FieldOf(keys, member.key);
    if (field < 0) continue;
    const uint32_t bit = uint32_t(1) << field;
    if ((seen & bit) != 0) return false;
    seen |= bit;
    if (member.value.is_null()) continue;
    if (!fn(field, member.value)) return false;
  }
  return true;
}

constexpr std::string_view kEstimateKeys[] = {"value", "who", "confidence"};
constexpr std::string_view kLeaseKeys[] = {"harness_id", "until"};

bool FastTask(element doc, Task& t) {
  return FastObject(doc, kTaskKeys, [&t](int field, element v) {
    switch (field) {
      case kID: return FastString(v, t.ID);
      case kSource: return FastString(v, t.Source);
      case kExternalID: return FastString(v, t.ExternalID);
      case kProject: return FastString(v, t.Project);
      case kCapability: return FastStringList(v, t.Capability);
      case kParent: return FastString(v, t.Parent);
      case kInherentPriority: return FastInt64(v, t.InherentPriority);
      case kDue: {
        Time due;
        if (!FastTime(v, due)) return false;
        t.Due = due;
        return true;
      }
      case kEstimate: {
        Estimate e;
        bool ok = FastObject(v, kEstimateKeys, [&e](int f, element x) {
          if (f == 0) return FastDouble(x, e.Value);
          if (f == 1) return FastString(x, e.Who);
          return FastDouble(x, e.Confidence);
        });
        if (ok) t.Estimate = std::move(e);
        return ok;
      }
      case kState: return FastString(v, t.State);
      case kLease: {
        Lease l;
        bool ok = FastObject(v, kLeaseKeys, [&l](int f, element x) {
          return f == 0 ? FastString(x, l.HarnessID) : FastTime(x, l.Until);
        });
        if (ok) t.Lease = std::move(l);
        return ok;
      }
      case kHandoffRef: return FastString(v, t.HandoffRef);
      case kVersion: return FastInt64(v, t.Version);
      case kTitle: return FastString(v, t.Title);
      case kDescription: return FastString(v, t.Description);
      case kAcceptance: return FastStringList(v, t.Acceptance);
      case kQualityGate: return FastString(v, t.QualityGate);
      case kBlocker: return FastString(v, t.Blocker);
      case kBlockedAt: return FastTime(v, t.BlockedAt);
      case kLastPaneID: return FastString(v, t.LastPaneID);
      case kLastHarness: return FastString(v, t.LastHarness);
      case kPaneState: return FastString(v, t.PaneState);
      default: return false;
    }
  });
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
TaskDecoder::~TaskDecoder() = default;

Result<Task> TaskDecoder::Decode(std::string_view text) {
  if (text.size() <= kFastMaxBytes && !HasSurrogateEscape(text)) {
    element doc;
    if (!parser_->json.parse(text.data(), text.size()).get(doc)) {
      Task t;
      if (FastTask(doc, t)) return t;
    }
  }
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  return DecodeTask(*v);
}

}  // namespace velmora::domain
