#include "internal/platform/json_repair.h"

#include "internal/platform/text.h"

namespace velmora::json {

namespace {

// The code unit of the "\uXXXX" escape at text[i], or -1 when there is none.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool IsHigh(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

void RepairText(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' && i + 1 < text.size()) {
      const int unit = EscapedUnit(text, i);
      if (IsHigh(unit) && IsLow(EscapedUnit(text, i + 6))) {
        out.append(text.substr(i, 12));
        i += 12;
      } else if (IsHigh(unit) || IsLow(unit)) {
        out.append("\\ufffd");
        i += 6;
      } else {
        // Any other escape goes whole, so that an escaped backslash is
        // never taken for the start of a \u escape.
        out.append(text.substr(i, 2));
        i += 2;
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(text.substr(i));
    if (r.rune == kRuneError && r.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
}

std::string RepairText(std::string_view text) {
  std::string out;
  RepairText(text, out);
  return out;
}

}  // namespace velmora::json
