/*
 * Gives a run its identity and carries out its HTTP exchanges. Post builds the request for one
 * batch, adds the run and shard headers that are set, and passes it to Do, which puts on the time
 * limit and uses the shared client. A request given straight to Do therefore carries neither
 * header.
 */
#include "process/upload.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <random>

#include <fmt/format.h>

#include "schemas/registry.h"

namespace process {

std::string NewRunId() {
  std::array<std::uint8_t, 16> b{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so each turn goes on from
  // filled.
  while (filled < b.size()) {
    const ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Only a kernel older than 3.17 lacks getrandom; a run id is no
      // secret, so the standard library's source stands in.
      std::random_device device;
      for (; filled < b.size(); ++filled) b[filled] = static_cast<std::uint8_t>(device());
    }
  }
  // Only the high half changes: 0xab becomes 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10: 0xff becomes 0xbf.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

platform::Result<platform::http::Response> Uploader::Post(std::string_view body) {
  platform::http::Request request;
  request.method = "POST";
  request.url = options_.url;
  request.body = body;
  request.read_body = false;
  request.headers = {{"Accept", "*/*"}, {"Content-Type", "application/json"}};
  if (!options_.run_id.empty())
    request.headers.emplace_back(schemas::kRunIdHeader, options_.run_id);
  if (!options_.shard.empty()) request.headers.emplace_back(schemas::kShardHeader, options_.shard);
  return platform::WithContext(Do(std::move(request)));
}

platform::Result<platform::http::Response> Uploader::Do(platform::http::Request request) {
  // Replaces whatever limit the caller had put in the request.
  request.timeout = options_.timeout;
  return client_.Do(request);
}

}  // namespace process
