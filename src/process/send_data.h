// Delivery of one batch of records to the datastore.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result.h"
#include "process/upload.h"

namespace process {

// POSTs body (a JSON array of `records` records) through the uploader. The
// answer is logged, at ERROR when its status is not 2xx, and comes back as
// what the batch came to; only a failure to get one is an error, returned
// with a line of context (its own text).
platform::Result<Uploads> sendData(Uploader& uploader, std::string_view body, std::int64_t records);

}  // namespace process
