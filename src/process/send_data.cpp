#include "process/send_data.h"

#include <map>
#include <string>

#include "platform/http/http.h"
#include "platform/log/log.h"
#include "process/upload_tally.h"
#include "utils/httputils.h"

namespace process {
namespace plog = platform::log;

platform::Status sendData(std::string_view body, std::string_view url) {
  const std::map<std::string, std::string> headers = {
      {"Accept", "*/*"},
      {"Content-Type", "application/json"},
  };
  auto response = utils::SendHTTPRequest("POST", url, body, headers);
  if (!response) {
    plog::Error(response.error());
    return std::unexpected(response.error());
  }
  // A refused batch is lost: it must read as a failure to whoever alerts on
  // ERROR, though the walk goes on and nothing is retried.
  const bool accepted = response->status >= 200 && response->status < 300;
  CountUpload(accepted, body);
  if (accepted) {
    plog::Info("Sending the processed data to [{}] with response [{}]",
               platform::http::MaskPassword(url), response->status_text);
  } else {
    plog::Error("Sending the processed data to [{}] with response [{}]",
                platform::http::MaskPassword(url), response->status_text);
  }
  return {};
}

}  // namespace process
