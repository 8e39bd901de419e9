// Where a test finds the build it belongs to, the source tree and the test
// data. Found at run time rather than compiled in, so that no test object
// holds a path and a compiler cache serves every clone of the repository.
#pragma once

#include <string>

namespace testsupport {

// The build folder: the nearest folder above the running executable that
// holds a CMakeCache.txt.
const std::string& BinaryDir();

// The source tree that build folder was configured from.
const std::string& SourceDir();

// The vectors and fixtures in the source tree (tests/data).
std::string DataDir();

}  // namespace testsupport
