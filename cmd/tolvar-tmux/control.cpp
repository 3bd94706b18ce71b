/*
 * Turns argv-style commands into tmux control-mode lines, writes them to a child process and
 * rebuilds each reply from what it prints. Bytes read by ReadUntil and Drain go through
 * ControlReader::Feed, which splits them into lines and gathers those into blocks. Run hands the
 * reader its sentinel word before writing, then compares the blocks ahead of the sentinel with the
 * command names from ControlLine. Once alive_ is false nothing sets it back, and later Run calls
 * fail before sending.
 */
#include "cmd/tolvar-tmux/control.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "internal/platform/socket.h"

namespace velmora::tmuxhost {

namespace {

// A line outside a block is a notification, a few dozen bytes; a content
// line may be as long as a joined pane line and is taken in pieces.
constexpr size_t kLongLine = size_t(64) << 10;

bool PlainWord(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// Control characters and bytes from 0x7f up become three-digit octal, so a tab is written \011 and
// the UTF-8 bytes of é are \303\251. A raw line feed would end the command line early and leave
// the rest to be parsed as another command.
void AppendQuoted(std::string& out, std::string_view arg) {
  // Bytes after a NUL never reach tmux through an argv either.
  arg = arg.substr(0, arg.find('\0'));
  out += '"';
  // The unsigned type matters: a negative char would sign-extend in the octal format and overflow
  // the five bytes of esc, which hold a backslash, three digits and the NUL.
  for (unsigned char c : arg) {
    switch (c) {
      case '\\': case '"': case '$': case '~': case ';':
        out += '\\';
        out += char(c);
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char esc[5];
          std::snprintf(esc, sizeof esc, "\\%03o", c);
          out += esc;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

bool Numeric(std::string_view s) {
  return !s.empty() && s.size() < 24 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The word holds only letters, digits and hyphens, so it can stand unquoted in the sentinel
// command line. At 44 characters and a NUL it fits the buffer.
std::string Nonce() {
  std::random_device rd;
  char out[64];
  std::snprintf(out, sizeof out, "tolvar-sync-%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  return out;
}

}  // namespace

// {"send-keys", "x;", "list-panes"} becomes send-keys "x" ; list-panes with two names. An empty
// argument is kept as "", while a lone ";" adds no word, and separators with nothing between them
// add no command.
ControlCommand ControlLine(const std::vector<std::string>& args) {
  ControlCommand out;
  std::vector<std::string> words;
  auto finish = [&] {
    if (words.empty()) return;
    if (!out.line.empty()) out.line += " ; ";
    out.names.push_back(words.front());
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out.line += ' ';
      if (i == 0 && PlainWord(words[i])) {
        out.line += words[i];
      } else {
        AppendQuoted(out.line, words[i]);
      }
    }
    words.clear();
  };
  // The same reading as tmux gives an argv.
  for (std::string arg : args) {
    bool end = false;
    if (!arg.empty() && arg.back() == ';') {
      arg.pop_back();
      // The separator is already popped, so a backslash left at the end is overwritten: a\;
      // becomes the plain word a; and the command goes on.
      if (!arg.empty() && arg.back() == '\\') {
        arg.back() = ';';
      } else {
        end = true;
      }
    }
    if (!end || !arg.empty()) words.push_back(std::move(arg));
    if (end) finish();
  }
  finish();
  return out;
}

// Input may break anywhere, so the unfinished tail stays in pending_ for the next call. Line gets
// views into pending_, which is why the erase waits until the loop is done.
void ControlReader::Feed(std::string_view bytes) {
  pending_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    Line(std::string_view(pending_).substr(start, nl - start));
  }
  pending_.erase(0, start);
  // Handing on an overlong content line in pieces bounds pending_. mid_line_ makes the remainder
  // count as content even if it happens to read like an end line.
  if (pending_.size() > kLongLine) {
    if (in_block_) {
      Content(pending_, false);
      mid_line_ = true;
    } else {
      garbled_ = true;
    }
    pending_.clear();
  }
}

void ControlReader::Content(std::string_view piece, bool line_end) {
  // The min keeps the unsigned subtraction from wrapping. With a bound of 10 and 8 bytes held,
  // "abcd" leaves room for "ab", sets cut and gets no line feed.
  const size_t room = max_output_ - std::min(max_output_, open_.output.size());
  if (piece.size() + (line_end ? 1 : 0) > room) open_.cut = true;
  open_.output.append(piece.substr(0, std::min(piece.size(), room)));
  if (line_end && open_.output.size() < max_output_) open_.output += '\n';
}

void ControlReader::Line(std::string_view line) {
  if (mid_line_) {
    mid_line_ = false;
    Content(line, true);
    return;
  }
  if (in_block_) {
    if (!expected_.empty() && line == expected_ && !open_.output.empty()) garbled_ = true;
    if (line == end_ || line == error_) {
      open_.error = line == error_;
      // The whole Block is reset after the move, because its error and cut flags would otherwise
      // carry over into the next one.
      blocks_.push_back(std::move(open_));
      open_ = Block{};
      in_block_ = false;
    } else {
      Content(line, true);
    }
    return;
  }
  if (line.starts_with("%begin ")) {
    // For "%begin 1 2 3" the rest is "1 2 3", with a at 1 and b at 3. A fourth field would put a
    // space in the last piece, which Numeric refuses.
    const std::string_view rest = line.substr(7);
    const size_t a = rest.find(' ');
    const size_t b = a == std::string_view::npos ? a : rest.find(' ', a + 1);
    if (b == std::string_view::npos || !Numeric(rest.substr(0, a)) || !Numeric(rest.substr(a + 1, b - a - 1)) ||
        !Numeric(rest.substr(b + 1))) {
      garbled_ = true;
      return;
    }
    // These are copies, since the line is a view into a buffer that Feed erases.
    end_ = "%end " + std::string(rest);
    error_ = "%error " + std::string(rest);
    in_block_ = true;
    return;
  }
  // Notifications; an %end or %error here closes nothing that was opened.
  if (line.starts_with("%exit")) {
    exited_ = true;
  } else if (line.starts_with("%session-changed ")) {
    attached_ = true;
  } else if (!line.starts_with("%") || line.starts_with("%end") || line.starts_with("%error")) {
    garbled_ = true;
  }
}

ControlClient::ControlClient(std::unique_ptr<AttachedChild> child)
    : child_(std::move(child)), reader_(Command{}.max_output) {}

template <typename Pred>
bool ControlClient::ReadUntil(const Context& ctx, Pred pred) {
  char buf[64 * 1024];
  const std::vector<int> cancel_fds = ctx.WaitFds();
  // The predicate is tested before the reader's and client's state, so a reply already parsed
  // still counts when the stream ended in the same read.
  while (!pred()) {
    if (reader_.garbled() || !alive_) return false;
    std::vector<pollfd> pfds{{child_->conn().fd(), POLLIN, 0}};
    for (int fd : cancel_fds) pfds.push_back({fd, POLLIN, 0});
    int wait_ms = -1;
    if (auto deadline = ctx.GetDeadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // The cast drops fractions, so 0.4 ms left would give 0 and spin; adding one waits 1 ms
      // instead. A past deadline clamps to 0, and one beyond a minute just takes more rounds.
      wait_ms = int(std::clamp<int64_t>(left + 1, 0, 60000));
    }
    if (ctx.Err()) return false;
    const int n = ::poll(pfds.data(), pfds.size(), wait_ms);
    if (n < 0 && errno != EINTR) {
      alive_ = false;
      return false;
    }
    if (n <= 0) continue;
    if (pfds[0].revents == 0) continue;  // a cancellation: ctx.Err() says so
    auto got = child_->conn().ReadSome(buf, sizeof buf);
    if (!got || *got == 0) {
      alive_ = false;
      return false;
    }
    reader_.Feed(std::string_view(buf, *got));
  }
  return true;
}

// Taking in waiting output first lets Run notice a client that has already exited while sent is
// still false.
void ControlClient::Drain() {
  char buf[64 * 1024];
  while (alive_) {
    pollfd p{child_->conn().fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    auto got = child_->conn().ReadSome(buf, sizeof buf);
    if (!got || *got == 0) {
      alive_ = false;
      break;
    }
    reader_.Feed(std::string_view(buf, *got));
  }
  if (reader_.exited() || reader_.garbled()) alive_ = false;
}

Result<std::unique_ptr<ControlClient>> ControlClient::Open(const Context& ctx, const std::string& server,
                                                           const std::string& session) {
  Command cmd;
  // -u as for every other tmux command here; no-output: the panes' output
  // is read when asked for, not streamed; ignore-size: the panes keep the
  // size they were made with.
  cmd.argv = {"tmux",           "-u", "-L", server, "-f", "/dev/null", "-C", "attach-session", "-t", "=" + session,
              "-f", "no-output,ignore-size"};
  auto child = AttachedChild::Start(cmd);
  if (!child) return Fail(Wrap("tmux control mode", child.error()));
  std::unique_ptr<ControlClient> c(new ControlClient(std::move(*child)));
  // Waiting for an exit as well ends the wait when the attach is refused; attached() then tells
  // the two apart.
  const bool attached =
      c->ReadUntil(ctx, [&] { return c->reader_.attached() || c->reader_.exited(); }) && c->reader_.attached();
  if (!attached) {
    for (const auto& b : c->reader_.blocks()) {
      if (b.error) {
        return Fail("tmux control mode: " + std::string(b.output.substr(0, b.output.find('\n'))));
      }
    }
    if (Error e = ctx.Err()) return Fail(Wrap("tmux control mode", e));
    return Fail("tmux control mode: the client ended before it was attached");
  }
  // The attach command's own block answers nothing of ours: a first
  // sentinel puts whatever is left of it behind us.
  const std::string nonce = Nonce();
  c->reader_.Expect(nonce);
  if (!c->child_->conn().WriteAll("display-message -p " + nonce + "\n") ||
      !c->ReadUntil(ctx, [&] {
        const auto& blocks = c->reader_.blocks();
        return !blocks.empty() && blocks.back().output == nonce + "\n";
      })) {
    if (Error e = ctx.Err()) return Fail(Wrap("tmux control mode", e));
    return Fail("tmux control mode: the client ended before it answered");
  }
  c->reader_.blocks().clear();
  return c;
}

ControlClient::Reply ControlClient::Run(const Context& ctx, const std::vector<std::string>& args) {
  Reply reply;
  Drain();
  reader_.blocks().clear();
  if (!alive_) {
    reply.failure = "tmux control client is gone";
    return reply;
  }
  const ControlCommand cmd = ControlLine(args);
  if (cmd.names.empty()) {
    reply.ok = true;
    return reply;
  }
  const std::string nonce = Nonce();
  reader_.Expect(nonce);
  // Set before the write, because a write that fails may still have delivered part of the line.
  reply.sent = true;
  child_->conn().SetDeadline(ctx.GetDeadline());
  auto wrote = child_->conn().WriteAll(cmd.line + "\ndisplay-message -p " + nonce + "\n");
  // Reads wait in poll, with the context; a deadline left on the connection
  // would fail a later read even of what has arrived.
  child_->conn().SetDeadline(std::nullopt);
  if (!wrote) {
    alive_ = false;
    reply.failure = "tmux control client: " + wrote.error().Text();
    return reply;
  }
  // Kept across predicate calls so that scanning resumes where it stopped. On success it is both
  // the sentinel's index and the number of blocks before it.
  size_t sentinel = 0;
  const bool synced = ReadUntil(ctx, [&] {
    auto& blocks = reader_.blocks();
    for (; sentinel < blocks.size(); ++sentinel) {
      if (!blocks[sentinel].error && blocks[sentinel].output == nonce + "\n") return true;
    }
    return false;
  });
  if (!synced) {
    // Whatever became of the line, the stream is out of step from here.
    alive_ = false;
    if (Error e = ctx.Err()) {
      reply.failure = e.Text();
    } else {
      reply.failure = reader_.garbled() ? "tmux control client: garbled reply" : "tmux control client is gone";
    }
    return reply;
  }
  auto& blocks = reader_.blocks();
  // Two commands that succeed give sentinel 2. If the first fails, sentinel is 1 and block 0 must
  // be the error; one good block alone is refused, as is an error followed by another block.
  bool well_formed = sentinel >= 1 && sentinel <= cmd.names.size() && !reader_.garbled();
  for (size_t i = 0; well_formed && i < sentinel; ++i) {
    if (blocks[i].error && i + 1 != sentinel) well_formed = false;
  }
  if (well_formed && sentinel < cmd.names.size() && !blocks[sentinel - 1].error) well_formed = false;
  if (!well_formed) {
    alive_ = false;
    reply.failure = "tmux control client: garbled reply";
    return reply;
  }
  // The sentinel's own block is left out. On a command error the output includes tmux's message
  // and failure stays empty.
  for (size_t i = 0; i < sentinel; ++i) reply.output += blocks[i].output;
  reply.ok = !blocks[sentinel - 1].error;
  blocks.clear();
  return reply;
}

}  // namespace velmora::tmuxhost
