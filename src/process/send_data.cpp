#include "process/send_data.h"

#include "platform/http/http.h"
#include "platform/log/log.h"

namespace process {
namespace plog = platform::log;

platform::Result<Uploads> sendData(Uploader& uploader, std::string_view body,
                                   std::int64_t records) {
  auto response = platform::WithContext(uploader.Post(body));
  if (!response) return std::unexpected(response.error());
  // A refused batch is lost: it must read as a failure to whoever alerts on
  // ERROR, though the walk goes on and nothing is retried.
  const bool accepted = response->status >= 200 && response->status < 300;
  const std::string url = platform::http::MaskPassword(uploader.url());
  if (accepted) {
    plog::Info("Sending the processed data to [{}] with response [{}]", url, response->status_text);
    return Uploads{.batches_accepted = 1, .records_sent = records};
  }
  plog::Error("Sending the processed data to [{}] with response [{}]", url, response->status_text);
  return Uploads{.batches_refused = 1};
}

}  // namespace process
