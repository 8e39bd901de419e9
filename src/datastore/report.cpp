#include "datastore/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

namespace datastore {

namespace {

struct ClusterFacts {
  std::string infra_type;
  std::map<std::string, std::size_t> versions;  // kubelet version -> nodes
  std::size_t nodes = 0, pods = 0, namespaces = 0;
  std::string received;
  bool stale = false;

  std::string Version() const {
    std::string best;
    std::size_t most = 0;
    for (const auto& [version, n] : versions) {
      if (n > most) best = version, most = n;
    }
    return best;
  }
};

std::optional<std::chrono::system_clock::time_point> ParseUTC(std::string_view text) {
  std::tm tm{};
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    if (at + len > text.size()) return false;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + len, out);
    return ec == std::errc() && end == text.data() + at + len;
  };
  if (!num(0, 4, tm.tm_year) || !num(5, 2, tm.tm_mon) || !num(8, 2, tm.tm_mday) ||
      !num(11, 2, tm.tm_hour) || !num(14, 2, tm.tm_min) || !num(17, 2, tm.tm_sec))
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string FormatUTC(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string ShownTime(std::string_view iso) {
  // "2026-12-15T20:04:31.123456Z" -> "2026-12-15 20:04:31 UTC"
  if (iso.size() < 19) return std::string(iso);
  return fmt::format("{} {} UTC", iso.substr(0, 10), iso.substr(11, 8));
}

constexpr std::string_view kColors[] = {"#3366cc", "#dc8a1e", "#2e9e5b", "#9b4dca", "#d6456a"};

// A horizontal bar chart, one bar per (label, value), values in one or two
// series. Every bar carries its label and value as data attributes.
struct Series {
  std::string name;
  std::vector<std::size_t> values;
};

std::string BarChart(std::string_view id, std::string_view title,
                     const std::vector<std::string>& labels, const std::vector<Series>& series) {
  constexpr int kLabelWidth = 260, kBarArea = 420, kBar = 14, kGap = 6, kTop = 8;
  std::size_t max = 1;
  for (const auto& s : series)
    for (auto v : s.values) max = std::max(max, v);
  const int per_row = static_cast<int>(series.size()) * kBar + kGap;
  const int height = kTop + per_row * static_cast<int>(std::max<std::size_t>(labels.size(), 1)) +
                     (series.size() > 1 ? 24 : 4);
  std::string out = fmt::format(
      "<figure id=\"{}\"><figcaption>{}</figcaption>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" role=\"img\" "
      "aria-label=\"{}\">\n",
      id, EscapeHTML(title), kLabelWidth + kBarArea + 80, height, EscapeHTML(title));
  if (labels.empty()) out += "<text x=\"0\" y=\"20\" class=\"none\">no data</text>\n";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const int y = kTop + per_row * static_cast<int>(i);
    std::string label = labels[i];
    if (label.size() > 40) label = label.substr(0, 18) + "\u2026" + label.substr(label.size() - 20);
    out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n", kLabelWidth - 6,
                       y + kBar - 3, EscapeHTML(label));
    for (std::size_t s = 0; s < series.size(); ++s) {
      const std::size_t v = series[s].values[i];
      const int w = static_cast<int>(static_cast<double>(v) * kBarArea / static_cast<double>(max));
      const int by = y + static_cast<int>(s) * kBar;
      out += fmt::format(
          "<g class=\"bar\" data-series=\"{}\" data-label=\"{}\" data-value=\"{}\"><rect x=\"{}\" "
          "y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\"/><text x=\"{}\" "
          "y=\"{}\">{}</text></g>\n",
          EscapeHTML(series[s].name), EscapeHTML(labels[i]), v, kLabelWidth, by, std::max(w, 1),
          kBar - 2, kColors[s % std::size(kColors)], kLabelWidth + std::max(w, 1) + 4,
          by + kBar - 3, v);
    }
  }
  if (series.size() > 1) {
    int x = kLabelWidth;
    const int y = height - 8;
    for (std::size_t s = 0; s < series.size(); ++s) {
      out += fmt::format(
          "<rect x=\"{}\" y=\"{}\" width=\"10\" height=\"10\" fill=\"{}\"/><text x=\"{}\" "
          "y=\"{}\">{}</text>\n",
          x, y - 9, kColors[s % std::size(kColors)], x + 14, y, EscapeHTML(series[s].name));
      x += 100;
    }
  }
  out += "</svg></figure>\n";
  return out;
}

// Largest first, ties by label; at most limit entries.
std::vector<std::pair<std::string, std::size_t>> Top(
    const std::map<std::string, std::size_t>& counts, std::size_t limit) {
  std::vector<std::pair<std::string, std::size_t>> out(counts.begin(), counts.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string Chart(std::string_view id, std::string_view title, std::string_view series,
                  const std::vector<std::pair<std::string, std::size_t>>& entries) {
  std::vector<std::string> labels;
  Series s{std::string(series), {}};
  for (const auto& [label, n] : entries) {
    labels.push_back(label);
    s.values.push_back(n);
  }
  return BarChart(id, title, labels, {s});
}

constexpr std::string_view kStyle = R"(
body{font-family:sans-serif;margin:2em;color:#222;background:#fff}
h1{font-size:1.6em;margin-bottom:.2em}
.meta{color:#555;margin-top:0}
.totals{display:flex;flex-wrap:wrap;gap:1em;margin:1.5em 0}
.total{border:1px solid #ccc;border-radius:6px;padding:.6em 1.2em;min-width:8em}
.total .n{font-size:1.8em;font-weight:bold;display:block}
.charts{display:flex;flex-wrap:wrap;gap:2em}
figure{margin:0}
figcaption{font-weight:bold;margin-bottom:.4em}
svg text{font-size:12px;fill:#222}
table{border-collapse:collapse;margin-top:1em}
th,td{border-bottom:1px solid #ddd;padding:.25em .8em;text-align:left}
td.n{text-align:right}
tr.stale td{background:#fdecea}
.badge{font-size:.85em;padding:.1em .5em;border-radius:4px}
.stale .badge{background:#c62828;color:#fff}
.fresh .badge{background:#e0f2e9;color:#1b5e20}
)";

}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  while (!text.empty()) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end == text.data() + text.size() || n < 0 || n > 1'000'000'000)
      return std::nullopt;
    std::int64_t unit = 0;
    switch (*end) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return std::nullopt;
    }
    total += n * unit;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  }
  if (total <= 0) return std::nullopt;
  return std::chrono::seconds(total);
}

platform::Result<Report> MakeReport(Store& store, const ReportOptions& options) {
  auto collections = store.Collections();
  if (!collections) return std::unexpected(collections.error());
  std::map<std::string, ClusterFacts> clusters;
  for (const auto& c : *collections) {
    auto& facts = clusters[c.cluster];
    facts.received = c.received;
    auto when = ParseUTC(c.received);
    facts.stale = !when || options.now - *when > options.stale;
  }

  simdjson::dom::parser parser;
  std::map<std::string, std::size_t> images;
  auto note_infra = [&](ClusterFacts& facts, std::string_view infra) {
    if (facts.infra_type.empty() && !infra.empty()) facts.infra_type = std::string(infra);
  };
  auto st = store.ForEachLatest(*TableIndex("ostrel_nodes"), [&](const LatestRow& row) {
    auto& facts = clusters[std::string(row.cluster)];
    ++facts.nodes;
    note_infra(facts, row.infra_type);
    simdjson::dom::element doc;
    if (parser.parse(row.json.data(), row.json.size()).get(doc)) return;
    std::string_view version;
    if (doc.at_pointer("/status/nodeInfo/kubeletVersion").get_string().get(version) ==
            simdjson::SUCCESS &&
        !version.empty())
      ++facts.versions[std::string(version)];
  });
  if (!st) return std::unexpected(st.error());
  st = store.ForEachLatest(*TableIndex("ostrel_pods"), [&](const LatestRow& row) {
    auto& facts = clusters[std::string(row.cluster)];
    ++facts.pods;
    note_infra(facts, row.infra_type);
    simdjson::dom::element doc;
    if (parser.parse(row.json.data(), row.json.size()).get(doc)) return;
    simdjson::dom::array containers;
    if (doc.at_pointer("/spec/containers").get_array().get(containers)) return;
    for (auto container : containers) {
      std::string_view image;
      if (container["image"].get_string().get(image) == simdjson::SUCCESS && !image.empty())
        ++images[std::string(image)];
    }
  });
  if (!st) return std::unexpected(st.error());
  st = store.ForEachLatest(*TableIndex("ostrel_namespaces"), [&](const LatestRow& row) {
    auto& facts = clusters[std::string(row.cluster)];
    ++facts.namespaces;
    note_infra(facts, row.infra_type);
  });
  if (!st) return std::unexpected(st.error());

  std::size_t nodes = 0, pods = 0, namespaces = 0, stale = 0;
  std::map<std::string, std::size_t> by_infra, by_version;
  for (const auto& [name, facts] : clusters) {
    nodes += facts.nodes;
    pods += facts.pods;
    namespaces += facts.namespaces;
    stale += facts.stale ? 1 : 0;
    ++by_infra[facts.infra_type.empty() ? "unknown" : facts.infra_type];
    std::string version = facts.Version();
    ++by_version[version.empty() ? "unknown" : version];
  }

  std::string html;
  html.reserve(4096 + clusters.size() * 400);
  html += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  html += "<title>Fleet report</title>\n<style>";
  html += kStyle;
  html += "</style></head><body>\n<h1>Fleet report</h1>\n";
  html += fmt::format(
      "<p class=\"meta\">Made {} from the latest snapshot of every cluster. Clusters not "
      "collected for more than {} h are marked stale.</p>\n",
      FormatUTC(options.now),
      fmt::format("{:g}", static_cast<double>(options.stale.count()) / 3600));
  html += "<section class=\"totals\">\n";
  auto total = [&](std::string_view id, std::string_view label, std::size_t n) {
    html += fmt::format("<div class=\"total\"><span class=\"n\" id=\"{}\">{}</span>{}</div>\n", id,
                        n, label);
  };
  total("total-clusters", "clusters", clusters.size());
  total("total-stale", "stale clusters", stale);
  total("total-nodes", "nodes", nodes);
  total("total-pods", "pods", pods);
  total("total-namespaces", "namespaces", namespaces);
  total("total-images", "container images", images.size());
  html += "</section>\n<section class=\"charts\">\n";
  html += Chart("chart-infra", "Clusters per infrastructure type", "clusters", Top(by_infra, 30));
  html +=
      Chart("chart-versions", "Clusters per Kubernetes version", "clusters", Top(by_version, 30));

  // The largest clusters by pods; the table below lists every cluster.
  std::vector<std::pair<std::string, const ClusterFacts*>> largest;
  for (const auto& [name, facts] : clusters) largest.emplace_back(name, &facts);
  std::stable_sort(largest.begin(), largest.end(),
                   [](const auto& a, const auto& b) { return a.second->pods > b.second->pods; });
  if (largest.size() > 30) largest.resize(30);
  std::vector<std::string> labels;
  Series node_series{"nodes", {}}, pod_series{"pods", {}};
  for (const auto& [name, facts] : largest) {
    labels.push_back(name);
    node_series.values.push_back(facts->nodes);
    pod_series.values.push_back(facts->pods);
  }
  html +=
      BarChart("chart-sizes",
               clusters.size() > largest.size()
                   ? fmt::format("Nodes and pods of the {} clusters with most pods", largest.size())
                   : std::string("Nodes and pods per cluster"),
               labels, {node_series, pod_series});
  html += Chart("chart-images", "Most used container images (containers running them)",
                "containers", Top(images, 20));
  html +=
      "</section>\n<h2>Clusters</h2>\n<table id=\"clusters\"><thead><tr><th>Cluster</th>"
      "<th>Infrastructure</th><th>Kubernetes</th><th>Nodes</th><th>Pods</th><th>Last "
      "collection</th><th>Status</th></tr></thead><tbody>\n";
  for (const auto& [name, facts] : clusters) {
    html += fmt::format(
        "<tr class=\"{0}\" data-cluster=\"{1}\" data-nodes=\"{2}\" data-pods=\"{3}\"><td>{1}</td>"
        "<td>{4}</td><td>{5}</td><td class=\"n\">{2}</td><td class=\"n\">{3}</td><td>{6}</td>"
        "<td><span class=\"badge\">{0}</span></td></tr>\n",
        facts.stale ? "stale" : "fresh", EscapeHTML(name), facts.nodes, facts.pods,
        EscapeHTML(facts.infra_type), EscapeHTML(facts.Version()), ShownTime(facts.received));
  }
  html += "</tbody></table>\n</body></html>\n";
  return Report{std::move(html), clusters.size()};
}

namespace {

platform::Status WriteAll(int fd, std::string_view content) {
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return platform::Fail(std::strerror(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Only a regular file, or nothing, may be replaced: renaming over a symlink
// or a device would swap the link or node itself for the page.
platform::Status CheckReplaceable(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return platform::Failf("cannot write {}: {}", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode))
    return platform::Failf(
        "will not replace {}: it is not a regular file (--out - writes to standard output)", path);
  return {};
}

}  // namespace

platform::Status WriteReport(const std::string& path, std::string_view content) {
  if (path == "-") {
    if (auto st = WriteAll(STDOUT_FILENO, content); !st)
      return platform::Failf("cannot write to standard output: {}", st.error().message());
    return {};
  }
  if (auto st = CheckReplaceable(path); !st) return st;
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device random;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    tmp = fmt::format("{}.{}.{:08x}", dir, base, random());
    // A new file only: a name planted beside the target, link or not, is
    // never opened.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return platform::Failf("cannot write {}: {}", tmp, std::strerror(errno));
  std::string failure;
  if (auto written = WriteAll(fd, content); !written) {
    failure = written.error().message();
  } else if (::fsync(fd) != 0) {
    failure = std::strerror(errno);
  }
  if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
  platform::Status st;
  if (failure.empty()) st = CheckReplaceable(path);
  if (failure.empty() && st && ::rename(tmp.c_str(), path.c_str()) != 0)
    failure = std::strerror(errno);
  if (!failure.empty()) st = platform::Failf("cannot write {}: {}", path, failure);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace datastore
