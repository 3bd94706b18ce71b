/*
 * Turns argument strings into named values, switches and positionals, and reads KEY=VALUE and
 * digit strings. ParseOrUsage runs ParseArgs first, then settles between a usage error, help and
 * going on, and writes the text for the first two. WantsHelp scans the raw strings without a spec,
 * so it needs no parse before it. Bad input comes back as a return value, and a failed ParseArgs
 * leaves in out what it had stored up to the bad argument.
 */
#include "internal/platform/args.h"

#include <algorithm>

#include "internal/platform/text.h"

namespace velmora {

std::optional<std::string> Args::Value(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::optional<ArgError> ParseArgs(const std::vector<std::string>& argv, const ArgSpec& spec, Args* out) {
  auto known = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  bool options_done = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // A lone "-" and an empty string are too short to be options, so both count as positional.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      out->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    // "--agent=" yields an empty value, which still counts as given, unlike no "=" at all.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (known(spec.switches, name)) {
      if (value) return ArgError{"option --" + name + " takes no value"};
      out->switches.insert(name);
    } else if (known(spec.with_value, name)) {
      if (!value) {
        if (i + 1 >= argv.size()) return ArgError{"option --" + name + " needs a value"};
        // The next argument is taken whatever it looks like: "--socket --help" stores "--help" as
        // the value.
        value = argv[++i];
      }
      out->values[name].push_back(*value);
    } else {
      return ArgError{"unknown option " + arg};
    }
  }
  return std::nullopt;
}

std::optional<int> ParseOrUsage(const std::vector<std::string>& argv, const ArgSpec& spec,
                                std::string_view program, std::string_view usage, Args* out, std::FILE* help_to,
                                std::FILE* error_to) {
  std::optional<std::string> why;
  // A parse error is tested before help, so "--help --nope" returns 2.
  if (auto bad = ParseArgs(argv, spec, out)) {
    why = bad->why;
  } else if (out->Has("help") || out->Has("h")) {
    // Help wins over a stray argument: it is what the person asked for.
    std::fwrite(usage.data(), 1, usage.size(), help_to);
    return 0;
  } else if (!out->positional.empty()) {
    why = "unexpected argument " + Quote(out->positional.front());
  } else {
    return std::nullopt;
  }
  const std::string line = std::string(program) + ": " + *why + "\n";
  std::fwrite(line.data(), 1, line.size(), error_to);
  std::fwrite(usage.data(), 1, usage.size(), error_to);
  return 2;
}

bool WantsHelp(const std::vector<std::string>& argv) {
  for (const std::string& a : argv) {
    if (a == "--") return false;
    if (a == "-h" || a == "--help" || a == "-help") return true;
  }
  return false;
}

std::optional<KeyValue> SplitKeyValue(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return KeyValue{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

std::optional<int64_t> WholeNumber(std::string_view text, int64_t max) {
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, so n never overflows. With max 3600 and n 360, digit 0 passes (360
    // <= 360) and digit 1 fails (360 > 359). The digit > max test is needed for max 5 and "7",
    // where (5 - 7) / 10 truncates to 0 and would let 7 through.
    if (digit > max || n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace velmora
