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
    case FailedStep::kKubeconfigSecret:
      return "kubeconfig secret";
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

RunOptions ReadRunOptions() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
  RunOptions o;
  o.json_logs = env("OSTREL_LOG_FORMAT") == "json";
  o.exit_on_failure = env("OSTREL_EXIT_ON_CLUSTER_FAILURE") == "1";
  o.pushgateway_url = env("OSTREL_PUSHGATEWAY_URL");
  return o;
}

std::vector<ClusterOutcome> RunOutcomes(const std::vector<discovery::Found>& found,
                                        std::vector<ClusterOutcome> collected) {
  std::vector<ClusterOutcome> out;
  out.reserve(found.size());
  auto task = collected.begin();
  for (const auto& f : found) {
    if (f.What == discovery::Finding::kRecord && task != collected.end()) {
      out.push_back(std::move(*task++));
      continue;
    }
    ClusterOutcome& o = out.emplace_back();
    o.key = f.Key;
    switch (f.What) {
      case discovery::Finding::kRecord:  // a record without a task never ran its tool
        o.failed = FailedStep::kToolRun;
        break;
      case discovery::Finding::kUnreadableSecret:
        o.failed = FailedStep::kKubeconfigSecret;
        break;
      case discovery::Finding::kNotReady:
        o.skipped = "not ready";
        break;
      case discovery::Finding::kNoKubeconfig:
        o.skipped = "no kubeconfig";
        break;
    }
  }
  return out;
}

std::string SummaryLine(const std::vector<ClusterOutcome>& outcomes, std::optional<int> shard) {
  std::string failed, skipped;
  std::size_t n_failed = 0, n_skipped = 0;
  for (const auto& o : outcomes) {
    if (o.skipped) {
      fmt::format_to(std::back_inserter(skipped), "{}{} ({})", n_skipped == 0 ? "" : ", ", o.key,
                     *o.skipped);
      ++n_skipped;
    } else if (o.failed != FailedStep::kNone) {
      fmt::format_to(std::back_inserter(failed), "{}{} ({})", n_failed == 0 ? "" : ", ", o.key,
                     StepName(o.failed));
      ++n_failed;
    }
  }
  std::string line = "Run summary";
  if (shard) fmt::format_to(std::back_inserter(line), " of shard {}", *shard);
  fmt::format_to(std::back_inserter(line),
                 ": {} clusters found, {} collected in full, {} failed, {} skipped",
                 outcomes.size(), outcomes.size() - n_failed - n_skipped, n_failed, n_skipped);
  if (n_failed > 0 || n_skipped > 0) line += ": ";
  line += failed;
  if (n_failed > 0 && n_skipped > 0) line += "; ";
  if (n_skipped > 0) line += "skipped " + skipped;
  return line;
}

namespace {

bool Collected(const ClusterOutcome& o) {
  return o.failed == FailedStep::kNone && !o.skipped;
}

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

double UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

void Gauge(std::string& out, std::string_view name, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
}

// The same help text wherever a name is pushed: the Pushgateway refuses a
// push whose help differs from another group's for the same name.
constexpr char kClusterLastSuccess[] = "ostrel_cluster_last_success_timestamp_seconds";
constexpr char kClusterLastSuccessHelp[] = "Time the cluster was last collected in full";

// The group of one cluster collected in full: only the time of that.
std::string ClusterGroupText(std::chrono::system_clock::time_point now) {
  std::string out;
  Gauge(out, kClusterLastSuccess, kClusterLastSuccessHelp);
  fmt::format_to(std::back_inserter(out), "{} {:.3f}\n", kClusterLastSuccess, UnixSeconds(now));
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
       [](const ClusterOutcome& o) { return Collected(o) ? 1.0 : 0.0; }},
      {"ostrel_cluster_skipped",
       "1 when the last run skipped the cluster (not ready, no kubeconfig), else 0",
       [](const ClusterOutcome& o) { return o.skipped ? 1.0 : 0.0; }},
      {"ostrel_cluster_records_sent", "Records the datastore accepted in the last run",
       [](const ClusterOutcome& o) { return static_cast<double>(o.uploads.records_sent); }},
      {"ostrel_cluster_batches_refused",
       "Batches the datastore answered with a status outside 2xx in the last run",
       [](const ClusterOutcome& o) { return static_cast<double>(o.uploads.batches_refused); }},
      {"ostrel_cluster_collection_seconds", "Time the cluster's collection took in the last run",
       [](const ClusterOutcome& o) { return o.seconds.count(); }},
  };
  std::size_t collected = 0, skipped = 0;
  for (const auto& o : outcomes) {
    if (o.skipped) ++skipped;
    if (Collected(o)) ++collected;
  }
  const std::size_t failed = outcomes.size() - collected - skipped;
  const double end = UnixSeconds(now);

  std::string out;
  Gauge(out, "ostrel_run_start_timestamp_seconds", "Time the last run started its collections");
  fmt::format_to(std::back_inserter(out), "ostrel_run_start_timestamp_seconds {:.3f}\n",
                 end - run_duration.count());
  Gauge(out, "ostrel_run_end_timestamp_seconds", "Time the last run ended");
  fmt::format_to(std::back_inserter(out), "ostrel_run_end_timestamp_seconds {:.3f}\n", end);
  Gauge(out, "ostrel_run_duration_seconds", "Time the last run took");
  fmt::format_to(std::back_inserter(out), "ostrel_run_duration_seconds {}\n", run_duration.count());
  Gauge(out, "ostrel_run_clusters", "Clusters the last run found, by outcome");
  fmt::format_to(std::back_inserter(out),
                 "ostrel_run_clusters{{outcome=\"collected\"}} {}\n"
                 "ostrel_run_clusters{{outcome=\"failed\"}} {}\n"
                 "ostrel_run_clusters{{outcome=\"skipped\"}} {}\n",
                 collected, failed, skipped);
  if (collected > 0) {
    Gauge(out, "ostrel_run_last_success_timestamp_seconds",
          "Time the last run that collected at least one cluster in full ended");
    fmt::format_to(std::back_inserter(out), "ostrel_run_last_success_timestamp_seconds {:.3f}\n",
                   end);
  }
  for (const auto& m : kPerCluster) {
    Gauge(out, m.name, m.help);
    for (const auto& o : outcomes) {
      fmt::format_to(std::back_inserter(out),
                     "{}{{cluster_namespace=\"{}\",cluster_name=\"{}\"}} {}\n", m.name,
                     LabelValue(o.key.Namespace), LabelValue(o.key.Name), m.value(o));
    }
  }
  return out;
}

std::vector<MetricsGroup> MetricsGroups(const std::vector<ClusterOutcome>& outcomes,
                                        std::chrono::duration<double> run_duration,
                                        std::chrono::system_clock::time_point now,
                                        std::optional<int> shard) {
  std::vector<MetricsGroup> groups;
  MetricsGroup& run = groups.emplace_back();
  if (shard) run.labels.emplace_back("shard", std::to_string(*shard));
  run.text = MetricsText(outcomes, run_duration, now);
  const std::string cluster_text = ClusterGroupText(now);
  for (const auto& o : outcomes) {
    if (!Collected(o)) continue;
    groups.push_back(MetricsGroup{
        {{"cluster_namespace", o.key.Namespace}, {"cluster_name", o.key.Name}}, cluster_text});
  }
  return groups;
}

platform::Status PushMetrics(std::string_view url, const std::vector<MetricsGroup>& groups) {
  std::string job(url);
  while (job.ends_with('/')) job.pop_back();
  job += "/metrics/job/ostrel_telemetry";
  const auto timeout = utils::ParseHTTPTimeout(std::getenv("HTTP_TIMEOUT"));
  // One client for all: its connection is kept from one push to the next.
  platform::http::Client client;
  for (const auto& group : groups) {
    std::string target = job;
    for (const auto& [name, value] : group.labels) target += "/" + name + "/" + PathSegment(value);
    platform::http::Request request;
    request.method = "POST";
    request.url = target;
    request.headers = {{"Content-Type", "text/plain; version=0.0.4"}};
    request.body = group.text;
    request.timeout = timeout;
    // Nothing in the answer is used; a gateway that sends more than a page of
    // it is not one to trust with the run's memory.
    request.max_body = kMaxPushAnswerBytes;
    auto response = client.Do(request);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status >= 300) {
      return platform::Failf("Pushing the metrics to [{}] got the response [{}]",
                             platform::http::MaskPassword(target), response->status_text);
    }
  }
  return {};
}

int FinishRun(const RunOptions& options, const std::vector<ClusterOutcome>& outcomes,
              std::chrono::steady_clock::time_point started, std::optional<int> shard) {
  plog::Info(SummaryLine(outcomes, shard));
  if (!options.pushgateway_url.empty()) {
    const auto groups = MetricsGroups(outcomes, std::chrono::steady_clock::now() - started,
                                      std::chrono::system_clock::now(), shard);
    if (auto pushed = PushMetrics(options.pushgateway_url, groups); !pushed) {
      plog::Error(pushed.error());
    }
  }
  if (options.exit_on_failure) {
    for (const auto& o : outcomes) {
      if (o.failed != FailedStep::kNone) return 3;
    }
  }
  return 0;
}

}  // namespace app
