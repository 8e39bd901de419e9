/*
 * Renders a Fleet as static HTML, one fleet page and one page per collected cluster, and writes
 * the pages to disk. The render functions build a page by appending to one string; their helpers
 * return or append HTML, so text from the data is escaped where it enters the markup.
 * WriteReportFiles drives the whole: it writes the cluster pages into a folder beside the report,
 * removes pages left from earlier reports, flushes, and writes the fleet page last. ParseDuration
 * and WriteReport stand apart from that path, for reading a time span and writing a single file or
 * standard output.
 */
#include "datastore/report.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "datastore/charts.h"
#include "platform/fs/fs.h"
#include "platform/fs/unique_fd.h"

namespace datastore {

namespace {

// Rows of one list of changes shown on the fleet page; the rest is counted.
constexpr std::size_t kMaxRows = 500;

std::tm Utc(TimePoint t) {
  // Rounds down to whole seconds first, because to_time_t may round either way; a time is thus
  // never shown a second late.
  const std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // gmtime_r fills the caller's own struct, where gmtime would share a static one between threads.
  gmtime_r(&tt, &tm);
  return tm;
}

std::string ShownTime(TimePoint t) {
  const std::tm tm = Utc(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// For the labels of a chart's points.
std::string ShortTime(TimePoint t) {
  const std::tm tm = Utc(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

// kNeverCollected leaves the switch for the final return, which also gives the function a value on
// every path.
std::string_view StateText(ClusterState state) {
  switch (state) {
    case ClusterState::kFresh:
      return "fresh";
    case ClusterState::kStale:
      return "stale";
    case ClusterState::kNeverCollected:
      break;
  }
  return "never collected";
}

// The result is used as a CSS class, where "never collected" would count as two; kStyle's rules
// are written for "never".
std::string StateClass(ClusterState state) {
  return state == ClusterState::kNeverCollected ? "never" : std::string(StateText(state));
}

// What the management cluster's latest list says of the cluster.
std::string PhaseText(const Fleet& fleet, const ClusterFacts& c) {
  // Tells three cases apart: the cluster is listed (an empty phase shows as "(no phase)"), its
  // management cluster has a list without it ("not listed"), or there is no list to judge by ("").
  // The text is not escaped yet.
  if (c.phase) return c.phase->empty() ? "(no phase)" : *c.phase;
  return fleet.lists.contains(c.key.mgmt) ? "not listed" : "";
}

// Gives "type (id)", or the type alone without an ID. Callers escape the result.
std::string Infra(const CollectionFacts& f) {
  return f.infra_id.empty() ? f.infra_type : fmt::format("{} ({})", f.infra_type, f.infra_id);
}

// Largest first, ties by label; at most limit entries.
std::vector<std::pair<std::string, std::size_t>> Top(
    const std::map<std::string, std::size_t>& counts, std::size_t limit) {
  // The map hands out its entries in label order, and the stable sort keeps that order among equal
  // counts: a=2, b=5, c=2 becomes b, a, c, and a limit of 2 leaves b, a.
  std::vector<std::pair<std::string, std::size_t>> out(counts.begin(), counts.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Turns the pairs into the parallel lists BarChart takes: labels[i] belongs to values[i].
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
h2{margin-top:1.6em}
.meta{color:#555;margin-top:0}
.totals{display:flex;flex-wrap:wrap;gap:1em;margin:1.5em 0}
.total{border:1px solid #ccc;border-radius:6px;padding:.6em 1.2em;min-width:8em}
.total .n{font-size:1.8em;font-weight:bold;display:block}
.charts{display:flex;flex-wrap:wrap;gap:2em}
figure{margin:0}
figcaption{font-weight:bold;margin-bottom:.4em}
svg text{font-size:12px;fill:#222}
svg .axis{stroke:#999;stroke-width:1}
table{border-collapse:collapse;margin-top:1em}
th,td{border-bottom:1px solid #ddd;padding:.25em .8em;text-align:left;vertical-align:top}
td.n{text-align:right}
tr.stale td{background:#fdecea}
tr.never td{background:#f3f3f3;color:#555}
.badge{font-size:.85em;padding:.1em .5em;border-radius:4px}
.stale .badge{background:#c62828;color:#fff}
.fresh .badge{background:#e0f2e9;color:#1b5e20}
.never .badge{background:#ddd;color:#333}
.appeared{color:#1b5e20}
.disappeared{color:#c62828}
ul.workloads{margin:0;padding-left:1.2em}
)";

// Opens the document and leaves body open for the caller to close. The title is escaped here, so
// callers pass it as plain text.
void Head(std::string& html, std::string_view title) {
  html += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  html += fmt::format("<title>{}</title>\n<style>", EscapeHTML(title));
  // Appended rather than formatted, since fmt would read the style sheet's braces as placeholders.
  html += kStyle;
  html += "</style></head><body>\n";
}

// Puts id and label into the page unescaped, so both must be fixed text, as they are in every call
// here.
void Total(std::string& html, std::string_view id, std::string_view label, std::size_t n) {
  html += fmt::format("<div class=\"total\"><span class=\"n\" id=\"{}\">{}</span>{}</div>\n", id, n,
                      label);
}

// Returns finished HTML that must not be escaped again. A cluster without a latest collection gets
// no link, as WriteReportFiles writes no page for it; nor does any cluster when the links have no
// prefix.
std::string ClusterName(const ClusterFacts& c, const PageLinks& links) {
  if (links.cluster_prefix.empty() || !c.latest) return EscapeHTML(c.key.name);
  return fmt::format("<a href=\"{}\">{}</a>",
                     EscapeHTML(links.cluster_prefix + c.page + links.cluster_suffix),
                     EscapeHTML(c.key.name));
}

// "and 12 more" below a list cut at kMaxRows.
void More(std::string& html, std::size_t shown, std::size_t all) {
  // shown is the cap, not the number of rows printed: with a cap of 500, a list of 512 gives "and
  // 12 more" and one of 80 gives nothing.
  if (all > shown) html += fmt::format("<p class=\"more\">and {} more</p>\n", all - shown);
}

// Draws the charts and the table of the fleet's history. Each series gets one value per point, in
// the order of the labels, so the two stay aligned.
void History(std::string& html, const Fleet& fleet) {
  html += "<h2 id=\"history\">Over time</h2>\n";
  const auto& points = fleet.history;
  // The limit is divided down from seconds to hours, and {:g} drops needless zeros: 129600 shows
  // as 36 and 5400 as 1.5.
  html += fmt::format(
      "<p class=\"meta\">The fleet after each of its last {} collections: every cluster as its "
      "latest collection then showed it, if that collection was its management cluster's (and "
      "shard's) latest run and not older than {} h.</p>\n",
      points.size(), fmt::format("{:g}", static_cast<double>(fleet.options.stale.count()) / 3600));
  std::vector<std::string> labels;
  Series clusters{"clusters", {}}, nodes{"nodes", {}}, pods{"pods", {}};
  // Sums over all points, used only to rank the values; the charts show the numbers of the single
  // points.
  std::map<std::string, std::size_t> versions_overall, infra_overall;
  for (const auto& p : points) {
    labels.push_back(ShortTime(p.at));
    clusters.values.push_back(p.clusters);
    nodes.values.push_back(p.nodes);
    pods.values.push_back(p.pods);
    for (const auto& [v, n] : p.versions) versions_overall[v] += n;
    for (const auto& [v, n] : p.infra) infra_overall[v] += n;
  }
  // The most common values get a line each; the rest are one line.
  auto split = [&](const std::map<std::string, std::size_t>& overall,
                   std::map<std::string, std::size_t> FleetPoint::*per) {
    // Up to 7 values each get a line, because an "other" line for a single value would save
    // nothing. With 8 values, 6 are named and "other" sums up 2.
    constexpr std::size_t kLines = 6;
    std::vector<Series> out;
    std::set<std::string> named;
    for (const auto& [value, n] : Top(overall, overall.size() > kLines + 1 ? kLines : kLines + 1)) {
      named.insert(value);
      Series s{value, {}};
      for (const auto& p : points) {
        // A point that lacks the value counts as 0; leaving it out would shift the later values
        // against the labels.
        auto it = (p.*per).find(value);
        s.values.push_back(it == (p.*per).end() ? 0 : it->second);
      }
      out.push_back(std::move(s));
    }
    // True only when Top has cut the list, so "other" does not appear without something in it.
    if (named.size() < overall.size()) {
      Series other{"other", {}};
      for (const auto& p : points) {
        std::size_t n = 0;
        for (const auto& [value, count] : p.*per) n += named.contains(value) ? 0 : count;
        other.values.push_back(n);
      }
      out.push_back(std::move(other));
    }
    return out;
  };
  html += "<section class=\"charts\">\n";
  html += LineChart("history-clusters", "Clusters", labels, {clusters});
  html += LineChart("history-nodes", "Nodes", labels, {nodes});
  html += LineChart("history-pods", "Pods", labels, {pods});
  html += LineChart("history-versions", "Clusters per Kubernetes version", labels,
                    split(versions_overall, &FleetPoint::versions));
  html += LineChart("history-infra", "Clusters per infrastructure type", labels,
                    split(infra_overall, &FleetPoint::infra));
  html += "</section>\n";
  html +=
      "<table id=\"history-table\"><thead><tr><th>Collection</th><th>Clusters</th><th>Nodes</th>"
      "<th>Pods</th><th>Runs</th></tr></thead><tbody>\n";
  // Walks backwards, so the table runs opposite to the charts. The test comes before the
  // decrement, which keeps the unsigned index from wrapping and handles an empty history.
  // data-index still holds the position in fleet.history.
  for (std::size_t i = points.size(); i-- > 0;) {
    const auto& p = points[i];
    std::string runs;
    // Each run is escaped before it is joined, because the joined text goes into the cell as HTML,
    // with its line breaks.
    for (const auto& r : p.runs)
      runs += fmt::format("{}{}", runs.empty() ? "" : "<br>", EscapeHTML(r));
    html += fmt::format(
        "<tr data-index=\"{}\" data-clusters=\"{}\" data-nodes=\"{}\" data-pods=\"{}\"><td>{}</td>"
        "<td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td>{}</td></tr>\n",
        i, p.clusters, p.nodes, p.pods, ShownTime(p.at), p.clusters, p.nodes, p.pods, runs);
  }
  html += "</tbody></table>\n";
}

// Shows what differs between the last two states of the fleet, in four lists. Each heading gives
// the full count, while the table below it stops at kMaxRows and More states the rest.
void ChangesSection(std::string& html, const Fleet& fleet, const PageLinks& links) {
  const Changes& ch = fleet.changes;
  html += "<h2 id=\"changes\">Since the previous collection</h2>\n";
  // Without an earlier state the section ends after this note, so the page then has none of the
  // tables or count elements below.
  if (!ch.has_previous) {
    html += "<p class=\"meta\">There is no earlier collection to compare with.</p>\n";
    return;
  }
  html += fmt::format(
      "<p class=\"meta\">The fleet after the collection that ended {} against the fleet after the "
      "one that ended {}.</p>\n",
      ShownTime(ch.latest), ShownTime(ch.previous));
  // Changes refer to clusters by their index in fleet.clusters. Both helpers return escaped HTML,
  // ready to insert.
  auto name = [&](std::size_t c) { return ClusterName(fleet.clusters[c], links); };
  auto mgmt = [&](std::size_t c) { return EscapeHTML(fleet.clusters[c].key.mgmt); };

  html += fmt::format("<h3>Clusters added: <span id=\"changes-added-count\">{}</span></h3>\n",
                      ch.added.size());
  html += "<table id=\"changes-added\"><tbody>\n";
  for (std::size_t i = 0; i < std::min(ch.added.size(), kMaxRows); ++i) {
    const std::size_t c = ch.added[i];
    html += fmt::format("<tr data-cluster=\"{}\"><td>{}</td><td>{}</td></tr>\n",
                        EscapeHTML(fleet.clusters[c].key.name), name(c), mgmt(c));
  }
  html += "</tbody></table>\n";
  More(html, kMaxRows, ch.added.size());

  html += fmt::format("<h3>Clusters gone: <span id=\"changes-gone-count\">{}</span></h3>\n",
                      ch.gone.size());
  html +=
      "<table id=\"changes-gone\"><thead><tr><th>Cluster</th><th>Management cluster</th>"
      "<th>Cluster object now</th></tr></thead><tbody>\n";
  for (std::size_t i = 0; i < std::min(ch.gone.size(), kMaxRows); ++i) {
    const std::size_t c = ch.gone[i];
    // The last column is today's phase, which helps to tell a deleted cluster from one that is
    // still listed but was not collected.
    html += fmt::format("<tr data-cluster=\"{}\"><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                        EscapeHTML(fleet.clusters[c].key.name), name(c), mgmt(c),
                        EscapeHTML(PhaseText(fleet, fleet.clusters[c])));
  }
  html += "</tbody></table>\n";
  More(html, kMaxRows, ch.gone.size());

  html += fmt::format("<h3>Clusters changed: <span id=\"changes-changed-count\">{}</span></h3>\n",
                      ch.changed.size());
  html +=
      "<table id=\"changes-changed\"><thead><tr><th>Cluster</th><th>Management cluster</th>"
      "<th>What</th><th>Before</th><th>Now</th></tr></thead><tbody>\n";
  for (std::size_t i = 0; i < std::min(ch.changed.size(), kMaxRows); ++i) {
    // A Change names one property, so a cluster with two changed properties takes two rows.
    const Change& c = ch.changed[i];
    html += fmt::format(
        "<tr data-cluster=\"{}\" data-what=\"{}\" data-before=\"{}\" data-after=\"{}\"><td>{}</td>"
        "<td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
        EscapeHTML(fleet.clusters[c.cluster].key.name), EscapeHTML(c.what), EscapeHTML(c.before),
        EscapeHTML(c.after), name(c.cluster), mgmt(c.cluster), EscapeHTML(c.what),
        EscapeHTML(c.before), EscapeHTML(c.after));
  }
  html += "</tbody></table>\n";
  More(html, kMaxRows, ch.changed.size());

  html += fmt::format(
      "<h3>Container images that appeared or disappeared: <span "
      "id=\"changes-images-count\">{}</span>"
      "</h3>\n",
      ch.images.size());
  html +=
      "<table id=\"changes-images\"><thead><tr><th>Cluster</th><th>Management cluster</th>"
      "<th>Image</th><th></th></tr></thead><tbody>\n";
  for (std::size_t i = 0; i < std::min(ch.images.size(), kMaxRows); ++i) {
    const ImageChange& c = ch.images[i];
    const std::string_view how = c.appeared ? "appeared" : "disappeared";
    // The numbered placeholders reuse one escaped value in attribute and cell. The word in how
    // serves as the row's class, its data attribute and its visible text, so a new wording needs
    // new rules in kStyle.
    html += fmt::format(
        "<tr class=\"{0}\" data-cluster=\"{1}\" data-image=\"{2}\" data-change=\"{0}\"><td>{3}</td>"
        "<td>{4}</td><td>{2}</td><td>{0}</td></tr>\n",
        how, EscapeHTML(fleet.clusters[c.cluster].key.name), EscapeHTML(c.image), name(c.cluster),
        mgmt(c.cluster));
  }
  html += "</tbody></table>\n";
  More(html, kMaxRows, ch.images.size());
}

}  // namespace

// Builds the page from top to bottom: totals, charts, history, changes and the table of all
// clusters. It changes nothing in fleet and leaves files to its caller.
std::string RenderFleetPage(const Fleet& fleet, const PageLinks& links) {
  std::string html;
  // A rough size of 500 bytes per cluster spares most of the copying as the string grows; a wrong
  // guess costs only time.
  html.reserve(16384 + fleet.clusters.size() * 500);
  Head(html, "Fleet report");
  html += "<h1>Fleet report</h1>\n";
  html += fmt::format(
      "<p class=\"meta\">Made {} from the latest collection of every cluster. Clusters not "
      "collected for more than {} h are marked stale.</p>\n",
      ShownTime(std::chrono::time_point_cast<std::chrono::microseconds>(fleet.options.now)),
      fmt::format("{:g}", static_cast<double>(fleet.options.stale.count()) / 3600));
  html += "<section class=\"totals\">\n";
  // Stale clusters were collected too, so they count in both numbers: 40 fresh, 3 stale and 2
  // never collected show as 43, 3 and 2.
  Total(html, "total-clusters", "clusters collected", fleet.fresh + fleet.stale);
  Total(html, "total-stale", "stale clusters", fleet.stale);
  Total(html, "total-never", "never collected", fleet.never_collected);
  Total(html, "total-nodes", "nodes", fleet.nodes);
  Total(html, "total-pods", "pods", fleet.pods);
  Total(html, "total-namespaces", "namespaces", fleet.namespaces);
  Total(html, "total-images", "container images", fleet.images.size());
  html += "</section>\n<section class=\"charts\">\n";

  std::map<std::string, std::size_t> by_infra, by_version;
  // Pointers into fleet.clusters, to sort without copying the facts; they hold because fleet is
  // not changed during the call.
  std::vector<const ClusterFacts*> largest;
  for (const auto& c : fleet.clusters) {
    // A cluster without a collection has no type, version or size, and the sort below reads latest
    // without a check.
    if (!c.latest) continue;
    // An empty type would leave a bar without a label.
    ++by_infra[c.latest->infra_type.empty() ? "unknown" : c.latest->infra_type];
    ++by_version[c.latest->version.empty() ? "unknown" : c.latest->version];
    largest.push_back(&c);
  }
  html += Chart("chart-infra", "Clusters per infrastructure type", "clusters", Top(by_infra, 30));
  html +=
      Chart("chart-versions", "Clusters per Kubernetes version", "clusters", Top(by_version, 30));
  // The largest clusters by pods; the table below lists every cluster.
  const std::size_t collected = largest.size();
  // Clusters with equal pod counts keep their order in the fleet, so the same data gives the same
  // chart.
  std::stable_sort(largest.begin(), largest.end(),
                   [](const auto* a, const auto* b) { return a->latest->pods > b->latest->pods; });
  // Cutting the list here is why its full size was saved before: the chart's title says "of the 30
  // clusters" only if some were left out.
  if (largest.size() > 30) largest.resize(30);
  std::vector<std::string> labels;
  Series node_series{"nodes", {}}, pod_series{"pods", {}};
  for (const auto* c : largest) {
    labels.push_back(c->key.name);
    node_series.values.push_back(c->latest->nodes);
    pod_series.values.push_back(c->latest->pods);
  }
  html +=
      BarChart("chart-sizes",
               collected > largest.size()
                   ? fmt::format("Nodes and pods of the {} clusters with most pods", largest.size())
                   : std::string("Nodes and pods per cluster"),
               labels, {node_series, pod_series});
  html += Chart("chart-images", "Most used container images (containers running them)",
                "containers", Top(fleet.images, 20));
  html += "</section>\n";

  History(html, fleet);
  ChangesSection(html, fleet, links);

  html +=
      "<h2 id=\"cluster-list\">Clusters</h2>\n<table id=\"clusters\"><thead><tr><th>Cluster</th>"
      "<th>Management cluster</th><th>Infrastructure</th><th>Kubernetes</th><th>Nodes</th>"
      "<th>Pods</th><th>Last collection</th><th>State</th><th>Cluster object</th></tr></thead>"
      "<tbody>\n";
  for (const auto& c : fleet.clusters) {
    // Serves as the row's class and its data-state, so the style sheet and scripts that read the
    // page see the same word.
    const std::string state = StateClass(c.state);
    // Such a row has empty cells and no data-nodes or data-pods, so that a missing count is not
    // read as 0.
    if (!c.latest) {
      html += fmt::format(
          "<tr class=\"never\" data-cluster=\"{0}\" data-mgmt=\"{1}\" "
          "data-state=\"never\"><td>{0}</td>"
          "<td>{1}</td><td></td><td></td><td></td><td></td><td></td><td><span "
          "class=\"badge\">never collected</span></td><td>{2}</td></tr>\n",
          EscapeHTML(c.key.name), EscapeHTML(c.key.mgmt), EscapeHTML(PhaseText(fleet, c)));
      continue;
    }
    const auto& l = *c.latest;
    // Placeholder 5 is the HTML from ClusterName and goes in as it is; the plain name in 1 is for
    // the attribute.
    html += fmt::format(
        "<tr class=\"{0}\" data-cluster=\"{1}\" data-mgmt=\"{2}\" data-nodes=\"{3}\" "
        "data-pods=\"{4}\" data-state=\"{0}\"><td>{5}</td><td>{2}</td><td>{6}</td><td>{7}</td>"
        "<td class=\"n\">{3}</td><td class=\"n\">{4}</td><td>{8}</td><td><span "
        "class=\"badge\">{9}</span></td><td>{10}</td></tr>\n",
        state, EscapeHTML(c.key.name), EscapeHTML(c.key.mgmt), l.nodes, l.pods,
        ClusterName(c, links), EscapeHTML(Infra(l)), EscapeHTML(l.version), ShownTime(l.last),
        StateText(c.state), EscapeHTML(PhaseText(fleet, c)));
  }
  html += "</tbody></table>\n</body></html>\n";
  return html;
}

// Builds the page of one cluster. The fleet is needed only for PhaseText, which has to know
// whether the management cluster's list exists.
std::string RenderClusterPage(const Fleet& fleet, const ClusterFacts& c, const PageLinks& links) {
  std::string html;
  Head(html, "Cluster " + c.key.name);
  html += fmt::format("<p><a href=\"{}\">Fleet report</a></p>\n", EscapeHTML(links.fleet));
  html += fmt::format("<h1>{}</h1>\n", EscapeHTML(c.key.name));
  html += fmt::format(
      "<p class=\"meta\">Management cluster {}, cluster ID {}. <span class=\"{}\"><span "
      "class=\"badge\" id=\"state\">{}</span></span> Cluster object: {}.</p>\n",
      EscapeHTML(c.key.mgmt), c.key.id.empty() ? "unknown" : EscapeHTML(c.key.id),
      StateClass(c.state), StateText(c.state), EscapeHTML(PhaseText(fleet, c)));
  // Everything below reads latest, so a cluster never collected gets a complete page with just the
  // heading and its state.
  if (!c.latest) {
    html += "</body></html>\n";
    return html;
  }
  const auto& l = *c.latest;
  // Without a shard, both the words before it and the shard itself are empty, and the sentence
  // closes up after the run.
  html += fmt::format(
      "<p class=\"meta\">Latest collection {} to {}, run {}{}{}; infrastructure {}; Kubernetes "
      "{}.</p>\n",
      ShownTime(l.first), ShownTime(l.last), l.run.empty() ? "not given" : EscapeHTML(l.run),
      l.shard.empty() ? "" : ", shard ", EscapeHTML(l.shard), EscapeHTML(Infra(l)),
      l.version.empty() ? "unknown" : EscapeHTML(l.version));
  html += "<section class=\"totals\">\n";
  Total(html, "total-nodes", "nodes", l.nodes);
  Total(html, "total-pods", "pods", l.pods);
  Total(html, "total-namespaces", "namespaces", l.namespaces);
  Total(html, "total-images", "container images", c.images.size());
  html += "</section>\n";

  html += "<h2 id=\"history\">History</h2>\n";
  std::vector<std::string> labels;
  Series nodes{"nodes", {}}, pods{"pods", {}};
  // The charts follow the order of c.history, while the table below them runs backwards through
  // the same entries.
  for (const auto& h : c.history) {
    labels.push_back(ShortTime(h.last));
    nodes.values.push_back(h.nodes);
    pods.values.push_back(h.pods);
  }
  html += "<section class=\"charts\">\n";
  html += LineChart("cluster-nodes", "Nodes", labels, {nodes});
  html += LineChart("cluster-pods", "Pods", labels, {pods});
  html += "</section>\n";
  html +=
      "<table id=\"collections\"><thead><tr><th>Collection</th><th>Run</th><th>Nodes</th>"
      "<th>Pods</th><th>Namespaces</th><th>Kubernetes</th><th>Infrastructure</th></tr></thead>"
      "<tbody>\n";
  for (std::size_t i = c.history.size(); i-- > 0;) {
    const auto& h = c.history[i];
    html += fmt::format(
        "<tr data-nodes=\"{0}\" data-pods=\"{1}\"><td>{2}</td><td>{3}{4}{5}</td><td class=\"n\">{0}"
        "</td><td class=\"n\">{1}</td><td class=\"n\">{6}</td><td>{7}</td><td>{8}</td></tr>\n",
        h.nodes, h.pods, ShownTime(h.last), h.run.empty() ? "-" : EscapeHTML(h.run),
        h.shard.empty() ? "" : " shard ", EscapeHTML(h.shard), h.namespaces, EscapeHTML(h.version),
        EscapeHTML(Infra(h)));
  }
  html += "</tbody></table>\n";

  html +=
      "<h2 id=\"nodes\">Nodes</h2>\n<table id=\"node-list\"><thead><tr><th>Node</th>"
      "<th>Kubelet</th><th>CPU</th><th>Memory</th></tr></thead><tbody>\n";
  for (const auto& n : c.nodes) {
    html +=
        fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n", EscapeHTML(n.name),
                    EscapeHTML(n.version), EscapeHTML(n.cpu), EscapeHTML(n.memory));
  }
  html += "</tbody></table>\n";

  html +=
      "<h2 id=\"namespaces\">Namespaces</h2>\n<table id=\"namespace-list\"><thead><tr>"
      "<th>Namespace</th><th>Pods</th></tr></thead><tbody>\n";
  for (const auto& [ns, n] : c.namespaces) {
    html += fmt::format(
        "<tr data-namespace=\"{0}\" data-pods=\"{1}\"><td>{0}</td><td "
        "class=\"n\">{1}</td></tr>\n",
        EscapeHTML(ns), n);
  }
  html += "</tbody></table>\n";

  html +=
      "<h2 id=\"images\">Workloads by image</h2>\n<table id=\"image-list\"><thead><tr>"
      "<th>Image</th><th>Containers</th><th>Workloads (pods)</th></tr></thead><tbody>\n";
  for (const auto& use : c.images) {
    // Builds the list items as HTML with each part of "namespace/kind/name (pods)" escaped on its
    // own, since the row takes the result unescaped.
    std::string workloads;
    for (const auto& w : use.workloads) {
      workloads += fmt::format("<li>{}/{}/{} ({})</li>", EscapeHTML(w.ns), EscapeHTML(w.kind),
                               EscapeHTML(w.name), w.pods);
    }
    html += fmt::format(
        "<tr data-image=\"{0}\" data-containers=\"{1}\"><td>{0}</td><td class=\"n\">{1}</td><td>"
        "<ul class=\"workloads\">{2}</ul></td></tr>\n",
        EscapeHTML(use.image), use.containers, workloads);
  }
  html += "</tbody></table>\n</body></html>\n";
  return html;
}

// Reads numbers with a unit each and adds them up: "1d12h" is 86400 + 43200 = 129600 seconds.
// Units may come in any order and repeat. Text that is empty, has a number without a unit or holds
// anything else, spaces included, gives nullopt.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  while (!text.empty()) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The end is checked before *end is read, so "90" is refused rather than read past. from_chars
    // accepts a minus sign, hence the test for n < 0. The upper limit keeps a single product
    // small: a billion days is 8.64e13 seconds.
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
    // Drops the digits and the unit letter, so each turn shortens the text and the loop ends.
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  }
  // A span of zero, such as "0s", is refused like malformed text.
  if (total <= 0) return std::nullopt;
  return std::chrono::seconds(total);
}

namespace {

// write may take only part of the content or be interrupted by a signal, so the loop goes on from
// what is done. A result of 0 is treated as an I/O error, as retrying it could go on forever.
platform::Status WriteAll(int fd, std::string_view content) {
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return platform::Fail(std::strerror(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The datastore's own hint on a refusal to replace the target.
platform::Status Hinted(platform::Status st) {
  // Adds the hint only when the target was refused by policy; success and other errors pass
  // through unchanged.
  if (st || st.error().code() != platform::ErrorCode::kRefusedByPolicy) return st;
  return platform::Failf("{} (--out - writes to standard output)", st.error().message());
}

platform::Status CheckReplaceable(int dirfd, const std::string& name, const std::string& shown) {
  return Hinted(platform::fs::CheckReplaceableAt(dirfd, name, shown));
}

// Writes name in the folder dirfd through a new file renamed over it; with
// sync, the file reaches the disk before the rename.
platform::Status WriteIn(int dirfd, const std::string& shown_dir, const std::string& name,
                         std::string_view content, bool sync) {
  // shown_dir is joined to the name as it stands, so it must end in a slash or be empty, as Split
  // and WriteReportFiles provide it. It only serves messages; the file is found through dirfd.
  return Hinted(platform::fs::ReplaceFileAt(dirfd, name, content, {.mode = 0644, .sync = sync},
                                            shown_dir + name));
}

// The folder and file name of path; the folder "" for the working one.
std::pair<std::string, std::string> Split(const std::string& path) {
  // Keeps the slash with the folder: "out/fleet.html" gives "out/" and "fleet.html", and
  // "/fleet.html" gives "/" and "fleet.html".
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Matches 16 lower-case hex digits followed by ".html", 21 characters in all. WriteReportFiles
// deletes only files with such names, so a change to the form of page names must be made here too,
// or old pages stay behind.
bool IsPageName(std::string_view name) {
  return name.size() == 21 && name.ends_with(".html") &&
         std::all_of(name.begin(), name.begin() + 16,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Writes one finished page. Standard output gets the bytes directly; a file is replaced as a whole
// and synced.
platform::Status WriteReport(const std::string& path, std::string_view content) {
  if (path == "-") {
    if (auto st = WriteAll(STDOUT_FILENO, content); !st)
      return platform::Failf("cannot write to standard output: {}", st.error().message());
    return {};
  }
  return Hinted(platform::fs::ReplaceFile(path, content, {.mode = 0644, .sync = true}));
}

// Names the folder for the cluster pages after the report: "fleet.html" gives "fleet-clusters",
// and so does "fleet". A name that is nothing but the suffix keeps it, so the folder's name never
// starts with the bare "-clusters".
std::string ClusterFolder(std::string_view file_name) {
  for (std::string_view suffix : {".html", ".htm"}) {
    if (file_name.size() > suffix.size() && file_name.ends_with(suffix)) {
      file_name.remove_suffix(suffix.size());
      break;
    }
  }
  return fmt::format("{}-clusters", file_name);
}

// Writes the cluster pages first and the fleet page last, so that the pages it links to are on
// disk before it appears. An error returns at once and leaves the pages written so far in place.
platform::Result<WrittenReport> WriteReportFiles(const Fleet& fleet, const std::string& path) {
  const auto [dir, base] = Split(path);
  // The folder is opened once and everything below works relative to this descriptor, so all files
  // land in the same folder even if its path is renamed meanwhile.
  platform::fs::UniqueFd dirfd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return platform::Failf("cannot write {}: {}", path, std::strerror(errno));
  // Asked before anything is created, so a refused target leaves no folder or pages behind.
  if (auto st = CheckReplaceable(dirfd.get(), base, path); !st) return std::unexpected(st.error());
  const std::string folder = ClusterFolder(base);
  const std::string shown_folder = dir + folder + "/";
  // A folder from an earlier report is used again. EEXIST can also mean a file or a link of that
  // name, which the open below turns down.
  if (::mkdirat(dirfd.get(), folder.c_str(), 0755) != 0 && errno != EEXIST)
    return platform::Failf("cannot make {}: {}", shown_folder, std::strerror(errno));
  // O_NOFOLLOW refuses a symbolic link in the folder's place; otherwise pages would be written,
  // and old ones deleted, wherever it points.
  platform::fs::UniqueFd folderfd(
      ::openat(dirfd.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folderfd)
    return platform::Failf(
        "will not write the cluster pages into {}: {}", shown_folder,
        errno == ENOTDIR || errno == ELOOP ? "it is not a folder" : std::strerror(errno));
  // Relative links, so report and folder can be moved together. For "out/fleet.html" they are
  // "fleet-clusters/", ".html" and "../fleet.html".
  const PageLinks links{folder + "/", ".html", "../" + base};
  WrittenReport written;
  // The names written in this run; the cleanup below spares them.
  std::set<std::string> pages;
  for (const auto& cluster : fleet.clusters) {
    if (!cluster.latest) continue;
    const std::string name = cluster.page + ".html";
    const std::string html = RenderClusterPage(fleet, cluster, links);
    // Not synced one by one; the flush after the loop covers all pages.
    if (auto st = WriteIn(folderfd.get(), shown_folder, name, html, false); !st)
      return std::unexpected(st.error());
    pages.insert(name);
    ++written.pages;
    written.bytes += html.size();
  }
  // Pages of clusters no longer in the report.
  if (DIR* d = ::fdopendir(::dup(folderfd.get()))) {
    // Names are gathered first and deleted after the listing is closed, so the folder does not
    // change while it is read. The listing runs on a duplicate descriptor because closedir closes
    // the one it was given, and folderfd is still needed.
    std::vector<std::string> old;
    while (const dirent* e = ::readdir(d)) {
      if (IsPageName(e->d_name) && !pages.contains(e->d_name)) old.emplace_back(e->d_name);
    }
    ::closedir(d);
    // The result is ignored on purpose of the flow: a leftover page that cannot be removed does
    // not fail the report.
    for (const auto& name : old) ::unlinkat(folderfd.get(), name.c_str(), 0);
  }
  // One flush for all the pages rather than one per page.
  if (::syncfs(folderfd.get()) != 0 || ::fsync(folderfd.get()) != 0)
    return platform::Failf("cannot write {}: {}", shown_folder, std::strerror(errno));
  const std::string html = RenderFleetPage(fleet, links);
  // Synced by itself, as the flush above came before this file was written.
  if (auto st = WriteIn(dirfd.get(), dir, base, html, true); !st)
    return std::unexpected(st.error());
  // The fleet page counts as well: 12 collected clusters give 13 pages.
  ++written.pages;
  written.bytes += html.size();
  return written;
}

}  // namespace datastore
