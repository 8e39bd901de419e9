// The manifests as kustomize renders them: each overlay of deploy/kubernetes
// written to a folder of its own, for the checks that read manifest folders.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "support/fleetsim_testing.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace deploy {

inline const std::filesystem::path kManifests =
    std::filesystem::path(testsupport::SourceDir()) / "deploy" / "kubernetes";
inline constexpr char kKubectl[] = "/usr/bin/kubectl";

// One rendered overlay, in a temporary folder that lives as long as it.
struct Rendered {
  std::unique_ptr<fleetsim::testing::TempDir> dir = std::make_unique<fleetsim::testing::TempDir>();
  std::filesystem::path folder() const { return dir->path(); }
  std::filesystem::path file() const { return folder() / "rendered.yaml"; }
  std::string error;  // kubectl's standard error when it failed
  bool ok = false;
};

// overlay: a folder under deploy/kubernetes ("" for the folder itself).
inline Rendered Render(const std::string& overlay) {
  Rendered r;
  const auto dir = overlay.empty() ? kManifests : kManifests / overlay;
  auto run =
      testsupport::Run(kKubectl, {"kubectl", "kustomize", dir.string()}, {"HOME=" + r.dir->path()});
  r.ok = run.status == 0;
  r.error = run.err;
  std::ofstream(r.file()) << run.out;
  return r;
}

}  // namespace deploy
