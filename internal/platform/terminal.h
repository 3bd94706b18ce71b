// Terminal input for programs that run in a pane and read what is typed
// into it key by key, as interactive harnesses do: no line editing and no
// echo by the terminal driver (the program echoes what it wants), signals
// such as Ctrl-C still delivered. Not safe across threads; one per terminal.
#pragma once

#include <termios.h>

#include <cstddef>
#include <memory>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace velmora {

// True when fd refers to a terminal.
bool IsTerminal(int fd);

// Puts the terminal of fd into character-at-a-time input without echo; the
// settings it found are restored when the object goes away.
class RawTerminal {
 public:
  // Fails with "tcgetattr: <message>" when fd is not a terminal.
  [[nodiscard]] static Result<std::unique_ptr<RawTerminal>> Enable(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  RawTerminal(int fd, const struct termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  struct termios saved_;
};

// Waits until fd has input or the context ends, then reads what is there
// (at most cap bytes). Returns 0 at end of input; the context's error when
// it ended first.
[[nodiscard]] Result<size_t> ReadInput(const Context& ctx, int fd, char* buf, size_t cap);

}  // namespace velmora
