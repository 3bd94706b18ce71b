// Transcript lines come from harnesses we do not control, half-written or
// not. The line readers must never crash, a line that changes the reading
// must give the same usage when read alone, lines passed over unparsed
// must not have mattered, and the incremental reader must
// agree with the full one however the bytes arrive. The input is one
// transcript; its first byte chooses where it is cut in two appends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/harness/occupancy.h"
#include "internal/harness/usage_cache.h"

namespace {

using velmora::harness::TranscriptFormat;
using velmora::harness::TranscriptReading;
using velmora::harness::UsageCache;
using velmora::harness::UsageScanner;

void CheckLines(TranscriptFormat format, std::string_view text) {
  UsageScanner fold(format);
  UsageScanner every(format, UsageScanner::Lines::kParseAll);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    TranscriptReading before = fold.reading();
    fold.Add(line);
    every.Add(line);
    if (!(fold.reading() == every.reading())) std::abort();  // a line passed over mattered
    if (!(fold.reading().usage == before.usage)) {
      UsageScanner alone(format);
      alone.Add(line);
      if (!(alone.reading().usage == fold.reading().usage)) std::abort();
      if (format == TranscriptFormat::kClaude && fold.reading().usage.Input <= 0) std::abort();
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

const std::string& ScratchFile() {
  static const std::string path = [] {
    auto p = std::filesystem::temp_directory_path() / ("transcript_fuzz." + std::to_string(::getpid()));
    return p.string();
  }();
  return path;
}

// Small reads: lines cross read boundaries, and no time goes into filling
// large buffers.
constexpr size_t kChunk = 61;

void CheckIncremental(TranscriptFormat format, std::string_view text, size_t cut) {
  const std::string& path = ScratchFile();
  UsageCache cache(kChunk);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(cut));
  auto first = cache.Read(format, path);
  auto first_full = velmora::harness::ReadTranscript(format, path, kChunk);
  if (!first || !first_full || !(*first == *first_full)) std::abort();
  std::ofstream(path, std::ios::binary | std::ios::app)
      .write(text.data() + cut, static_cast<std::streamsize>(text.size() - cut));
  auto second = cache.Read(format, path);
  auto second_full = velmora::harness::ReadTranscript(format, path, kChunk);
  if (!second || !second_full || !(*second == *second_full)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = text.empty() ? 0 : (data[0] * text.size()) / 255;
  for (TranscriptFormat format : {TranscriptFormat::kClaude, TranscriptFormat::kCodex}) {
    CheckLines(format, text);
    CheckIncremental(format, text, cut);
  }
  return 0;
}
