// The manifests as kustomize renders them: the base of deploy/kubernetes
// with any combination of its Components, each written to a folder of its
// own, for the checks that read manifest folders.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fleetsim_testing.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace deploy {

inline const std::filesystem::path kManifests =
    std::filesystem::path(testsupport::SourceDir()) / "deploy" / "kubernetes";
inline constexpr char kKubectl[] = "/usr/bin/kubectl";

// The optional parts, as folders under deploy/kubernetes/components.
inline const std::vector<std::string> kComponents = {"welkra", "narrow-rbac", "tool-from-image",
                                                     "sharded"};

// A set of Components, listed in the order of kComponents.
struct Combination {
  std::vector<std::string> components;

  bool Has(const std::string& component) const {
    for (const auto& c : components)
      if (c == component) return true;
    return false;
  }
  std::string Name() const {
    std::string name = "base";
    for (const auto& c : components) name += "+" + c;
    return name;
  }
};

// Every subset of kComponents, the empty one first.
inline std::vector<Combination> AllCombinations() {
  std::vector<Combination> out;
  for (unsigned mask = 0; mask < (1u << kComponents.size()); ++mask) {
    Combination c;
    for (std::size_t i = 0; i < kComponents.size(); ++i)
      if (mask & (1u << i)) c.components.push_back(kComponents[i]);
    out.push_back(std::move(c));
  }
  return out;
}

// One rendering, in a temporary folder that lives as long as it.
struct Rendered {
  std::unique_ptr<fleetsim::testing::TempDir> dir = std::make_unique<fleetsim::testing::TempDir>();
  // Holds rendered.yaml alone, so that a folder reader sees only the output.
  std::filesystem::path folder() const { return dir->path(); }
  std::filesystem::path file() const { return folder() / "rendered.yaml"; }
  std::string text;
  std::string error;  // kubectl's standard error when it failed
  bool ok = false;
};

inline void Kustomize(Rendered& r, const std::filesystem::path& dir) {
  auto run =
      testsupport::Run(kKubectl, {"kubectl", "kustomize", dir.string()}, {"HOME=" + r.dir->path()});
  r.ok = run.status == 0;
  r.error = run.err;
  r.text = run.out;
  std::ofstream(r.file()) << run.out;
}

// A folder under deploy/kubernetes as it stands ("" for the folder itself).
inline Rendered RenderFolder(const std::string& folder) {
  Rendered r;
  Kustomize(r, folder.empty() ? kManifests : kManifests / folder);
  return r;
}

// An operator's overlay over the base with these Components, listed in the
// given order or the reverse. With narrow-rbac, the overlay holds the
// component's example list of kubeconfig Secrets as its own, as the
// operator's overlay must.
inline Rendered Render(const Combination& combination, bool reversed = false) {
  namespace fs = std::filesystem;
  Rendered r;
  const fs::path overlay = r.folder() / "overlay";
  fs::create_directories(overlay);
  // kustomize takes no absolute path to a base or a component.
  auto path_to = [&](const fs::path& target) {
    return fs::relative(target, fs::weakly_canonical(overlay)).string();
  };
  std::string yaml =
      "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\nresources:\n  - " +
      path_to(kManifests / "base") + "\n";
  if (combination.Has("narrow-rbac")) {
    fs::copy_file(kManifests / "components" / "narrow-rbac" / "kubeconfig-secrets.example.yaml",
                  overlay / "kubeconfig-secrets.yaml");
    yaml += "  - kubeconfig-secrets.yaml\n";
  }
  std::vector<std::string> components = combination.components;
  if (reversed) std::reverse(components.begin(), components.end());
  if (!components.empty()) yaml += "components:\n";
  for (const auto& c : components) yaml += "  - " + path_to(kManifests / "components" / c) + "\n";
  std::ofstream(overlay / "kustomization.yaml") << yaml;
  Kustomize(r, overlay);
  if (!r.ok) r.error += "\nthe overlay:\n" + yaml;
  return r;
}

// The rendering of Render(combination), made once per test process: kubectl
// takes about a second a run, and the tests go over every combination.
inline const Rendered& Cached(const Combination& combination) {
  static std::map<std::string, Rendered> cache;
  auto it = cache.find(combination.Name());
  if (it == cache.end()) it = cache.emplace(combination.Name(), Render(combination)).first;
  return it->second;
}

}  // namespace deploy
