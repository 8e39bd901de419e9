// Runs a program as a child process for tests, with its own argv[0], and
// captures standard output and standard error apart.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct Completed {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs path with argv (argv[0] included) and the given extra environment
// entries ("NAME=value") on top of the current environment, replacing
// variables of the same name.
// With cwd set, the child starts in that folder.
Completed Run(const std::string& path, const std::vector<std::string>& argv,
              const std::vector<std::string>& extra_env = {}, const std::string& cwd = {});

std::string ReadFile(const std::string& path);

}  // namespace testsupport
