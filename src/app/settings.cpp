#include "app/settings.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "app/outcome.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

namespace app {
namespace {

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

platform::Result<clusters::Labels> processLabels(std::string_view text) {
  clusters::Labels labels;
  if (text.empty()) return labels;
  for (std::string_view piece : platform::strings::Split(text, ',')) {
    auto kv = platform::strings::Split(piece, '=');
    if (kv.size() != 2) {
      return platform::Failf(
          "incorrect label format: {}. e.g. --labels=<key1>=<value1>,<key2>=<value2> with no ',' "
          "and '=' allowed in keys and values",
          text);
    }
    labels[std::string(kv[0])] = std::string(kv[1]);
  }
  return labels;
}

std::expected<Settings, Exit> ReadSettings(platform::flags::FlagSet& flags,
                                           const std::vector<std::string>& argv) {
  flags.String("kubeconfig", "", kKubeconfigFlagUsage);
  const std::string* bin = flags.String("tessor-bin-path", "", "Path to tessor binary");
  const std::string* url = flags.String(
      "datastore-url", "", "The URL of the datastore where the telemetry data is sent to");
  const std::string* image = flags.String("tessor-image", "", "The tessor image to use");
  const std::string* labels =
      flags.String("labels", "", "Customer self identifying labels (optional)");

  std::string program = argv.empty() ? std::string() : argv[0];
  std::vector<std::string> args;
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());
  auto parsed = flags.Parse(program, args);
  WriteStderr(parsed.output);
  switch (parsed.outcome) {
    case platform::flags::FlagSet::Outcome::kHelp:
      return std::unexpected(Exit{0});
    case platform::flags::FlagSet::Outcome::kError:
      return std::unexpected(Exit{2});
    case platform::flags::FlagSet::Outcome::kOk:
      break;
  }

  platform::log::SetJsonLayout(ReadRunOptions().json_logs);
  platform::log::Configure();
  if (bin->empty() || url->empty()) {
    platform::log::Error("The required parameters are missing");
    return std::unexpected(Exit{1});
  }
  auto parsed_labels = processLabels(*labels);
  if (!parsed_labels) {
    platform::log::Error(parsed_labels.error());
    return std::unexpected(Exit{1});
  }
  return Settings{*bin, *url, *image, std::move(*parsed_labels)};
}

namespace {

// A decimal integer without sign or blanks that fits; nullopt otherwise.
std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isdigit(static_cast<unsigned char>(text.front())))
    return std::nullopt;
  return value;
}

const char* Env(const char* name) {
  return std::getenv(name);
}

platform::Result<std::optional<std::uint64_t>> ReadPositive(const char* name) {
  const char* value = Env(name);
  if (value == nullptr) return std::nullopt;
  auto n = ParseDecimal(value);
  if (!n || *n == 0) return platform::Failf("{} must be a positive integer, not {:?}", name, value);
  return n;
}

platform::Result<std::optional<discovery::Shard>> ReadShard() {
  auto count = ReadPositive(kShardCountVariable);
  if (!count) return std::unexpected(count.error());
  // An explicit index wins: Kubernetes sets JOB_COMPLETION_INDEX in every
  // pod of an Indexed Job, so otherwise no operator could run one shard again
  // by hand from such a pod's template.
  const char* index_name = kShardIndexVariable;
  const char* index_text = Env(kShardIndexVariable);
  if (index_text == nullptr) {
    index_name = kJobCompletionIndexVariable;
    index_text = Env(kJobCompletionIndexVariable);
  }
  if (!*count) {
    // An index of our own without a count would collect every cluster in
    // every shard; that of the Job alone may belong to an unrelated Job.
    if (Env(kShardIndexVariable) != nullptr)
      return platform::Failf("{} is set but {} is not", kShardIndexVariable, kShardCountVariable);
    return std::nullopt;
  }
  if (index_text == nullptr)
    return platform::Failf(
        "{} is {} but no shard index is given: set {} (an Indexed Job does) or {}",
        kShardCountVariable, **count, kJobCompletionIndexVariable, kShardIndexVariable);
  auto index = ParseDecimal(index_text);
  if (!index)
    return platform::Failf("{} must be a shard index from 0 to {}, not {:?}", index_name,
                           **count - 1, index_text);
  if (*index >= **count)
    return platform::Failf("{} {} is not below {} {}", index_name, *index, kShardCountVariable,
                           **count);
  return discovery::Shard{*index, **count};
}

}  // namespace

platform::Result<RunLimits> ReadRunLimits() {
  RunLimits limits;
  auto bound = ReadPositive(kMaxParallelVariable);
  if (!bound) return std::unexpected(bound.error());
  limits.MaxParallel = *bound;
  auto shard = ReadShard();
  if (!shard) return std::unexpected(shard.error());
  limits.Shard = *shard;
  return limits;
}

}  // namespace app
