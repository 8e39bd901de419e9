// Command-line options: one or two dashes, value after "=" or as the next
// argument, parsing stops at the first non-option or after "--".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace platform::flags
