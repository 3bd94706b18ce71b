/*
 * Decides in two steps whether a worktree is in the middle of a git operation. One git call
 * resolves the paths of all marker files, and the first that exists names the state. Only when
 * none exists is the index listed for unmerged entries. The table's order is therefore the order
 * of precedence, and it also ties each line of git's answer to its mark.
 */
#include "internal/git/unfinished.h"

#include <set>
#include <vector>

#include "internal/git/git.h"
#include "internal/platform/files.h"
#include "internal/platform/text.h"

namespace velmora::git {

namespace {

struct mark {
  const char* path;  // under the worktree's git directory
  const char* what;
};
// The order decides when several marks exist: a cherry-pick of several commits stopped by a
// conflict leaves both CHERRY_PICK_HEAD and sequencer, and is told as a cherry-pick.
constexpr mark kMarks[] = {
    {"MERGE_HEAD", "a merge is in progress"},
    {"rebase-merge", "a rebase is in progress"},
    {"rebase-apply", "a rebase or am is in progress"},
    {"CHERRY_PICK_HEAD", "a cherry-pick is in progress"},
    {"REVERT_HEAD", "a revert is in progress"},
    {"sequencer", "a cherry-pick or revert sequence is in progress"},
    {"BISECT_LOG", "a bisect is in progress"},
};
constexpr size_t kNamedPaths = 5;

}  // namespace

Result<std::string> UnfinishedOperation(const Context& ctx, const Runner& runner, const std::string& dir) {
  // Asked of git, not guessed: a linked worktree keeps these files in its
  // own directory under the main repository's .git.
  std::vector<std::string> args = {"rev-parse"};
  // Git prints one line per --git-path in the order asked, so line i below belongs to kMarks[i].
  for (const mark& m : kMarks) {
    args.push_back("--git-path");
    args.push_back(m.path);
  }
  auto paths = Run(ctx, runner, dir, std::move(args), kStdoutOnly);
  if (!paths) return Fail(paths.error());
  const std::vector<std::string> lines = Split(*paths, '\n');
  for (size_t i = 0; i < std::size(kMarks) && i < lines.size(); ++i) {
    // An empty piece names no file, and front() must not be called on it.
    if (lines[i].empty()) continue;
    const std::string path = lines[i].front() == '/' ? lines[i] : JoinPath(dir, lines[i]);
    if (Exists(path)) return std::string(kMarks[i].what);
  }

  // Catches conflicts that leave no marker, such as a stash pop. With -z names come unquoted and
  // end in NUL, so even a newline in a name does not split it.
  auto unmerged = Run(ctx, runner, dir, {"ls-files", "-u", "-z"}, {.output = Output::kStdout, .max_output = kMaxListing});
  if (!unmerged) return Fail(unmerged.error());
  // "<mode> <object> <stage>\t<path>", one entry per stage of each path.
  std::set<std::string> names;
  // A file with stages 1, 2 and 3 gives three entries with one path; the set keeps one and sorts
  // the names. The empty piece after the last NUL has no tab and is passed over.
  for (const std::string& entry : Split(*unmerged, '\0')) {
    const size_t tab = entry.find('\t');
    if (tab != std::string::npos) names.insert(entry.substr(tab + 1));
  }
  if (names.empty()) return std::string();
  std::string out = "unmerged paths: ";
  size_t named = 0;
  for (const std::string& name : names) {
    // Reached only when a sixth name exists: seven names give five and ", ...", while exactly five
    // end without it.
    if (named == kNamedPaths) {
      out += ", ...";
      break;
    }
    if (named++ > 0) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace velmora::git
