// tolvar-double: the agent host double as a program, for end-to-end tests and
// the demo. Serves on --socket PATH until SIGINT or SIGTERM; the first line on
// standard output is "listening on PATH"; one log line per request goes to
// standard error. Scripted from other processes through "_double.*" methods.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/platform/log.h"
#include "internal/platform/signals.h"
#include "testing/doubles/tolvar/tolvar_double.h"

int main(int argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      path = argv[++i];
    } else if (arg.starts_with("--socket=")) {
      path = std::string(arg.substr(9));
    } else {
      std::fprintf(stderr, "usage: tolvar-double --socket PATH\n");
      return 2;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: tolvar-double --socket PATH\n");
    return 2;
  }

  velmora::StopSignals stop(velmora::Context::Background(), {SIGINT, SIGTERM});
  auto host = velmora::testing::TolvarDouble::Start(path);
  if (!host) {
    velmora::Log("tolvar-double: " + host.error().Text());
    return 1;
  }
  (*host)->SetLog([](std::string_view line) { velmora::Log(std::string("tolvar-double: ") + std::string(line)); });
  std::printf("listening on %s\n", (*host)->address().c_str());
  std::fflush(stdout);

  // Sleeps in long slices until a stop signal ends the context.
  while (velmora::SleepFor(stop.context(), std::chrono::hours(1))) {
  }
  (*host)->Stop();
  return 0;
}
