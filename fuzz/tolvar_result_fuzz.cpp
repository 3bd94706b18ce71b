// The results of the agent host's methods have whatever shape the host
// gives them. Each call that decodes one (pane.get, pane.read, agent.get and
// the status read from its record, worktree.create, agent.start and the
// attach checks after it) must take any result without crashing, and a session decoded from one must encode
// to text that decodes to the same session and the same text again. The
// input is the result; every exchange gets it in a well-formed reply.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/harness/pane_status.h"
#include "internal/tolvar/agent.h"
#include "internal/tolvar/agent_status.h"
#include "internal/tolvar/pane.h"
#include "internal/tolvar/session.h"
#include "internal/tolvar/tolvar.h"

namespace {

using velmora::Result;
namespace json = velmora::json;
namespace tolvar = velmora::tolvar;

void CheckSession(const tolvar::Session& s) {
  const std::string text = json::Encode(tolvar::EncodeSession(s));
  auto v = json::Parse(text);
  FUZZ_CHECK(v.has_value());
  auto again = tolvar::DecodeSession(*v);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::Encode(tolvar::EncodeSession(*again)) == text);
}

// Every wait of the start-up at zero: one attempt of each step.
tolvar::StartTimings NoWaits() {
  tolvar::StartTimings t;
  t.boot_retry_window = t.boot_retry_delay = std::chrono::seconds(0);
  t.claude_trust_observe_window = t.claude_trust_clear_window = t.claude_trust_poll = std::chrono::seconds(0);
  t.agent_attach_window = t.agent_attach_poll = std::chrono::seconds(0);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view result(reinterpret_cast<const char*>(data), size);
  const std::string reply = "{\"id\":\"1\",\"result\":" + std::string(result) + "}\n";

  if (auto v = json::Parse(result)) {
    if (auto s = tolvar::DecodeSession(*v)) CheckSession(*s);
  }

  tolvar::Client client("fuzz.sock");
  client.SetDial([&]() -> Result<std::unique_ptr<velmora::Conn>> {
    return std::make_unique<velmora::fuzz::ScriptedConn>(reply, 0);
  });
  const velmora::Context ctx = velmora::Context::Background();
  (void)tolvar::GetPane(ctx, client, "p1");
  (void)tolvar::ReadPane(ctx, client, "p1", "");
  if (auto agent = tolvar::GetAgent(ctx, client, "cl-t1")) {
    FUZZ_CHECK(agent->is_object() || agent->is_null());
    (void)velmora::harness::statusFromAgentResult(*agent);
  }
  (void)tolvar::paneAgentAttached(ctx, client, "p1");

  auto path = tolvar::Worktree(ctx, client, "/base", "/wt/t1");
  if (path && !client.RootPane("/wt/t1").empty()) {
    for (const char* harness : {"codex", "claude"}) {
      if (auto s = tolvar::StartAgent(ctx, client, "/wt/t1", harness, "t1", NoWaits())) {
        FUZZ_CHECK(s->PaneID == client.RootPane("/wt/t1") && s->Harness == harness);
        CheckSession(*s);
      }
    }
  }
  return 0;
}
