/*
 * Keeps one Prometheus registry behind one mutex. Event methods add to counters and histograms as
 * things happen, while Publish compares the gauges with a snapshot and creates, sets or removes
 * series to match. Text that callers pass for a label goes through LabelValue first, so the maps
 * of known series and the registry use the same spelling. Those maps hold pointers into the
 * families, so a series must leave its map when it leaves its family. Readers copy the registry's
 * state under the lock and turn it into text after letting go.
 */
#include "internal/metrics/metrics.h"

#include <chrono>
#include <mutex>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace velmora::metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// A label whose values the worker's code names (steps, routes) stays far
// below this; should one ever not, the rest share one series.
constexpr size_t kMaxNamedValues = 64;
// Not counted among the 64: a family limited by kMaxNamedValues can show 64 named series and this
// one, 65 in all.
constexpr const char* kOther = "other";

// Converts through a floating-point duration, so fractions survive: 375 ms gives 0.375, not 0.
double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

std::string Name(std::string_view suffix) { return std::string(kPrefix) + std::string(suffix); }

// Passes run every 5 s and take well under a second when idle; a delivery
// in the loop can take minutes.
const Histogram::BucketBoundaries kPassBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
// Gates are test suites: seconds to the 30-minute default limit and past it.
const Histogram::BucketBoundaries kGateBuckets = {1, 5, 15, 30, 60, 120, 300, 600, 1200, 1800, 3600};
// One request, bounded at 60 s by default.
const Histogram::BucketBoundaries kRequestBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                     1,     2.5,  5,     10,   30,  60};

}  // namespace

struct WorkerMetrics::Impl {
  mutable std::mutex mu;
  // Must stay ahead of the families: members are initialised in declaration order, and each
  // family's initialiser registers with this. The registry owns the families; the references below
  // only name them.
  prometheus::Registry registry;

  Family<Counter>& passes = prometheus::BuildCounter()
                                .Name(Name("passes_total"))
                                .Help("Poll passes, by whether they ended without an error.")
                                .Register(registry);
  Family<Histogram>& passDuration = prometheus::BuildHistogram()
                                        .Name(Name("pass_duration_seconds"))
                                        .Help("How long each poll pass took.")
                                        .Register(registry);
  // Has no series until PassFinished first sets one, so a worker that has not finished a pass
  // shows no timestamp rather than 0.
  Family<Gauge>& lastPass = prometheus::BuildGauge()
                                .Name(Name("last_pass_timestamp_seconds"))
                                .Help("Unix time at which the last poll pass ended.")
                                .Register(registry);
  Family<Counter>& stepErrors = prometheus::BuildCounter()
                                    .Name(Name("step_errors_total"))
                                    .Help("Failures of a task's step, by step.")
                                    .Register(registry);
  Family<Counter>& rotations = prometheus::BuildCounter()
                                   .Name(Name("rotations_total"))
                                   .Help("Tasks released with a handoff and taken by the coordinator.")
                                   .Register(registry);
  Family<Counter>& deliveries = prometheus::BuildCounter()
                                    .Name(Name("deliveries_total"))
                                    .Help("Completions taken by the coordinator.")
                                    .Register(registry);
  Family<Histogram>& gateDuration = prometheus::BuildHistogram()
                                        .Name(Name("gate_duration_seconds"))
                                        .Help("How long each quality gate ran, by result.")
                                        .Register(registry);
  Family<Histogram>& requestDuration = prometheus::BuildHistogram()
                                           .Name(Name("coordinator_request_duration_seconds"))
                                           .Help("How long each coordinator request took, by route.")
                                           .Register(registry);
  Family<Counter>& requestFailures = prometheus::BuildCounter()
                                         .Name(Name("coordinator_request_failures_total"))
                                         .Help("Coordinator requests without an answer or with a status outside 2xx, by route.")
                                         .Register(registry);
  Family<Gauge>& sessions = prometheus::BuildGauge()
                                .Name(Name("sessions"))
                                .Help("Agent sessions, by harness and state.")
                                .Register(registry);
  Family<Gauge>& occupancy = prometheus::BuildGauge()
                                 .Name(Name("session_occupancy_ratio"))
                                 .Help("How full each session's context window was when last measured.")
                                 .Register(registry);
  Family<Gauge>& leaseLeft = prometheus::BuildGauge()
                                 .Name(Name("lease_seconds_left"))
                                 .Help("Seconds until each held lease ends.")
                                 .Register(registry);
  Family<Gauge>& agentHost = prometheus::BuildGauge()
                                 .Name(Name("agent_host_reachable"))
                                 .Help("1 when the agent host answered the last check, 0 when it did not.")
                                 .Register(registry);

  // Label values that already have a series of their own. Two sets, so that many steps cannot use
  // up the room for routes.
  std::set<std::string> steps, routes;
  // The series each Publish replaces, by their label value(s).
  std::map<std::pair<std::string, std::string>, Gauge*> sessionSeries;
  // The families own the gauges and Remove destroys them, so an entry must be erased along with
  // its gauge. SetOccupancy fills occupancySeries; Publish only prunes it.
  std::map<std::string, Gauge*> occupancySeries, leaseSeries;
  // Null while no series is shown, which differs from a series showing 0.
  Gauge* agentHostSeries = nullptr;

  Impl() {
    // Series without labels, and both results, exist from the start, so
    // that a rate over them is defined before the first event.
    passes.Add({{"result", "ok"}});
    passes.Add({{"result", "failed"}});
    // Add returns the existing metric when the labels are already known, so the later Add in
    // PassFinished observes into this same histogram, and the buckets given there change nothing.
    passDuration.Add({}, kPassBuckets);
    rotations.Add({});
    deliveries.Add({});
    gateDuration.Add({{"result", "passed"}}, kGateBuckets);
    gateDuration.Add({{"result", "failed"}}, kGateBuckets);
  }

  // value, or kOther once kMaxNamedValues others were seen.
  static std::string Named(std::set<std::string>& seen, std::string_view raw) {
    // Cleaned before the lookup, so the set compares what the label will show: two long names
    // equal in their first 128 bytes count as one. The caller must hold mu, since seen belongs to
    // Impl.
    std::string value = LabelValue(raw);
    if (seen.count(value) != 0) return value;
    // The lookup above comes first, so once the set is full the 64 known values keep their own
    // series and only new ones fall under "other".
    if (seen.size() >= kMaxNamedValues) return kOther;
    seen.insert(value);
    return value;
  }
};

// Shares ownership of Impl, so a scraper that still holds this can collect after the WorkerMetrics
// is gone. Collect returns copies, and the lock is free again before they are serialised.
class LockedCollectable : public prometheus::Collectable {
 public:
  explicit LockedCollectable(std::shared_ptr<WorkerMetrics::Impl> impl) : impl_(std::move(impl)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::lock_guard lock(impl_->mu);
    return impl_->registry.Collect();
  }

 private:
  std::shared_ptr<WorkerMetrics::Impl> impl_;
};

WorkerMetrics::WorkerMetrics() : impl_(std::make_shared<Impl>()) {}
WorkerMetrics::~WorkerMetrics() = default;

void WorkerMetrics::PassFinished(Duration took, bool ok, Time ended) {
  std::lock_guard lock(impl_->mu);
  impl_->passes.Add({{"result", ok ? "ok" : "failed"}}).Increment();
  impl_->passDuration.Add({}, kPassBuckets).Observe(Seconds(took));
  // Dividing by a floating 1e9 keeps the fraction: 500000000 ns adds 0.5 to the whole seconds.
  impl_->lastPass.Add({}).Set(static_cast<double>(ended.UnixSeconds()) + ended.Nanos() / 1e9);
}

void WorkerMetrics::StepFailed(std::string_view step) {
  std::lock_guard lock(impl_->mu);
  impl_->stepErrors.Add({{"step", Impl::Named(impl_->steps, step)}}).Increment();
}

void WorkerMetrics::Rotated() {
  std::lock_guard lock(impl_->mu);
  impl_->rotations.Add({}).Increment();
}

void WorkerMetrics::Delivered() {
  std::lock_guard lock(impl_->mu);
  impl_->deliveries.Add({}).Increment();
}

void WorkerMetrics::GateFinished(Duration took, bool passed) {
  std::lock_guard lock(impl_->mu);
  impl_->gateDuration.Add({{"result", passed ? "passed" : "failed"}}, kGateBuckets).Observe(Seconds(took));
}

void WorkerMetrics::CoordinatorRequest(std::string_view route, Duration took, bool failed) {
  std::lock_guard lock(impl_->mu);
  // One result labels both families, so a route past the bound falls under "other" in each of
  // them.
  const std::string value = Impl::Named(impl_->routes, route);
  impl_->requestDuration.Add({{"route", value}}, kRequestBuckets).Observe(Seconds(took));
  // Runs on success too, because Add is what creates the series at 0. Under the if, a route
  // without failures would have no failure series.
  Counter& failures = impl_->requestFailures.Add({{"route", value}});
  if (failed) failures.Increment();
}

// May run before a Publish names the task. The series then lasts until a Publish whose
// sessionTasks lacks it.
void WorkerMetrics::SetOccupancy(std::string_view task_id, double fraction) {
  std::lock_guard lock(impl_->mu);
  const std::string task = LabelValue(task_id);
  auto it = impl_->occupancySeries.find(task);
  if (it == impl_->occupancySeries.end()) {
    // At the bound a new task is dropped without a sign, while the tasks already in the map keep
    // updating. Room comes back when Publish removes some.
    if (impl_->occupancySeries.size() >= kMaxTaskSeries) return;
    it = impl_->occupancySeries.emplace(task, &impl_->occupancy.Add({{"task", task}})).first;
  }
  it->second->Set(fraction);
}

// Sessions and leases follow one pattern: build the wanted values under cleaned labels, remove the
// series that are not wanted, then create or set the rest. The lock is held across all of it.
void WorkerMetrics::Publish(const Snapshot& s) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;

  std::map<std::pair<std::string, std::string>, int64_t> sessions;
  // Adds rather than assigns, because two raw keys can clean to the same pair of labels: counts of
  // 2 and 3 then show as 5.
  for (const auto& [key, n] : s.sessions) sessions[{LabelValue(key.first), LabelValue(key.second)}] += n;
  for (auto it = m.sessionSeries.begin(); it != m.sessionSeries.end();) {
    if (sessions.count(it->first) == 0) {
      // Remove needs the pointer, so it comes before the erase, which also yields the next valid
      // iterator.
      m.sessions.Remove(it->second);
      it = m.sessionSeries.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [key, n] : sessions) {
    // For a new key operator[] inserts a null pointer, the sign that the gauge has yet to be
    // created. The reference then stores it in the map.
    Gauge*& g = m.sessionSeries[key];
    if (g == nullptr) g = &m.sessions.Add({{"harness", key.first}, {"state", key.second}});
    g->Set(static_cast<double>(n));
  }

  // The snapshot carries no occupancy values, so this part only removes. A task that stays keeps
  // the fraction SetOccupancy last gave it.
  std::set<std::string> with_session;
  for (const std::string& id : s.sessionTasks) with_session.insert(LabelValue(id));
  for (auto it = m.occupancySeries.begin(); it != m.occupancySeries.end();) {
    if (with_session.count(it->first) == 0) {
      m.occupancy.Remove(it->second);
      it = m.occupancySeries.erase(it);
    } else {
      ++it;
    }
  }

  std::map<std::string, double> leases;
  for (const auto& [id, left] : s.leaseSecondsLeft) {
    // The source map is sorted by ID, so past the bound the first 1000 distinct labels in ID order
    // stay. If two IDs clean to the same label, emplace keeps the first one's seconds.
    if (leases.size() >= kMaxTaskSeries) break;
    leases.emplace(LabelValue(id), left);
  }
  // Removing before adding keeps the family within the bound even when all leases change at once.
  // A lease cut off above loses its series just as an ended one does.
  for (auto it = m.leaseSeries.begin(); it != m.leaseSeries.end();) {
    if (leases.count(it->first) == 0) {
      m.leaseLeft.Remove(it->second);
      it = m.leaseSeries.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [task, left] : leases) {
    Gauge*& g = m.leaseSeries[task];
    if (g == nullptr) g = &m.leaseLeft.Add({{"task", task}});
    g->Set(left);
  }

  // Without a check the series is removed, so an earlier answer does not stay on show as if it
  // were current.
  if (s.agentHostReachable) {
    if (m.agentHostSeries == nullptr) m.agentHostSeries = &m.agentHost.Add({});
    m.agentHostSeries->Set(*s.agentHostReachable ? 1 : 0);
  } else if (m.agentHostSeries != nullptr) {
    m.agentHost.Remove(m.agentHostSeries);
    // Remove has destroyed the gauge; the null makes the next check create a new one instead of
    // writing through a dead pointer.
    m.agentHostSeries = nullptr;
  }
}

std::string WorkerMetrics::Text() const {
  std::vector<prometheus::MetricFamily> families;
  {
    std::lock_guard lock(impl_->mu);
    families = impl_->registry.Collect();
  }
  return prometheus::TextSerializer().Serialize(families);
}

std::shared_ptr<prometheus::Collectable> WorkerMetrics::Collectable() const {
  return std::make_shared<LockedCollectable>(impl_);
}

std::string LabelValue(std::string_view raw) {
  // Redacts the whole input before the cut. Cutting first could leave part of a secret at the end,
  // too short to be recognised.
  const std::string redacted = Redact(raw);
  std::string_view rest = redacted;
  std::string out;
  while (!rest.empty()) {
    DecodedRune r = DecodeRune(rest);
    // A broken byte decodes as kRuneError with size 1. A genuine U+FFFD in the input has size 3
    // and is copied like any other character.
    const bool invalid = r.rune == kRuneError && r.size == 1;
    // U+FFFD takes three bytes in UTF-8, so one bad byte grows to three. The bound is on the
    // output: after 126 bytes a bad byte would make 129, and the loop stops.
    const size_t n = invalid ? 3 : r.size;
    if (out.size() + n > kMaxLabelBytes) break;
    if (invalid) {
      AppendRune(out, kRuneError);
    } else {
      out.append(rest.substr(0, r.size));
    }
    // Advances by the bytes read, not the bytes written, which differ for a bad byte.
    rest.remove_prefix(r.size);
  }
  return out;
}

}  // namespace velmora::metrics
