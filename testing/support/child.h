// A program started in the background for end-to-end tests: its standard
// error (and output) go to a file that the test reads while it runs, and the
// test can signal it and wait for its exit status. Killed on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

// The directory of the programs under test (env VELMORA_BIN_DIR, set by CTest).
std::string BinDir();

class Child {
 public:
  // Starts argv with exactly env as its environment; output to log_path.
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        std::string log_path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Exit status (0-255), or 128+signal when killed; nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything the child wrote so far.
  std::string Log() const;
  // Waits until the log contains text; false on timeout or exit.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout);
  // Number of times text occurs in the log.
  size_t CountInLog(const std::string& text) const;
  // What it was started with, to start it again.
  const std::vector<std::string>& Argv() const { return argv_; }
  const std::map<std::string, std::string>& Env() const { return env_; }

 private:
  std::vector<std::string> argv_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_path_;
  // The tokens of a velmora-worker child (taken from its environment). When
  // it goes, its log is checked: no token anywhere, every line a dated record.
  std::vector<std::string> secrets_;
};

// Fails the running test when log holds one of the secrets or a line that
// does not begin with "YYYY/MM/DD HH:MM:SS ".
void ExpectCleanWorkerLog(const std::string& log, const std::vector<std::string>& secrets);

// Runs argv to completion with env; returns the exit status and output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult RunProgram(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls f every 20 ms until it holds or timeout passes; its last answer.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

}  // namespace velmora::testing
