// Catches the process's log lines while it lives, past their date and time,
// for tests of what the journal tells. One at a time; thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/log.h"

namespace velmora::testing {

class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.size() > kStamp ? line.substr(kStamp) : line);
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // The lines since the last Take, kept.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static constexpr size_t kStamp = 20;  // "YYYY/MM/DD HH:MM:SS "
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::testing
