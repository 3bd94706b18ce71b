// The agent host's method names, as they travel in a request's "method"
// member. The one place they are written: the client's typed calls, the
// agent hosts of this project (the tmux host, the test double) and the tests
// that look for a method among recorded requests all name them from here, so
// that a renamed method cannot leave one speaker behind. Constants only.
#pragma once

#include <string_view>

namespace velmora::tolvar {

inline constexpr std::string_view kPing = "ping";

inline constexpr std::string_view kWorktreeCreate = "worktree.create";
inline constexpr std::string_view kWorktreeOpen = "worktree.open";

inline constexpr std::string_view kPaneGet = "pane.get";
inline constexpr std::string_view kPaneRead = "pane.read";
inline constexpr std::string_view kPaneSendText = "pane.send_text";
inline constexpr std::string_view kPaneSendKeys = "pane.send_keys";
inline constexpr std::string_view kPaneReleaseAgent = "pane.release_agent";
inline constexpr std::string_view kPaneClose = "pane.close";

inline constexpr std::string_view kAgentStart = "agent.start";
inline constexpr std::string_view kAgentGet = "agent.get";
inline constexpr std::string_view kAgentPrompt = "agent.prompt";
// Sent by an agent about itself, not by the worker.
inline constexpr std::string_view kAgentReportStatus = "agent.report_status";

}  // namespace velmora::tolvar
