#include "app/settings.h"

#include <unistd.h>

#include "app/outcome.h"
#include "platform/log/log.h"

namespace app {
namespace {

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

platform::Result<clusters::Labels> processLabels(std::string_view text) {
  clusters::Labels labels;
  if (text.empty()) return labels;
  for (std::string_view piece : Split(text, ',')) {
    auto kv = Split(piece, '=');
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

}  // namespace app
