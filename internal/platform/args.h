// The command line of every program here, read one way: options by name
// ("--name value", "--name=value", "-name" alike), switches without a value,
// "--" ending the options, and everything else positional in order. A
// program names the options it knows; anything else is a usage error whose
// text the program prints after its own name ("velmora-inspect: unknown
// option --x"). Plain data; no global state.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct ArgSpec {
  std::vector<std::string> with_value;  // options that take a value
  std::vector<std::string> switches;    // options that take none
};

struct Args {
  std::map<std::string, std::vector<std::string>> values;  // every value given, in order
  std::set<std::string> switches;
  std::vector<std::string> positional;

  // The last value given for name, or nullopt.
  std::optional<std::string> Value(const std::string& name) const;
  bool Has(const std::string& name) const { return switches.count(name) != 0 || values.count(name) != 0; }
};

// Fails with the usage error: "unknown option --x", "option --x needs a
// value", "option --x takes no value".
struct ArgError {
  std::string why;
};
[[nodiscard]] std::optional<ArgError> ParseArgs(const std::vector<std::string>& argv, const ArgSpec& spec,
                                                Args* out);

// The start of a program that takes options and no positional argument,
// with "help" and "h" among the spec's switches: parses argv (without the
// program's name) into out. Returns nullopt to go on; else the exit status,
// once it printed the usage to help_to (help asked for: 0) or "program: why"
// and the usage to error_to (a usage error: 2).
[[nodiscard]] std::optional<int> ParseOrUsage(const std::vector<std::string>& argv, const ArgSpec& spec,
                                              std::string_view program, std::string_view usage, Args* out,
                                              std::FILE* help_to = stdout, std::FILE* error_to = stderr);

// True when argv asks for help (-h, --help, -help) before any "--".
bool WantsHelp(const std::vector<std::string>& argv);

// A "KEY=VALUE" option value split at its first "=" (the value may hold
// more); nullopt without "=" or with an empty key.
struct KeyValue {
  std::string key, value;
};
std::optional<KeyValue> SplitKeyValue(std::string_view text);

// A whole number of decimal digits only (no sign, no blanks) that is at most
// max; nullopt for anything else, also for digits too many to add up.
std::optional<int64_t> WholeNumber(std::string_view text, int64_t max);

}  // namespace velmora
