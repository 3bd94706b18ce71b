/*
 * Exercises the file helpers against a real file system: each case builds its own temporary
 * directory, provokes one success or failure, and checks both the returned result and what is left
 * on disk. Error texts are mostly compared word for word, so the wording, the operation name and
 * the path in them are part of the contract. Replacing writes are followed by a directory listing,
 * which would expose a forgotten temporary file. Some cases change process-wide state (umask, file
 * size limit, signal action) and put it back before asserting on the outcome, because a failed
 * ASSERT returns from the test at once.
 */
#include "internal/platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/fifo.h"
#include "testing/support/temp_dir.h"

namespace velmora {
namespace {

using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// Keeps the permission, setuid, setgid and sticky bits and drops the file type, so a regular file
// with st_mode 0100600 compares equal to 0600. Links are followed.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Both ways of replacing a file: with its syncs to disk and without.
TEST(WriteFileAtomicTest, NewFileGetsNewModeAndExistingKeepsItsMode) {
  // Both functions have the same signature, so one loop covers them. Default arguments do not
  // travel through a function pointer, which is why the mode is passed at each call.
  for (auto write : {&WriteFileAtomic, &WriteFileReplacing}) {
    TempDir tmp;
    std::string fresh = tmp.Path("state.json");
    ASSERT_TRUE(write(fresh, "one", 0600));
    EXPECT_EQ(ReadTestFile(fresh), "one");
    EXPECT_EQ(ModeOf(fresh), 0600u);

    std::string existing = tmp.Path("shared.json");
    WriteTestFile(existing, "old");
    // chmod is not subject to the umask, so the file has exactly 0640 here. That differs from the
    // 0600 requested below, so a mode taken from the argument would show.
    ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
    ASSERT_TRUE(write(existing, "new", 0600));
    EXPECT_EQ(ReadTestFile(existing), "new");
    EXPECT_EQ(ModeOf(existing), 0640u);

    // No temporary files are left beside the targets.
    auto names = ListDir(tmp.path());
    ASSERT_TRUE(names);
    // ListDir also returns names that start with a dot, so a leftover ".state.json.tmp-..." would
    // make this comparison fail.
    EXPECT_EQ(*names, (std::vector<std::string>{"shared.json", "state.json"}));
  }
}

// A write that fails half-way (file size limit) must leave the old content
// and no temporary file behind.
TEST(WriteFileAtomicTest, FailedWriteKeepsOldContentAndRemovesTemp) {
  TempDir tmp;
  std::string path = tmp.Path("state.json");
  WriteTestFile(path, "old content");

  struct sigaction ignore = {}, old_action;
  // Going over RLIMIT_FSIZE raises SIGXFSZ, whose default action kills the process. Ignored, it
  // lets write fail with EFBIG, which becomes the "File too large" checked below.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, since an unprivileged process may raise it again up to the
  // unchanged hard limit. Of the 1000 bytes at most 16 fit, so the failure comes after the
  // temporary file has been created.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = WriteFileAtomic(path, std::string(1000, 'x'));
  // The limit goes back before the signal action, and both before the result is examined: a failed
  // assertion must not leave later tests with a 16-byte limit.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);

  ASSERT_FALSE(st);
  // The error names the temporary file, not the target, because that is the file being written.
  // Only the prefix is compared, as the rest of the name after "tmp-" is not fixed.
  EXPECT_EQ(st.error().Text().rfind("write " + tmp.path() + "/.state.json.tmp-", 0), 0u)
      << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with(": File too large")) << st.error().Text();
  EXPECT_EQ(ReadTestFile(path), "old content");
  auto names = ListDir(tmp.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"state.json"});
}

// Content made in pieces arrives whole and in order, whether it is one
// piece or many handed to the helper that writes them; a fill that fails
// leaves the old file and no temporary one.
TEST(WriteFileAtomicTest, PiecesArriveInOrderAndAFailedFillChangesNothing) {
  TempDir dir;
  const std::string path = dir.Path("f");
  // 0 means fill never calls write and the result must be an empty file; 1 is the case that needs
  // no helper thread, 2 the smallest that does. Each round replaces the file of the round before,
  // so stale content would be noticed.
  for (int pieces : {0, 1, 2, 3, 50}) {
    SCOPED_TRACE(pieces);
    std::string want;
    auto st = WriteFileAtomicWith(path, 0600, [&](const WriteFunc& write) -> Status {
      std::string buf;
      for (int i = 0; i < pieces; ++i) {
        // Every piece has its own length and neighbouring pieces differ in letter, so a swapped,
        // lost or repeated piece changes the result. Piece 0 is 1000 times 'a', piece 49 is 2813
        // times 'x'.
        buf.assign(size_t(1000 + i * 37), static_cast<char>('a' + i % 26));
        // Must come before write, which empties buf.
        want += buf;
        VELMORA_TRY(write(buf));
        EXPECT_TRUE(buf.empty()) << "write takes the piece's bytes";
      }
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(ReadTestFile(path), want);
  }
  // The 50-piece content of the last round, which the failing fill below has to leave alone.
  const std::string before = ReadTestFile(path);
  auto failed = WriteFileAtomicWith(path, 0600, [](const WriteFunc& write) -> Status {
    // Five pieces are handed over first, so the failure arrives when the temporary file is already
    // in use and not before any output exists.
    for (int i = 0; i < 5; ++i) {
      std::string piece(4096, 'z');
      VELMORA_TRY(write(piece));
    }
    return Fail("cannot make the rest");
  });
  ASSERT_FALSE(failed);
  // The error of fill comes back unchanged, with no operation or path put in front.
  EXPECT_EQ(failed.error().Text(), "cannot make the rest");
  EXPECT_EQ(ReadTestFile(path), before);
  EXPECT_EQ(*ListDir(dir.path()), std::vector<std::string>{"f"});
}

// The data can be written in full here and only the last step, the rename over the target, fails;
// clean-up has to cover that late stage too.
TEST(WriteFileAtomicTest, FailedRenameRemovesTemp) {
  TempDir tmp;
  std::string target = tmp.Path("busy");
  WriteTestFile(target + "/inside", "keep");  // a non-empty directory cannot be replaced
  Status st = WriteFileAtomic(target, "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("rename ", 0), 0u) << st.error().Text();
  EXPECT_EQ(ReadTestFile(target + "/inside"), "keep");
  auto names = ListDir(tmp.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"busy"});
}

// The temporary file is created in the target's own directory, so a missing directory already
// shows when that file is opened, and the error carries its name.
TEST(WriteFileAtomicTest, MissingDirectoryNamesTheTempFile) {
  TempDir tmp;
  Status st = WriteFileAtomic(tmp.Path("no/such/file"), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("open " + tmp.Path("no/such/.file.tmp-"), 0), 0u)
      << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with(": No such file or directory"));
}

TEST(ReadWriteFileTest, RoundTripLimitAndErrors) {
  TempDir tmp;
  std::string path = tmp.Path("blob");
  // The explicit length keeps the NUL byte: built from the literal alone, the string would end
  // after "a". Five bytes with a NUL and a newline show that content is treated as binary.
  const std::string data("a\0b\nc", 5);
  ASSERT_TRUE(WriteFile(path, data, 0644));
  EXPECT_EQ(ModeOf(path), 0644u);
  auto read = ReadFile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, data);

  // The limit is inclusive: 5 bytes pass with a limit of 5 and fail with 4.
  ASSERT_TRUE(ReadFile(path, 5));
  auto over = ReadFile(path, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "read " + path + ": file larger than 4 bytes");

  auto missing = ReadFile(tmp.Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + tmp.Path("nope") + ": No such file or directory");

  Status bad = WriteFile(tmp.Path("no/dir/x"), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "open " + tmp.Path("no/dir/x") + ": No such file or directory");
}

// What a worktree may hold in place of a file: each is refused at once,
// a link also when it leads to a plain file, unless links are followed.
TEST(ReadRegularFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir tmp;
  WriteTestFile(tmp.Path("plain"), "content");
  WriteTestFile(tmp.Path("outside/secret"), "s3cret first line\n");
  // Opening a FIFO for reading normally blocks until a writer appears. This one has none, and
  // blocked() tells at the end whether a reader got stuck on it.
  testing::WriterlessFifo fifo(tmp.Path("fifo"));
  ASSERT_EQ(::mkdir(tmp.Path("dir").c_str(), 0755), 0);
  const std::pair<const char*, const char*> links[] = {
      {"to-plain", "plain"}, {"to-secret", "outside/secret"}, {"to-fifo", "fifo"},
      {"to-zero", "/dev/zero"}, {"dangling", "nowhere"}};
  for (const auto& [name, target] : links) {
    // Targets are made absolute because a relative link would be resolved from the directory that
    // holds the link. "nowhere" is never created, which leaves "dangling" without a target.
    const std::string to = target[0] == '/' ? target : tmp.Path(target);
    ASSERT_EQ(::symlink(to.c_str(), tmp.Path(name).c_str()), 0);
  }

  struct Case {
    const char* name;
    bool follow_links;
    const char* want;  // content, or the end of the error text
    bool ok;
  };
  // The same link appears with both settings where the outcome differs. "dangling" is refused as a
  // link when not followed, since its target does not matter then, but followed it gives the
  // system's missing-file error.
  const Case cases[] = {
      {"plain", false, "content", true},
      {"to-plain", true, "content", true},
      {"to-plain", false, ": not a regular file (symbolic link)", false},
      {"to-secret", false, ": not a regular file (symbolic link)", false},
      {"to-fifo", false, ": not a regular file (symbolic link)", false},
      {"to-zero", false, ": not a regular file (symbolic link)", false},
      {"dangling", false, ": not a regular file (symbolic link)", false},
      {"fifo", false, ": not a regular file (fifo)", false},
      {"to-fifo", true, ": not a regular file (fifo)", false},
      {"to-zero", true, ": not a regular file (device)", false},
      {"dir", false, ": not a regular file (directory)", false},
      {"dangling", true, ": No such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow_links ? " followed" : ""));
    const std::string path = tmp.Path(c.name);
    auto read = ReadRegularFile(path, 1 << 20, {.follow_links = c.follow_links});
    if (c.ok) {
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(*read, c.want);
      continue;
    }
    ASSERT_FALSE(read);
    const std::string text = read.error().Text();
    EXPECT_TRUE(text.ends_with(c.want)) << text;
    // Either operation may be named, since a refused file type is reported as "read" and a system
    // error as "open", but the path must be the one asked for, not a link's target.
    EXPECT_TRUE(text.starts_with("read " + path + ": ") || text.starts_with("open " + path + ": ")) << text;
  }
  EXPECT_FALSE(fifo.blocked()) << "a reader waited for a writer";

  auto missing = ReadRegularFile(tmp.Path("nope"), 10);
  ASSERT_FALSE(missing);
  // The cause chain is checked apart from the text, as callers recognise a missing file by
  // ErrNotExist and not by its message.
  EXPECT_TRUE(IsError(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + tmp.Path("nope") + ": No such file or directory");

  // The descriptor is the same file and reads as usual.
  auto handle = OpenRegularFile(tmp.Path("plain"));
  ASSERT_TRUE(handle) << handle.error().Text();
  char buf[16];
  // "content" has 7 bytes, fewer than the buffer, so a single read returns the whole file and
  // shows that opening consumed nothing.
  EXPECT_EQ(::read(handle->get(), buf, sizeof buf), 7);
  // O_NONBLOCK must not remain set on the descriptor handed out, or callers would inherit a mode
  // they did not ask for.
  EXPECT_FALSE(::fcntl(handle->get(), F_GETFL) & O_NONBLOCK);
}

// The bound holds whether the size is known up front or only while reading.
TEST(ReadRegularFileTest, BoundedByMaxBytes) {
  TempDir tmp;
  WriteTestFile(tmp.Path("five"), "12345");
  EXPECT_EQ(ReadRegularFile(tmp.Path("five"), 5).value_or("?"), "12345");
  // The largest possible limit guards the arithmetic: a computed limit + 1 would wrap to 0 and
  // refuse or cut off every file.
  EXPECT_EQ(ReadRegularFile(tmp.Path("five"), std::numeric_limits<uint64_t>::max()).value_or("?"), "12345");
  auto over = ReadRegularFile(tmp.Path("five"), 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "read " + tmp.Path("five") + ": longer than 4 bytes");

  // A sparse file of 4 GiB is refused by its size, not read.
  const std::string huge = tmp.Path("huge");
  WriteTestFile(huge, "");
  // truncate extends the empty file without storing data, so it takes almost no disk space. The
  // cast makes the shift happen in off_t, because 4 << 30 does not fit a 32-bit int.
  ASSERT_EQ(::truncate(huge.c_str(), off_t(4) << 30), 0);
  auto big = ReadRegularFile(huge, 1 << 20);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "read " + huge + ": longer than 1048576 bytes");

  // /proc files report size 0 and hold more: only the reading tells.
  auto proc = ReadRegularFile("/proc/self/maps", 16, {.follow_links = true});
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().Text(), "read /proc/self/maps: longer than 16 bytes");
}

TEST(MkdirAllTest, CreatesNestedRespectingUmaskAndRefusesFiles) {
  TempDir tmp;
  // The umask belongs to the whole process, so it is restored right after the call. 0777 without
  // 027 gives the 0750 expected below, for the intermediate directory as well.
  mode_t old = ::umask(027);
  // The trailing slash must not count as another, empty component.
  Status made = MkdirAll(tmp.Path("a/b/c/"), 0777);
  ::umask(old);
  ASSERT_TRUE(made);
  EXPECT_TRUE(IsDir(tmp.Path("a/b/c")));
  EXPECT_EQ(ModeOf(tmp.Path("a/b")), 0750u);
  EXPECT_TRUE(MkdirAll(tmp.Path("a/b"), 0700));  // existing: fine, untouched
  EXPECT_EQ(ModeOf(tmp.Path("a/b")), 0750u);

  WriteTestFile(tmp.Path("file"), "x");
  Status st = MkdirAll(tmp.Path("file"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mkdir " + tmp.Path("file") + ": Not a directory");
  st = MkdirAll(tmp.Path("file/sub"));
  ASSERT_FALSE(st);
  // The error names the component that stands in the way, "file", and not the full path requested.
  EXPECT_EQ(st.error().Text(), "mkdir " + tmp.Path("file") + ": Not a directory");
}

TEST(RemoveTest, RemoveAllDoesNotFollowLinksAndMissingIsFine) {
  TempDir tmp;
  WriteTestFile(tmp.Path("outside/precious"), "keep");
  WriteTestFile(tmp.Path("tree/a/b/file"), "x");
  WriteTestFile(tmp.Path("tree/.hidden"), "x");
  // The link sits inside the tree and leads to a directory outside it. Removal has to delete the
  // link itself; descending through it would take "precious" along.
  ASSERT_EQ(::symlink(tmp.Path("outside").c_str(), tmp.Path("tree/a/link").c_str()), 0);
  ASSERT_TRUE(RemoveAll(tmp.Path("tree")));
  EXPECT_FALSE(Exists(tmp.Path("tree")));
  EXPECT_EQ(ReadTestFile(tmp.Path("outside/precious")), "keep");
  // A second removal of the same tree succeeds, so callers need not test for existence first.
  EXPECT_TRUE(RemoveAll(tmp.Path("tree")));

  EXPECT_TRUE(RemoveFile(tmp.Path("outside/precious")));
  EXPECT_FALSE(Exists(tmp.Path("outside/precious")));
  EXPECT_TRUE(RemoveFile(tmp.Path("outside/precious")));
}

TEST(StatFileTest, ReportsKindSizeModeAndModTime) {
  TempDir tmp;
  std::string path = tmp.Path("f");
  WriteTestFile(path, "12345");
  // 0604 is an unusual mode, unlikely to come from creation defaults, so a match means that the
  // real bits were read.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  // The first entry is the access time and the second the modification time. The fraction of 0.25
  // s checks that nanoseconds survive next to the whole seconds.
  struct timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto info = StatFile(path);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_regular);
  EXPECT_FALSE(info->is_dir);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->mode, 0604u);
  EXPECT_EQ(info->mod_time.UnixSeconds(), 1700000000);
  EXPECT_EQ(info->mod_time.Nanos(), 250000000);

  auto dir = StatFile(tmp.path());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_dir);

  auto missing = StatFile(tmp.Path("gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "stat " + tmp.Path("gone") + ": No such file or directory");
  EXPECT_FALSE(Exists(tmp.Path("gone")));
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(IsDir(path));
}

TEST(ListDirTest, SortedWithoutDotEntries) {
  TempDir tmp;
  for (const char* name : {"b", "a", ".z", "B"}) WriteTestFile(tmp.Path(name), "");
  auto names = ListDir(tmp.path());
  ASSERT_TRUE(names);
  // Byte order, not alphabetical order: '.' is 0x2E, 'B' 0x42 and 'a' 0x61, so capitals precede
  // small letters. The hidden name is listed like any other.
  EXPECT_EQ(*names, (std::vector<std::string>{".z", "B", "a", "b"}));
  auto missing = ListDir(tmp.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + tmp.Path("none") + ": No such file or directory");
}

TEST(MatchPatternTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    bool bad;
  };
  // The long star patterns need backtracking. For "a*b?c*x" on "abxbbxdbxebxczzx" the first star
  // must pass over three places where "b" fits until "bxc" matches, then the second takes "zz".
  // The "☺" rows show that "?" and a class consume a character, three bytes in UTF-8, and not one
  // byte.
  static const Case kCases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*", ".hidden", true, false},
      {"*c", "abc", true, false},
      {"a*", "a/b", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abe", true, false},
      {"a?b", "a☺b", true, false},
      {"a[^a]b", "a☺b", true, false},
      {"a?b", "a/b", false, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"[\\-]", "-", true, false},
      {"*.jsonl", "x.jsonl", true, false},
      {"*.jsonl", "x.json", false, false},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"a\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"*x[", "abc", false, true},  // malformed tail is reported even without a match
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    auto got = MatchPattern(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got);
      // Checked by identity as well as by text, since callers tell a malformed pattern from other
      // errors through ErrBadPattern.
      EXPECT_TRUE(IsError(got.error(), ErrBadPattern));
      EXPECT_EQ(got.error().Text(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.match);
    }
  }
}

// Results follow the order of the directory names and not of the joined paths. Sorted as whole
// strings, "a-b/x.jsonl" would precede "a/x.jsonl" because '-' (0x2D) is below '/' (0x2F); by
// component "a" comes first.
TEST(GlobTest, MatchesAcrossDirectoriesInComponentOrder) {
  TempDir tmp;
  for (const char* f : {"a/x.jsonl", "a-b/x.jsonl", "a/.y.jsonl", "a/z.txt", "c/x.jsonl",
                        "plain"}) {
    WriteTestFile(tmp.Path(f), "");
  }
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  const std::string root = tmp.path();
  // The last three patterns find nothing and still succeed: a missing name, a missing directory,
  // and a plain file used as a directory.
  const Case kCases[] = {
      {root + "/a/*.jsonl", {root + "/a/.y.jsonl", root + "/a/x.jsonl"}},
      {root + "/*/x.jsonl", {root + "/a/x.jsonl", root + "/a-b/x.jsonl", root + "/c/x.jsonl"}},
      {root + "/[ab]*/z.*", {root + "/a/z.txt"}},
      {root + "/plain", {root + "/plain"}},
      {root + "/missing", {}},
      {root + "/nodir/*", {}},
      {root + "/plain/*", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pattern);
    auto got = Glob(c.pattern);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  auto bad = Glob(root + "/[a/*.jsonl");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "syntax error in pattern");
}

// One input for the reader with everything observable afterwards: the lines returned, how many
// were dropped for length, and where a later reader would resume.
struct LineCase {
  const char* name;
  std::string data;
  size_t max_line;
  std::vector<std::string> lines;
  uint64_t skipped;
  uint64_t offset;  // after reading everything
  bool last_complete;
};

// Copies each line, because the view is valid only until the next call. The loop ends at end of
// file and on an error alike, so the caller has to look at error() to tell them apart.
std::vector<std::string> ReadAllLines(LineReader& reader) {
  std::vector<std::string> out;
  std::string_view line;
  while (reader.Next(&line)) out.emplace_back(line);
  return out;
}

TEST(LineReaderTest, TableOverChunkSizes) {
  // Offsets count raw bytes, including "\r", "\n" and skipped lines: "overlong skipped" gives 3 +
  // 101 + 6 = 110. An unterminated tail does not count, so "a\nlast" stops at 2. With a limit of
  // 10, "123456789\n" just fits, while "1234567890\n" has 11 bytes and is skipped.
  static const LineCase kCases[] = {
      {"plain", "a\nbb\nccc\n", 64, {"a", "bb", "ccc"}, 0, 9, true},
      {"crlf", "a\r\nb\r\n", 64, {"a", "b"}, 0, 6, true},
      {"no final newline", "a\nlast", 64, {"a", "last"}, 0, 2, false},
      {"final cr without newline", "a\nlast\r", 64, {"a", "last"}, 0, 2, false},
      {"lone cr inside", "a\rb\n", 64, {"a\rb"}, 0, 4, true},
      {"empty lines", "\n\nx\n\n", 64, {"", "", "x", ""}, 0, 5, true},
      {"empty file", "", 64, {}, 0, 0, true},
      {"overlong skipped", "ok\n" + std::string(100, 'x') + "\nafter\n", 10, {"ok", "after"}, 1, 110,
       true},
      {"overlong last line skipped", "ok\n" + std::string(100, 'x'), 10, {"ok"}, 1, 3, true},
      {"limit counts the newline", "123456789\n1234567890\nz\n", 10, {"123456789", "z"}, 1, 23,
       true},
      {"two overlong in a row", std::string(30, 'a') + "\n" + std::string(30, 'b') + "\nc", 10,
       {"c"}, 2, 62, false},
  };
  for (const LineCase& c : kCases) {
    // Small chunks put the line ends on read boundaries: with chunk 2, "a\r\nb\r\n" arrives as
    // "a\r", "\nb", "\r\n", so the "\r" and its "\n" come from different reads. 4096 takes each
    // file in one read. The results must not depend on the size.
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4096)}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      TempDir tmp;
      WriteTestFile(tmp.Path("f"), c.data);
      auto file = OpenRead(tmp.Path("f"));
      ASSERT_TRUE(file);
      LineReader reader(file->get(), c.max_line, LineReader::LongLines::kSkip, chunk);
      EXPECT_EQ(ReadAllLines(reader), c.lines);
      EXPECT_TRUE(reader.error().Empty()) << reader.error().Text();
      EXPECT_EQ(reader.skipped(), c.skipped);
      EXPECT_EQ(reader.offset(), c.offset);
      // Describes the last line returned, not the end of the file: after "ok\n" and an
      // unterminated overlong tail it is still true.
      EXPECT_EQ(reader.last_line_complete(), c.last_complete);
    }
  }
}

TEST(LineReaderTest, FailModeStopsAtOverlongLine) {
  // The overlong line comes once with its newline and once cut off by the end of the file, as the
  // limit applies to both. "never" must not be returned, since reading ends at the error.
  for (std::string data : {"ok\n" + std::string(20, 'x') + "\nnever\n", "ok\n" + std::string(20, 'x')}) {
    for (size_t chunk : {size_t(1), size_t(5), size_t(4096)}) {
      SCOPED_TRACE(chunk);
      TempDir tmp;
      WriteTestFile(tmp.Path("f"), data);
      auto file = OpenRead(tmp.Path("f"));
      ASSERT_TRUE(file);
      LineReader reader(file->get(), 10, LineReader::LongLines::kFail, chunk);
      EXPECT_EQ(ReadAllLines(reader), std::vector<std::string>{"ok"});
      EXPECT_TRUE(IsError(reader.error(), ErrLineTooLong));
      EXPECT_EQ(reader.error().Text(), "line too long");
    }
  }
}

// An incremental reader resumes at offset() and sees the line a writer was
// still appending as a whole.
TEST(LineReaderTest, ResumesAtOffsetAfterPartialLine) {
  TempDir tmp;
  std::string path = tmp.Path("log");
  WriteTestFile(path, "a\nb\npart");
  uint64_t resume = 0;
  {
    auto file = OpenRead(path);
    ASSERT_TRUE(file);
    LineReader reader(file->get(), 64, LineReader::LongLines::kSkip, 3);
    EXPECT_EQ(ReadAllLines(reader), (std::vector<std::string>{"a", "b", "part"}));
    EXPECT_FALSE(reader.last_line_complete());
    // Taken after the partial line was returned, yet it does not include it: "a\nb\n" is 4 bytes,
    // and "part" will be read again.
    resume = reader.offset();
  }
  EXPECT_EQ(resume, 4u);
  WriteTestFile(path, "a\nb\npartial\nc\n");
  auto file = OpenRead(path);
  ASSERT_TRUE(file);
  // offset() counts from where the descriptor stood, so the new reader starts again at 0 and the
  // two values have to be added: 4 + 10 bytes of "partial\nc\n" make the 14 checked below.
  ASSERT_EQ(::lseek(file->get(), static_cast<off_t>(resume), SEEK_SET), static_cast<off_t>(resume));
  LineReader reader(file->get(), 64);
  EXPECT_EQ(ReadAllLines(reader), (std::vector<std::string>{"partial", "c"}));
  EXPECT_EQ(resume + reader.offset(), 14u);
}

TEST(LineReaderTest, ReadErrorIsReported) {
  TempDir tmp;
  // A directory can be opened read-only, but read on it fails with EISDIR, a dependable way to get
  // a read error.
  int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  FileHandle dir(fd);
  LineReader reader(dir.get(), 64);
  std::string_view line;
  EXPECT_FALSE(reader.Next(&line));
  // The reader knows only a descriptor, so its error has the operation and no path.
  EXPECT_EQ(reader.error().Text(), "read: Is a directory");
}

TEST(FileHandleTest, ClosesOnDestructionAndMove) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The inner scope makes the destructors run before the checks that follow. a was moved from
    // and must not close the descriptor that b now owns.
    FileHandle a(fds[0]);
    FileHandle b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fds[0]);
    FileHandle c(fds[1]);
    int raw = c.Release();
    EXPECT_FALSE(c);
    EXPECT_EQ(raw, fds[1]);
  }
  // F_GETFD fails on a closed descriptor. The check comes directly after the scope, before another
  // open could reuse the number.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed by b
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);  // released, still open
  ::close(fds[1]);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(AbsolutePathTest, JoinsRelativePathsToTheWorkingDirectoryAndCleans) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Cleaning merges the double slash, lets ".." cancel "b" and drops the trailing slash. The test
  // creates none of these directories.
  EXPECT_EQ(*AbsolutePath("/a//b/../c/"), "/a/c");
  EXPECT_EQ(*AbsolutePath("./x/../y"), std::string(cwd) + "/y");
  // An empty path counts as relative and yields the current directory itself, without a trailing
  // slash.
  EXPECT_EQ(*AbsolutePath(""), std::string(cwd));
}

}  // namespace
}  // namespace velmora
