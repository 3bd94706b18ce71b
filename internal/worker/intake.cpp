#include "internal/worker/intake.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/worker/loop.h"
#include "internal/worker/panes.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/tolvar/close_pane.h"

namespace velmora::daemon {

namespace {

struct leasePayload {
  std::string harness_id;
  std::string handoff_ref;
  int64_t until_ns = 0;
};

// The payload as a value; an absent payload reads as null.
Result<json::Value> Payload(const domain::Event& e) {
  if (e.Payload.empty()) return json::Value();
  return json::Parse(e.Payload);
}

// "TaskLeased": the holder and handoff reference must decode; "until_ns" is
// read on its own, and a bad value leaves the epoch.
Result<leasePayload> DecodeLeased(const domain::Event& e) {
  auto v = Payload(e);
  if (!v) return Fail(v.error());
  leasePayload p;
  json::Reader r(*v);
  r.String("harness_id", p.harness_id).String("handoff_ref", p.handoff_ref);
  VELMORA_TRY(r.Done());
  json::Reader until(*v);
  until.Int64("until_ns", p.until_ns);
  if (!until.ok()) p.until_ns = 0;
  return p;
}

// "TaskLeaseRenewed": the holder and "until_ns" decode together or not at all.
Result<leasePayload> DecodeRenewed(const domain::Event& e) {
  auto v = Payload(e);
  if (!v) return Fail(v.error());
  leasePayload p;
  json::Reader r(*v);
  r.String("harness_id", p.harness_id).Int64("until_ns", p.until_ns);
  VELMORA_TRY(r.Done());
  return p;
}

}  // namespace

std::optional<domain::Task> created(const domain::Event& e) {
  if (e.Type != domain::kTaskCreated) return std::nullopt;
  auto v = Payload(e);
  if (!v) return std::nullopt;
  domain::Task t;
  json::Reader r(*v);
  r.String("source", t.Source)
      .String("external_id", t.ExternalID)
      .String("project", t.Project)
      .StringList("capability", t.Capability)
      .String("title", t.Title)
      .String("description", t.Description)
      .StringList("acceptance", t.Acceptance)
      .String("quality_gate", t.QualityGate);
  if (!r.ok() || t.Source.empty() || t.ExternalID.empty() || t.Project.empty()) return std::nullopt;
  t.ID = e.TaskID;
  return t;
}

void takeIn(const Context& ctx, worker& w, const domain::Event& e) {
  if (auto t = created(e)) w.state.tasks[t->ID] = std::move(*t);

  if (e.Type == domain::kTaskLeased) {
    auto p = DecodeLeased(e);
    if (p && p->harness_id == w.settings.harnessID) {
      w.state.leases[e.TaskID] = lease{p->handoff_ref, e.Version, Time::FromUnixNanosLocal(p->until_ns)};
    }
  } else if (e.Type == domain::kTaskLeaseRenewed) {
    auto p = DecodeRenewed(e);
    if (p && p->harness_id == w.settings.harnessID) {
      lease& l = w.state.leases[e.TaskID];
      l.Version = e.Version;
      l.Until = Time::FromUnixNanosLocal(p->until_ns);
    }
  } else if (e.Type == domain::kTaskCompleted) {
    w.state.leases.erase(e.TaskID);
    auto it = w.state.sessions.find(e.TaskID);
    if (it != w.state.sessions.end()) {
      if (w.services.tolvar != nullptr) {
        // A pane found gone is taken from the session: nothing to close.
        std::string why;
        if (checkPane(ctx, w, e.TaskID, &why) == paneState::kUnknown) {
          recordError(w, Wrap("close completed pane " + e.TaskID, Error(why)));
          return;
        }
        auto st = tolvar::ClosePane(ctx, *w.services.tolvar, it->second.PaneID);
        if (!st) {
          // The session stays and the cursor does not pass this event, so
          // the next pass sees it again and retries the close.
          recordError(w, Wrap("close completed pane " + e.TaskID, st.error()));
          return;
        }
        const std::string marker_dir = JoinPath(it->second.Worktree, ".velmora");
        (void)RemoveFile(JoinPath(marker_dir, "done"));
        std::error_code ignored;
        std::filesystem::remove(marker_dir, ignored);  // only when empty
      }
      w.state.sessions.erase(it);
    }
  } else if (e.Type == domain::kTaskReleased || e.Type == domain::kTaskFailed ||
             e.Type == domain::kTaskBlocked) {
    w.state.leases.erase(e.TaskID);
    w.state.sessions.erase(e.TaskID);
  }

  if (e.Seq > w.state.cursor) w.state.cursor = e.Seq;
}

namespace {

// The listed tasks that differ from the cache, in list order and each ID
// once with its last listing, kept until the whole list has been read: a
// list that fails half way changes nothing, and the tasks that match the
// cache, nearly all of a large list on a quiet pass, are neither kept nor
// stored again.
class listedTasks {
 public:
  explicit listedTasks(const TaskCache& cache) : cache_(cache) {}

  // Takes t's content when it is kept.
  void Add(domain::Task& t) {
    if (auto pending = index_.find(t.ID); pending != index_.end()) {
      changed_[pending->second] = std::move(t);
      return;
    }
    auto cached = cache_.find(t.ID);
    if (cached != cache_.end() && domain::Identical(cached->second, t)) return;
    index_.emplace(t.ID, changed_.size());
    changed_.push_back(std::move(t));
  }

  // The task as the list has it so far: pending or cached.
  const domain::Task* Current(const std::string& id) const {
    if (auto pending = index_.find(id); pending != index_.end()) return &changed_[pending->second];
    auto cached = cache_.find(id);
    return cached == cache_.end() ? nullptr : &cached->second;
  }

  void StoreIn(worker& w) {
    for (domain::Task& t : changed_) {
      std::string id = t.ID;
      w.state.tasks[id] = std::move(t);
    }
  }

 private:
  const TaskCache& cache_;
  std::vector<domain::Task> changed_;
  std::unordered_map<std::string, size_t> index_;
};

// The ID of a task text that starts {"id":"...", when it holds no escape:
// how the coordinator writes every task, and enough to find its fingerprint.
std::optional<std::string_view> QuickID(std::string_view text) {
  constexpr std::string_view kHead = "{\"id\":\"";
  if (!text.starts_with(kHead)) return std::nullopt;
  const size_t end = text.find_first_of("\"\\", kHead.size());
  if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
  return text.substr(kHead.size(), end - kHead.size());
}

bool LeasedTo(const domain::Task& t, const std::string& harness_id) {
  return t.State == domain::kTaskStateLeased && t.Lease && t.Lease->HarnessID == harness_id;
}

// Reads the task list into the cache, noting in *noted (when given) every
// task leased to this worker. Nothing is stored unless the whole list reads.
Status readTaskList(const Context& ctx, worker& w, std::map<std::string, lease>* noted) {
  const bool known = w.cache.listedValid && w.cache.listedAt == w.state.tasks.changes();
  if (!known) w.cache.listed.Clear();
  w.cache.listedValid = false;  // until this list is read whole and stored
  listedTasks listed(w.state.tasks);
  domain::TaskDecoder decoder;
  domain::Task t;  // reused for every task that must be decoded
  auto note = [noted](const domain::Task& task) {
    if (noted != nullptr) (*noted)[task.ID] = lease{task.HandoffRef, task.Version, task.Lease->Until};
  };
  // Each ID's entry is the print of its latest listing read so far, whose
  // task is what listed.Current gives: the cache, or the change pending.
  auto st = w.services.api.EachTaskText(ctx, [&](std::string_view text) -> Status {
    const std::optional<std::string_view> id = QuickID(text);
    const uint64_t key = id ? ListedPrints::IDKey(*id) : 0;
    if (id && known) w.cache.listed.Prefetch(key);
    const uint64_t print = Fingerprint(text);
    if (id && known) {
      const ListedPrints::Entry* seen = w.cache.listed.Find(key);
      if (seen != nullptr && seen->print == print) {
        if (seen->mine) {
          if (const domain::Task* current = listed.Current(std::string(*id)); current != nullptr && current->Lease) {
            note(*current);
          }
        }
        return Ok();
      }
    }
    if (Status decoded = decoder.Decode(text, t); !decoded) {
      // One bad record must not fail every quiet pass: it is left out.
      const std::string what = "task " + (id ? Quote(*id) : std::string("record")) + " of the task list skipped";
      recordError(w, Wrap(what, decoded.error()));
      Log(what + ": " + decoded.error().Text());
      return Ok();
    }
    const bool mine = LeasedTo(t, w.settings.harnessID);
    if (mine) note(t);
    if (id && *id == t.ID) w.cache.listed.Put(key, print, mine);
    listed.Add(t);
    return Ok();
  });
  if (!st) {
    w.cache.listed.Clear();
    return st;
  }
  listed.StoreIn(w);
  w.cache.listedAt = w.state.tasks.changes();
  w.cache.listedValid = true;
  return Ok();
}

}  // namespace

Status reconcileLeases(const Context& ctx, worker& w) {
  std::map<std::string, lease> noted;
  auto st = readTaskList(ctx, w, &noted);
  if (!st) return Fail(Wrap("reconcile leased tasks", st.error()));
  w.state.leases = std::move(noted);
  return Ok();
}

Status hydrate(const Context& ctx, worker& w) {
  for (const auto& [task_id, l] : w.state.leases) {
    if (w.state.tasks.count(task_id) != 0) continue;
    auto st = readTaskList(ctx, w, nullptr);
    if (!st) return Fail(Wrap("hydrate leased task " + task_id, st.error()));
    return Ok();
  }
  return Ok();
}

}  // namespace velmora::daemon
