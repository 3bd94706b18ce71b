// Starts as the worker does (loading the state file, which removes what a
// killed save left), then saves the worker state in a loop, each state
// larger than the last, until killed: the crash test kills it mid-save and
// reads what is on disk.
#include <cstdio>
#include <string>

#include "internal/worker/state.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: state-saver PATH\n");
    return 2;
  }
  velmora::daemon::worker w;
  w.settings.statePath = argv[1];
  if (auto loaded = velmora::daemon::load(w); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().Text().c_str());
    return 1;
  }
  for (uint64_t i = 1;; ++i) {
    w.state.cursor = i;
    velmora::domain::Task t;
    t.ID = "task-" + std::to_string(i % 500);
    t.Description = std::string(200 + i % 4000, 'x');
    w.state.tasks[t.ID] = t;
    if (!velmora::daemon::save(w)) return 1;
    if (i == 1) std::fprintf(stdout, "saving\n"), std::fflush(stdout);
  }
}
