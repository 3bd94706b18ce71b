// The tolerant JSON scanner: reads JSON text as Go's decoder does, so that
// the worker accepts exactly the records the rest of the system writes. It
// checks the grammar itself (with Go's error texts), hands what it accepted
// to a strict parser after repairing the strings Go would read anyway
// (invalid UTF-8, unpaired surrogate escapes), and gives the exact text of
// members and elements for callers that decode them one at a time. Free
// functions over their arguments only: safe across threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json_value.h"

namespace velmora::json {

// Index just past the JSON value that starts at or after pos (leading white
// space skipped). Checks the grammar (brackets, strings and their escapes,
// numbers, literals) but not the UTF-8 inside strings. Fails with
// "unexpected end of JSON input" on truncated text, "invalid character ..."
// on a syntax error and "exceeded max depth" beyond kMaxDepth nested containers.
[[nodiscard]] Result<size_t> ValueEnd(std::string_view text, size_t pos = 0);
// Parses the first JSON value of text; whatever follows it is ignored.
// Strings are read as Go reads them: a byte that is not valid UTF-8 and an
// unpaired surrogate escape each become U+FFFD.
[[nodiscard]] Result<Value> ParseFirst(std::string_view text);
// Parses text that must be exactly one JSON value (white space around it allowed).
[[nodiscard]] Result<Value> Parse(std::string_view text);
// The exact text of each member of the object that text holds (exactly one
// value, white space around it allowed), keys decoded, in order of first
// appearance; a repeated key keeps the last value, as decoding does. A member
// whose value is null is present with the text "null"; text "null" gives none.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view object_text);
// The exact text of each element of the array that text holds ("null" gives none).
[[nodiscard]] Result<std::vector<std::string_view>> RawElements(std::string_view array_text);

// The grammar's limits and error texts, for readers of JSON text that do
// not go through the scanner (ArrayStream).
//
// Deep enough for every record on the wire, shallow enough that recursive
// consumers of a parsed value (the encoder, nlohmann's dump) cannot exhaust
// the stack on hostile input.
inline constexpr size_t kMaxDepth = 512;
// "unexpected end of JSON input": the text stopped inside a value.
extern const Error kUnexpectedEnd;
// "invalid character 'x' <context>", as Go words a byte the grammar does
// not allow where it stands: InvalidCharacter(']', "after object key").
Error InvalidCharacter(char c, std::string_view context);
// The index of the first byte at or after pos that a reader of a string's
// contents has to look at: '"', '\\', a control byte or one of 0x80 and
// above; text.size() when there is none. Eight bytes at a time: most of a
// string is plain text, and the agent host's replies are mostly one string.
size_t SkipPlainString(std::string_view text, size_t pos);
// JSON's white space: space, tab, line feed and carriage return.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace velmora::json
