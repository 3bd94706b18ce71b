// The size of an agent's context window, against which its occupancy is
// measured. The operator can fix it for every agent with
// VELMORA_CONTEXT_WINDOW; otherwise Codex says in its rollout what its model
// has, and Claude and OpenCode get the size of their usual models. Pure
// functions; safe across threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/platform/error.h"

namespace velmora::harness {

inline constexpr std::string_view kContextWindowEnv = "VELMORA_CONTEXT_WINDOW";
inline constexpr int64_t kClaudeContextWindow = 200'000;
inline constexpr int64_t kOpenCodeContextWindow = 200'000;
inline constexpr int64_t kCodexContextWindow = 258'400;

// The window in tokens of an agent of `harness`. `setting` is the value of
// VELMORA_CONTEXT_WINDOW ("" when unset): a positive decimal integer that
// overrides everything else. Otherwise: for "codex", `transcript_window`
// when positive (TranscriptReading::window: the model_context_window of the
// rollout's last token_count event that names one), else 258400; 200000 for
// "claude" and "opencode"; 0 (no size, so occupancy 0) for any other name.
// Fails when setting is neither empty nor a positive integer:
// VELMORA_CONTEXT_WINDOW: want a positive integer, got "1.5e5".
[[nodiscard]] Result<int64_t> ContextWindow(std::string_view harness, std::string_view setting,
                                            int64_t transcript_window);

}  // namespace velmora::harness
