// The run's settings: the options of the command line and the labels map.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "clusters/cluster.h"
#include "platform/flags/flags.h"
#include "platform/result.h"

namespace app {

struct Settings {
  std::string TessorBinPath;
  std::string DatastoreURL;
  std::string TessorImage;
  clusters::Labels Labels;
};

// The status the run must end with when the settings cannot be made.
struct Exit {
  int status;
};

// Registers the program's options on flags, parses argv (program name
// first) and checks them. Messages of the option parser go to standard error,
// the others to the log; on failure the caller ends the run with the status.
std::expected<Settings, Exit> ReadSettings(platform::flags::FlagSet& flags,
                                           const std::vector<std::string>& argv);

platform::Result<clusters::Labels> processLabels(std::string_view text);

}  // namespace app
