// The process-wide logger: one line per message on standard error, prefixed
// with the local date and time ("2026/12/20 05:40:01 message"). Thread-safe.
#pragma once

#include <functional>
#include <string_view>

namespace velmora {

void Log(std::string_view message);

// Replaces the sink (tests); nullptr restores standard error. The sink gets
// the whole line without the trailing newline.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace velmora
