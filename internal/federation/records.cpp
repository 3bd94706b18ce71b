/*
 * Turns health reports, captures and commands into JSON objects field by field, and reads captures
 * and commands back. Encoder and decoder of a record share their key strings, so a key changed in
 * one has to change in the other. Health reports are only encoded here.
 */
#include "internal/federation/records.h"

namespace velmora::federation {

json::Object EncodeWorkerHealth(const WorkerHealth& h) {
  json::Object o;
  o["tolvar_status"] = h.TolvarStatus;
  o["checked_at"] = h.CheckedAt.RFC3339();
  // An empty string leaves its key out, so a reader has to take a missing key as empty. "error_at"
  // is written even when "last_error" is left out.
  json::PutIfNotEmpty(o, "active_task_id", h.ActiveTask);
  json::PutIfNotEmpty(o, "active_pane_id", h.ActivePane);
  json::PutIfNotEmpty(o, "last_error", h.LastError);
  o["error_at"] = h.ErrorAt.RFC3339();
  return o;
}

json::Object EncodeCapture(const Capture& c) {
  json::Object o;
  o["task_id"] = c.TaskID;
  o["pane_id"] = c.PaneID;
  o["text"] = c.Text;
  o["revision"] = c.Revision;
  o["at"] = c.At.RFC3339();
  return o;
}

Result<Capture> DecodeCapture(const json::Value& v) {
  Capture c;
  json::Reader r(v);
  r.String("task_id", c.TaskID)
      .String("pane_id", c.PaneID)
      .String("text", c.Text)
      .Uint64("revision", c.Revision)
      .Time("at", c.At);
  // The reads above are chained with no check between them. A failure surfaces here, before a
  // half-filled record could be returned.
  VELMORA_TRY(r.Done());
  return c;
}

json::Object EncodeCommand(const Command& c) {
  json::Object o;
  o["id"] = c.ID;
  o["task_id"] = c.TaskID;
  o["kind"] = c.Kind;
  o["pane_id"] = c.PaneID;
  o["capture_revision"] = c.CaptureRevision;
  o["created_at"] = c.CreatedAt.RFC3339();
  o["status"] = c.Status;
  json::PutIfNotEmpty(o, "error", c.Error);
  return o;
}

Result<Command> DecodeCommand(const json::Value& v) {
  Command c;
  json::Reader r(v);
  r.String("id", c.ID)
      .String("task_id", c.TaskID)
      .String("kind", c.Kind)
      .String("pane_id", c.PaneID)
      .Uint64("capture_revision", c.CaptureRevision)
      .Time("created_at", c.CreatedAt)
      .String("status", c.Status)
      .String("error", c.Error);
  VELMORA_TRY(r.Done());
  return c;
}

}  // namespace velmora::federation
