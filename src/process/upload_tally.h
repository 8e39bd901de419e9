// What the uploads of one collection task came to, counted by sendData on
// the task's own thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace process {

struct UploadTally {
  std::int64_t batches_accepted = 0;  // answered with a 2xx status
  std::int64_t batches_refused = 0;   // answered with any other status
  std::int64_t records_sent = 0;      // records of the accepted batches
};

// Makes sendData count into tally on the calling thread while it lives.
// Scopes nest; the innermost counts.
class UploadTallyScope {
 public:
  explicit UploadTallyScope(UploadTally& tally);
  ~UploadTallyScope();
  UploadTallyScope(const UploadTallyScope&) = delete;
  UploadTallyScope& operator=(const UploadTallyScope&) = delete;

 private:
  UploadTally* previous_;
};

// Counts one answered batch into the calling thread's tally, if it has one.
void CountUpload(bool accepted, std::string_view body);

// The number of elements of a JSON array text as the writer makes it; 0 for
// anything that is not an array.
std::int64_t CountArrayElements(std::string_view body);

}  // namespace process
