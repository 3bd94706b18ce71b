/*
 * Runs a program as a child process with its output in a log file, and learns of its exit and its
 * output by polling. Wait and WaitForLog may each reap the child and then record the exit in
 * status_, so later calls neither signal nor wait for a pid that is gone. The destructor kills and
 * reaps a child still unaccounted for, then checks the log if secrets were collected at the start.
 */
#include "testing/support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/spawn.h"

namespace velmora::testing {

std::string BinDir() {
  const char* dir = std::getenv("VELMORA_BIN_DIR");
  return dir != nullptr ? dir : "bin";
}

Child::Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
             std::string log_path)
    : argv_(argv), env_(env), log_path_(std::move(log_path)) {
  // The daemon's log is checked; its commands (check) print a report, not log records.
  const bool worker = argv.size() == 1 && (argv[0] == "velmora-worker" || argv[0].ends_with("/velmora-worker"));
  for (const char* name : {"VELMORA_WORKER_TOKEN", "VELMORA_FEDERATION_ADMIT_TOKEN"}) {
    // An empty token is left out, because find("") matches at position 0 and would fail the check
    // for every log.
    if (auto it = env.find(name); worker && it != env.end() && !it->second.empty()) secrets_.push_back(it->second);
  }
  pid_t pid = -1;
  const int rc = SpawnLogged(argv, env, log_path_, false, &pid);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return;
  }
  pid_ = pid;
}

Child::~Child() {
  // Once status_ is set the child has been reaped, and its pid may belong to another process.
  // After SIGKILL the blocking waitpid makes sure the child is gone before its log is checked.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (pid_ > 0 && !secrets_.empty()) ExpectCleanWorkerLog(Log(), secrets_);
}

void ExpectCleanWorkerLog(const std::string& log, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a token in the worker's log:\n" << log;
  }
  std::istringstream lines(log);
  std::string line;
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
    }
    return true;
  };
  while (std::getline(lines, line)) {
    // The size test keeps every fixed position in range and asks for at least one character after
    // the 20-character stamp.
    bool dated = line.size() > 20 && digits(0, 4) && line[4] == '/' && digits(5, 2) && line[7] == '/' &&
                 digits(8, 2) && line[10] == ' ' && digits(11, 2) && line[13] == ':' && digits(14, 2) &&
                 line[16] == ':' && digits(17, 2) && line[19] == ' ';
    EXPECT_TRUE(dated) << "not a log record: " << line;
  }
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // Polled before the deadline is checked, so a zero timeout still collects a child that has
    // already exited.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Child::Log() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Child::CountInLog(const std::string& text) const {
  std::string log = Log();
  size_t n = 0;
  // Matches are counted without overlap: "aa" occurs twice in "aaaa", at 0 and 2.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

bool Child::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    if (status_) return false;
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The log is read again, as the child may have written text after the read above and before
      // its exit.
      return Log().find(text) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunResult RunProgram(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout) {
  char tmpl[] = "/tmp/velmora-run-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  RunResult result;
  {
    // The inner scope destroys the Child before the unlink, since its destructor may still have to
    // kill the program and read the log.
    Child child(std::move(argv), env, tmpl);
    auto st = child.Wait(timeout);
    // -1 stands for a program that did not start or ran past the timeout.
    result.status = st ? *st : -1;
    result.output = child.Log();
  }
  ::unlink(tmpl);
  return result;
}

}  // namespace velmora::testing
