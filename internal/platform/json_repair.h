// Repair of JSON text that strict parsers refuse but Go's decoder reads.
// Harnesses and agents now and then write strings with bytes that are not
// UTF-8 (a tool's binary output, text cut in the middle of a character) or
// with a \u escape of half a surrogate pair (a string cut between the
// halves). Go reads each as U+FFFD; simdjson and nlohmann refuse the whole
// text. The repair makes that replacement in the text itself, so that any
// strict parser then reads what Go would. Free functions: safe across threads.
#pragma once

#include <string>
#include <string_view>

namespace velmora::json {

// A copy of text with each byte that does not belong to a valid UTF-8
// sequence replaced by U+FFFD (its three bytes) and each \u escape of an
// unpaired surrogate by \ufffd; everything else, a valid pair of surrogate
// escapes included, as it is. Escapes are recognised anywhere in the text,
// which for JSON that is otherwise valid is the same as inside strings:
//   RepairText("\"a\xff\\ud800\"") == "\"a\xef\xbf\xbd\\ufffd\"".
std::string RepairText(std::string_view text);
// The same into out, which is cleared first: for callers that repair many
// texts with one buffer.
void RepairText(std::string_view text, std::string& out);

}  // namespace velmora::json
