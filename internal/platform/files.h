// Whole-file I/O and file-system queries. Errors carry the operation and the
// path ("open /x/y: No such file or directory"); callers never see errno.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/timefmt.h"

namespace velmora {

// "file does not exist": in the cause chain of every file error for a path
// that is missing, so callers can ask IsError(err, ErrNotExist).
extern const Error ErrNotExist;

// "op path: <system message>", the one form every file error takes
// (PathError("open", "/x/y", ENOENT) is "open /x/y: No such file or directory",
// and wraps ErrNotExist).
Error PathError(std::string_view op, std::string_view path, int errnum);
// "op: <system message>" for calls that have no path.
Error SysError(std::string_view op, int errnum);
// The system's message for errnum ("No such file or directory").
std::string ErrnoText(int errnum);

// Fails when the file is larger than max_bytes (the error names the limit).
// Follows links and waits on a FIFO: only for the process's own files; what
// a worktree, a transcript directory or a repository holds is read with
// ReadRegularFile.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path,
                                           uint64_t max_bytes = uint64_t(1) << 30);

// How a file that someone else may have planted is opened.
struct OpenOptions {
  // Whether a symbolic link at path itself is followed (links in the
  // directories above it always are). False where the file's own name is
  // what counts: a link there could lead out of the worktree.
  bool follow_links = false;
};
// The whole content of the file OpenRegularFile (below) opens; fails with "read
// <path>: longer than N bytes" when it holds more than max_bytes, before
// reading any of it when its size tells. Memory stays within max_bytes.
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path, uint64_t max_bytes,
                                                  OpenOptions options = {});
// Creates (with mode, subject to umask) or truncates, then writes all bytes.
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// Writes to a temporary file in the same directory, fsyncs it, renames it
// over path and fsyncs the directory: readers see the old or the new file,
// never a partial one. A new file gets new_mode; an existing one keeps its mode.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data,
                                     mode_t new_mode = 0600);
// WriteFileAtomic without its two syncs, for a file that is written again
// soon anyway: readers still see the old or the new file whole, but after a
// crash of the machine it may be either, or empty.
[[nodiscard]] Status WriteFileReplacing(const std::string& path, std::string_view data, mode_t new_mode = 0600);
// WriteFileAtomic for content made piece by piece, so that a large file is
// never held whole: fill calls write(piece) as often as it likes. write takes
// the piece's bytes, which a helper thread writes while fill makes the next
// piece, and hands back in piece an empty buffer with room (a write error
// may show at a later call). A failure of fill or of a write leaves the old
// file in place and no temporary file. Content of one piece starts no thread.
using WriteFunc = std::function<Status(std::string& piece)>;
[[nodiscard]] Status WriteFileAtomicWith(const std::string& path, mode_t new_mode,
                                         const std::function<Status(const WriteFunc& write)>& fill);
// Removes the temporary files that WriteFileAtomic(path, ...) leaves behind
// when the process is killed mid-write (".<name>.tmp-*" beside path). Only
// safe while no other process writes path. Returns how many it removed.
[[nodiscard]] Result<size_t> RemoveAtomicLeftovers(const std::string& path);
// Renames path to path + suffix (path + suffix + "-2", "-3", ... when that is
// taken) without ever replacing a file, and makes the rename durable.
// Returns the new name.
[[nodiscard]] Result<std::string> RenameAside(const std::string& path, const std::string& suffix);
// mkdir -p; new directories get mode, existing ones are left untouched.
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode = 0755);
[[nodiscard]] Status RemoveFile(const std::string& path);  // missing file is not an error
[[nodiscard]] Status RemoveAll(const std::string& path);

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;  // only from LstatFile
  uint64_t size = 0;
  Time mod_time;
  // The last change of the content or the status (ctime), which no call
  // can set back.
  Time change_time;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;  // permission bits
};
// Status of path; nullopt-free: missing files are an error whose text ends in
// "No such file or directory"; use Exists() to test.
[[nodiscard]] Result<FileInfo> StatFile(const std::string& path);
// The entry itself, a symbolic link not followed (is_symlink tells).
[[nodiscard]] Result<FileInfo> LstatFile(const std::string& path);
// WriteFile for a file inside a directory someone else controls: the path
// is opened without following a symbolic link, and anything but a regular
// file (a link, a directory, a FIFO) is refused ("open <path>: not a
// regular file", or the system's "Too many levels of symbolic links").
[[nodiscard]] Status WriteRegularFile(const std::string& path, std::string_view data, mode_t mode = 0644);
bool Exists(const std::string& path);
// Whether there is an entry at path itself: a link counts, and is not
// followed. Cheaper than LstatFile when only that is wanted.
bool EntryExists(const std::string& path);
bool IsDir(const std::string& path);

// "syntax error in pattern": a wildcard pattern that cannot be parsed.
extern const Error ErrBadPattern;

// Whether name matches a shell wildcard pattern: "*" any run of bytes
// without "/", "?" one character, "[a-z]" / "[^a-z]" a class, a backslash
// escapes the next character. Fails with ErrBadPattern when the pattern is malformed,
// even if the name does not get that far.
[[nodiscard]] Result<bool> MatchPattern(std::string_view pattern, std::string_view name);
// Paths matching a wildcard pattern, each directory's names taken in byte
// order (so "a/x" comes before "a-b/x"). Names starting with "." match like
// any other; "." and ".." never do. Unreadable directories count as no
// match; only a malformed pattern (ErrBadPattern) is an error.
[[nodiscard]] Result<std::vector<std::string>> Glob(const std::string& pattern);
// Names in a directory (not "." or ".."), sorted.
[[nodiscard]] Result<std::vector<std::string>> ListDir(const std::string& path);

// "line too long": a line over the reader's limit.
extern const Error ErrLineTooLong;

// Reads a file line by line: a line ends at "\n", a "\r" before it is
// dropped, the last line needs no "\n". A line is too long when its bytes,
// the "\n" included, exceed max_line; such a line is either skipped without
// being held in memory (counted in skipped()) or ends the reading with
// ErrLineTooLong. Memory stays below max_line plus one chunk. Not thread-safe.
class LineReader {
 public:
  enum class LongLines { kSkip, kFail };
  static constexpr size_t kDefaultChunk = size_t(1) << 20;

  // Does not take ownership of fd. chunk is the read size (small in tests).
  LineReader(int fd, size_t max_line, LongLines long_lines = LongLines::kSkip,
             size_t chunk = kDefaultChunk);
  // Next line into *line, valid until the next call; false at end of file
  // or on an error, which then is in error().
  bool Next(std::string_view* line);
  const Error& error() const { return err_; }
  uint64_t skipped() const { return skipped_; }
  // Bytes consumed through the last newline-terminated line returned or
  // skipped, counted from where the descriptor stood when the reader was
  // made: where a later reader resumes without losing a partial line.
  uint64_t offset() const { return offset_; }
  // False when the last line returned had no "\n" (the file ended inside it,
  // perhaps because a writer is still appending).
  bool last_line_complete() const { return last_complete_; }

 private:
  bool Fill();
  int fd_;
  size_t max_line_;
  LongLines long_lines_;
  size_t chunk_;
  std::string buf_;
  size_t start_ = 0;    // first unconsumed byte in buf_
  size_t scanned_ = 0;  // bytes of buf_ already searched for "\n"
  uint64_t base_ = 0;   // file offset of buf_[0]
  bool eof_ = false;
  bool discarding_ = false;
  bool last_complete_ = true;
  Error err_;
  uint64_t skipped_ = 0;
  uint64_t offset_ = 0;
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
  // Gives up ownership: returns the descriptor and leaves this empty.
  int Release();
  // Closes the descriptor now; the close error, if any, names op and path.
  [[nodiscard]] Status Close(std::string_view path = "");

 private:
  int fd_ = -1;
};
// Opens for reading (close-on-exec); errors as "open <path>: ...".
[[nodiscard]] Result<FileHandle> OpenRead(const std::string& path);
// Opens a file for reading that must be a regular file, without ever
// waiting: a FIFO without a writer, a device or a directory is refused with
// "read <path>: not a regular file (fifo)", a link (unless followed) with
// "read <path>: not a regular file (symbolic link)"; otherwise the error is
// the system's ("open <path>: No such file or directory"). The descriptor
// reads blocking, as from any regular file.
[[nodiscard]] Result<FileHandle> OpenRegularFile(const std::string& path, OpenOptions options = {});

// path joined to the current directory when relative, then cleaned.
// Fails with "getwd: <message>" when the current directory cannot be read.
[[nodiscard]] Result<std::string> AbsolutePath(const std::string& path);

// Calls on an open descriptor; path only names it in error texts.
// Status of the open file (fstat).
[[nodiscard]] Result<FileInfo> StatHandle(int fd, const std::string& path);
// Up to n bytes at offset, without moving the read position; fewer only at
// the end of the file.
[[nodiscard]] Result<std::string> ReadAt(int fd, const std::string& path, uint64_t offset, size_t n);
// Moves the read position to offset.
[[nodiscard]] Status SeekTo(int fd, const std::string& path, uint64_t offset);

}  // namespace velmora
