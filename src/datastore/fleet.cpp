/*
 * Works out the state of all clusters, their history and what changed, from the stored collections
 * and the JSON of their records. The collections are read first, then replayed group by group to
 * find which cluster belonged to the fleet at each point. That decides which records are worth
 * reading: nodes, pods, namespaces and Cluster objects are each read in one pass into maps keyed
 * by collection. The results are assembled from those maps, and since clusters are sorted by name
 * late, anything that refers to a cluster goes through a table of new positions.
 */
#include "datastore/fleet.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

namespace datastore {

namespace {

// These indexes serve both to pick batches by table and to look up a collection's record counts.
// TableIndex must know each name, as the result is dereferenced straight away.
const std::size_t kNodes = *TableIndex("ostrel_nodes");
const std::size_t kPods = *TableIndex("ostrel_pods");
const std::size_t kNamespaces = *TableIndex("ostrel_namespaces");
const std::size_t kClusters = *TableIndex("ostrel_clusters");

// FNV-1a 64 of the identity: a page name that stays while the cluster does.
std::string PageName(const ClusterKey& key) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const std::string* part : {&key.mgmt, &key.id, &key.name}) {
    for (unsigned char c : *part) hash = (hash ^ c) * 1099511628211ULL;
    // Mixes in a zero byte after each part, so that "ab" followed by "c" does not hash like "a"
    // followed by "bc".
    hash = (hash ^ 0) * 1099511628211ULL;
  }
  return fmt::format("{:016x}", hash);
}

// Returns an empty view when the path is missing or its value is not a string. The view points
// into the parser's memory, so callers copy it if it must outlive the current record.
std::string_view Text(simdjson::dom::element doc, std::string_view pointer) {
  std::string_view out;
  if (doc.at_pointer(pointer).get_string().get(out) != simdjson::SUCCESS) return {};
  return out;
}

// The value most entries have; ties go to the first in order.
std::string Most(const std::map<std::string, std::size_t>& counts) {
  std::string best;
  std::size_t most = 0;
  for (const auto& [value, n] : counts) {
    if (n > most) best = value, most = n;
  }
  return best;
}

// Holds references only, so the store, the collections and the options must outlive it. The one
// parser is reused for every record, which is why the passes run one after another and never nest.
class Gatherer {
 public:
  Gatherer(Store& store, const Collections& cols, const FleetOptions& options)
      : store_(store), cols_(cols), options_(options) {}

  platform::Result<Fleet> Run();

 private:
  using Members = std::map<std::size_t, std::size_t>;  // cluster -> collection

  // Calls f(collection, record) for every record of table in collections.
  template <class F>
  platform::Status Records(std::size_t table, const std::set<std::size_t>& collections, F f) {
    // Leads from a batch back to its collection, since the store reports only the batch id with
    // each record.
    std::unordered_map<std::int64_t, std::size_t> owner;
    std::vector<std::int64_t> ids;
    for (std::size_t col : collections) {
      for (const BatchRef& b : cols_.collections[col].batches) {
        if (b.table != table) continue;
        owner.emplace(b.id, col);
        ids.push_back(b.id);
      }
    }
    std::sort(ids.begin(), ids.end());
    return store_.ForEachRecord(table, ids, [&](std::int64_t batch, std::string_view json) {
      auto it = owner.find(batch);
      simdjson::dom::element doc;
      // A record that does not parse is skipped without an error, so counts made from parsed
      // records can be lower than the batch totals.
      if (it == owner.end() || parser_.parse(json.data(), json.size()).get(doc)) return;
      f(it->second, doc);
    });
  }

  // Counts come from the batches' record totals and need no JSON. The version does: it is filled
  // in only if the node pass has already run and covered this collection.
  CollectionFacts Facts(std::size_t col) const {
    const auto& c = cols_.collections[col];
    const auto& run = cols_.runs[c.run];
    CollectionFacts f{run.id,
                      run.shard,
                      c.first,
                      c.last,
                      c.infra_type,
                      c.infra_id,
                      static_cast<std::size_t>(c.records[kNodes]),
                      static_cast<std::size_t>(c.records[kPods]),
                      static_cast<std::size_t>(c.records[kNamespaces]),
                      {}};
    if (auto it = versions_.find(col); it != versions_.end()) f.version = Most(it->second);
    return f;
  }

  // The fleet after each group of runs; the last options_.points of them.
  std::vector<std::pair<TimePoint, Members>> Sweep(
      const std::vector<std::vector<std::size_t>>& groups) const;

  Store& store_;
  const Collections& cols_;
  const FleetOptions& options_;
  simdjson::dom::parser parser_;
  // Per collection, how many nodes report each kubelet version. Filled by the node pass in Run.
  std::map<std::size_t, std::map<std::string, std::size_t>> versions_;  // collection -> nodes
};

std::vector<std::pair<TimePoint, Gatherer::Members>> Gatherer::Sweep(
    const std::vector<std::vector<std::size_t>>& groups) const {
  std::vector<std::pair<TimePoint, Members>> points;
  // The run that currently stands for each management cluster and shard; a later one replaces it.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> unit_run;
  std::vector<std::optional<std::size_t>> latest(cols_.clusters.size());
  const auto stale = std::chrono::duration_cast<std::chrono::microseconds>(options_.stale);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<std::size_t> runs = groups[g];
    std::sort(runs.begin(), runs.end(), [&](std::size_t a, std::size_t b) {
      return cols_.runs[a].last < cols_.runs[b].last;
    });
    TimePoint at = TimePoint::min();
    for (std::size_t r : runs) {
      const auto& run = cols_.runs[r];
      unit_run[{run.mgmt, run.shard}] = r;
      at = std::max(at, run.last);
      for (std::size_t col : run.collections) {
        auto& mine = latest[cols_.collections[col].cluster];
        // On equal end times the collection handled later wins.
        if (!mine || cols_.collections[*mine].last <= cols_.collections[col].last) mine = col;
      }
    }
    // Skipped only after the state above was updated, because a shown point can include clusters
    // from earlier groups. With 10 groups and 3 points, groups 0 to 6 only feed the state and 7 to
    // 9 give points.
    if (groups.size() - g > options_.points) continue;
    Members members;
    for (std::size_t c = 0; c < latest.size(); ++c) {
      if (!latest[c]) continue;
      const std::size_t r = cols_.collections[*latest[c]].run;
      const auto& run = cols_.runs[r];
      // A cluster counts only while its last collection belongs to the current run of its unit. If
      // shard 1/2 runs again without it, it drops out at once; if the shard does not run at all,
      // it stays until its run is older than the stale limit.
      if (unit_run.at({run.mgmt, run.shard}) == r && at - run.last <= stale)
        members.emplace(c, *latest[c]);
    }
    points.emplace_back(at, std::move(members));
  }
  return points;
}

platform::Result<Fleet> Gatherer::Run() {
  Fleet fleet;
  fleet.options = options_;
  const auto groups = cols_.Groups();
  const auto points = Sweep(groups);

  // What is read of the records: nodes of every collection shown anywhere,
  // pods of the latest collections and of those the changes compare with.
  std::set<std::size_t> shown, latest, compared;
  for (const auto& cluster : cols_.clusters) {
    latest.insert(cluster.latest);
    const auto& all = cluster.collections;
    // The list is oldest first, so this takes the newest options_.points collections, or all when
    // there are fewer.
    shown.insert(all.end() - static_cast<std::ptrdiff_t>(std::min(all.size(), options_.points)),
                 all.end());
  }
  for (const auto& [at, members] : points) {
    for (const auto& [cluster, col] : members) shown.insert(col);
  }
  // The last two points are what the changes compare. before is set only when there are two, which
  // means after is set too.
  const Members* before = points.size() >= 2 ? &points[points.size() - 2].second : nullptr;
  const Members* after = points.empty() ? nullptr : &points.back().second;
  if (before != nullptr) {
    for (const auto& [cluster, col] : *after) {
      auto it = before->find(cluster);
      // A cluster with the same collection at both points was not collected again and cannot
      // differ, so its pods are not read for comparison.
      if (it != before->end() && it->second != col) compared.insert({it->second, col});
    }
  }

  // Nodes: the version of each collection; the nodes of the latest.
  std::map<std::size_t, std::vector<NodeFacts>> nodes;
  auto st = Records(kNodes, shown, [&](std::size_t col, simdjson::dom::element doc) {
    const auto version = Text(doc, "/status/nodeInfo/kubeletVersion");
    // Versions are counted for every collection shown, but node details are kept only for the
    // latest ones, which bounds memory. A node without a version takes no part in the count.
    if (!version.empty()) ++versions_[col][std::string(version)];
    if (!latest.contains(col)) return;
    nodes[col].push_back({std::string(Text(doc, "/metadata/name")), std::string(version),
                          std::string(Text(doc, "/status/capacity/cpu")),
                          std::string(Text(doc, "/status/capacity/memory"))});
  });
  if (!st) return std::unexpected(st.error());

  // Pods: images per collection; namespaces and workloads of the latest.
  std::map<std::size_t, std::set<std::string>> images_of;
  using WorkloadKey = std::tuple<std::string, std::string, std::string>;
  // Collection, then image, then workload, to the number of containers.
  std::map<std::size_t, std::map<std::string, std::map<WorkloadKey, std::size_t>>> uses;
  std::map<std::size_t, std::map<std::string, std::size_t>> containers, pods_per_ns;
  std::set<std::size_t> pods_read = latest;
  pods_read.insert(compared.begin(), compared.end());
  st = Records(kPods, pods_read, [&](std::size_t col, simdjson::dom::element doc) {
    const bool detail = latest.contains(col);
    std::string ns(Text(doc, "/metadata/namespace"));
    // Only the first owner is looked at, and owners are not followed further up. A pod without an
    // owner kind or name stands for itself as kind "Pod".
    WorkloadKey workload{ns, std::string(Text(doc, "/metadata/ownerReferences/0/kind")),
                         std::string(Text(doc, "/metadata/ownerReferences/0/name"))};
    if (std::get<1>(workload).empty() || std::get<2>(workload).empty())
      workload = {ns, "Pod", std::string(Text(doc, "/metadata/name"))};
    // Counted before the containers are looked at, so a pod without a readable container list
    // still counts for its namespace.
    if (detail) ++pods_per_ns[col][ns];
    simdjson::dom::array list;
    if (doc.at_pointer("/spec/containers").get_array().get(list)) return;
    for (auto container : list) {
      std::string_view image;
      if (container["image"].get_string().get(image) || image.empty()) continue;
      // Needed for every collection read here, since the comparison uses sets of images. The
      // counts below are for the latest collections only.
      images_of[col].emplace(image);
      if (!detail) continue;
      // Counts containers, not pods: a pod with two containers of one image adds 2. Only
      // spec/containers is read, so init containers are left out.
      ++containers[col][std::string(image)];
      ++uses[col][std::string(image)][workload];
    }
  });
  if (!st) return std::unexpected(st.error());

  std::map<std::size_t, std::vector<std::string>> namespaces;
  st = Records(kNamespaces, latest, [&](std::size_t col, simdjson::dom::element doc) {
    namespaces[col].emplace_back(Text(doc, "/metadata/name"));
  });
  if (!st) return std::unexpected(st.error());

  // The Cluster objects each management cluster listed last: (mgmt, name) ->
  // phase, from the latest list of the newest collection that sent one.
  std::set<std::size_t> lists;
  for (std::size_t col : latest) {
    if (cols_.collections[col].records[kClusters] > 0) lists.insert(col);
  }
  std::map<std::string, TimePoint> list_time;  // by management cluster
  for (std::size_t col : lists) {
    const auto& mgmt = cols_.clusters[cols_.collections[col].cluster].key.mgmt;
    // First finds the newest list time for each management cluster; the record pass below then
    // ignores lists from collections that ended earlier. Without this, Cluster objects deleted
    // since would come back from an older list.
    auto& t = list_time[mgmt];
    t = std::max(t, cols_.collections[col].last);
  }
  for (const auto& [mgmt, t] : list_time) fleet.lists.insert(mgmt);
  std::map<std::pair<std::string, std::string>, std::string> phases;
  st = Records(kClusters, lists, [&](std::size_t col, simdjson::dom::element doc) {
    const auto& c = cols_.collections[col];
    const auto& mgmt = cols_.clusters[c.cluster].key.mgmt;
    if (list_time[mgmt] != c.last) return;
    // Keyed by "namespace/name", which is matched against the cluster name the batches carry.
    phases[{mgmt,
            fmt::format("{}/{}", Text(doc, "/metadata/namespace"), Text(doc, "/metadata/name"))}] =
        std::string(Text(doc, "/status/phase"));
  });
  if (!st) return std::unexpected(st.error());

  // Clusters. Of several identities with one name under one management
  // cluster (deleted and made again), the list names the newest.
  std::map<std::pair<std::string, std::string>, std::size_t> newest;  // (mgmt, name) -> cluster
  for (std::size_t c = 0; c < cols_.clusters.size(); ++c) {
    const auto& key = cols_.clusters[c].key;
    auto [it, added] = newest.emplace(std::pair(key.mgmt, key.name), c);
    const auto last = [&](std::size_t i) {
      return cols_.collections[cols_.clusters[i].latest].last;
    };
    // The identity whose latest collection ended last wins; on a tie the first in key order stays.
    if (!added && last(it->second) < last(c)) it->second = c;
  }
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(options_.now);
  std::vector<std::size_t> position(cols_.clusters.size());  // into fleet.clusters
  for (std::size_t c = 0; c < cols_.clusters.size(); ++c) {
    const auto& cluster = cols_.clusters[c];
    ClusterFacts f;
    f.key = cluster.key;
    f.page = PageName(cluster.key);
    f.latest = Facts(cluster.latest);
    // An age of exactly the stale limit still counts as fresh.
    f.state = now - f.latest->last > options_.stale ? ClusterState::kStale : ClusterState::kFresh;
    // Only the newest identity takes the phase. Erasing the entry matters: what is left in phases
    // afterwards is listed but matched no collected cluster.
    if (newest.at({cluster.key.mgmt, cluster.key.name}) == c) {
      auto it = phases.find({cluster.key.mgmt, cluster.key.name});
      if (it != phases.end()) {
        f.phase = it->second;
        phases.erase(it);
      }
    }
    const auto& all = cluster.collections;
    for (std::size_t i = all.size() - std::min(all.size(), options_.points); i < all.size(); ++i)
      f.history.push_back(Facts(all[i]));
    // Moving is fine because each collection belongs to one cluster, so nobody else reads this
    // entry. A collection without nodes yields an empty list.
    f.nodes = std::move(nodes[cluster.latest]);
    std::sort(f.nodes.begin(), f.nodes.end(),
              [](const NodeFacts& a, const NodeFacts& b) { return a.name < b.name; });
    // Listed namespaces start at 0 so that those without pods still show. One seen only on pods
    // gets its entry from the next line.
    for (const auto& ns : namespaces[cluster.latest]) f.namespaces.emplace(ns, 0);
    for (const auto& [ns, n] : pods_per_ns[cluster.latest]) f.namespaces[ns] = n;
    for (const auto& [image, workloads] : uses[cluster.latest]) {
      ImageUse use{image, containers[cluster.latest][image], {}};
      for (const auto& [w, n] : workloads)
        use.workloads.push_back({std::get<0>(w), std::get<1>(w), std::get<2>(w), n});
      f.images.push_back(std::move(use));
      fleet.images[image] += containers[cluster.latest][image];
    }
    // Stale clusters are counted apart but still add to the node, pod and namespace totals.
    ++(f.state == ClusterState::kStale ? fleet.stale : fleet.fresh);
    fleet.nodes += f.latest->nodes;
    fleet.pods += f.latest->pods;
    fleet.namespaces += f.latest->namespaces;
    // Appended in the order of cols_.clusters, so up to here the index is the same in both. The
    // renumbering below depends on this.
    fleet.clusters.push_back(std::move(f));
  }
  // Listed, never collected.
  for (const auto& [where, phase] : phases) {
    // No latest collection is set, which is how Page tells these apart. The id stays empty because
    // the list is matched by name only.
    ClusterFacts f;
    f.key = {where.first, "", where.second};
    f.page = PageName(f.key);
    f.phase = phase;
    ++fleet.never_collected;
    fleet.clusters.push_back(std::move(f));
  }
  // Sorts indexes instead of clusters so that the old place of each is known. If collected
  // clusters 0 and 1 are named "b" and "a" and a listed one, 2, is "aa", the order is 1, 2, 0, and
  // position becomes {2, 0}.
  std::vector<std::size_t> order(fleet.clusters.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = fleet.clusters[a].key;
    const auto& y = fleet.clusters[b].key;
    return std::tie(x.name, x.mgmt, x.id) < std::tie(y.name, y.mgmt, y.id);
  });
  std::vector<ClusterFacts> sorted;
  sorted.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Clusters that were never collected come after the collected ones and need no position, as no
    // point refers to them.
    if (order[i] < cols_.clusters.size()) position[order[i]] = i;
    sorted.push_back(std::move(fleet.clusters[order[i]]));
  }
  fleet.clusters = std::move(sorted);

  // The fleet over time.
  for (std::size_t p = 0; p < points.size(); ++p) {
    const auto& [at, members] = points[p];
    FleetPoint point;
    point.at = at;
    // The points belong to the last groups: with 10 groups and 3 points, point 0 is group 7.
    for (std::size_t r : groups[groups.size() - points.size() + p]) {
      const auto& run = cols_.runs[r];
      point.runs.push_back(fmt::format("{} {}{}{}", run.mgmt, run.id.empty() ? "(no run)" : run.id,
                                       run.shard.empty() ? "" : " shard ", run.shard));
    }
    for (const auto& [cluster, col] : members) {
      const auto facts = Facts(col);
      // One count per member, so the version and infrastructure tallies each add up to the number
      // of clusters, with "unknown" taking those that report nothing.
      ++point.clusters;
      point.nodes += facts.nodes;
      point.pods += facts.pods;
      ++point.versions[facts.version.empty() ? "unknown" : facts.version];
      ++point.infra[facts.infra_type.empty() ? "unknown" : facts.infra_type];
    }
    fleet.history.push_back(std::move(point));
  }

  // Since the previous collection.
  if (before != nullptr) {
    Changes& ch = fleet.changes;
    ch.has_previous = true;
    ch.previous = points[points.size() - 2].first;
    ch.latest = points.back().first;
    for (const auto& [cluster, col] : *after) {
      auto it = before->find(cluster);
      if (it == before->end()) {
        ch.added.push_back(position[cluster]);
        continue;
      }
      // The same collection at both points means no newer data, so there is nothing to compare.
      if (it->second == col) continue;
      const auto was = Facts(it->second), is = Facts(col);
      // Records a difference only when the two texts differ; numbers are passed as text for that
      // reason.
      auto change = [&](std::string what, std::string from, std::string to) {
        if (from != to) ch.changed.push_back({position[cluster], std::move(what), from, to});
      };
      change("Kubernetes version", was.version, is.version);
      change("nodes", std::to_string(was.nodes), std::to_string(is.nodes));
      auto infra = [](const CollectionFacts& f) {
        return f.infra_id.empty() ? f.infra_type : fmt::format("{} ({})", f.infra_type, f.infra_id);
      };
      change("infrastructure", infra(was), infra(is));
      const auto& old_images = images_of[it->second];
      const auto& new_images = images_of[col];
      // Two set differences: true marks an image that appeared, false one that went away. A change
      // in how many containers use an image is not reported.
      for (const auto& image : new_images) {
        if (!old_images.contains(image)) ch.images.push_back({position[cluster], image, true});
      }
      for (const auto& image : old_images) {
        if (!new_images.contains(image)) ch.images.push_back({position[cluster], image, false});
      }
    }
    for (const auto& [cluster, col] : *before) {
      // Either its unit ran again without it or its last run grew stale.
      if (!after->contains(cluster)) ch.gone.push_back(position[cluster]);
    }
    // The loops went in the order of cols_.clusters, while the positions follow the sort by name,
    // so the lists are put in that order here.
    std::sort(ch.added.begin(), ch.added.end());
    std::sort(ch.gone.begin(), ch.gone.end());
    // Stable, so within a cluster the version stays before the nodes and the infrastructure, and
    // below, new images stay before dropped ones.
    std::stable_sort(ch.changed.begin(), ch.changed.end(),
                     [](const Change& a, const Change& b) { return a.cluster < b.cluster; });
    std::stable_sort(
        ch.images.begin(), ch.images.end(),
        [](const ImageChange& a, const ImageChange& b) { return a.cluster < b.cluster; });
  }
  return fleet;
}

}  // namespace

// Finds a cluster by its page name, or null. Clusters never collected are passed over even if the
// name matches. The pointer is into clusters and lasts only while that vector is unchanged.
const ClusterFacts* Fleet::Page(std::string_view page) const {
  for (const auto& c : clusters) {
    if (c.latest && c.page == page) return &c;
  }
  return nullptr;
}

platform::Result<Fleet> GatherFleet(Store& store, const FleetOptions& options) {
  auto cols = ReadCollections(store);
  if (!cols) return std::unexpected(cols.error());
  // The gatherer refers to cols, which lives until Run has returned.
  return Gatherer(store, *cols, options).Run();
}

}  // namespace datastore
