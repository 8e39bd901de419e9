// The option parser over any argument vector (arguments separated by NUL
// bytes), with the program's options registered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.h"
#include "platform/flags/flags.h"

// Splits the input into arguments, parses them with a fresh flag set, and holds each outcome to
// its own rule on the output; a refused command line is a normal result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  const auto input = fuzz::Bytes(data, size);
  // The bound is inclusive so that empty arguments survive: empty input gives one empty argument,
  // and "a" followed by NUL (size 2) gives "a", then an empty one at start 2.
  for (std::size_t start = 0; start <= input.size();) {
    auto end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  platform::flags::FlagSet flags;
  flags.String("kubeconfig", "", "Paths to a kubeconfig. Only required if out-of-cluster.");
  flags.String("tessor-bin-path", "", "Path to tessor binary");
  flags.String("datastore-url", "", "The URL of the datastore where the telemetry data is sent to");
  flags.String("tessor-image", "", "The tessor image to use");
  flags.String("labels", "", "Customer self identifying labels (optional)");
  // Taken after the last registration, as the help and error outcomes are compared with this exact
  // text.
  const std::string usage = flags.Usage("telemetry");

  const auto parsed = flags.Parse("telemetry", args);
  using Outcome = platform::flags::FlagSet::Outcome;
  switch (parsed.outcome) {
    case Outcome::kOk:
      fuzz::Check(parsed.output.empty(), "output for a command line that parses");
      // The size test must come first: it keeps the iterator subtraction from reaching before the
      // start of args.
      fuzz::Check(parsed.rest.size() <= args.size() &&
                      std::equal(parsed.rest.begin(), parsed.rest.end(),
                                 args.end() - static_cast<std::ptrdiff_t>(parsed.rest.size())),
                  "the arguments left are not the end of the command line");
      break;
    case Outcome::kHelp:
      fuzz::Check(parsed.output == usage, "the help output is not the usage text");
      break;
    case Outcome::kError:
      fuzz::Check(parsed.output.size() > usage.size() && parsed.output.ends_with("\n" + usage),
                  "an error without its message and the usage text");
      break;
  }
  return 0;
}
