/*
 * Wraps the Linux file calls so that failures come back as error values carrying the operation,
 * the path and the system's message. Whole-file replacement goes through one routine that fills a
 * temporary file beside the target and renames it, and a helper thread can write pieces while the
 * caller prepares the next. Recursive removal works from open directory descriptors, and globbing
 * combines directory listings with a chunk-by-chunk pattern matcher. The line reader keeps a
 * sliding buffer whose positions persist between calls. Descriptors are mostly held in an owning
 * handle, so early returns close them.
 */
#include "internal/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/platform/text.h"

namespace velmora {

const Error ErrBadPattern = Error::Sentinel("syntax error in pattern");
const Error ErrLineTooLong = Error::Sentinel("line too long");

std::string ErrnoText(int errnum) {
  // Whichever pointer comes back, the text is copied into the returned string before buf goes out
  // of scope.
  char buf[256];
  // GNU strerror_r: returns a pointer to the message, not always into buf.
  return ::strerror_r(errnum, buf, sizeof buf);
}

const Error ErrNotExist = Error::Sentinel("file does not exist");

// Builds "open /x: <message>". For ENOENT the result also wraps ErrNotExist, so callers can test
// for a missing file with IsError although the sentinel's own text does not appear in the message.
Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(errnum);
  if (errnum == ENOENT) return WrapWith(ErrNotExist, std::move(text));
  return Error(std::move(text));
}

// For calls that have no path to name. No sentinel is attached here, not even for ENOENT.
Error SysError(std::string_view op, int errnum) {
  std::string text(op);
  text += ": ";
  text += ErrnoText(errnum);
  return Error(std::move(text));
}

namespace {

// Everything before the last "/" ("." when there is none, "/" for "/x").
std::string ParentDir(const std::string& path) {
  // Repeated slashes before the name are dropped too: for "a//b" the last slash is at 2, the loop
  // moves it to 1, and the result is "a".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Restarts an open that a signal interrupted. The mode matters only with O_CREAT. On failure errno
// is still that of the open, which callers put into their error.
int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Writes all of data; errno is kept on failure.
bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data: if 4 of 10 bytes go out, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// ".<name>.tmp-": what every temporary file of path starts with.
std::string TempPrefix(const std::string& path) {
  std::string prefix(1, '.');  // appended: "." + string draws g++ 12's false -Wrestrict
  prefix += LastComponent(path);
  prefix += ".tmp-";
  return prefix;
}

// Makes a change to dir's entries durable.
Status SyncDir(const std::string& dir) {
  int dfd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(PathError("open", dir, errno));
  FileHandle dir_handle(dfd);
  // EINVAL is how a filesystem says it cannot sync a directory, so it doesn't count as a failure.
  if (::fsync(dfd) != 0 && errno != EINVAL) return Fail(PathError("sync", dir, errno));
  return Ok();
}

// Gives a name in the same directory as path, because rename cannot cross filesystems. The process
// ID separates processes and the counter separates calls within one: for "/srv/conf" in process 41
// the first name is "/srv/.conf.tmp-41-1-" followed by clock digits.
std::string TempName(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1) + 1;
  uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string dir = ParentDir(path);
  // The root already ends in a slash, so adding another would give "//".
  std::string name = dir == "/" ? "/" : dir + "/";
  name += TempPrefix(path);
  name += std::to_string(::getpid()) + "-" + std::to_string(n) + "-" +
          std::to_string(t % 1000000);
  return name;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, uint64_t max_bytes) {
  int fd = OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FileHandle file(fd);
  std::string data;
  struct stat st;
  // The size is used as an early refusal and a reservation hint. Files that report size 0, as many
  // under /proc do, and files that aren't regular go straight to the loop.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
      return Fail("read " + path + ": file larger than " + std::to_string(max_bytes) + " bytes");
    }
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    // Checked again per read because the file can grow or may have reported no size. A file of
    // exactly max_bytes passes; one more byte fails.
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail("read " + path + ": file larger than " + std::to_string(max_bytes) + " bytes");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Overwrites in place: the old content is gone once the open succeeds, so a later failure leaves a
// partial file. The mode applies only when the file is created, and umask reduces it.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FileHandle file(fd);
  if (!WriteAllFd(fd, data)) return Fail(PathError("write", path, errno));
  // Closed explicitly so that an error reported by close reaches the caller; the destructor would
  // drop it.
  return file.Close(path);
}

// Overwrites in place like WriteFile, but refuses a symbolic link as the last component and
// anything that isn't a regular file.
Status WriteRegularFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_NONBLOCK: opening a FIFO planted at the path must not hang.
  int fd = OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FileHandle file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  // Truncation waits until fstat has shown a regular file, which is why the open flags don't
  // include O_TRUNC.
  if (::ftruncate(fd, 0) != 0) return Fail(PathError("truncate", path, errno));
  int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was wanted only for the open, so it is cleared before writing.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (!WriteAllFd(fd, data)) return Fail(PathError("write", path, errno));
  return file.Close(path);
}

namespace {

// Writes the pieces of WriteFileAtomicWith while the caller makes the next
// one: one piece in flight on a helper thread, one being filled. A file of
// one piece is written on the calling thread and starts no thread. The
// helper touches nothing but the descriptor and the piece it was given.
class PieceWriter {
 public:
  PieceWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}
  // Joins the helper if the caller returned early; destroying a joinable std::thread would
  // terminate the process.
  ~PieceWriter() { (void)Finish(); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // Takes the content of piece by swapping and hands back an empty string to refill. For pieces A,
  // B, C: A is held; B starts the helper on A, waits for it, then goes in flight; C waits for B. A
  // write error therefore surfaces on a later Write or in Finish, and piece is then left
  // untouched.
  Status Write(std::string& piece) {
    if (!started_ && held_.empty()) {
      held_.swap(piece);  // perhaps the only piece
      return Ok();
    }
    std::unique_lock lock(mu_);
    if (!started_) {
      started_ = true;
      in_flight_.swap(held_);
      // Set before the thread exists, so the helper finds work on its first check and needs no
      // notification.
      busy_ = true;
      thread_ = std::thread([this] { Run(); });
    }
    // The helper owns in_flight_ while busy_ is true, so the swap below must wait for it.
    idle_.wait(lock, [this] { return !busy_; });
    if (err_) return Fail(err_);
    in_flight_.swap(piece);
    piece.clear();
    busy_ = true;
    work_.notify_one();
    return Ok();
  }

  // Writes what is left and ends the helper; the first write error, if any.
  Status Finish() {
    // Repeating the call writes nothing again: held_ has been cleared or the thread is no longer
    // joinable, and only the stored error is returned. The destructor relies on this.
    if (!started_) {
      if (!held_.empty() && !WriteAllFd(fd_, held_)) err_ = PathError("write", path_, errno);
      held_.clear();
    } else if (thread_.joinable()) {
      {
        std::unique_lock lock(mu_);
        // Waits for the last piece before asking the helper to stop, so err_ is final once join
        // returns.
        idle_.wait(lock, [this] { return !busy_; });
        stop_ = true;
      }
      work_.notify_one();
      thread_.join();
    }
    if (err_) return Fail(err_);
    return Ok();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return busy_ || stop_; });
      // Checks busy_ rather than stop_, so a piece already handed over is written before the
      // thread ends.
      if (!busy_) return;
      // Writing without the lock doesn't race with the caller, which waits for busy_ to clear
      // before it touches in_flight_ or err_.
      lock.unlock();
      const bool ok = err_.Empty() && WriteAllFd(fd_, in_flight_);
      // Saved at once because taking the lock again may change errno.
      const int errnum = errno;
      lock.lock();
      if (!ok && err_.Empty()) err_ = PathError("write", path_, errnum);
      busy_ = false;
      idle_.notify_one();
    }
  }

  const int fd_;
  const std::string path_;
  // held_ keeps the first piece until a second one shows that a thread is worthwhile; in_flight_
  // is the piece being written.
  std::string held_, in_flight_;
  // Used on the calling thread alone, so it is read without the lock.
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable work_, idle_;
  // Both are guarded by mu_. busy_ means that in_flight_ holds a piece not yet finished.
  bool busy_ = false, stop_ = false;
  Error err_;
  std::thread thread_;
};

// Creates the temporary file of path, lets body write it, then syncs it and
// renames it over path; on any failure the temporary file is removed.
Status ReplaceAtomically(const std::string& path, mode_t new_mode,
                         const std::function<Status(int fd, const std::string& tmp)>& body, bool durable = true) {
  struct stat st;
  // An existing regular file keeps its permission bits and new_mode serves only new files. stat
  // follows a link here, whereas the rename below replaces the link itself.
  bool keep_mode = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::string tmp;
  int fd = -1;
  // O_EXCL makes sure the file is newly created. A taken name leads to another attempt with a new
  // counter value, up to 100; other open errors end the call at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = TempName(path);
    fd = OpenRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_mode);
    if (fd < 0 && errno != EEXIST) return Fail(PathError("open", tmp, errno));
  }
  if (fd < 0) return Fail(PathError("open", tmp, EEXIST));
  FileHandle file(fd);
  // The error is built by the caller before this runs, so closing and unlinking cannot overwrite
  // the errno it reports.
  auto fail = [&](Error err) -> Status {
    (void)file.Close();
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // umask does not apply to fchmod, so the existing mode survives exactly.
  if (keep_mode && ::fchmod(fd, st.st_mode & 07777) != 0) return fail(PathError("chmod", tmp, errno));
  if (Status written = body(fd, tmp); !written) return fail(written.error());
  // The content must reach the disk before the rename does; otherwise a crash could leave path
  // naming an empty or partial file.
  if (durable && ::fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  // A failed Close has already given up the descriptor, so the second Close inside fail does
  // nothing.
  if (Status closed = file.Close(tmp); !closed) return fail(closed.error());
  // Until this succeeds path still has its old content. After it, an error from syncing the
  // directory is returned even though the new content is already in place.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error("rename " + tmp + " " + path + ": " + ErrnoText(errno)));
  }
  // The rename is durable only once the directory entry is on disk.
  return durable ? SyncDir(ParentDir(path)) : Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) {
  return ReplaceAtomically(path, new_mode, [data](int fd, const std::string& tmp) -> Status {
    if (!WriteAllFd(fd, data)) return Fail(PathError("write", tmp, errno));
    return Ok();
  });
}

// Readers still see either the old or the new file, but nothing is synced, so a system crash may
// lose the update. It avoids the cost of two syncs.
Status WriteFileReplacing(const std::string& path, std::string_view data, mode_t new_mode) {
  return ReplaceAtomically(
      path, new_mode,
      [data](int fd, const std::string& tmp) -> Status {
        if (!WriteAllFd(fd, data)) return Fail(PathError("write", tmp, errno));
        return Ok();
      },
      /*durable=*/false);
}

// For content produced in pieces: fill calls write as often as it likes, and path changes only if
// both fill and the writing succeed.
Status WriteFileAtomicWith(const std::string& path, mode_t new_mode,
                           const std::function<Status(const WriteFunc& write)>& fill) {
  return ReplaceAtomically(path, new_mode, [&fill](int fd, const std::string& tmp) -> Status {
    PieceWriter writer(fd, tmp);
    const WriteFunc write = [&writer](std::string& piece) { return writer.Write(piece); };
    Status filled = fill(write);
    // Called even when fill failed, because the helper must be done with fd before
    // ReplaceAtomically closes it.
    Status written = writer.Finish();
    // The error from fill takes precedence. If fill ignored a failed write, the writer's own error
    // still prevents the rename.
    if (!filled) return filled;
    return written;
  });
}

// Removes temporary files that interrupted replacements of path left behind and returns how many.
// The prefix also matches a file still being written, so call it only while nothing is replacing
// path; otherwise that writer's rename fails.
Result<size_t> RemoveAtomicLeftovers(const std::string& path) {
  const std::string dir = ParentDir(path);
  const std::string prefix = TempPrefix(path);
  auto names = ListDir(dir);
  if (!names) return Fail(names.error());
  size_t removed = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    const std::string leftover = dir + "/" + name;
    struct stat st;
    // Directories, links and other kinds that happen to share the prefix are left alone.
    if (::lstat(leftover.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(leftover.c_str()) != 0) {
      // Something else removed it first, which is fine but isn't counted.
      if (errno == ENOENT) continue;
      return Fail(PathError("remove", leftover, errno));
    }
    ++removed;
  }
  return removed;
}

// Moves path to the first free name. With suffix ".bad", "log" becomes "log.bad", then "log.bad-2"
// and so on up to "log.bad-100". Failures of the rename carry text only, so a missing source
// doesn't match ErrNotExist.
Result<std::string> RenameAside(const std::string& path, const std::string& suffix) {
  for (int n = 1; n <= 100; ++n) {
    std::string target = path + suffix;
    if (n > 1) {
      target += '-';
      target += std::to_string(n);
    }
    // RENAME_NOREPLACE checks and renames in one step, so a file that appears meanwhile isn't
    // overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      VELMORA_TRY(SyncDir(ParentDir(path)));
      return target;
    }
    if (errno != EEXIST) return Fail(Error("rename " + path + " " + target + ": " + ErrnoText(errno)));
  }
  return Fail(Error("rename " + path + ": every name for it is taken"));
}

// Creates the missing parents first by recursion. For "/a/b/c" with only "/a" present, the calls
// go down to "/a", find it, then make "/a/b" and "/a/b/c" on the way back. A link to a directory
// counts as existing.
Status MkdirAll(const std::string& path_in, mode_t mode) {
  std::string path = path_in;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  // Stops at a path with no parent to make: a plain relative name, or an entry directly under the
  // root.
  if (slash != std::string::npos && slash > 0) {
    VELMORA_TRY(MkdirAll(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the lstat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

// Removes a file, a link or an empty directory; a path that is already missing counts as success.
Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  int err = errno;
  // Linux answers EISDIR when unlink is given a directory, while POSIX specifies EPERM, so both
  // lead to rmdir.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return Ok();
    // ENOTDIR means that path was no directory after all, so unlink's error is the true reason.
    // Others, such as ENOTEMPTY, explain the failure better and replace it.
    if (errno != ENOTDIR) err = errno;
  }
  return Fail(PathError("remove", path, err));
}

namespace {

// Removes the entries of the directory open as dfd (named path in errors),
// never following symbolic links.
Status RemoveContents(int dfd, const std::string& path) {
  // closedir also closes the descriptor it was given, and dfd is still needed for the unlinkat
  // calls, so the listing runs on a duplicate.
  int dup_fd = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return Fail(PathError("open", path, errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup_fd);
    return Fail(PathError("open", path, err));
  }
  // Names are collected before anything is deleted, so that removals don't disturb the listing.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    std::string child = path + "/" + name;
    if (::unlinkat(dfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return Fail(PathError("unlinkat", child, errno));
    // Opened relative to dfd and without following links: if the entry is swapped for a link
    // meanwhile, the open fails instead of leading out of the tree.
    int cfd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cfd < 0) return Fail(PathError("open", child, errno));
    FileHandle child_handle(cfd);
    // child_handle stays open during the recursion, so the depth of the tree is limited by the
    // number of descriptors allowed.
    VELMORA_TRY(RemoveContents(cfd, child));
    if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Fail(PathError("unlinkat", child, errno));
    }
  }
  return Ok();
}

}  // namespace

// Removes path and everything below it. A missing path is success, and a symbolic link is removed
// itself while its target stays.
Status RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(PathError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return RemoveFile(path);
  int dfd = OpenRetry(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return Fail(PathError("open", path, errno));
  {
    FileHandle handle(dfd);
    VELMORA_TRY(RemoveContents(dfd, path));
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("unlinkat", path, errno));
  return Ok();
}

namespace {

// Leaves is_symlink alone, since stat and fstat don't report links; LstatFile sets it.
FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.mod_time = Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), 0);
  info.change_time = Time::FromUnix(st.st_ctim.tv_sec, static_cast<int32_t>(st.st_ctim.tv_nsec), 0);
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  // Only the permission, set-ID and sticky bits are kept; the file type is in the flags above.
  info.mode = st.st_mode & 07777;
  return info;
}

}  // namespace

Result<FileInfo> StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return InfoOf(st);
}

Result<FileInfo> LstatFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  FileInfo info = InfoOf(st);
  info.is_symlink = S_ISLNK(st.st_mode);
  return info;
}

// Resolves a relative path against the current directory at the time of the call. Nothing checks
// that the result exists.
Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(SysError("getwd", errno));
  return JoinPath(buf, path);
}

// Describes the file that is open, even if path has since been renamed or replaced; path serves
// only the error text.
Result<FileInfo> StatHandle(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  return InfoOf(st);
}

// Reads up to n bytes without moving the descriptor's own position. The result is shorter only
// when the file ends first: asking for 4 bytes at offset 8 of a 10-byte file returns 2.
Result<std::string> ReadAt(int fd, const std::string& path, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(PathError("read", path, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Status SeekTo(int fd, const std::string& path, uint64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(PathError("seek", path, errno));
  return Ok();
}

// Follows links, so a dangling one counts as absent. Any other stat failure, such as a denied
// directory, gives false as well.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Looks at the entry itself, so a dangling link counts as present.
bool EntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(PathError("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return Fail(PathError("readdirent", path, err));
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // readdir gives no useful order; sorting makes results, including those of Glob, repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// ---- wildcard patterns ----

namespace {

// Splits off the leading run of "*" and the chunk up to the next "*"
// outside a class.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// For "*a[*]b*c" it returns star true, chunk "a[*]b" and rest "*c": a star inside brackets is
// literal and doesn't end the chunk. The rest is empty or begins with "*".
Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // An escaped character is skipped so it can't open a class or end the chunk. A lone
      // backslash at the end stays in the chunk, where MatchChunk reports it.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One class bound, possibly escaped.
Result<char32_t> ClassChar(std::string_view* chunk) {
  std::string_view& c = *chunk;
  if (c.empty() || c[0] == '-' || c[0] == ']') return Fail(ErrBadPattern);
  if (c[0] == '\\') {
    c.remove_prefix(1);
    if (c.empty()) return Fail(ErrBadPattern);
  }
  DecodedRune r = DecodeRune(c);
  if (r.rune == kRuneError && r.size == 1) return Fail(ErrBadPattern);
  c.remove_prefix(r.size);
  // A closing "]" must still follow, so an empty remainder is malformed. This also lets the caller
  // read chunk[0] right after a successful call.
  if (c.empty()) return Fail(ErrBadPattern);
  return r.rune;
}

// Matches chunk against the front of s. Returns the rest of s on a match,
// nullopt on a mismatch; keeps parsing after a mismatch so that a malformed
// chunk is always reported.
Result<std::optional<std::string_view>> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // After a mismatch s is no longer read, so the branches below only advance through chunk.
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        DecodedRune d = DecodeRune(s);
        r = d.rune;
        s.remove_prefix(d.size);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int ranges = 0;
      for (;;) {
        // A "]" closes the class only after at least one entry, so "[]" goes on to ClassChar and
        // is rejected.
        if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        Result<char32_t> lo = ClassChar(&chunk);
        if (!lo) return Fail(lo.error());
        // A single character is treated as a range from itself to itself: in "[a-cx]" the ranges
        // are a to c and x to x.
        char32_t hi = *lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          Result<char32_t> h = ClassChar(&chunk);
          if (!h) return Fail(h.error());
          hi = *h;
        }
        if (*lo <= r && r <= hi) match = true;
        ++ranges;
      }
      // A plain class fails when nothing matched, a negated one when something did.
      if (match == negated) failed = true;
    } else if (c == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        // Steps over a whole UTF-8 character, while literals below compare byte by byte.
        s.remove_prefix(DecodeRune(s).size);
      }
      chunk.remove_prefix(1);
    } else {
      if (c == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(ErrBadPattern);
      }
      if (!failed) {
        if (chunk[0] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

// A backslash counts as well: an escaped name has to go through the matcher for its escapes to be
// undone.
bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Appends dir's entries that match pattern; an unreadable dir adds nothing.
Status GlobIn(const std::string& dir, std::string_view pattern, std::vector<std::string>* out) {
  if (!IsDir(dir)) return Ok();
  Result<std::vector<std::string>> names = ListDir(dir);
  if (!names) return Ok();
  for (const std::string& name : *names) {
    Result<bool> matched = MatchPattern(pattern, name);
    if (!matched) return Fail(matched.error());
    if (*matched) out->push_back(JoinPath(dir, name));
  }
  return Ok();
}

}  // namespace

// Matches the whole name. For "a*b" and "axb", chunk "a" leaves "xb"; the starred chunk "b" fails
// at "xb" but matches one byte further on, leaving nothing, so the result is true.
Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    // A trailing star takes all that is left, provided it has no slash.
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    auto rest = MatchChunk(c.chunk, name);
    // The last chunk must use up the name. "*b" on "bab" first leaves "ab", which isn't accepted
    // here, so the star loop below goes on to the final "b".
    if (rest && *rest && (rest->value().empty() || !pattern.empty())) {
      name = rest->value();
      continue;
    }
    if (!rest) return Fail(rest.error());
    bool advanced = false;
    if (c.star) {
      // Lets the star swallow i + 1 bytes and stops before a slash. The shortest fit is taken, and
      // earlier chunks aren't tried again.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto r = MatchChunk(c.chunk, name.substr(i + 1));
        if (!r) return Fail(r.error());
        if (*r) {
          if (pattern.empty() && !r->value().empty()) continue;
          name = r->value();
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match; still report a malformed remainder.
    while (!pattern.empty()) {
      Chunk more = ScanChunk(pattern);
      pattern = more.rest;
      auto r = MatchChunk(more.chunk, "");
      if (!r) return Fail(r.error());
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  // Matching the empty name parses the pattern to its end, so a malformed one is reported even if
  // no directory is ever read.
  Result<bool> valid = MatchPattern(pattern, "");
  if (!valid) return Fail(valid.error());
  std::vector<std::string> matches;
  if (!HasMeta(pattern)) {
    struct stat st;
    // Without wildcards the pattern is just a path; lstat lets a dangling link count as a match,
    // and a missing entry gives an empty list.
    if (::lstat(pattern.c_str(), &st) == 0) matches.push_back(pattern);
    return matches;
  }
  // Each built in one step: g++ 12 at -O3 reports a false -Wrestrict for a
  // literal assigned to a string made from a substring.
  const size_t slash = pattern.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0                ? std::string("/")
                                                      : pattern.substr(0, slash);
  const std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (!HasMeta(dir)) {
    VELMORA_TRY(GlobIn(dir, file, &matches));
    return matches;
  }
  if (dir == pattern) return Fail(ErrBadPattern);
  Result<std::vector<std::string>> dirs = Glob(dir);
  if (!dirs) return Fail(dirs.error());
  for (const std::string& d : *dirs) VELMORA_TRY(GlobIn(d, file, &matches));
  return matches;
}

// ---- LineReader ----

LineReader::LineReader(int fd, size_t max_line, LongLines long_lines, size_t chunk)
    : fd_(fd), max_line_(max_line), long_lines_(long_lines), chunk_(chunk > 0 ? chunk : 1) {}

// Drops consumed bytes and reads one more chunk. With "abc\nde" and start_ 4, the buffer becomes
// "de", base_ grows by 4 and scanned_ goes from 6 to 2, so base_ + start_ keeps naming the same
// place in the input. Views handed out by earlier Next calls become invalid.
bool LineReader::Fill() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    base_ += start_;
    scanned_ -= start_;
    start_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + chunk_);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + old, chunk_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err_ = SysError("read", errno);
      buf_.resize(old);
      return false;
    }
    buf_.resize(old + static_cast<size_t>(n));
    // The end of input is only recorded here; Next still has to deal with bytes left in the
    // buffer.
    if (n == 0) eof_ = true;
    return true;
  }
}

bool LineReader::Next(std::string_view* line) {
  // A read failure or a line refused as too long is final: later calls return false as well.
  if (!err_.Empty()) return false;
  for (;;) {
    // The search resumes at scanned_, so a long line spread over many reads isn't searched from
    // its start each time.
    size_t nl = buf_.find('\n', scanned_);
    if (nl == std::string::npos) {
      scanned_ = buf_.size();
    } else {
      scanned_ = nl + 1;
    }
    if (discarding_) {
      if (nl == std::string::npos) {
        // Drop what we have; the line's end is still ahead.
        base_ += buf_.size();
        buf_.clear();
        // The buffer is emptied while skipping, so even a huge line doesn't make it grow.
        start_ = scanned_ = 0;
        if (eof_) {
          discarding_ = false;
          ++skipped_;
          return false;
        }
        if (!Fill()) return false;
        continue;
      }
      discarding_ = false;
      ++skipped_;
      start_ = nl + 1;
      offset_ = base_ + start_;
      continue;
    }
    if (nl != std::string::npos) {
      size_t len = nl - start_;
      // The limit includes the newline and any carriage return: with max_line_ 4, "abc\n" passes
      // and "abcd\n" doesn't.
      if (len + 1 > max_line_) {
        if (long_lines_ == LongLines::kFail) {
          err_ = ErrLineTooLong;
          return false;
        }
        ++skipped_;
        start_ = nl + 1;
        offset_ = base_ + start_;
        continue;
      }
      std::string_view text(buf_.data() + start_, len);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      *line = text;
      start_ = nl + 1;
      offset_ = base_ + start_;
      last_complete_ = true;
      return true;
    }
    size_t pending = buf_.size() - start_;
    // Even if the newline came next, the line would exceed the limit, so there is no point in
    // reading on. This also keeps the buffer bounded.
    if (pending >= max_line_) {
      if (long_lines_ == LongLines::kFail) {
        err_ = ErrLineTooLong;
        return false;
      }
      discarding_ = true;
      continue;
    }
    // The last line may lack a newline. It is returned with last_complete_ false, and offset_
    // stays at its start, so offset_ covers only finished lines.
    if (eof_) {
      if (pending == 0) return false;
      std::string_view text(buf_.data() + start_, pending);
      if (text.back() == '\r') text.remove_suffix(1);
      *line = text;
      start_ = buf_.size();
      last_complete_ = false;
      return true;
    }
    if (!Fill()) return false;
  }
}

// ---- FileHandle ----

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Moving a handle onto itself must not close its descriptor.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Ownership passes to the caller, who must now close the descriptor.
int FileHandle::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Status FileHandle::Close(std::string_view path) {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  // Cleared before closing, so the destructor can't later close the same number after it has been
  // reused for another file.
  fd_ = -1;
  // Linux releases the descriptor even when close fails, so never retry.
  if (::close(fd) != 0 && errno != EINTR) {
    // An empty path gives the shorter form without a name. EINTR above counts as closed.
    if (path.empty()) return Fail(SysError("close", errno));
    return Fail(PathError("close", path, errno));
  }
  return Ok();
}

// Accepts whatever open accepts, without checking the kind; opening a FIFO waits for a writer.
// OpenRegularFile refuses such files.
Result<FileHandle> OpenRead(const std::string& path) {
  int fd = OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return FileHandle(fd);
}

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "unknown kind";
}

Error NotRegular(const std::string& path, mode_t mode) {
  return Error("read " + path + ": not a regular file (" + KindOf(mode) + ")");
}

Error TooLong(const std::string& path, uint64_t max_bytes) {
  return Error("read " + path + ": longer than " + std::to_string(max_bytes) + " bytes");
}

}  // namespace

Result<FileHandle> OpenRegularFile(const std::string& path, OpenOptions options) {
  // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a
  // writer; fstat then refuses it before anything is read.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  int fd = OpenRetry(path.c_str(), flags);
  if (fd < 0) {
    // Kept because the lstat below may change errno. That lstat is needed since ELOOP can also
    // come from a loop of links in a parent directory, which is reported as an ordinary open
    // error.
    const int err = errno;
    struct stat st;
    // ELOOP is how O_NOFOLLOW reports a link; say so plainly.
    if (err == ELOOP && !options.follow_links && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(NotRegular(path, st.st_mode));
    }
    return Fail(PathError("open", path, err));
  }
  FileHandle file(fd);
  struct stat st;
  // The check is made on the open descriptor, so the file examined is the one that will be read,
  // whatever happens to the path.
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  const int status = ::fcntl(fd, F_GETFL);
  // From here on reads should behave normally, so the flag needed for the open is removed.
  if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return file;
}

Result<std::string> ReadRegularFile(const std::string& path, uint64_t max_bytes, OpenOptions options) {
  auto file = OpenRegularFile(path, options);
  if (!file) return Fail(file.error());
  auto info = StatHandle(file->get(), path);
  if (!info) return Fail(info.error());
  // Refuses early, before anything is reserved, so the reservation below stays within max_bytes.
  if (info->size > max_bytes) return Fail(TooLong(path, max_bytes));
  // The size is only a hint: the file may grow while it is read.
  std::string data;
  data.reserve(static_cast<size_t>(info->size));
  char buf[64 * 1024];
  for (;;) {
    // Doesn't underflow, because data is never allowed past max_bytes. With a bound of 10 and a
    // 10-byte file, the first read asks for 11 and gets 10; the next asks for 1 and gets 0, which
    // ends the loop. An 11th byte would make n exceed room and fail.
    const uint64_t room = max_bytes - data.size();
    // One byte past the bound tells a file that is too long from one that
    // fills it exactly.
    const size_t want = room < sizeof buf ? static_cast<size_t>(room) + 1 : sizeof buf;
    ssize_t n = ::read(file->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > room) return Fail(TooLong(path, max_bytes));
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace velmora
