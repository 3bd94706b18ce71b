// Handoff reports are written by the agent, so the parser sees arbitrary
// text. It must never crash; what it accepts must obey the document rules it
// checked; and CR LF line ends must make no difference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/harness/handoff_report.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Authored(const std::string& s) {
  return !s.empty() && s.size() <= velmora::continuity::kMaxAuthoredLine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::harness;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = parseHandoffAnswer(text);

  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto again = parseHandoffAnswer(crlf);
  Check(bool(answer) == bool(again));
  if (!answer) {
    Check(answer.error().Text() == again.error().Text());
    return 0;
  }
  Check(answer->Action == again->Action && answer->Remaining == again->Remaining &&
        answer->DeadEnds == again->DeadEnds && answer->OpenQuestions == again->OpenQuestions &&
        answer->Learned == again->Learned);

  Check(Authored(answer->Action) && answer->Action.find(" \xE2\x80\x94 ") != std::string::npos);
  for (const auto* list : {&answer->Remaining, &answer->OpenQuestions, &answer->Learned}) {
    for (const std::string& item : *list) Check(Authored(item) && item != "NONE");
  }
  for (const auto& d : answer->DeadEnds) Check(Authored(d.Tried) && Authored(d.WhyFailed));
  return 0;
}
