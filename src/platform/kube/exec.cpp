// Exec credential plugins (client.authentication.k8s.io v1 and v1beta1).
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/exec/exec.h"
#include "platform/kube/internal.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

// Obtains a Kubernetes credential by running an external command and reading the JSON it prints.
// RunExecPlugin builds the child's environment, puts the request from ExecInfo into
// KUBERNETES_EXEC_INFO, runs the command under the limits held by ExecPluginLimits, and passes its
// standard output to ParseCredential, which uses ParseTime for the expiry. Failures at each stage
// come back as errors that name the command.
extern char** environ;

namespace platform::kube::internal {

namespace {

std::string ExecInfo(const ExecConfig& exec, const Config& config) {
  std::string spec = "\"interactive\":false";
  if (exec.ProvideClusterInfo) {
    std::string cluster = "\"server\":" + QuoteJson(config.Host);
    if (!config.TLSServerName.empty()) {
      cluster += ",\"tls-server-name\":" + QuoteJson(config.TLSServerName);
    }
    if (config.Insecure) cluster += ",\"insecure-skip-tls-verify\":true";
    if (!config.CAData.empty()) {
      cluster += ",\"certificate-authority-data\":" +
                 QuoteJson(platform::strings::EncodeBase64(config.CAData));
    }
    if (!config.ProxyURL.empty()) cluster += ",\"proxy-url\":" + QuoteJson(config.ProxyURL);
    // Spliced in unquoted, unlike the other values, so ClusterConfigJson must already be one
    // complete JSON value; anything else breaks the whole document.
    if (!exec.ClusterConfigJson.empty()) cluster += ",\"config\":" + exec.ClusterConfigJson;
    spec += ",\"cluster\":{" + cluster + "}";
  }
  // In the format string a doubled brace prints one brace, so the run after "spec" yields an
  // opening brace, the members gathered in spec, and the closing braces.
  return fmt::format(R"({{"kind":"ExecCredential","apiVersion":{},"spec":{{{}}}}})",
                     QuoteJson(exec.ApiVersion), spec);
}

// RFC 3339 time, as ExecCredential's expirationTimestamp carries it.
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  std::tm tm{};
  int consumed = 0;
  std::string s(text);
  // The %n conversion records how many characters were read but doesn't count towards the result,
  // hence 6 and not 7. The text from that position on holds the fraction and zone.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return Failf("invalid expirationTimestamp \"{}\"", text);
  }
  std::string_view rest = std::string_view(s).substr(static_cast<std::size_t>(consumed));
  // Fractional seconds are dropped: ".250Z" leaves "Z". If the digits run to the end, rest becomes
  // empty and is rejected below, because a zone is mandatory.
  if (!rest.empty() && rest[0] == '.') {
    auto end = rest.find_first_not_of("0123456789", 1);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  long offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int h = 0, m = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &h, &m) != 2) {
      return Failf("invalid expirationTimestamp \"{}\"", text);
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below:
    // "12:00:00+02:00" gives 7200 and becomes 10:00 UTC.
    offset = (h * 3600L + m * 60L) * (rest[0] == '-' ? -1 : 1);
  } else {
    return Failf("invalid expirationTimestamp \"{}\"", text);
  }
  // std::tm counts years from 1900 and months from 0, so 2025-03 is stored as 125 and 2. timegm
  // then reads the fields as UTC, whatever the local time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const auto seconds = static_cast<long long>(::timegm(&tm)) - offset;
  // Beyond the clock's range (year 2262) is as good as never.
  using Clock = std::chrono::system_clock;
  const auto max_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max().time_since_epoch());
  // The comparison is made in whole seconds, before the conversion to the clock's finer ticks,
  // which would overflow for a year such as 9999.
  if (seconds >= max_seconds.count()) return Clock::time_point::max();
  return Clock::time_point(std::chrono::seconds(seconds));
}

Result<Credential> ParseCredential(const ExecConfig& exec, std::string_view out) {
  namespace dom = simdjson::dom;
  // The elements and string views taken below point into memory owned by this parser, so it must
  // outlive their use.
  dom::parser parser;
  dom::element root;
  if (parser.parse(out.data(), out.size()).get(root) != simdjson::SUCCESS || !root.is_object()) {
    return Fail("decoding stdout: the output is not an ExecCredential JSON object");
  }
  std::string_view api_version, kind;
  // A missing or non-string value becomes empty and is then reported by the checks below as a
  // mismatch.
  if (root["apiVersion"].get(api_version) != simdjson::SUCCESS) api_version = {};
  if (root["kind"].get(kind) != simdjson::SUCCESS) kind = {};
  if (kind != "ExecCredential") return Failf("decoding stdout: unexpected kind \"{}\"", kind);
  if (api_version != exec.ApiVersion) {
    return Failf("exec plugin is configured to use API version {}, plugin returned version {}",
                 exec.ApiVersion, api_version);
  }
  dom::object status;
  if (root["status"].get(status) != simdjson::SUCCESS) {
    return Fail("exec plugin didn't return a status field");
  }
  Credential cred;
  std::string_view v;
  // Each of these fields is optional here: one that is absent or not a string leaves its member at
  // the default, and the checks at the end decide whether enough was supplied. An expiry that is
  // present but malformed rejects the whole credential.
  if (status["token"].get(v) == simdjson::SUCCESS) cred.Token = v;
  if (status["clientCertificateData"].get(v) == simdjson::SUCCESS) cred.CertData = v;
  if (status["clientKeyData"].get(v) == simdjson::SUCCESS) cred.KeyData = v;
  if (status["expirationTimestamp"].get(v) == simdjson::SUCCESS) {
    auto t = ParseTime(v);
    if (!t) return std::unexpected(t.error());
    cred.Expiry = *t;
  }
  // True when exactly one of the two is empty; a certificate is unusable without its key.
  if (cred.CertData.empty() != cred.KeyData.empty()) {
    return Fail("exec plugin returned only one of clientCertificateData and clientKeyData");
  }
  if (cred.Token.empty() && cred.CertData.empty()) {
    return Fail("exec plugin didn't return a token or cert/key pair");
  }
  return cred;
}

}  // namespace

// Returns a reference to the one shared instance, so a caller's change applies to later runs.
// RunExecPlugin copies it at the start of a run, which keeps the limits it enforces and those it
// reports the same.
PluginLimits& ExecPluginLimits() {
  static PluginLimits limits;
  return limits;
}

Result<Credential> RunExecPlugin(const ExecConfig& exec, const Config& config) {
  auto fail = [&](const std::string& why) {
    return Fail(fmt::format("getting credentials: exec plugin \"{}\": {}", exec.Command, why));
  };
  if (exec.InteractiveMode == "Always") {
    return fail(
        "interactive mode \"Always\" is not possible: this program gives no standard input");
  }

  // The plugin's environment: ours, its own entries, and the request info.
  std::vector<std::string> env;
  // Inherited variables that are about to be set again are left out, since with duplicate names it
  // is up to the child which one it sees. An entry without "=" counts as a name in full.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool overridden = name == "KUBERNETES_EXEC_INFO";
    for (const auto& [k, unused] : exec.Env) overridden = overridden || name == k;
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [k, v] : exec.Env) env.push_back(k + "=" + v);
  env.push_back("KUBERNETES_EXEC_INFO=" + ExecInfo(exec, config));

  // Started like any child of ours: none of our descriptors (the live API
  // connections among them), a time limit, and a cap on what it may print.
  const PluginLimits limits = ExecPluginLimits();
  platform::exec::Options options;
  options.timeout = limits.timeout;
  options.environment = std::move(env);
  // Standard output must hold nothing but the JSON document, so diagnostics are collected apart
  // and quoted only when the command fails.
  options.separate_error = true;
  options.max_output = limits.max_output;
  auto run = platform::exec::Run(exec.Command, exec.Args, options);
  if (run.start_error != 0) {
    std::string why = fmt::format("cannot run it: {}", std::strerror(run.start_error));
    if (run.start_error == ENOENT && !exec.InstallHint.empty()) why += "\n\n" + exec.InstallHint;
    return fail(why);
  }
  if (run.timed_out) {
    return fail(fmt::format("it did not finish within {} s", limits.timeout.count()));
  }
  if (!run.status) {
    std::string why = run.exit_code >= 0 ? fmt::format("exit status {}", run.exit_code)
                      : run.signal != 0  ? fmt::format("killed by signal {}", run.signal)
                                         : run.status.error().message();
    // What the plugin said tells the user what to fix; its tail is enough.
    // It is the plugin's text: escaped, it stays within its log entry.
    std::string& err = run.error_output;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    // The cut comes before escaping, so the 512 bytes count raw text and the escaped message can
    // be longer.
    if (err.size() > 512) err = "..." + err.substr(err.size() - 512);
    if (!err.empty()) why += ": " + platform::log::EscapeControl(err);
    return fail(why);
  }
  // Checked before parsing, so that output cut at the cap is reported as too long and not as
  // malformed JSON.
  if (run.output_truncated) {
    return fail(fmt::format("it printed more than {} bytes", limits.max_output));
  }
  auto cred = ParseCredential(exec, run.output);
  if (!cred) return fail(cred.error().message());
  return cred;
}

}  // namespace platform::kube::internal
