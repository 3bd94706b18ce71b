// The state file is read back after a restart, whatever a crash, a disk or
// a person left in it. Reading it must never crash, and a state that reads
// must save to text that reads back to the same state and saves to the same
// text again: a worker that restarts twice carries on as after once. The
// input is the file; it is also read as one lease record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/worker/state.h"

namespace {

using velmora::daemon::lease;
using velmora::daemon::workerState;
using velmora::fuzz::SameTime;
namespace json = velmora::json;

bool SameLease(const lease& a, const lease& b) {
  return a.HandoffRef == b.HandoffRef && a.Version == b.Version && SameTime(a.Until, b.Until);
}

bool SameState(const workerState& a, const workerState& b) {
  if (a.Cursor != b.Cursor || a.Sessions.size() != b.Sessions.size() || a.Tasks.size() != b.Tasks.size() ||
      a.Leases.size() != b.Leases.size()) {
    return false;
  }
  for (const auto& [id, s] : a.Sessions) {
    auto it = b.Sessions.find(id);
    if (it == b.Sessions.end()) return false;
    if (json::Encode(velmora::tolvar::EncodeSession(s)) != json::Encode(velmora::tolvar::EncodeSession(it->second))) {
      return false;
    }
  }
  for (const auto& [id, t] : a.Tasks) {
    auto it = b.Tasks.find(id);
    if (it == b.Tasks.end() || !Identical(t, it->second)) return false;
  }
  for (const auto& [id, l] : a.Leases) {
    auto it = b.Leases.find(id);
    if (it == b.Leases.end() || !SameLease(l, it->second)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto state = velmora::daemon::DecodeState(text)) {
    const std::string saved = velmora::daemon::EncodeState(*state);
    auto again = velmora::daemon::DecodeState(saved);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(SameState(*state, *again));
    FUZZ_CHECK(velmora::daemon::EncodeState(*again) == saved);
  }

  if (auto v = json::Parse(text)) {
    if (auto l = velmora::daemon::DecodeLeaseRecord(*v)) {
      auto back = json::Parse(json::Encode(velmora::daemon::EncodeLeaseRecord(*l)));
      FUZZ_CHECK(back.has_value());
      auto again = velmora::daemon::DecodeLeaseRecord(*back);
      FUZZ_CHECK(again.has_value() && SameLease(*l, *again));
    }
  }
  return 0;
}
