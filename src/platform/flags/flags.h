// Command-line options. FlagSet: one or two dashes, value after "=" or as
// the next argument, parsing stops at the first non-option or after "--".
// ParseLongOptions: "--name VALUE" or "--name=VALUE" only, every argument an
// option.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::flags {

class FlagSet {
 public:
  enum class Outcome {
    kOk,     // options parsed
    kHelp,   // -h or -help asked for the usage text (status 0)
    kError,  // the command line does not parse (status 2)
  };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    // What to write to standard error: the message and usage text, or nothing.
    std::string output;
    // The arguments left after parsing stopped.
    std::vector<std::string> rest;
  };

  // Registers a string option; the returned value lives as long as the set.
  // Registering a name twice returns the first registration's value.
  const std::string* String(const std::string& name, const std::string& default_value,
                            const std::string& usage);

  // args excludes the program name; program names the program in the usage text.
  ParseResult Parse(const std::string& program, const std::vector<std::string>& args);

  std::string Usage(const std::string& program) const;

  bool Defined(const std::string& name) const { return flags_.contains(name); }

 private:
  struct Flag {
    std::string usage;
    std::string default_value;
    std::unique_ptr<std::string> value;
  };
  std::map<std::string, Flag> flags_;  // ordered by name, as the usage text lists them
};

struct LongOption {
  std::string name;  // as written, "--db"
  std::string value;
};

// Every argument as "--name VALUE" or "--name=VALUE", in order; an argument
// in switches stands alone, with an empty value. The error text names the
// argument at fault.
Result<std::vector<LongOption>> ParseLongOptions(
    std::span<char* const> args, const std::set<std::string, std::less<>>& switches = {});

}  // namespace platform::flags
