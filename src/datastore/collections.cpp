/*
 * Sorts the stored batches into clusters, collections and runs that refer to each other by index
 * into the vectors of one result. A single pass over the store turns each row into a small record
 * with its texts interned; everything after that works in memory. Batches are split by cluster,
 * then into collections by run or by time window, and the collections are joined into runs. Runs
 * are then put in time order, so the indexes collections hold are rewritten before the result is
 * returned. Grouping the runs later relies on that order.
 */
#include "datastore/collections.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace datastore {

std::optional<TimePoint> ParseReceived(std::string_view t) {
  using namespace std::chrono;
  // Reads exactly len digits' worth of text at a fixed position; the end check rejects a number
  // that stops early, such as "1x".
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    if (at + len > t.size()) return false;
    auto [end, ec] = std::from_chars(t.data() + at, t.data() + at + len, out);
    return ec == std::errc() && end == t.data() + at + len;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The length test comes first because the fixed positions after it are read without a check.
  // Second 60 is let through for leap seconds and carries into the next minute in the sum below.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t.back() != 'Z' || !num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) ||
      !num(14, 2, mi) || !num(17, 2, s) || h > 23 || mi > 59 || s > 60)
    return std::nullopt;
  std::int64_t micros = 0;
  if (t.size() > 20) {
    if (t[19] != '.') return std::nullopt;
    const auto digits = t.substr(20, t.size() - 21);
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    // Counts the microsecond digits still wanted. ".5" leaves five, so 5 is padded to 500000; of
    // nine digits the last three are checked but dropped, so ".123456789" gives 123456.
    int scale = 6;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      if (scale-- > 0) micros = micros * 10 + (c - '0');
    }
    for (; scale > 0; --scale) micros *= 10;
  } else if (t.size() != 20) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // Rejects days the calendar lacks, such as 30 February, which the digit checks cannot see.
  if (!date.ok()) return std::nullopt;
  return TimePoint(sys_days(date)) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros);
}

namespace {

// Texts to small numbers, 0 for "".
class Interner {
 public:
  std::uint32_t Of(std::string_view text) {
    if (text.empty()) return 0;
    auto it = index_.find(text);
    if (it != index_.end()) return it->second;
    texts_.emplace_back(text);
    const auto n = static_cast<std::uint32_t>(texts_.size() - 1);
    index_.emplace(texts_.back(), n);
    return n;
  }
  // The reference holds only until Of adds another text, since the vector may then move its
  // strings.
  const std::string& Text(std::uint32_t n) const { return texts_[n]; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // Slot 0 is taken by the empty text from the start, so number 0 can mean "none" and real texts
  // begin at 1.
  std::vector<std::string> texts_{""};
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> index_;
};

// One batch in compact form. The cluster number is first by appearance, then replaced by the
// position in key order.
struct Part {
  BatchRef ref;
  std::uint32_t cluster = 0, run = 0, shard = 0, infra_type = 0, infra_id = 0;
  TimePoint received;
  std::int64_t records = 0;
};

// The batch id breaks ties between equal times, so the order does not depend on how the store
// returned the rows.
bool Older(const Part& a, const Part& b) {
  return std::pair(a.received, a.ref.id) < std::pair(b.received, b.ref.id);
}

}  // namespace

platform::Result<Collections> ReadCollections(Store& store) {
  Interner texts;
  std::map<ClusterKey, std::uint32_t> cluster_index;
  // Points at keys inside cluster_index; map nodes do not move, so the pointers survive later
  // insertions.
  std::vector<const ClusterKey*> keys;  // by first appearance
  std::vector<Part> parts;
  std::string bad_time;
  std::uint32_t current = 0;
  auto st = store.ForEachBatch([&](const BatchRow& row) {
    // Rows of one request follow each other and name the same cluster.
    if (keys.empty() || keys[current]->name != row.cluster_name ||
        keys[current]->id != row.cluster_id || keys[current]->mgmt != row.mgmt) {
      ClusterKey key{std::string(row.mgmt), std::string(row.cluster_id),
                     std::string(row.cluster_name)};
      // The number given to a new key is the count of keys so far, which is its index in the
      // vector once pushed. A key seen before keeps its old number.
      auto [it, added] = cluster_index.emplace(std::move(key), keys.size());
      if (added) keys.push_back(&it->first);
      current = it->second;
    }
    Part& p = parts.emplace_back();
    p.cluster = current;
    auto received = ParseReceived(row.received);
    if (!received && bad_time.empty()) bad_time = row.received;
    p.ref = {row.id, row.table, row.records};
    p.run = texts.Of(row.run);
    p.shard = texts.Of(row.shard);
    p.infra_type = texts.Of(row.infra_type);
    p.infra_id = texts.Of(row.infra_id);
    p.received = received.value_or(TimePoint());
    p.records = row.records;
  });
  if (!st) return std::unexpected(st.error());
  if (!bad_time.empty())
    return platform::Failf("a batch has a received time that does not read: {:?}", bad_time);

  Collections out;
  // Clusters in key order.
  std::vector<std::uint32_t> order(keys.size());
  out.clusters.reserve(keys.size());
  for (auto& [key, first_seen] : cluster_index) {
    // Maps the number by appearance to the number by key. If "b" was seen before "a", order
    // becomes {1, 0}.
    order[first_seen] = static_cast<std::uint32_t>(out.clusters.size());
    out.clusters.push_back({key, {}, 0});
  }
  std::vector<std::vector<std::uint32_t>> parts_of(out.clusters.size());
  for (std::uint32_t i = 0; i < parts.size(); ++i) {
    parts[i].cluster = order[parts[i].cluster];
    parts_of[parts[i].cluster].push_back(i);
  }

  // Each cluster's collections; runs keyed by run and management cluster.
  std::map<std::pair<std::uint32_t, std::string_view>, std::size_t> run_index;
  std::map<std::string_view, std::vector<std::size_t>> without_run;  // by management cluster
  for (std::size_t c = 0; c < out.clusters.size(); ++c) {
    auto& mine = parts_of[c];
    // Everything below needs this order: the per-run lists and the loose list inherit it, so the
    // front and back of each are its oldest and newest batch.
    std::sort(mine.begin(), mine.end(),
              [&](std::uint32_t a, std::uint32_t b) { return Older(parts[a], parts[b]); });
    // Makes one collection out of batches of this cluster and returns its index. members must not
    // be empty and must be sorted oldest first.
    auto add = [&](const std::vector<std::uint32_t>& members) {
      Collections::Collection col;
      col.cluster = c;
      col.first = parts[members.front()].received;
      col.last = parts[members.back()].received;
      for (std::uint32_t i : members) {
        const Part& p = parts[i];
        col.records[p.ref.table] += p.records;
        col.batches.push_back(p.ref);
        // Type and id are taken from the same batch, the oldest that names a type, so they always
        // belong together.
        if (col.infra_type.empty() && p.infra_type != 0) {
          col.infra_type = texts.Text(p.infra_type);
          col.infra_id = texts.Text(p.infra_id);
        }
      }
      out.collections.push_back(std::move(col));
      return out.collections.size() - 1;
    };
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_run;
    std::vector<std::uint32_t> loose;
    for (std::uint32_t i : mine) {
      if (parts[i].run != 0) {
        by_run[parts[i].run].push_back(i);
      } else {
        loose.push_back(i);
      }
    }
    // A view into the finished clusters vector. It serves as a map key beyond this loop pass, so
    // no cluster may be added from here on.
    const std::string_view mgmt = out.clusters[c].key.mgmt;
    std::map<std::uint32_t, std::size_t> collection_of_run;
    for (const auto& [run, members] : by_run) {
      const std::size_t col = add(members);
      collection_of_run[run] = col;
      // The first cluster that has the run creates it; later clusters find it and join. The same
      // run text under another management cluster is a separate run.
      auto [it, added] = run_index.emplace(std::pair(run, mgmt), out.runs.size());
      if (added) {
        Collections::Run r;
        r.id = texts.Text(run);
        r.shard = texts.Text(parts[members.front()].shard);
        r.mgmt = mgmt;
        out.runs.push_back(std::move(r));
      }
      out.collections[col].run = it->second;
      out.runs[it->second].collections.push_back(col);
    }
    // Without a run: windows anchored at the newest batch, then the next older.
    std::vector<std::pair<std::uint32_t, std::size_t>> window_of;  // part, collection
    // Walks back from the newest batch. With a window of 10 minutes, batches at minutes 0, 8, 12
    // and 20 give {12, 20} and then {0, 8}: each window reaches back from its own newest batch.
    for (std::size_t end = loose.size(); end > 0;) {
      const TimePoint since = parts[loose[end - 1]].received - kCollectionWindow;
      std::size_t begin = end - 1;
      while (begin > 0 && parts[loose[begin - 1]].received >= since) --begin;
      const std::vector<std::uint32_t> members(loose.begin() + static_cast<std::ptrdiff_t>(begin),
                                               loose.begin() + static_cast<std::ptrdiff_t>(end));
      const std::size_t col = add(members);
      without_run[mgmt].push_back(col);
      window_of.emplace_back(members.back(), col);
      end = begin;
    }
    // The latest collection holds the newest batch.
    if (!mine.empty()) {
      const Part& newest = parts[mine.back()];
      if (newest.run != 0) {
        out.clusters[c].latest = collection_of_run[newest.run];
      } else {
        // Windows were added newest first, so the first entry holds the newest batch without a
        // run.
        out.clusters[c].latest = window_of.front().second;
      }
    }
  }
  // Runs without a run identifier: stretches of a management cluster's
  // collections without a pause longer than the window.
  for (auto& [mgmt, cols] : without_run) {
    // The indexes were added cluster by cluster, so they need sorting by start before pauses
    // between them can be measured.
    std::sort(cols.begin(), cols.end(), [&](std::size_t a, std::size_t b) {
      return out.collections[a].first < out.collections[b].first;
    });
    TimePoint last{};
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const std::size_t col = cols[i];
      const auto& c = out.collections[col];
      if (i == 0 || c.first > last + kCollectionWindow) {
        Collections::Run r;
        r.mgmt = mgmt;
        out.runs.push_back(std::move(r));
        last = c.last;
      }
      // Collections of different clusters overlap, so the latest end so far counts, not that of
      // the previous one. With a 10 minute window, [0, 3] and [5, 9] share a run, while [25, 26]
      // starts a new one because 25 is past 19.
      last = std::max(last, c.last);
      out.collections[col].run = out.runs.size() - 1;
      out.runs.back().collections.push_back(col);
    }
  }
  // Runs in order of their first batch; collections renumbered to match.
  for (auto& run : out.runs) {
    // Seeded the wrong way round so that the first collection sets both ends.
    run.first = TimePoint::max();
    run.last = TimePoint::min();
    for (std::size_t col : run.collections) {
      run.first = std::min(run.first, out.collections[col].first);
      run.last = std::max(run.last, out.collections[col].last);
    }
  }
  std::vector<std::size_t> by_start(out.runs.size());
  for (std::size_t i = 0; i < by_start.size(); ++i) by_start[i] = i;
  std::stable_sort(by_start.begin(), by_start.end(), [&](std::size_t a, std::size_t b) {
    return out.runs[a].first < out.runs[b].first;
  });
  std::vector<std::size_t> new_index(out.runs.size());
  std::vector<Collections::Run> runs;
  runs.reserve(out.runs.size());
  for (std::size_t i : by_start) {
    new_index[i] = runs.size();
    runs.push_back(std::move(out.runs[i]));
  }
  out.runs = std::move(runs);
  // Only run numbers change here. Collections stay where they are, so the indexes that runs and
  // the clusters' latest hold remain right.
  for (auto& col : out.collections) col.run = new_index[col.run];
  for (std::size_t col = 0; col < out.collections.size(); ++col)
    out.clusters[out.collections[col].cluster].collections.push_back(col);
  for (auto& cluster : out.clusters) {
    std::sort(cluster.collections.begin(), cluster.collections.end(),
              [&](std::size_t a, std::size_t b) {
                return out.collections[a].last < out.collections[b].last;
              });
  }
  return out;
}

// The window is measured from the start of the group's first run and does not slide. With a 10
// minute window and starts at 0 for shard 1/2, 4 for 2/2 and 8 for 1/2 again, the third run opens
// a new group although it is inside the window, because its unit is already there.
std::vector<std::vector<std::size_t>> Collections::Groups() const {
  std::vector<std::vector<std::size_t>> groups;
  std::set<std::pair<std::string_view, std::string_view>> units;  // of the open group
  TimePoint opened{};
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    const auto unit = std::pair<std::string_view, std::string_view>(run.mgmt, run.shard);
    if (groups.empty() || run.first > opened + kCollectionWindow || units.contains(unit)) {
      groups.emplace_back();
      units.clear();
      opened = run.first;
    }
    groups.back().push_back(r);
    units.insert(unit);
  }
  return groups;
}

}  // namespace datastore
