// Delivery of one batch of records to the datastore.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace process {

// POSTs body (a JSON array of records) to the datastore at url. The answer
// is logged, at ERROR when its status is not 2xx, and counted into the
// thread's upload tally; only a failure to get one is an error, logged here
// and returned.
platform::Status sendData(std::string_view body, std::string_view url);

}  // namespace process
