/*
 * Reads `tessor` settings from YAML and turns them into Knobs. They come either from a fleet file,
 * optionally through a cache of its parts on disk, or from a folder of ready-made blocks. Both
 * routes end in a Slice, which KnobsFrom applies to one Knobs object: the fleet-wide block first,
 * the cluster's block over it. Keys missing from a block leave earlier values alone, which is what
 * makes the override work key by key. yaml-cpp reports trouble by throwing, and the functions here
 * turn that into Result errors that name the place.
 */
#include "fake-tessor/knobs.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <functional>
#include <initializer_list>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "platform/fs/fs.h"

namespace faketessor {
namespace {

using platform::Fail;
using platform::Failf;
using platform::Result;
using platform::Status;

// Unknown keys are errors, so a misspelt setting cannot pass unnoticed. The where prefix grows
// with the nesting, giving messages such as: cluster "a": tessor.archive: unknown key "x". An
// empty mapping passes, but a key with no value is null, not a mapping, and fails.
Status CheckKeys(const YAML::Node& map, std::string_view where,
                 std::initializer_list<std::string_view> known) {
  if (!map.IsMap()) return Failf("{}: expected a mapping", where);
  for (const auto& kv : map) {
    std::string key = kv.first.Scalar();
    bool ok = false;
    for (auto k : known) ok = ok || k == key;
    if (!ok) return Failf("{}: unknown key {:?}", where, key);
  }
  return {};
}

// Converts one value and keeps yaml-cpp's exception from leaving the function, so callers can add
// their own range checks to a plain Result.
template <class T>
Result<T> As(const YAML::Node& node, std::string_view where) {
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    return Failf("{}: wrong type", where);
  }
}

// Writes into b only what the node names, so b may already hold values from the fleet-wide block.
// A new key needs an entry in the list below as well as its own branch.
Status ApplyBehaviour(const YAML::Node& node, std::string_view where, Behaviour& b) {
  if (auto st = CheckKeys(
          node, where, {"exit", "output", "stderr", "garbage", "garbageBytes", "sleep", "times"});
      !st)
    return st;
  if (node["exit"]) {
    auto v = As<int>(node["exit"], where);
    if (!v) return std::unexpected(v.error());
    b.exit = *v;
  }
  // An output of "" still sets the optional, which differs from leaving the key out.
  if (node["output"]) b.output = node["output"].Scalar();
  if (node["stderr"]) b.stderr_text = node["stderr"].Scalar();
  if (node["garbage"]) {
    auto v = As<bool>(node["garbage"], where);
    if (!v) return std::unexpected(v.error());
    b.garbage = *v;
  }
  // Giving a size switches garbage on by itself. As this runs after the garbage key, "garbage:
  // false" together with "garbageBytes: 10" ends up as true with 10 bytes.
  if (node["garbageBytes"]) {
    auto v = As<std::size_t>(node["garbageBytes"], where);
    if (!v) return std::unexpected(v.error());
    b.garbage = true;
    b.garbage_bytes = *v;
  }
  if (node["sleep"]) {
    auto v = ParseDuration(node["sleep"].Scalar());
    if (!v) return Failf("{}: {}", where, v.error().message());
    b.sleep = *v;
  }
  if (node["times"]) {
    auto v = As<int>(node["times"], where);
    if (!v) return std::unexpected(v.error());
    b.times = *v;
  }
  return {};
}

// Overlays one block on k. On an error k may be partly changed, so the caller must discard it, as
// KnobsFrom does. Relative paths in the block are resolved against base.
Status Apply(const YAML::Node& node, std::string_view where, const std::filesystem::path& base,
             Knobs& k) {
  // A missing block, an empty text and a bare `tessor:` key all mean no settings, not an error.
  if (!node || node.IsNull()) return {};
  if (auto st = CheckKeys(node, where,
                          {"completeAfter", "statusBefore", "pods", "results", "generate",
                           "archive", "commands", "residentMiB", "invocationTime"});
      !st)
    return st;
  if (node["completeAfter"]) {
    auto v = As<int>(node["completeAfter"], where);
    if (!v) return std::unexpected(v.error());
    k.complete_after = *v;
  }
  if (node["residentMiB"]) {
    auto v = As<std::size_t>(node["residentMiB"], where);
    if (!v) return std::unexpected(v.error());
    k.resident_mib = *v;
  }
  if (node["invocationTime"]) {
    auto v = ParseDuration(node["invocationTime"].Scalar());
    if (!v) return Failf("{}: {}", where, v.error().message());
    k.invocation_time = *v;
  }
  if (node["statusBefore"]) k.status_before = node["statusBefore"].Scalar();
  if (node["pods"]) {
    // The list replaces the earlier one as a whole; entries of the two blocks are not merged.
    auto v = As<std::vector<std::string>>(node["pods"], where);
    if (!v) return std::unexpected(v.error());
    k.pods = *v;
  }
  if (node["results"]) {
    std::filesystem::path p(node["results"].Scalar());
    // With base /fleet, "out" becomes /fleet/out, while "/data/out" stays as it is.
    k.results = (p.is_absolute() ? p : base / p).string();
  }
  if (const auto& g = node["generate"]) {
    std::string gw = fmt::format("{}.generate", where);
    if (auto st = CheckKeys(g, gw, {"namespaces", "podsPerNamespace", "nodes"}); !st) return st;
    // Pairs each key with the field it fills. A wrong type and a negative number give the same
    // message; zero is accepted.
    for (auto [key, field] : {std::pair{"namespaces", &k.generate.namespaces},
                              std::pair{"podsPerNamespace", &k.generate.pods_per_namespace},
                              std::pair{"nodes", &k.generate.nodes}}) {
      if (!g[key]) continue;
      auto v = As<int>(g[key], gw);
      if (!v || *v < 0) return Failf("{}.{}: expected a count", gw, key);
      *field = *v;
    }
  }
  if (const auto& ar = node["archive"]) {
    std::string aw = fmt::format("{}.archive", where);
    if (auto st = CheckKeys(ar, aw, {"damage", "emptyFiles", "bigEntry", "deepEntry", "hardLinks"});
        !st)
      return st;
    if (ar["damage"]) {
      k.archive.damage = ar["damage"].Scalar();
      // The check follows the assignment, but a bad word ends the load with an error, so the
      // stored value never reaches a caller. An empty string is refused too; leaving the key out
      // is the way to have no damage.
      if (k.archive.damage != "not-gzip" && k.archive.damage != "truncated")
        return Failf("{}.damage: not-gzip or truncated", aw);
    }
    if (ar["emptyFiles"]) {
      auto v = As<int>(ar["emptyFiles"], aw);
      if (!v || *v < 0) return Failf("{}.emptyFiles: expected a count", aw);
      k.archive.empty_files = *v;
    }
    if (ar["deepEntry"]) {
      auto v = As<int>(ar["deepEntry"], aw);
      if (!v || *v < 0) return Failf("{}.deepEntry: expected a count", aw);
      k.archive.deep_entry = *v;
    }
    if (const auto& links = ar["hardLinks"]) {
      std::string lw = fmt::format("{}.hardLinks", aw);
      if (auto st = CheckKeys(links, lw, {"to", "count"}); !st) return st;
      // Both keys are needed in each block that has hardLinks, so a cluster cannot change the
      // count alone and inherit the target.
      if (!links["to"] || !links["count"]) return Failf("{}: to and count are required", lw);
      k.archive.hard_link_to = links["to"].Scalar();
      auto count = As<int>(links["count"], lw);
      if (!count || *count < 0) return Failf("{}.count: expected a count", lw);
      k.archive.hard_links = *count;
    }
    if (const auto& big = ar["bigEntry"]) {
      std::string bw = fmt::format("{}.bigEntry", aw);
      if (auto st = CheckKeys(big, bw, {"path", "size", "claimOnly"}); !st) return st;
      if (!big["path"] || !big["size"]) return Failf("{}: path and size are required", bw);
      k.archive.big_path = big["path"].Scalar();
      auto size = As<std::int64_t>(big["size"], bw);
      // Unlike the counts above, zero is refused here.
      if (!size || *size < 1) return Failf("{}.size: expected a positive size", bw);
      k.archive.big_size = *size;
      // When the key is absent, a claimOnly set by the fleet-wide block stays in force for the
      // cluster's own bigEntry.
      if (big["claimOnly"]) {
        auto v = As<bool>(big["claimOnly"], bw);
        if (!v) return std::unexpected(v.error());
        k.archive.claim_only = *v;
      }
    }
  }
  if (const auto& c = node["commands"]) {
    std::string cw = fmt::format("{}.commands", where);
    if (auto st = CheckKeys(c, cw, {"gen", "run", "status", "retrieve", "delete"}); !st) return st;
    for (const auto& kv : c) {
      std::string name = kv.first.Scalar();
      // k.commands[name] creates a default entry or reuses the earlier one, so the blocks merge
      // inside a command too. "gen: {exit: 1}" for the fleet and "gen: {times: 2}" for the cluster
      // give exit 1 and times 2.
      if (auto st = ApplyBehaviour(kv.second, fmt::format("{}.{}", cw, name), k.commands[name]);
          !st)
        return st;
    }
  }
  return {};
}

}  // namespace

// The leading integer is parsed and whatever follows must be a known unit: "2s" gives 2000 ms and
// "90" gives 90 ms. "1.5s" fails because ".5s" is left over, and empty text, leading blanks and
// negative numbers fail as well.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  if (ec != std::errc() || n < 0) return Failf("bad duration {:?}", text);
  if (unit.empty() || unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "s") return std::chrono::seconds(n);
  if (unit == "m") return std::chrono::minutes(n);
  return Failf("bad duration {:?}", text);
}

namespace {

// The id wins over the name, and a cluster with neither gets the empty string.
std::string ClusterId(const YAML::Node& c) {
  return c["id"] ? c["id"].Scalar() : c["name"] ? c["name"].Scalar() : "";
}

// The `management:` key, else the first cluster in ostrel-system, else the
// first cluster; nullopt for a fleet without clusters.
std::optional<std::string> ManagementOf(const YAML::Node& root) {
  if (root["management"]) return root["management"].Scalar();
  std::string first;
  for (const auto& c : root["clusters"]) {
    std::string id = ClusterId(c);
    // Remembers the fallback while the search for the namespace goes on. A cluster with an empty
    // id is passed over, so the next one with an id can take its place.
    if (first.empty()) first = id;
    if (c["namespace"] && c["namespace"].Scalar() == "ostrel-system") return id;
  }
  if (first.empty()) return std::nullopt;
  return first;
}

// The parts of a fleet file the tool reads: the fleet-wide block, each
// cluster's block (the first cluster of an id wins) and the management id.
struct Parts {
  std::string tessor;  // YAML text; empty when the file has none
  // std::less<> lets ReadSlice look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> clusters;
  std::optional<std::string> management;
};

// Blocks travel as text so that they can be stored in cache files and parsed again later. An
// undefined node becomes an empty text, which loads as null and so sets nothing.
std::string Text(const YAML::Node& node) {
  return node ? YAML::Dump(node) : std::string();
}

// LoadFile throws for a file it cannot open as well as for malformed YAML, so both end in the same
// error form.
Result<Parts> ParseParts(const std::string& fleet_file) {
  try {
    YAML::Node root = YAML::LoadFile(fleet_file);
    Parts parts;
    parts.tessor = Text(root["tessor"]);
    // A cluster without a `tessor` block is still entered, with an empty text. That is how
    // KnobsFrom tells a known cluster without settings from an unknown one.
    for (const auto& c : root["clusters"])
      parts.clusters.try_emplace(ClusterId(c), Text(c["tessor"]));
    parts.management = ManagementOf(root);
    return parts;
  } catch (const YAML::Exception& e) {
    return Failf("fleet file {}: {}", fleet_file, e.what());
  }
}

// Makes any cluster id usable as a file name, with distinct ids giving distinct names: "a/1"
// becomes 612f31. Writing and reading the cache must both use it.
std::string Hex(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) out += fmt::format("{:02x}", ch);
  return out;
}

// A large fleet makes the fleet file large, and the tool runs several times
// per cluster: parsing all of it every time made the stand-in tool, not the
// collector, the main load of the fleet benchmark. So the parts are written
// once per file content into cache_dir, one small file each, and read back
// from there. Parallel runs race harmlessly: each builds its own copy and the
// first rename wins.
Result<std::string> CacheFor(const std::string& fleet_file, const std::string& cache_dir) {
  auto content = platform::fs::ReadFile(fleet_file);
  if (!content) return Failf("fleet file {}: {}", fleet_file, content.error().message());
  // The name is built from the content's hash and length, so an edited fleet file leads to a new
  // folder and the old one is left in place.
  std::string dir =
      fmt::format("{}/{:016x}-{}", cache_dir, std::hash<std::string>{}(*content), content->size());
  std::error_code ec;
  // A folder under its final name is complete, because it gets there only by renaming a finished
  // build.
  if (std::filesystem::is_directory(dir, ec)) return dir;
  auto parts = ParseParts(fleet_file);
  if (!parts) return std::unexpected(parts.error());
  std::filesystem::create_directories(cache_dir, ec);
  // The process id keeps parallel runs apart, and remove_all clears what an earlier run with the
  // same id may have left behind.
  std::string tmp = fmt::format("{}/.build-{}", cache_dir, ::getpid());
  std::filesystem::remove_all(tmp, ec);
  std::filesystem::create_directory(tmp, ec);
  // This one check also covers create_directories: if cache_dir could not be made, creating tmp
  // inside it fails too.
  if (ec) return Failf("cannot create {}: {}", tmp, ec.message());
  auto write = [&](const std::string& name, std::string_view text) {
    return platform::fs::WriteFile(tmp + "/" + name, text);
  };
  Status st = write("tessor", parts->tessor);
  // With no management id the file is not written at all, and CachedPart later reads its absence
  // as nullopt.
  if (st && parts->management) st = write("management", *parts->management);
  // After the first failed write the remaining ones are skipped, so st keeps the original error.
  for (const auto& [id, text] : parts->clusters)
    if (st) st = write("cluster-" + Hex(id), text);
  if (st) {
    std::filesystem::rename(tmp, dir, ec);
    // Renaming onto a folder that has files in it fails, and a finished one holds at least
    // "tessor". If dir exists by now, another run got there first with the same content, and its
    // copy is used.
    if (ec && !std::filesystem::is_directory(dir))
      st = Failf("cannot create {}: {}", dir, ec.message());
  }
  // After a successful rename tmp is gone and this does nothing; otherwise it removes the losing
  // or unfinished build.
  std::filesystem::remove_all(tmp, ec);
  if (!st) return std::unexpected(st.error());
  return dir;
}

// One part's text from the cache; nullopt when the fleet file has no such part.
Result<std::optional<std::string>> CachedPart(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  std::error_code ec;
  // Absence is an answer, not an error. An empty file is something else: it gives an engaged
  // optional holding "".
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>();
  auto text = platform::fs::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// What one invocation reads of the fleet file: the fleet-wide block, the
// block of cluster_id (if any), the management id and the folder relative
// paths start at.
struct Slice {
  std::string tessor;
  // Stays nullopt when the cluster was not found; an empty text means it exists but has no block.
  std::optional<std::string> cluster;
  std::optional<std::string> management;
  std::filesystem::path base;
};

// Gives the same slice with or without the cache. The cached route still reads the whole fleet
// file to find its folder, but parses it only when that folder does not exist yet.
Result<Slice> ReadSlice(const std::string& fleet_file, std::string_view cluster_id,
                        const std::string& cache_dir) {
  Slice slice;
  // Resolved against the working directory first, so a bare "fleet.yaml" still yields a full
  // folder path.
  slice.base = std::filesystem::absolute(fleet_file).parent_path();
  if (cache_dir.empty()) {
    auto parts = ParseParts(fleet_file);
    if (!parts) return std::unexpected(parts.error());
    slice.tessor = std::move(parts->tessor);
    if (auto it = parts->clusters.find(cluster_id); it != parts->clusters.end())
      slice.cluster = std::move(it->second);
    slice.management = std::move(parts->management);
    return slice;
  }
  auto dir = CacheFor(fleet_file, cache_dir);
  if (!dir) return std::unexpected(dir.error());
  auto tessor = CachedPart(*dir, "tessor");
  if (!tessor) return std::unexpected(tessor.error());
  slice.tessor = tessor->value_or("");
  auto management = CachedPart(*dir, "management");
  if (!management) return std::unexpected(management.error());
  slice.management = std::move(*management);
  // An empty id asks for the fleet-wide part alone, so slice.cluster stays unset.
  if (!cluster_id.empty()) {
    auto cluster = CachedPart(*dir, "cluster-" + Hex(cluster_id));
    if (!cluster) return std::unexpected(cluster.error());
    slice.cluster = std::move(*cluster);
  }
  return slice;
}

// The blocks fleetsim wrote: the fleet-wide ones with the management id and
// the base folder, and the cluster's own (none when the fleet has no such
// cluster).
Result<Slice> ReadBlocks(const std::string& blocks_dir, std::string_view cluster_id) {
  const std::string fleet = blocks_dir + "/fleet.yaml";
  try {
    Slice slice;
    YAML::Node root = YAML::LoadFile(fleet);
    slice.tessor = Text(root["tessor"]);
    if (root["management"]) slice.management = root["management"].Scalar();
    // Without baseDir the base stays empty, and relative results paths are then left relative.
    if (root["baseDir"]) slice.base = root["baseDir"].Scalar();
    if (cluster_id.empty()) return slice;
    const std::string cluster = fmt::format("{}/clusters/{}.yaml", blocks_dir, cluster_id);
    std::error_code ec;
    // The id goes into the path unencoded, so one containing a slash is treated as not found. The
    // existence check comes first because LoadFile would throw, and a missing cluster should get
    // KnobsFrom's own message instead.
    if (cluster_id.find('/') != std::string_view::npos || !std::filesystem::exists(cluster, ec))
      return slice;
    slice.cluster = Text(YAML::LoadFile(cluster)["tessor"]);
    return slice;
  } catch (const YAML::Exception& e) {
    return Failf("fleet blocks {}: {}", blocks_dir, e.what());
  }
}

// The fleet-wide block, then the cluster's (none for an empty cluster_id).
Result<Knobs> KnobsFrom(const std::string& source, const Slice& slice,
                        std::string_view cluster_id) {
  Knobs knobs;
  try {
    // The order matters, since both calls write to the same knobs. With completeAfter 3 and pods
    // [Running] for the fleet and completeAfter 1 for the cluster, the result is 1 with pods still
    // [Running].
    if (auto st = Apply(YAML::Load(slice.tessor), "tessor", slice.base, knobs); !st)
      return std::unexpected(st.error());
    if (cluster_id.empty()) return knobs;
    // Reached only when a cluster was asked for, so a mistyped id fails instead of quietly getting
    // the fleet-wide settings.
    if (!slice.cluster) return Failf("the fleet file has no cluster {:?}", cluster_id);
    if (auto st = Apply(YAML::Load(*slice.cluster), fmt::format("cluster {:?}: tessor", cluster_id),
                        slice.base, knobs);
        !st)
      return std::unexpected(st.error());
    return knobs;
  } catch (const YAML::Exception& e) {
    return Failf("fleet file {}: {}", source, e.what());
  }
}

// Takes the whole Result so that callers can pass a read straight in; a failed read is handed on
// unchanged.
Result<std::string> ManagementIn(const Result<Slice>& slice, const std::string& source) {
  if (!slice) return std::unexpected(slice.error());
  if (!slice->management) return Failf("fleet file {}: no clusters", source);
  return *slice->management;
}

}  // namespace

Result<Knobs> LoadKnobs(const std::string& fleet_file, std::string_view cluster_id,
                        const std::string& cache_dir) {
  // Returns before cluster_id is looked at, so without a fleet file no id is reported as unknown.
  if (fleet_file.empty()) return Knobs{};
  auto slice = ReadSlice(fleet_file, cluster_id, cache_dir);
  if (!slice) return std::unexpected(slice.error());
  return KnobsFrom(fleet_file, *slice, cluster_id);
}

Result<std::string> ManagementClusterId(const std::string& fleet_file,
                                        const std::string& cache_dir) {
  // The empty id skips the cluster lookup, as the management id is a fleet-wide part.
  return ManagementIn(ReadSlice(fleet_file, "", cache_dir), fleet_file);
}

// Needs no cache, since the blocks are already split into one small file per cluster. The folder
// takes the fleet file's place in error messages.
Result<Knobs> LoadKnobsFromBlocks(const std::string& blocks_dir, std::string_view cluster_id) {
  auto slice = ReadBlocks(blocks_dir, cluster_id);
  if (!slice) return std::unexpected(slice.error());
  return KnobsFrom(blocks_dir, *slice, cluster_id);
}

Result<std::string> ManagementClusterIdFromBlocks(const std::string& blocks_dir) {
  return ManagementIn(ReadBlocks(blocks_dir, ""), blocks_dir);
}

}  // namespace faketessor
