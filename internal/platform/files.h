// Whole-file I/O and file-system queries. Errors carry the operation and the
// path ("open /x/y: No such file or directory"); callers never see errno.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/timefmt.h"

namespace velmora {

// Fails when the file is larger than max_bytes (the error names the limit).
[[nodiscard]] Result<std::string> ReadFile(const std::string& path,
                                           uint64_t max_bytes = uint64_t(1) << 30);
// Creates (with mode, subject to umask) or truncates, then writes all bytes.
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// Writes to a temporary file in the same directory, fsyncs it, renames it
// over path and fsyncs the directory: readers see the old or the new file,
// never a partial one. A new file gets new_mode; an existing one keeps its mode.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data,
                                     mode_t new_mode = 0600);
// mkdir -p; new directories get mode, existing ones are left untouched.
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode = 0755);
[[nodiscard]] Status RemoveFile(const std::string& path);  // missing file is not an error
[[nodiscard]] Status RemoveAll(const std::string& path);

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  uint64_t size = 0;
  Time mod_time;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;  // permission bits
};
// Status of path; nullopt-free: missing files are an error whose text ends in
// "No such file or directory"; use Exists() to test.
[[nodiscard]] Result<FileInfo> StatFile(const std::string& path);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);

// Paths matching a shell wildcard pattern (*, ?, [...]), sorted by byte order.
[[nodiscard]] Result<std::vector<std::string>> Glob(const std::string& pattern);
// Names in a directory (not "." or ".."), sorted.
[[nodiscard]] Result<std::vector<std::string>> ListDir(const std::string& path);

// Reads a file line by line: a line ends at "\n", a "\r" before it is
// dropped, the last line needs no "\n". Lines longer than max_line are
// skipped without being held in memory (counted in skipped()).
class LineReader {
 public:
  LineReader(int fd, size_t max_line);
  // Next line into *line; false at end of file. Read errors go to error().
  bool Next(std::string_view* line);
  const Error& error() const { return err_; }
  uint64_t skipped() const { return skipped_; }
  // Byte offset just after the last complete line returned.
  uint64_t offset() const { return offset_; }

 private:
  bool Fill();
  int fd_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  Error err_;
  uint64_t skipped_ = 0;
  uint64_t offset_ = 0;
  uint64_t consumed_ = 0;
};

// An open file descriptor closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
[[nodiscard]] Result<FileHandle> OpenRead(const std::string& path);

}  // namespace velmora
