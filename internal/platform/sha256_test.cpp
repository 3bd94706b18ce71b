/*
 * Pins in-memory hashing to published digests first, then uses it as the reference for what the
 * file and tree-entry functions must return. The filesystem tests build their own TempDir, so
 * links, FIFOs and directories are real ones and the kernel's own refusals are exercised. Failures
 * are compared by error text, which tells a refusal by the path check from one by open.
 */
#include "internal/platform/sha256.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace velmora {
namespace {

using testing::TempDir;
using testing::WriteTestFile;

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Embedded NUL bytes are hashed, not treated as the end.
  EXPECT_NE(Sha256Hex(std::string_view("a\0b", 3)), Sha256Hex("a"));
}

TEST(Sha256Test, FileIsHashedInPiecesLikeTheSameBytesInMemory) {
  TempDir dir;
  std::string content;
  // Numbered lines keep the pieces different from one another, so a piece lost or hashed twice
  // changes the digest. The loop stops at 200,006 bytes: three full 65,536-byte pieces and 3,398
  // bytes more.
  for (int i = 0; content.size() < 200'001; ++i) content += std::to_string(i) + '\n';
  // The empty string covers a file whose first read already returns 0, so the digest is finished
  // without an update.
  for (const std::string& bytes : {content, std::string()}) {
    WriteTestFile(dir.Path("f"), bytes);
    auto hex = Sha256File(dir.Path("f"));
    ASSERT_TRUE(hex) << hex.error().Text();
    EXPECT_EQ(*hex, Sha256Hex(bytes));
  }
}

// An agent's worktree may hold anything: nothing but a regular file is
// read, a link is not followed and a FIFO does not block.
TEST(Sha256Test, FileRefusesWhatIsNotARegularFile) {
  TempDir dir;
  WriteTestFile(dir.Path("secret"), "outside\n");
  ASSERT_EQ(::symlink(dir.Path("secret").c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Path("dir").c_str(), 0755), 0);
  // The link fails in open itself, through O_NOFOLLOW. The FIFO and the directory do open and are
  // turned away by the fstat check after it, hence the different wording.
  const std::pair<const char*, std::string> kCases[] = {
      {"link", "open " + dir.Path("link") + ": Too many levels of symbolic links"},
      {"fifo", "open " + dir.Path("fifo") + ": not a regular file"},
      {"dir", "open " + dir.Path("dir") + ": not a regular file"},
      {"missing", "open " + dir.Path("missing") + ": No such file or directory"},
  };
  for (const auto& [name, want] : kCases) {
    SCOPED_TRACE(name);
    auto hex = Sha256File(dir.Path(name));
    ASSERT_FALSE(hex);
    EXPECT_EQ(hex.error().Text(), want);
  }
}

TEST(Sha256Test, TreeEntryIsWhatGitStoresAndStaysBelowTheRoot) {
  TempDir dir;
  const std::string root = dir.Path("wt");
  WriteTestFile(dir.Path("outside/secret"), "outside\n");
  WriteTestFile(root + "/src/a.txt", "a\n");
  ASSERT_EQ(::symlink(dir.Path("outside/secret").c_str(), (root + "/src/out").c_str()), 0);
  // One link is the last component of a path (src/out) and the other a directory on the way (via);
  // the first is hashed as a link, the second refused.
  ASSERT_EQ(::symlink(dir.Path("outside").c_str(), (root + "/via").c_str()), 0);

  auto file = Sha256TreeEntry(root, "src/a.txt");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(*file, Sha256Hex("a\n"));
  auto link = Sha256TreeEntry(root, "src/out");
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_EQ(*link, Sha256Hex(dir.Path("outside/secret"))) << "the target text, not the target's content";

  auto through = Sha256TreeEntry(root, "via/secret");
  ASSERT_FALSE(through) << "a linked directory is not entered";
  // The error names the linked directory, where the walk stopped, not the file asked for. Only the
  // prefix is compared, which leaves the system's reason open.
  EXPECT_EQ(through.error().Text().rfind("open " + root + "/via: ", 0), 0u) << through.error().Text();
  // These fail on their text before anything is opened: src/../src/a.txt is refused although it
  // would lead to an existing file.
  for (const char* bad : {"", "/etc/hosts", "../outside/secret", "src/../src/a.txt", "./src/a.txt", "src//a.txt"}) {
    SCOPED_TRACE(bad);
    auto r = Sha256TreeEntry(root, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "hash " + std::string(bad) + ": not a path below the root");
  }
}

}  // namespace
}  // namespace velmora
