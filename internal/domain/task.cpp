#include "internal/domain/task.h"

namespace velmora::domain {

namespace {

json::Object EncodeEstimate(const Estimate& e) {
  json::Object o;
  o["value"] = e.Value;
  o["who"] = e.Who;
  o["confidence"] = e.Confidence;
  return o;
}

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

json::Object EncodeTask(const Task& t) {
  json::Object o;
  o["id"] = t.ID;
  o["source"] = t.Source;
  o["external_id"] = t.ExternalID;
  o["project"] = t.Project;
  o["capability"] = json::StringListOrNull(t.Capability);
  json::PutIfNotEmpty(o, "parent", t.Parent);
  o["inherent_priority"] = t.InherentPriority;
  if (t.Due) o["due"] = t.Due->RFC3339();
  if (t.Estimate) o["estimate"] = EncodeEstimate(*t.Estimate);
  o["state"] = t.State;
  if (t.Lease) o["lease"] = EncodeLease(*t.Lease);
  json::PutIfNotEmpty(o, "handoff_ref", t.HandoffRef);
  o["version"] = t.Version;
  json::PutIfNotEmpty(o, "title", t.Title);
  json::PutIfNotEmpty(o, "description", t.Description);
  if (!t.Acceptance.empty()) o["acceptance"] = t.Acceptance;
  json::PutIfNotEmpty(o, "quality_gate", t.QualityGate);
  json::PutIfNotEmpty(o, "blocker", t.Blocker);
  o["blocked_at"] = t.BlockedAt.RFC3339();
  json::PutIfNotEmpty(o, "last_pane_id", t.LastPaneID);
  json::PutIfNotEmpty(o, "last_harness_id", t.LastHarness);
  json::PutIfNotEmpty(o, "pane_state", t.PaneState);
  return o;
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
