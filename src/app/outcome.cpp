/*
 * Turns the clusters' outcomes into what a run reports: a summary line in the log, metrics for a
 * Pushgateway and an exit status. RunOutcomes joins the collections' results with the findings
 * that had no collection, which gives the list the other functions work on. FinishRun then logs,
 * pushes and picks the status, in that order. Before pushing, PushMetrics reads the stored times
 * of the last full collections, so that clusters which failed this time keep theirs. Trouble with
 * the gateway is logged and leaves the exit status alone.
 */
#include "app/outcome.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/http/http.h"
#include "platform/log/log.h"
#include "utils/httputils.h"

namespace app {
namespace plog = platform::log;

// The switch has no default, so compilers can warn when a new step lacks a name. The views point
// at literals and stay valid for the whole program.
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

std::vector<ClusterOutcome> RunOutcomes(const std::vector<discovery::Found>& found,
                                        std::vector<ClusterOutcome> collected) {
  std::vector<ClusterOutcome> out;
  out.reserve(found.size());
  // collected must hold the records' outcomes in the order of found. The iterator moves on only
  // for a record: with found as record A, not-ready B, record C and two outcomes, A takes the
  // first, B is made here and C takes the second.
  auto task = collected.begin();
  for (const auto& f : found) {
    if (f.What == discovery::Finding::kRecord && task != collected.end()) {
      out.push_back(std::move(*task++));
      continue;
    }
    // The reference holds until the end of the pass: nothing else is appended meanwhile, and
    // reserve has made room for one entry per finding.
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

// Names each cluster that failed or was skipped, with the reason. A skipped cluster is counted as
// skipped even if a failed step is set, so no cluster is counted twice and the subtraction below
// cannot wrap.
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
  // The tail after the counts reads "A (tool run); skipped B (not ready)", with the semicolon only
  // if both lists have entries. A run without failures or skips ends after the counts.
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
  // One pass over the input, so the backslashes added here are not escaped again.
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

double UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Writes the two header lines that come before a metric's samples. The help text goes in as it is,
// so it must not hold a line feed or a backslash.
void Gauge(std::string& out, std::string_view name, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
}

// The name is used for writing the series and for finding it again in the gateway's answer; a
// changed name would no longer match the values already stored there.
constexpr char kClusterLastSuccess[] = "ostrel_cluster_last_success_timestamp_seconds";

}  // namespace

std::string MetricsText(const std::vector<ClusterOutcome>& outcomes,
                        std::chrono::duration<double> run_duration,
                        std::chrono::system_clock::time_point now, const LastSuccesses* earlier) {
  // The lambdas in the table capture nothing, so they convert to plain function pointers. A new
  // metric per cluster needs just a new row.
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
  // Collected and skipped exclude each other, so what remains is the failed clusters and the
  // difference cannot go below 0.
  const std::size_t failed = outcomes.size() - collected - skipped;
  const double end = UnixSeconds(now);

  std::string out;
  Gauge(out, "ostrel_run_start_timestamp_seconds", "Time the last run started its collections");
  // The start is worked out from the end and the duration, so the three figures agree. Fixed
  // notation with three decimals keeps milliseconds and avoids an exponent.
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
  // Left out when nothing was collected: a POST to the gateway replaces just the metrics it names,
  // so the time of an earlier success stays there.
  if (collected > 0) {
    Gauge(out, "ostrel_run_last_success_timestamp_seconds",
          "Time the last run that collected at least one cluster in full ended");
    fmt::format_to(std::back_inserter(out), "ostrel_run_last_success_timestamp_seconds {:.3f}\n",
                   end);
  }
  // Metrics outside and clusters inside, because the text format wants the samples of one metric
  // together under its header.
  for (const auto& m : kPerCluster) {
    Gauge(out, m.name, m.help);
    for (const auto& o : outcomes) {
      fmt::format_to(std::back_inserter(out),
                     "{}{{cluster_namespace=\"{}\",cluster_name=\"{}\"}} {}\n", m.name,
                     LabelValue(o.key.Namespace), LabelValue(o.key.Name), m.value(o));
    }
  }
  // A null pointer means that the earlier times are unknown. The metric is then left out entirely,
  // since pushing part of it would replace the stored series and lose the times of the clusters
  // not collected now.
  if (earlier != nullptr) {
    Gauge(out, kClusterLastSuccess, "Time the cluster was last collected in full");
    for (const auto& o : outcomes) {
      double at = end;
      if (!Collected(o)) {
        auto it = earlier->find({o.key.Namespace, o.key.Name});
        // A cluster with no full collection on record gets no series, rather than a misleading 0.
        // Stored clusters that this run did not find are not carried over either.
        if (it == earlier->end()) continue;
        at = it->second;
      }
      fmt::format_to(std::back_inserter(out),
                     "{}{{cluster_namespace=\"{}\",cluster_name=\"{}\"}} {:.3f}\n",
                     kClusterLastSuccess, LabelValue(o.key.Namespace), LabelValue(o.key.Name), at);
    }
  }
  return out;
}

namespace {

namespace od = simdjson::ondemand;

// Returns the error side alone, so the same call can end functions with different result types.
std::unexpected<platform::Error> NotTheList(std::string_view why) {
  return platform::Failf("the answer is not the Pushgateway's list of groups: {}", why);
}

// simdjson's message as a clause: "the JSON element does not have the
// requested type".
std::unexpected<platform::Error> NotTheList(simdjson::error_code e) {
  std::string why = simdjson::error_message(e);
  // The cast matters, as tolower is undefined for negative char values.
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  if (why.ends_with('.')) why.pop_back();
  return NotTheList(why);
}

// Whether a group's labels are exactly job="ostrel_telemetry" and, when
// shard is not empty, shard="<shard>".
platform::Result<bool> IsRunsGroup(od::value labels, std::string_view shard) {
  od::object object;
  if (auto e = labels.get_object().get(object)) return NotTheList(e);
  // Any further label, or a known one with another value, sets other and rules the group out. A
  // run without a shard therefore does not take the group with shard="2", whose label ends up in
  // other.
  bool job = false, own_shard = false, other = false;
  for (auto member : object) {
    std::string_view key, value;
    if (auto e = member.unescaped_key().get(key)) return NotTheList(e);
    if (auto e = member.value().get_string().get(value)) return NotTheList(e);
    if (key == "job" && value == "ostrel_telemetry") {
      job = true;
    } else if (key == "shard" && !shard.empty() && value == shard) {
      own_shard = true;
    } else {
      other = true;
    }
  }
  // own_shard has to be true with a shard and false without one, which one comparison covers.
  return job && own_shard == !shard.empty() && !other;
}

// The series of the last full collections in one group:
// {"metrics": [{"labels": {"cluster_namespace": ..., "cluster_name": ...},
// "value": "1.7e+09"}, ...], "type": ..., ...}.
platform::Status ReadSeries(od::value family, LastSuccesses& out) {
  // On-Demand reads forward through the text, so each value is dealt with when the loop meets it,
  // and the fields may come in either order.
  od::object object;
  if (auto e = family.get_object().get(object)) return NotTheList(e);
  for (auto member : object) {
    std::string_view key;
    if (auto e = member.unescaped_key().get(key)) return NotTheList(e);
    if (key != "metrics") continue;
    od::array series;
    if (auto e = member.value().get_array().get(series)) return NotTheList(e);
    for (auto one : series) {
      od::object sample;
      if (auto e = one.get_object().get(sample)) return NotTheList(e);
      // Declared inside the loop so that a series lacking a field cannot take the one before it.
      // The strings are copies, independent of the parser's buffers.
      std::optional<std::string> ns, name;
      std::optional<double> value;
      for (auto field : sample) {
        std::string_view field_key;
        if (auto e = field.unescaped_key().get(field_key)) return NotTheList(e);
        if (field_key == "labels") {
          od::object labels;
          if (auto e = field.value().get_object().get(labels)) return NotTheList(e);
          for (auto label : labels) {
            std::string_view label_key, label_value;
            if (auto e = label.unescaped_key().get(label_key)) return NotTheList(e);
            if (auto e = label.value().get_string().get(label_value)) return NotTheList(e);
            // Other labels of the series, such as job, are passed over.
            if (label_key == "cluster_namespace") ns = label_value;
            if (label_key == "cluster_name") name = label_value;
          }
        } else if (field_key == "value") {
          // A gauge's value is a text as Go formats a float: "1.7e+09".
          std::string_view text;
          if (auto e = field.value().get_string().get(text)) return NotTheList(e);
          double v = 0;
          const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
          // The end test refuses text with something left over, such as "12x", and isfinite
          // refuses NaN, which from_chars does accept.
          if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
            return NotTheList(
                fmt::format("{} holds the value \"{}\"", kClusterLastSuccess, text.substr(0, 32)));
          }
          value = v;
        }
      }
      if (!ns || !name || !value) {
        return NotTheList(
            fmt::format("a series of {} without cluster labels or value", kClusterLastSuccess));
      }
      // If the same cluster comes twice, the later series wins.
      out[{std::move(*ns), std::move(*name)}] = *value;
    }
  }
  return {};
}

}  // namespace

platform::Result<LastSuccesses> ParseLastSuccesses(std::string answer, std::optional<int> shard) {
  const std::string shard_value = shard ? std::to_string(*shard) : std::string();
  // The parser reads a little past the end; the answer's own buffer is
  // padded rather than copied.
  answer.reserve(answer.size() + simdjson::SIMDJSON_PADDING);
  // The parser and answer must both outlive the document and the values taken from it, which refer
  // back to them.
  od::parser parser;
  od::document doc;
  od::object root;
  if (auto e = parser.iterate(simdjson::padded_string_view(answer)).get(doc)) return NotTheList(e);
  if (auto e = doc.get_object().get(root)) return NotTheList(e);
  LastSuccesses found;
  // Both must be seen before the answer counts as a list, whichever comes first; other top-level
  // keys are skipped.
  bool success = false, listed = false;
  for (auto member : root) {
    std::string_view key;
    if (auto e = member.unescaped_key().get(key)) return NotTheList(e);
    if (key == "status") {
      std::string_view status;
      if (auto e = member.value().get_string().get(status)) return NotTheList(e);
      success = status == "success";
      continue;
    }
    if (key != "data") continue;
    od::array groups;
    if (auto e = member.value().get_array().get(groups)) return NotTheList(e);
    listed = true;
    for (auto one : groups) {
      od::object group;
      if (auto e = one.get_object().get(group)) return NotTheList(e);
      // The gateway writes a group's labels first; series that come before
      // them are read all the same and kept if the group is the run's.
      std::optional<bool> ours;
      // Collected per group and moved to found only once the group has proved to be the run's, so
      // another shard's times do not get in.
      LastSuccesses series;
      for (auto field : group) {
        std::string_view field_key;
        if (auto e = field.unescaped_key().get(field_key)) return NotTheList(e);
        if (field_key == "labels") {
          od::value labels;
          if (auto e = field.value().get(labels)) return NotTheList(e);
          auto is = IsRunsGroup(labels, shard_value);
          if (!is) return std::unexpected(is.error());
          ours = *is;
        } else if (field_key == kClusterLastSuccess && ours.value_or(true)) {
          // Reached if the labels matched or have not come yet; the series of a group known to be
          // another's is skipped unread.
          od::value family;
          if (auto e = field.value().get(family)) return NotTheList(e);
          if (auto read = ReadSeries(family, series); !read) return std::unexpected(read.error());
        }
      }
      // A group without labels counts as not the run's.
      if (ours.value_or(false)) found = std::move(series);
    }
  }
  // On-Demand does not look past the root object by itself. At the true end the location is out of
  // bounds; anything else means that more text follows.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return NotTheList(simdjson::TRAILING_CONTENT);
  }
  if (!success || !listed) return NotTheList("no \"status\": \"success\" with \"data\"");
  // May be empty without being an error, as on a first push, when the gateway has no group for the
  // run yet. The caller then still writes the metric for the clusters collected now.
  return found;
}

platform::Result<LastSuccesses> ReadLastSuccesses(platform::http::Client& client,
                                                  std::string_view url, std::optional<int> shard,
                                                  std::size_t max_answer) {
  std::string target(url);
  while (target.ends_with('/')) target.pop_back();
  target += "/api/v1/metrics";
  platform::http::Request request;
  request.url = target;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = utils::ParseHTTPTimeout(std::getenv("HTTP_TIMEOUT"));
  request.max_body = max_answer;
  auto response = client.Do(request);
  if (!response) return std::unexpected(response.error());
  // Only 2xx is taken as an answer. The address is masked before it goes into an error, as it can
  // carry a password.
  if (response->status < 200 || response->status >= 300) {
    return platform::Failf("[{}] got the response [{}]", platform::http::MaskPassword(target),
                           response->status_text);
  }
  // The body is moved, as the parser needs a buffer of its own to extend and the answer can be
  // large.
  auto parsed = ParseLastSuccesses(std::move(response->body), shard);
  if (!parsed) {
    return platform::Failf("[{}]: {}", platform::http::MaskPassword(target),
                           parsed.error().message());
  }
  return parsed;
}

platform::Status PushMetrics(std::string_view url, const std::vector<ClusterOutcome>& outcomes,
                             std::chrono::duration<double> run_duration,
                             std::chrono::system_clock::time_point now, std::optional<int> shard) {
  // One client: the push goes over the read-back's connection.
  platform::http::Client client;
  // Done before the push, which would replace the very series being read.
  auto earlier = ReadLastSuccesses(client, url, shard);
  if (!earlier) {
    plog::Warn(
        "Reading the metrics back from the Pushgateway failed: {}; pushing without {}, whose "
        "values there stay as they are",
        earlier.error().message(), kClusterLastSuccess);
  }
  std::string target(url);
  while (target.ends_with('/')) target.pop_back();
  target += "/metrics/job/ostrel_telemetry";
  // The path sets the group's labels, which must stay the ones IsRunsGroup looks for. Shard 2
  // pushes to /metrics/job/ostrel_telemetry/shard/2, so shards do not overwrite each other.
  if (shard) target += "/shard/" + std::to_string(*shard);
  const std::string text = MetricsText(outcomes, run_duration, now, earlier ? &*earlier : nullptr);
  platform::http::Request request;
  // POST replaces the metrics named in the body and keeps the group's others. PUT would replace
  // the whole group and drop the metrics that MetricsText leaves out on purpose.
  request.method = "POST";
  request.url = target;
  request.headers = {{"Content-Type", "text/plain; version=0.0.4"}};
  request.body = text;
  request.timeout = utils::ParseHTTPTimeout(std::getenv("HTTP_TIMEOUT"));
  // Nothing in the answer is used; a gateway that sends more than a page of
  // it is not one to trust with the run's memory.
  request.max_body = kMaxPushAnswerBytes;
  auto response = client.Do(request);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status >= 300) {
    return platform::Failf("Pushing the metrics to [{}] got the response [{}]",
                           platform::http::MaskPassword(target), response->status_text);
  }
  return {};
}

// The summary is logged first, so it is there even if the push is slow or fails.
int FinishRun(const RunOptions& options, const std::vector<ClusterOutcome>& outcomes,
              std::chrono::steady_clock::time_point started, std::optional<int> shard) {
  plog::Info(SummaryLine(outcomes, shard));
  if (!options.pushgateway_url.empty()) {
    if (auto pushed = PushMetrics(options.pushgateway_url, outcomes,
                                  std::chrono::steady_clock::now() - started,
                                  std::chrono::system_clock::now(), shard);
        !pushed) {
      plog::Error(pushed.error());
    }
  }
  return ExitStatus(options.exit_on_failure, outcomes);
}

// Skipped clusters count neither as failed nor as something to collect, so they cannot change the
// status.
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
      // With two failed and one skipped, to_collect and failed are both 2 and the status is 3; one
      // success among them gives 0. The first test keeps a run with nothing to collect at 0.
      return to_collect > 0 && failed == to_collect ? 3 : 0;
  }
  return 0;
}

}  // namespace app
