/*
 * Turns the environment and the command line into a RunConfig, and picks the exit status when they
 * cannot be used. ReadEnvironment runs the variables through small parsers that return nothing for
 * text they turn down, and yields a RunConfig or an error. ReadSettings takes such a RunConfig,
 * parses the options, sets up logging from it and adds the option values. CheckSetup tests the
 * result: the binary must be found and the datastore URL must have the right form. AsksForVersion
 * needs none of these and scans the raw arguments.
 */
#include "app/settings.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

namespace app {
namespace {

namespace strings = platform::strings;

// Goes straight to the descriptor, so it works before ReadSettings has configured the log. A write
// may take only part of the text, so the loop drops what was taken and carries on; an error ends
// it silently.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The accepted forms, as the error of a bad value lists them.
constexpr char kPositiveForms[] = "a positive integer";
constexpr char kToolMemoryForms[] =
    "a positive byte size, a Kubernetes quantity such as 96Mi, 1Gi, 100M or 1048576";
// Each of these texts is paired with a parser in ReadEnvironment's table and has to change along
// with it. Here the sign is left to the reader of the setting: Seconds passes 0 and negative
// numbers through unchanged.
constexpr char kSecondsForms[] = "an integer number of seconds (0 or negative: no limit)";
constexpr char kBytesForms[] =
    "a byte size, a Kubernetes quantity such as 512Mi, 1Gi, 100M or 1048576 (0: no limit)";
constexpr char kCountForms[] = "a non-negative integer (0: no limit)";
constexpr char kMiBForms[] = "a positive integer number of MiB";
constexpr char kLogFormatForms[] = "text or json";
constexpr char kExitForms[] = "0, false, 1, true or all";
constexpr char kUrlForms[] = "an http:// or https:// URL";
constexpr char kSwitchForms[] = "1, true, 0 or false";

// A URL as an error may show it: its password masked, and all but its
// scheme hidden where the password cannot be told apart. Text without an
// "@" has no user information to hide.
std::string ShownURL(std::string_view url) {
  if (url.find('@') == std::string_view::npos) return std::string(url);
  return platform::http::MaskPassword(url);
}

// http:// or https:// with a host; the error says why not.
platform::Status CheckHttpURL(std::string_view url) {
  auto scheme = platform::http::SchemeOf(url);
  if (!scheme) return std::unexpected(scheme.error());
  if (*scheme != "http" && *scheme != "https") return platform::Failf("the scheme is {}", *scheme);
  return {};
}

// The {:?} form quotes and escapes the value, so that an empty string or a control character shows
// up in the error. The caller passes the text to show, which lets a URL be masked first.
platform::Error Invalid(std::string_view name, std::string_view shown, std::string_view forms) {
  return platform::Error(fmt::format("{}={:?} is not valid: {}", name, shown, forms));
}

// One variable into out: unset leaves out as it is; a value that parse
// turns down fails with the forms it accepts.
template <class T, class Parse>
platform::Status Read(const Getenv& env, const char* name, std::string_view forms, Parse parse,
                      T& out) {
  // A variable that is set but empty is not unset: its empty text goes to parse, which decides. On
  // failure out keeps its earlier value.
  const char* value = env(name);
  if (value == nullptr) return {};
  auto parsed = parse(std::string_view(value));
  if (!parsed) return std::unexpected(Invalid(name, value, forms));
  out = *parsed;
  return {};
}

// Zero is turned down here, so callers can use the result as a divisor or subtract 1 from it.
std::optional<std::uint64_t> Positive(std::string_view text) {
  auto n = strings::ParseDecimal(text);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// An integer with an optional sign.
std::optional<long long> Integer(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  auto n = strings::ParseDecimal(text);
  // The limit applies to the digits without their sign, so the negation below cannot overflow. The
  // price is that the lowest long long, whose magnitude is one above the maximum, is turned down.
  if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
    return std::nullopt;
  const auto v = static_cast<long long>(*n);
  return negative ? -v : v;
}

// The match is exact: "True", "yes" and an empty text are turned down.
std::optional<bool> Switch(std::string_view text) {
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  return std::nullopt;
}

// Tells three cases apart: an unset variable is a success holding nullopt, a good value is a
// success holding the number, and a bad one is an error.
platform::Result<std::optional<std::uint64_t>> ReadPositive(const Getenv& env, const char* name) {
  const char* value = env(name);
  if (value == nullptr) return std::nullopt;
  auto n = Positive(value);
  if (!n) return platform::Failf("{} must be a positive integer, not {:?}", name, value);
  return n;
}

platform::Result<std::optional<discovery::Shard>> ReadShard(const Getenv& env) {
  auto count = ReadPositive(env, kShardCountVariable);
  if (!count) return std::unexpected(count.error());
  // An explicit index wins: Kubernetes sets JOB_COMPLETION_INDEX in every
  // pod of an Indexed Job, so otherwise no operator could run one shard again
  // by hand from such a pod's template.
  const char* index_name = kShardIndexVariable;
  const char* index_text = env(kShardIndexVariable);
  if (index_text == nullptr) {
    // index_name follows the variable that gave the text, so the errors below name the one to
    // correct.
    index_name = kJobCompletionIndexVariable;
    index_text = env(kJobCompletionIndexVariable);
  }
  // Without a count the run is not sharded, and an index from the Job alone is ignored without
  // even being parsed.
  if (!*count) {
    // An index of our own without a count would collect every cluster in
    // every shard; that of the Job alone may belong to an unrelated Job.
    if (env(kShardIndexVariable) != nullptr)
      return platform::Failf("{} is set but {} is not", kShardIndexVariable, kShardCountVariable);
    return std::nullopt;
  }
  if (index_text == nullptr)
    return platform::Failf(
        "{} is {} but no shard index is given: set {} (an Indexed Job does) or {}",
        kShardCountVariable, **count, kJobCompletionIndexVariable, kShardIndexVariable);
  auto index = strings::ParseDecimal(index_text);
  if (!index)
    return platform::Failf("{} must be a shard index from 0 to {}, not {:?}", index_name,
                           **count - 1, index_text);
  // Indexes count from 0: with a count of 4, index 3 is the last one accepted and 4 fails.
  if (*index >= **count)
    return platform::Failf("{} {} is not below {} {}", index_name, *index, kShardCountVariable,
                           **count);
  return discovery::Shard{*index, **count};
}

// A count that fits in memory sizes.
std::optional<std::size_t> PositiveSize(std::string_view text) {
  // The comparison matters where size_t is narrower than 64 bits; there the cast below would
  // otherwise cut off the high bits.
  auto n = Positive(text);
  if (!n || *n > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

// Unlike the archive's byte limit, which takes 0 as no limit, this setting has no such meaning for
// 0 and refuses it.
std::optional<std::uint64_t> PositiveBytes(std::string_view text) {
  auto n = strings::ParseByteQuantity(text);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<std::chrono::seconds> Seconds(std::string_view text) {
  auto n = Integer(text);
  if (!n) return std::nullopt;
  return std::chrono::seconds(*n);
}

std::optional<std::size_t> MiB(std::string_view text) {
  auto mib = PositiveSize(text);
  // Checks before shifting, since the shift would silently drop high bits. A value of 64 becomes
  // 64 << 20 = 67108864 bytes.
  if (!mib || *mib > (std::numeric_limits<std::size_t>::max() >> 20)) return std::nullopt;
  return *mib << 20;
}

// The result answers "is it JSON", so text gives false. An empty value counts as text.
std::optional<bool> JsonLayout(std::string_view text) {
  if (text.empty() || text == "text") return false;
  if (text == "json") return true;
  return std::nullopt;
}

// "all" is tested first because Switch does not know it; the remaining forms map true to
// kAnyFailed and false to kNever.
std::optional<ExitRule> ExitRuleOf(std::string_view text) {
  if (text == "all") return ExitRule::kNoneCollected;
  auto any = Switch(text);
  if (!any) return std::nullopt;
  return *any ? ExitRule::kAnyFailed : ExitRule::kNever;
}

// The values of the program's options, once parsed.
struct Options {
  // Pointers to the flag set's values, to be read only after Parse has run and while the flag set
  // exists.
  const std::string* bin;
  const std::string* url;
  const std::string* image;
  const std::string* labels;
};

// Shared by ReadSettings and AsksForVersion, so both know the same option names. The kubeconfig
// option is registered too, though its value is not among those returned.
Options RegisterOptions(platform::flags::FlagSet& flags) {
  flags.String("kubeconfig", "", kKubeconfigFlagUsage);
  return {
      .bin = flags.String("tessor-bin-path", "", "Path to tessor binary"),
      .url = flags.String("datastore-url", "",
                          "The URL of the datastore where the telemetry data is sent to"),
      .image = flags.String("tessor-image", "", "The tessor image to use"),
      .labels = flags.String("labels", "", "Customer self identifying labels (optional)"),
  };
}

}  // namespace

platform::Result<RunConfig> ReadEnvironment(const Getenv& env) {
  RunConfig c;
  // The initialisers run in the order written and all of them run, each filling its own field of
  // c. Fields whose variable is unset keep the defaults of RunConfig.
  const platform::Status settings[] = {
      Read(env, kMaxParallelVariable, kPositiveForms, PositiveSize, c.MaxParallel),
      Read(env, kToolMemoryVariable, kToolMemoryForms, PositiveBytes, c.ToolMemory),
      Read(env, kToolTimeoutVariable, kSecondsForms, Seconds, c.ToolTimeout),
      Read(env, kArchiveMaxBytesVariable, kBytesForms, strings::ParseByteQuantity,
           c.ArchiveLimits.max_bytes),
      Read(env, kArchiveMaxEntriesVariable, kCountForms, strings::ParseDecimal,
           c.ArchiveLimits.max_entries),
      Read(env, platform::kube::kMaxResponseVariable, kMiBForms, MiB, c.ApiMaxResponseBytes),
      Read(env, platform::kube::kAllowKubeconfigExecVariable, kSwitchForms, Switch,
           c.AllowKubeconfigExec),
      Read(env, kLogFormatVariable, kLogFormatForms, JsonLayout, c.JsonLogs),
      Read(env, kExitOnFailureVariable, kExitForms, ExitRuleOf, c.Finish.exit_on_failure),
  };
  // Reports only the first bad variable in the table's order; c, perhaps partly filled, is dropped
  // with it.
  for (const auto& s : settings) {
    if (!s) return std::unexpected(s.error());
  }

  // Empty is no gateway; a URL may hold a password, which the error masks.
  if (const char* url = env(kPushgatewayVariable); url != nullptr && *url != '\0') {
    // The reason from CheckHttpURL is left out here, and the error lists the accepted forms
    // instead.
    if (!CheckHttpURL(url))
      return std::unexpected(Invalid(kPushgatewayVariable, ShownURL(url), kUrlForms));
    c.Finish.pushgateway_url = url;
  }

  auto shard = ReadShard(env);
  if (!shard) return std::unexpected(shard.error());
  c.Shard = *shard;

  // Not the program's own: they keep the rules they always had.
  const char* no_color = env("NO_COLOR");
  // Any non-empty NO_COLOR turns colour off, even "0"; unset or empty leaves it on.
  c.Colour = no_color == nullptr || *no_color == '\0';
  c.Corvane = corvane::ParseSettings(env("NABRIX_LOCALE"), env("NABRIX_INSECURE_COOKIES"));
  return c;
}

// The lookup is a parameter of the other overload, so that one can run on made-up variables
// without touching the process environment.
platform::Result<RunConfig> ReadEnvironment() {
  return ReadEnvironment([](const char* name) { return std::getenv(name); });
}

// Walks the arguments up to the first that is not an option, stepping over option values so that
// they are not taken for the request. In "-labels version" the second word is the value of labels,
// so the answer is false; "-labels a=b --version" gives true. The flag set is used only to look up
// names and is never parsed.
bool AsksForVersion(const std::vector<std::string>& argv) {
  platform::flags::FlagSet flags;
  RegisterOptions(flags);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") return false;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (arg == "version") return true;
    // An option written with "=" carries its value in the same argument, so the next argument is
    // not skipped.
    if (arg.find('=') != std::string_view::npos) continue;
    if (!flags.Defined(std::string(arg))) return false;  // the parser's to judge
    ++i;                                                 // the option's value
  }
  return false;
}

// Splits at commas, then at equals signs: "a=1,b=2" gives two labels. A piece must split into
// exactly two parts, so "a" and "a=b=c" both fail the whole text. An empty text gives no labels.
platform::Result<clusters::Labels> processLabels(std::string_view text) {
  clusters::Labels labels;
  if (text.empty()) return labels;
  for (std::string_view piece : strings::Split(text, ',')) {
    auto kv = strings::Split(piece, '=');
    if (kv.size() != 2) {
      return platform::Failf(
          "incorrect label format: {}. e.g. --labels=<key1>=<value1>,<key2>=<value2> with no ',' "
          "and '=' allowed in keys and values",
          text);
    }
    // When a key is repeated, the later value replaces the earlier one.
    labels[std::string(kv[0])] = std::string(kv[1]);
  }
  return labels;
}

// Takes config by value and returns it completed, or the status to end with: 0 after help, 2 for
// arguments the parser rejects, 1 for missing options or bad labels. The reason has been written
// out by then, so the caller only has to exit.
std::expected<RunConfig, Exit> ReadSettings(platform::flags::FlagSet& flags,
                                            const std::vector<std::string>& argv,
                                            RunConfig config) {
  const Options options = RegisterOptions(flags);

  std::string program = argv.empty() ? std::string() : argv[0];
  std::vector<std::string> args;
  // The check for an empty argv keeps begin() + 1 from running past the end.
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

  // Layout and colour are set before Configure, and all three come before the first log message
  // below, so that errors already appear in the chosen form.
  platform::log::SetJsonLayout(config.JsonLogs);
  platform::log::SetColour(config.Colour);
  platform::log::Configure();
  // Only these two options are required; the image and the labels may stay empty. An option given
  // with an empty value counts as missing.
  if (options.bin->empty() || options.url->empty()) {
    platform::log::Error("The required parameters are missing");
    return std::unexpected(Exit{1});
  }
  auto parsed_labels = processLabels(*options.labels);
  if (!parsed_labels) {
    platform::log::Error(parsed_labels.error());
    return std::unexpected(Exit{1});
  }
  config.TessorBinPath = *options.bin;
  config.DatastoreURL = *options.url;
  config.TessorImage = *options.image;
  config.Labels = std::move(*parsed_labels);
  return config;
}

// Kept apart from ReadSettings, which checks only that the two values are not empty. Stops at the
// first problem, the binary before the URL.
platform::Status CheckSetup(const RunConfig& config) {
  if (auto found = platform::exec::FindProgram(config.TessorBinPath); !found) {
    return platform::Failf("-tessor-bin-path {:?} names no executable file: {}",
                           config.TessorBinPath, found.error().message());
  }
  // Here the reason is passed on, and the URL goes through ShownURL because it may carry a
  // password.
  if (auto url = CheckHttpURL(config.DatastoreURL); !url) {
    return platform::Failf("-datastore-url {:?} is not an http:// or https:// URL: {}",
                           ShownURL(config.DatastoreURL), url.error().message());
  }
  return {};
}

}  // namespace app
