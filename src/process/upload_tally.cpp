/*
 * Counts answered uploads per thread. A scope points the thread's pointer at a tally, CountUpload
 * adds to it, and the end of the scope puts the earlier pointer back.
 */
#include "process/upload_tally.h"

namespace process {
namespace {

thread_local UploadTally* current_tally = nullptr;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Scopes must end in reverse order, on the thread that made them.
UploadTallyScope::UploadTallyScope(UploadTally& tally) : previous_(current_tally) {
  current_tally = &tally;
}

UploadTallyScope::~UploadTallyScope() {
  current_tally = previous_;
}

void CountUpload(bool accepted, std::string_view body) {
  UploadTally* tally = current_tally;
  if (tally == nullptr) return;
  if (accepted) {
    ++tally->batches_accepted;
    tally->records_sent += CountArrayElements(body);
  } else {
    ++tally->batches_refused;
  }
}

std::int64_t CountArrayElements(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && IsSpace(body[i])) ++i;
  if (i == body.size() || body[i] != '[') return 0;
  // One pass: commas at the array's own depth separate its elements.
  std::int64_t commas = 0;
  int depth = 0;
  bool in_string = false, escaped = false, any = false;
  for (++i; i < body.size(); ++i) {
    const char c = body[i];
    // Inside a string, commas and brackets are text, and an escaped quote does not end it.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == ']' && depth == 0) break;
    any = true;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      ++commas;
    }
  }
  // For [{"a":1},{"a":2}] one comma at depth 0 gives 2; any keeps [] at 0 instead of 1.
  return any ? commas + 1 : 0;
}

}  // namespace process
