/*
 * Locates the build and source folders from the running executable. BinaryDir climbs from the
 * executable to a CMakeCache.txt, SourceDir reads the source path out of that cache, and DataDir
 * builds on SourceDir. A failed search throws.
 */
#include "support/paths.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

std::string FindBinaryDir() {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) throw std::runtime_error("cannot read /proc/self/exe: " + ec.message());
  for (; !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt")) return dir.string();
    // The root's parent is the root itself, so without this stop the climb would never end.
    if (dir == dir.root_path()) break;
  }
  throw std::runtime_error("the test runs outside a build folder (no CMakeCache.txt above it)");
}

std::string FindSourceDir() {
  const std::string cache = BinaryDir() + "/CMakeCache.txt";
  std::ifstream in(cache);
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  throw std::runtime_error(cache + " names no source folder");
}

}  // namespace

const std::string& BinaryDir() {
  // Searched once, on first use, and thread-safe as a function-local static. If the search throws,
  // the next call tries again.
  static const std::string dir = FindBinaryDir();
  return dir;
}

const std::string& SourceDir() {
  static const std::string dir = FindSourceDir();
  return dir;
}

std::string DataDir() {
  return SourceDir() + "/tests/data";
}

}  // namespace testsupport
