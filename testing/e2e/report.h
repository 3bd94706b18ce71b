// The handoff report the e2e tests' agents write when asked: a valid one,
// with a remaining criterion so that a pickup has work left.
#pragma once

#include <string>

namespace velmora::testing {

inline const std::string kReport =
    "NEXT: Add the farewell line to notes.txt\n"
    "WHY: the greeting is done and the farewell is the last criterion\n"
    "REMAINING: farewell line\n"
    "DEAD ENDS: NONE\n"
    "OPEN Q: NONE\n"
    "LEARNED: notes.txt must end with a newline\n";

}  // namespace velmora::testing
