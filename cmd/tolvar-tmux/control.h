// A tmux control-mode client ("tmux -C attach-session") kept open on one
// connection, through which commands go as lines and come back as
// %begin/%end (or %error) blocks: a pane read costs no process.
//
// Pane text reaches us unescaped inside those blocks, so a pane may show a
// line that looks like the end of one. A block ends only at the %end or
// %error that repeats its %begin's time, number and flags; each command line
// is followed by a sentinel command printing a random word, and a reply
// counts only when exactly one block per command (or fewer, the last an
// error) came before the sentinel's block and nothing else but
// notifications, and the sentinel's word came as a block of its own.
// Anything else is a garbled reply: the connection is closed, and what it
// said is not used.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace velmora::tmuxhost {

// The command line that tmux parses into the commands the argv form (as
// "tmux ARGS..." takes it) names: each argument double-quoted with every
// byte that tmux's parser would read as something else escaped, ";" alone
// or at the end of an argument a separator as on a command line, "\;" at
// the end a plain ";". Also the name of each command.
struct ControlCommand {
  std::string line;  // without the line feed
  std::vector<std::string> names;
};
ControlCommand ControlLine(const std::vector<std::string>& args);

// Reads the control client's output line by line into blocks.
class ControlReader {
 public:
  struct Block {
    bool error = false;
    std::string output;  // its lines, each ending in a line feed
    bool cut = false;    // longer than the bound; the rest was dropped
  };
  explicit ControlReader(size_t max_output) : max_output_(max_output) {}

  void Feed(std::string_view bytes);
  // The word the next sentinel prints. Seen anywhere but as the first line
  // of a block, it means that text in a block opened one of its own (a
  // forged %begin), which would otherwise swallow every reply after it.
  void Expect(std::string word) { expected_ = std::move(word); }
  // Blocks complete so far, oldest first.
  std::vector<Block>& blocks() { return blocks_; }
  // Something no tmux writes outside a block: the stream cannot be trusted.
  bool garbled() const { return garbled_; }
  // tmux said %exit: the client is going.
  bool exited() const { return exited_; }
  // The client is attached (it said %session-changed).
  bool attached() const { return attached_; }

 private:
  void Line(std::string_view line);
  void Content(std::string_view piece, bool line_end);

  size_t max_output_;
  std::string pending_;       // a line not yet ended
  bool in_block_ = false;
  bool mid_line_ = false;     // pending_ began inside a long content line
  std::string end_, error_;   // the lines that end the open block
  std::string expected_;
  Block open_;
  std::vector<Block> blocks_;
  bool garbled_ = false, exited_ = false, attached_ = false;
};

class ControlClient {
 public:
  // Starts "tmux -u -L server -f /dev/null -C attach-session -t =session"
  // (no pane output, no say in the window size) and waits until it is
  // attached. Fails with tmux's complaint ("can't find session: x").
  [[nodiscard]] static Result<std::unique_ptr<ControlClient>> Open(const Context& ctx, const std::string& server,
                                                                   const std::string& session);

  // What one command line gave. sent is false when nothing reached tmux
  // (the client was already gone), so that running the line another way
  // cannot do anything twice.
  struct Reply {
    bool ok = false;
    std::string output;  // every block's output, in order
    std::string failure; // when !ok and no block said why
    bool sent = false;
  };
  [[nodiscard]] Reply Run(const Context& ctx, const std::vector<std::string>& args);
  bool alive() const { return alive_; }

 private:
  explicit ControlClient(std::unique_ptr<AttachedChild> child);
  // Reads until pred holds, the client goes or ctx ends.
  template <typename Pred>
  bool ReadUntil(const Context& ctx, Pred pred);
  // Reads what has arrived without waiting.
  void Drain();

  std::unique_ptr<AttachedChild> child_;
  ControlReader reader_;
  bool alive_ = true;
};

}  // namespace velmora::tmuxhost
