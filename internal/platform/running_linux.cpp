/*
 * Answers by scanning the numeric entries of /proc: a process's name is compared first, and its
 * working-directory link is read just when the name matches. The given directory is resolved once
 * up front, since the kernel's link shows a path free of symlinks. The first match ends the scan.
 */
#include "internal/platform/running.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include "internal/platform/files.h"

namespace velmora {

namespace {

// The target of a link, "" when it cannot be read.
std::string LinkTarget(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminator and cuts silently, so a result that fills the buffer counts as
  // unreadable.
  return n <= 0 || static_cast<size_t>(n) >= sizeof buf ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string Resolved(const std::string& dir) {
  char buf[PATH_MAX];
  return ::realpath(dir.c_str(), buf) == nullptr ? dir : std::string(buf);
}

}  // namespace

bool ProcessRunsIn(std::string_view name, const std::string& dir) {
  const std::string root = Resolved(dir);
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string pid = entry->d_name;
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    auto comm = ReadFile("/proc/" + pid + "/comm", 64);
    if (!comm) continue;
    std::string_view command = *comm;
    if (!command.empty() && command.back() == '\n') command.remove_suffix(1);
    if (command != name) continue;
    const std::string cwd = LinkTarget("/proc/" + pid + "/cwd");
    // The slash test keeps siblings apart: with root /w/a, /w/a/sub matches but /w/ab does not.
    if (cwd == root || (cwd.size() > root.size() && cwd.starts_with(root) && cwd[root.size()] == '/')) return true;
  }
  return false;
}

}  // namespace velmora
