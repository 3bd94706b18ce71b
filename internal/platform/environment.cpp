/*
 * Reads facts about the running process from the system: its environment, its user and the path of
 * its executable.
 */
#include "internal/platform/environment.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/platform/files.h"

extern char** environ;

namespace velmora {

// An unset variable and one set to nothing both give an empty string.
std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::map<std::string, std::string> ProcessEnvironment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // If a name occurs twice, emplace keeps the first entry.
    out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

unsigned UserID() { return static_cast<unsigned>(::getuid()); }

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  // readlink adds no terminator and returns the length, so the buffer is cut to it.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace velmora
