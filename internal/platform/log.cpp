#include "internal/platform/log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "internal/platform/text.h"

namespace velmora {

namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::vector<std::string>& Secrets() {
  static std::vector<std::string> secrets;
  return secrets;
}

// Callers hold LogMutex.
// A short secret is only itself where it is not part of a longer word.
constexpr size_t kShortSecret = 8;

bool WordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

std::string RedactLocked(std::string_view text) {
  std::string out(text);
  constexpr std::string_view kMark = "[redacted]";
  for (const std::string& secret : Secrets()) {
    const bool whole_word = secret.size() < kShortSecret;
    for (size_t at = out.find(secret); at != std::string::npos;) {
      const size_t end = at + secret.size();
      if (whole_word && ((at > 0 && WordByte(out[at - 1])) || (end < out.size() && WordByte(out[end])))) {
        at = out.find(secret, at + 1);
        continue;
      }
      out.replace(at, secret.size(), kMark);
      at = out.find(secret, at + kMark.size());
    }
  }
  return out;
}

bool Invisible(char32_t r) {
  return (r >= 0x80 && r <= 0x9f) || r == 0x061c || r == 0x200e || r == 0x200f || (r >= 0x2028 && r <= 0x202e) ||
         (r >= 0x2066 && r <= 0x2069);
}

// Appends text made one line (see OneLine) to out, stopping before the
// first character whose form would take out past max_out bytes. Returns how
// many bytes of text went in.
size_t AppendOneLine(std::string& out, std::string_view text, size_t max_out) {
  static const char kHex[] = "0123456789abcdef";
  char escape[16];
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    auto hex = [&] {
      std::snprintf(escape, sizeof escape, "\\x%c%c", kHex[c >> 4], kHex[c & 15]);
      return std::string_view(escape, 4);
    };
    size_t used = 1;
    std::string_view form = text.substr(i, 1);  // what out gets for this character
    if (c == '\n' || c == '\r' || c == '\t') {
      escape[0] = '\\';
      escape[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      form = std::string_view(escape, 2);
    } else if (c < 0x20 || c == 0x7f) {
      form = hex();
    } else if (c >= 0x80) {
      const DecodedRune r = DecodeRune(text.substr(i));
      used = r.size;
      if (r.rune == kRuneError && r.size == 1) {
        form = hex();
      } else if (Invisible(r.rune)) {
        const int n = std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(r.rune));
        form = std::string_view(escape, static_cast<size_t>(n));
      } else {
        form = text.substr(i, r.size);
      }
    }
    if (out.size() + form.size() > max_out) break;
    out.append(form);
    i += used;
  }
  return i;
}

// One write() per line keeps lines from different processes sharing the
// same stderr from interleaving; the loop only covers short writes.
void WriteStderr(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing stderr
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool StderrIsJournal() {
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
  }();
  return journal;
}

void Log(std::string_view message) { Log(LogPriority::kInfo, message); }

void Log(LogPriority priority, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // Like Go's logger, a message that already ends in a newline gets no second one.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

  std::lock_guard<std::mutex> lock(LogMutex());
  // Redacted whole first, so that a cut never leaves part of a secret.
  const std::string redacted = RedactLocked(message);
  std::string line = stamp;
  const size_t head = line.size();
  if (AppendOneLine(line, redacted, kMaxLogRecord) < redacted.size()) {
    // Cut again to leave room for the note; its count has no more digits
    // than the whole length.
    const size_t note = std::string_view("... ( bytes cut)").size() + std::to_string(redacted.size()).size();
    line.resize(head);
    const size_t shown = AppendOneLine(line, redacted, kMaxLogRecord - note);
    line += "... (" + std::to_string(redacted.size() - shown) + " bytes cut)";
  }
  if (Sink()) {
    Sink()(line);
    return;
  }
  line += '\n';
  if (StderrIsJournal()) line.insert(0, "<" + std::to_string(static_cast<int>(priority)) + ">");
  WriteStderr(line);
}

void AddSecret(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lock(LogMutex());
  Secrets().push_back(std::move(secret));
}

std::string Redact(std::string_view text) {
  std::lock_guard<std::mutex> lock(LogMutex());
  return RedactLocked(text);
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  (void)AppendOneLine(out, text, std::numeric_limits<size_t>::max());
  return out;
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(LogMutex());
  Sink() = std::move(sink);
}

std::string Loggable(std::string_view s) {
  constexpr size_t kMaxLogged = 2048;
  const bool cut = s.size() > kMaxLogged;
  const std::string_view head = cut ? s.substr(0, kMaxLogged) : s;
  // Quotes and backslashes cannot break a line; anything else Quote would
  // escape (controls, invalid UTF-8, invisible characters) could.
  std::string plain = "\"";
  for (char c : head) {
    if (c == '"' || c == '\\') plain += '\\';
    plain += c;
  }
  plain += '"';
  std::string quoted = Quote(head);
  std::string out = quoted == plain ? std::string(head) : std::move(quoted);
  if (cut) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

}  // namespace velmora
