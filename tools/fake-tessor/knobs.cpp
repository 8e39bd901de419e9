#include "fake-tessor/knobs.h"

#include <charconv>
#include <filesystem>
#include <initializer_list>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace faketessor {
namespace {

using platform::Fail;
using platform::Failf;
using platform::Result;
using platform::Status;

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

template <class T>
Result<T> As(const YAML::Node& node, std::string_view where) {
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    return Failf("{}: wrong type", where);
  }
}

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
  if (node["output"]) b.output = node["output"].Scalar();
  if (node["stderr"]) b.stderr_text = node["stderr"].Scalar();
  if (node["garbage"]) {
    auto v = As<bool>(node["garbage"], where);
    if (!v) return std::unexpected(v.error());
    b.garbage = *v;
  }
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

Status Apply(const YAML::Node& node, std::string_view where, const std::filesystem::path& base,
             Knobs& k) {
  if (!node || node.IsNull()) return {};
  if (auto st = CheckKeys(
          node, where,
          {"completeAfter", "statusBefore", "pods", "results", "generate", "archive", "commands"});
      !st)
    return st;
  if (node["completeAfter"]) {
    auto v = As<int>(node["completeAfter"], where);
    if (!v) return std::unexpected(v.error());
    k.complete_after = *v;
  }
  if (node["statusBefore"]) k.status_before = node["statusBefore"].Scalar();
  if (node["pods"]) {
    auto v = As<std::vector<std::string>>(node["pods"], where);
    if (!v) return std::unexpected(v.error());
    k.pods = *v;
  }
  if (node["results"]) {
    std::filesystem::path p(node["results"].Scalar());
    k.results = (p.is_absolute() ? p : base / p).string();
  }
  if (const auto& g = node["generate"]) {
    std::string gw = fmt::format("{}.generate", where);
    if (auto st = CheckKeys(g, gw, {"namespaces", "podsPerNamespace", "nodes"}); !st) return st;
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
    if (auto st = CheckKeys(ar, aw, {"damage", "emptyFiles", "bigEntry"}); !st) return st;
    if (ar["damage"]) {
      k.archive.damage = ar["damage"].Scalar();
      if (k.archive.damage != "not-gzip" && k.archive.damage != "truncated")
        return Failf("{}.damage: not-gzip or truncated", aw);
    }
    if (ar["emptyFiles"]) {
      auto v = As<int>(ar["emptyFiles"], aw);
      if (!v || *v < 0) return Failf("{}.emptyFiles: expected a count", aw);
      k.archive.empty_files = *v;
    }
    if (const auto& big = ar["bigEntry"]) {
      std::string bw = fmt::format("{}.bigEntry", aw);
      if (auto st = CheckKeys(big, bw, {"path", "size", "claimOnly"}); !st) return st;
      if (!big["path"] || !big["size"]) return Failf("{}: path and size are required", bw);
      k.archive.big_path = big["path"].Scalar();
      auto size = As<std::int64_t>(big["size"], bw);
      if (!size || *size < 1) return Failf("{}.size: expected a positive size", bw);
      k.archive.big_size = *size;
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
      if (auto st = ApplyBehaviour(kv.second, fmt::format("{}.{}", cw, name), k.commands[name]);
          !st)
        return st;
    }
  }
  return {};
}

}  // namespace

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

Result<Knobs> LoadKnobs(const std::string& fleet_file, std::string_view cluster_id) {
  Knobs knobs;
  if (fleet_file.empty()) return knobs;
  std::filesystem::path base = std::filesystem::absolute(fleet_file).parent_path();
  try {
    YAML::Node root = YAML::LoadFile(fleet_file);
    if (auto st = Apply(root["tessor"], "tessor", base, knobs); !st)
      return std::unexpected(st.error());
    if (cluster_id.empty()) return knobs;
    for (const auto& c : root["clusters"]) {
      std::string id = c["id"] ? c["id"].Scalar() : c["name"] ? c["name"].Scalar() : "";
      if (id != cluster_id) continue;
      if (auto st = Apply(c["tessor"], fmt::format("cluster {:?}: tessor", id), base, knobs); !st)
        return std::unexpected(st.error());
      return knobs;
    }
    return Failf("the fleet file has no cluster {:?}", cluster_id);
  } catch (const YAML::Exception& e) {
    return Failf("fleet file {}: {}", fleet_file, e.what());
  }
}

Result<std::string> ManagementClusterId(const std::string& fleet_file) {
  try {
    YAML::Node root = YAML::LoadFile(fleet_file);
    if (root["management"]) return root["management"].Scalar();
    std::string first;
    for (const auto& c : root["clusters"]) {
      std::string id = c["id"] ? c["id"].Scalar() : c["name"] ? c["name"].Scalar() : "";
      if (first.empty()) first = id;
      if (c["namespace"] && c["namespace"].Scalar() == "ostrel-system") return id;
    }
    if (first.empty()) return Failf("fleet file {}: no clusters", fleet_file);
    return first;
  } catch (const YAML::Exception& e) {
    return Failf("fleet file {}: {}", fleet_file, e.what());
  }
}

}  // namespace faketessor
