// Temporary folders that remove themselves, and environment changes that
// undo themselves.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/env_guard.h"

namespace kubetest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kube-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and path_ takes
    // the finished name.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, remove_all reports a failure here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // name may contain subfolders, which are created first.
  std::string Write(const std::string& name, const std::string& content, bool executable = false) {
    auto p = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    if (executable) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    return p.string();
  }

 private:
  std::string path_;
};

using testsupport::EnvGuard;

}  // namespace kubetest
