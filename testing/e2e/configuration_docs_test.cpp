// The variables an operator can set are the ones the programs read: every
// VELMORA_* name in the sources of cmd/ and internal/ is in the README's
// configuration table, in packaging/worker.env.example and in
// `velmora-worker --help`, and none of those names one that nothing reads.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <set>
#include <string>

#include "testing/support/child.h"
#include "testing/support/temp_dir.h"
#include "testing/e2e/worker_env.h"

namespace velmora::testing {
namespace {

using Names = std::set<std::string>;

// Every match of the pattern's first group in text.
Names Find(const std::string& text, const RE2& pattern) {
  Names out;
  re2::StringPiece rest(text.data(), text.size());
  std::string name;
  while (RE2::FindAndConsume(&rest, pattern, &name)) out.insert(name);
  return out;
}

// The names the programs look up: string literals, in every source that is
// not a test.
Names ReadByTheCode() {
  static const RE2 literal("\"(VELMORA_[A-Z0-9_]+)");
  Names out;
  for (const char* dir : {"cmd", "internal"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(VELMORA_SOURCE_DIR) + "/" + dir)) {
      const std::string path = e.path().string();
      if (!e.is_regular_file() || path.ends_with("_test.cpp")) continue;
      // The scripted agent is the demo's and the tests' player, not the operator's.
      if (path.find("/cmd/velmora-scripted-agent/") != std::string::npos) continue;
      if (!path.ends_with(".cpp") && !path.ends_with(".h")) continue;
      out.merge(Find(ReadTestFile(path), literal));
    }
  }
  return out;
}

// The first cell of each row of the README's configuration table.
Names InTheReadme() {
  const std::string readme = ReadTestFile(std::string(VELMORA_SOURCE_DIR) + "/README.md");
  const size_t from = readme.find("\n## Configuration\n");
  EXPECT_NE(from, std::string::npos);
  const size_t to = readme.find("\n## ", from + 1);
  const std::string section = readme.substr(from, to - from);
  static const RE2 row("\n\\|([^|\n]*)\\|");
  static const RE2 name("`(VELMORA_[A-Z0-9_]+)`");
  Names out;
  for (const std::string& cell : Find(section, row)) out.merge(Find(cell, name));
  return out;
}

TEST(Configuration, EveryVariableReadIsDocumentedAndNoOther) {
  const Names code = ReadByTheCode();
  ASSERT_TRUE(code.contains("VELMORA_WORKER_ID")) << "the sources were found";
  EXPECT_EQ(InTheReadme(), code) << "the README's configuration table";

  static const RE2 assignment("(?m)^#?(VELMORA_[A-Z0-9_]+)=");
  EXPECT_EQ(Find(ReadTestFile(std::string(VELMORA_SOURCE_DIR) + "/packaging/worker.env.example"), assignment), code)
      << "packaging/worker.env.example";

  RunResult help = RunProgram({WorkerBinary(), "--help"}, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(help.status, 0) << help.output;
  static const RE2 mentioned("(VELMORA_[A-Z0-9_]+)");
  EXPECT_EQ(Find(help.output, mentioned), code) << help.output;
}

}  // namespace
}  // namespace velmora::testing
