#include "app/outcome.h"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/http/http.h"
#include "platform/log/log.h"
#include "utils/httputils.h"

namespace app {
namespace plog = platform::log;

std::string_view StepName(FailedStep step) {
  switch (step) {
    case FailedStep::kNone:
      return "none";
    case FailedStep::kToolRun:
      return "tool run";
    case FailedStep::kProcessing:
      return "processing";
    case FailedStep::kUploadRefused:
      return "upload refused";
    case FailedStep::kClusterAPI:
      return "Cluster API processing";
  }
  return "";
}

std::string SummaryLine(const std::vector<ClusterOutcome>& outcomes, std::optional<int> shard) {
  std::string failed;
  std::size_t n_failed = 0;
  for (const auto& o : outcomes) {
    if (o.failed == FailedStep::kNone) continue;
    fmt::format_to(std::back_inserter(failed), "{}{} ({})", n_failed == 0 ? ": " : ", ", o.key,
                   StepName(o.failed));
    ++n_failed;
  }
  std::string line = "Run summary";
  if (shard) fmt::format_to(std::back_inserter(line), " of shard {}", *shard);
  fmt::format_to(std::back_inserter(line), ": {} clusters found, {} collected in full, {} failed{}",
                 outcomes.size(), outcomes.size() - n_failed, n_failed, failed);
  return line;
}

namespace {

// A label value in the text format: backslash, double quote and line feed
// escaped.
std::string LabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A path segment of the grouping key; cluster and shard values never hold
// a slash, but a URL's own characters are escaped all the same.
std::string PathSegment(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string MetricsText(const std::vector<ClusterOutcome>& outcomes,
                        std::chrono::duration<double> run_duration,
                        std::chrono::system_clock::time_point now) {
  struct PerCluster {
    const char* name;
    const char* help;
    double (*value)(const ClusterOutcome&);
  };
  static const PerCluster kPerCluster[] = {
      {"ostrel_cluster_success", "1 when the cluster was collected in full in the last run, else 0",
       [](const ClusterOutcome& o) { return o.failed == FailedStep::kNone ? 1.0 : 0.0; }},
      {"ostrel_cluster_records_sent", "Records the datastore accepted in the last run",
       [](const ClusterOutcome& o) { return static_cast<double>(o.uploads.records_sent); }},
      {"ostrel_cluster_batches_refused",
       "Batches the datastore answered with a status outside 2xx in the last run",
       [](const ClusterOutcome& o) { return static_cast<double>(o.uploads.batches_refused); }},
      {"ostrel_cluster_collection_seconds", "Time the cluster's collection took in the last run",
       [](const ClusterOutcome& o) { return o.seconds.count(); }},
  };
  std::string out;
  for (const auto& m : kPerCluster) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} gauge\n", m.name, m.help,
                   m.name);
    for (const auto& o : outcomes) {
      fmt::format_to(std::back_inserter(out),
                     "{}{{cluster_namespace=\"{}\",cluster_name=\"{}\"}} {}\n", m.name,
                     LabelValue(o.key.Namespace), LabelValue(o.key.Name), m.value(o));
    }
  }
  fmt::format_to(std::back_inserter(out),
                 "# HELP ostrel_run_duration_seconds Time the last run took\n"
                 "# TYPE ostrel_run_duration_seconds gauge\n"
                 "ostrel_run_duration_seconds {}\n",
                 run_duration.count());
  bool success = true;
  for (const auto& o : outcomes) success = success && o.failed == FailedStep::kNone;
  if (success) {
    const double secs = std::chrono::duration<double>(now.time_since_epoch()).count();
    fmt::format_to(std::back_inserter(out),
                   "# HELP ostrel_run_last_success_timestamp_seconds Time the last run in which "
                   "every cluster was collected in full ended\n"
                   "# TYPE ostrel_run_last_success_timestamp_seconds gauge\n"
                   "ostrel_run_last_success_timestamp_seconds {:.3f}\n",
                   secs);
  }
  return out;
}

platform::Status PushMetrics(std::string_view url, std::optional<int> shard,
                             const std::string& text) {
  std::string target(url);
  while (target.ends_with('/')) target.pop_back();
  target += "/metrics/job/ostrel_telemetry";
  if (shard) target += "/shard/" + PathSegment(std::to_string(*shard));
  platform::http::Request request;
  request.method = "POST";
  request.url = target;
  request.headers = {{"Content-Type", "text/plain; version=0.0.4"}};
  request.body = text;
  request.timeout = utils::ParseHTTPTimeout(std::getenv("HTTP_TIMEOUT"));
  // Nothing in the answer is used; a gateway that sends more than a page of
  // it is not one to trust with the run's memory.
  request.max_body = kMaxPushAnswerBytes;
  platform::http::Client client;
  auto response = client.Do(request);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status >= 300) {
    return platform::Failf("Pushing the metrics to [{}] got the response [{}]",
                           platform::http::MaskPassword(target), response->status_text);
  }
  return {};
}

int FinishRun(const RunOptions& options, const std::vector<ClusterOutcome>& outcomes,
              std::chrono::steady_clock::time_point started, std::optional<int> shard) {
  plog::Info(SummaryLine(outcomes, shard));
  if (!options.pushgateway_url.empty()) {
    const auto text = MetricsText(outcomes, std::chrono::steady_clock::now() - started,
                                  std::chrono::system_clock::now());
    if (auto pushed = PushMetrics(options.pushgateway_url, shard, text); !pushed) {
      plog::Error(pushed.error());
    }
  }
  return ExitStatus(options.exit_on_failure, outcomes);
}

int ExitStatus(ExitRule rule, const std::vector<ClusterOutcome>& outcomes) {
  std::size_t to_collect = 0, failed = 0;
  for (const auto& o : outcomes) {
    if (o.skipped) continue;
    ++to_collect;
    if (o.failed != FailedStep::kNone) ++failed;
  }
  switch (rule) {
    case ExitRule::kNever:
      return 0;
    case ExitRule::kAnyFailed:
      return failed > 0 ? 3 : 0;
    case ExitRule::kNoneCollected:
      return to_collect > 0 && failed == to_collect ? 3 : 0;
  }
  return 0;
}

}  // namespace app
