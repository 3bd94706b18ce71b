// The record of typed commands is what keeps an answer from being typed
// twice across a restart, so it must read back as written: any record that
// reads must write text that reads back to the same entries and writes the
// same text again, and no input may crash the reader. The input is the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/worker/controls.h"

namespace {

using velmora::daemon::worker;

bool Same(const std::vector<worker::typedCommand>& a, const std::vector<worker::typedCommand>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The record keeps the instant, written in UTC.
    if (a[i].ID != b[i].ID || a[i].Delivered != b[i].Delivered || a[i].Note != b[i].Note ||
        a[i].Resolved != b[i].Resolved || !(a[i].At == b[i].At)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = velmora::daemon::DecodeTypedCommands(text);
  if (!list) return 0;
  const std::string written = velmora::daemon::EncodeTypedCommands(*list);
  auto again = velmora::daemon::DecodeTypedCommands(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(Same(*list, *again));
  FUZZ_CHECK(velmora::daemon::EncodeTypedCommands(*again) == written);
  return 0;
}
