/*
 * Chooses a context window by precedence: a valid operator setting first, then for Codex the
 * rollout's own figure, then a fixed size per harness.
 */
#include "internal/harness/context_window.h"

#include <charconv>
#include <string>

#include "internal/platform/text.h"

namespace velmora::harness {

Result<int64_t> ContextWindow(std::string_view harness, std::string_view setting,
                              int64_t transcript_window) {
  if (!setting.empty()) {
    std::string_view digits = TrimSpace(setting);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars alone accepts a minus sign and stops quietly at the first other character,
    // reading "1.5e5" as 1; overflow shows up in ec.
    bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!all_digits || ec != std::errc() || end != digits.data() + digits.size() || v <= 0) {
      return Fail(std::string(kContextWindowEnv) + ": want a positive integer, got " + Quote(setting));
    }
    return v;
  }
  if (harness == "codex") return transcript_window > 0 ? transcript_window : kCodexContextWindow;
  if (harness == "claude") return kClaudeContextWindow;
  if (harness == "opencode") return kOpenCodeContextWindow;
  return 0;
}

}  // namespace velmora::harness
