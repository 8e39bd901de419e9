/*
 * Parses command lines in two independent ways. A FlagSet maps names to flags: String registers
 * one and hands out a pointer to the string that Parse later overwrites, so registration comes
 * before Parse and reading after it. Parse prints nothing and never exits; help and errors come
 * back in its result with the text from Usage. ParseLongOptions has no registry and returns the
 * pairs in order, repeats included.
 */
#include "platform/flags/flags.h"

#include <fmt/format.h>

namespace platform::flags {

const std::string* FlagSet::String(const std::string& name, const std::string& default_value,
                                   const std::string& usage) {
  // try_emplace leaves an existing entry alone, so a repeated name keeps its first default and
  // usage text.
  auto [it, inserted] = flags_.try_emplace(name);
  if (inserted) {
    it->second.usage = usage;
    it->second.default_value = default_value;
    it->second.value = std::make_unique<std::string>(default_value);
  }
  return it->second.value.get();
}

std::string FlagSet::Usage(const std::string& program) const {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name + " string";
    line += "\n    \t";
    for (char c : flag.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!flag.default_value.empty()) line += " (default \"" + flag.default_value + "\")";
    out += line + "\n";
  }
  return out;
}

FlagSet::ParseResult FlagSet::Parse(const std::string& program,
                                    const std::vector<std::string>& args) {
  ParseResult result;
  size_t i = 0;
  // Values stored before the failing argument stay changed, and rest stays empty.
  auto fail = [&](std::string message) {
    result.outcome = Outcome::kError;
    result.output = std::move(message) + "\n" + Usage(program);
    return result;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or an empty string counts as a non-option and ends parsing.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first "=" splits: "-a=b=c" gives "b=c". has_value tells "-a=" (empty value) from
    // "-a" (value follows).
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when unregistered, so a set may define its own "help" or "h".
      if (name == "help" || name == "h") {
        result.outcome = Outcome::kHelp;
        result.output = Usage(program);
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken whatever it looks like, even "--" or another option.
      value = args[i++];
    }
    *it->second.value = std::move(value);
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

Result<std::vector<LongOption>> ParseLongOptions(
    std::span<char* const> args, const std::set<std::string, std::less<>>& switches) {
  std::vector<LongOption> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Compared whole: with switch "--v", "--v=1" is a name and value instead.
    if (switches.contains(arg)) {
      out.push_back({std::string(arg), ""});
    } else if (!arg.starts_with("--")) {
      return Failf("unexpected argument {:?}", arg);
    } else if (auto eq = arg.find('='); eq != std::string_view::npos) {
      out.push_back({std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))});
    } else if (i + 1 < args.size()) {
      out.push_back({std::string(arg), args[++i]});
    } else {
      return Failf("{} needs a value", arg);
    }
  }
  return out;
}

}  // namespace platform::flags
