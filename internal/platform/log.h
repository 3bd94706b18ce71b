// The process-wide logger: one line per message on standard error, prefixed
// with the local date and time ("2026/12/20 05:40:01 message"). A record is
// always one line: messages carry outside text (task IDs, coordinator
// bodies, git output), so line breaks, other control characters, invalid
// UTF-8 and invisible direction marks in them are escaped, and the
// process's secrets are replaced by "[redacted]". Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

// A record's most bytes, its date and time included, without the newline.
inline constexpr size_t kMaxLogRecord = size_t(8) << 10;

// How much a record matters, as syslog numbers it. When standard error is
// the journal (JOURNAL_STREAM names it), each record starts with "<3>",
// "<4>" or "<6>", which journald takes as its priority and strips.
enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6 };

// Writes one record. A message that would make it longer than
// kMaxLogRecord is cut at a character, and the record ends with how many of
// the message's bytes are not shown: "... (12345 bytes cut)".
void Log(std::string_view message);
void Log(LogPriority priority, std::string_view message);

// True when standard error is the stream JOURNAL_STREAM ("device:inode")
// names. Read once.
bool StderrIsJournal();

// Registers a value that must never appear in a log line or in a text the
// process sends (its tokens). Empty values are ignored.
void AddSecret(std::string secret);
// text with every registered secret replaced by "[redacted]". A secret of
// fewer than 8 bytes is replaced only where it stands as a word of its own
// (not inside a run of letters, digits, "-", "_" or "."), so that a short
// token does not blank every such letter of every line.
std::string Redact(std::string_view text);
// text as one line: "\n", "\r", "\t" and other control bytes as escapes
// ("\x1b"), bytes that are not UTF-8 as "\xff", C1 controls, line and
// paragraph separators and bidirectional controls as "\u202e".
std::string OneLine(std::string_view text);

// A value from outside (task and command IDs, error texts that carry a
// coordinator's body or an agent host's message) made safe for one log
// line: unchanged when it is printable, otherwise Quote()d; cut after
// 2 KiB with the full length noted.
std::string Loggable(std::string_view s);

// Replaces the sink (tests); nullptr restores standard error. The sink gets
// the whole line without the trailing newline.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace velmora
