// A fresh private directory under TMPDIR, removed with all it holds when the
// guard goes.
#pragma once

#include <stdlib.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/fs/fs.h"

namespace testsupport {

// The temporary folder as the run would take it from TMPDIR.
inline std::string TempFolder() {
  return platform::fs::TempDirectory(std::getenv("TMPDIR"));
}

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ostrel-test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` to `name` under the directory, making its parents;
  // returns the file's path.
  std::string Write(const std::string& name, const std::string& content,
                    bool executable = false) const {
    const auto p = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    if (executable) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }

 private:
  std::string path_;
};

}  // namespace testsupport
