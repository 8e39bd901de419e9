/*
 * Fills HTTP responses from ready-made bodies. SetReply picks between plain and gzip from the
 * client's Accept-Encoding header and the body's size, then passes the result to SetBody, which
 * hands the library a provider of known length.
 */
#include "fleetsim/response.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include <httplib.h>

namespace fleetsim::internal {
namespace {

// Whether an Accept-Encoding header takes gzip: "gzip" or "*", not at q=0.
bool AcceptsGzip(std::string_view header) {
  // Walks the comma-separated items. For "br, gzip;q=0.5" the second item has name "gzip" and
  // weight 0.5, so the answer is true. An empty header makes one pass over an empty item and ends.
  for (size_t at = 0; at <= header.size();) {
    size_t comma = std::min(header.find(',', at), header.size());
    std::string item(header.substr(at, comma - at));
    at = comma + 1;
    std::erase(item, ' ');
    size_t semi = std::min(item.find(';'), item.size());
    const std::string name = item.substr(0, semi);
    const size_t q = item.find(";q=", semi);
    if ((name == "gzip" || name == "*") &&
        (q == std::string::npos || std::strtod(item.c_str() + q + 3, nullptr) > 0))
      return true;
  }
  return false;
}

std::string Gzip(std::string_view data, int level) {
  z_stream z{};
  // 31 is zlib's largest window, 15 bits, plus 16 to ask for a gzip header and trailer in place of
  // the zlib ones.
  if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // One call is enough because out is sized from deflateBound. Any other outcome returns an empty
  // string, which SetReply takes as a cue to send the body plain.
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return done ? out : std::string();
}

}  // namespace

void SetBody(httplib::Response& res, std::shared_ptr<const std::string> body,
             const std::string& content_type) {
  if (body->empty()) {
    res.set_content(std::string(), content_type);
    return;
  }
  const size_t size = body->size();
  // The lambda holds a share of body, so the text lives until the library has dropped the
  // provider, well after this function returned.
  res.set_content_provider(
      size, content_type, [body](size_t offset, size_t length, httplib::DataSink& sink) {
        sink.write(body->data() + offset, std::min(length, body->size() - offset));
        return true;
      });
}

void SetBody(httplib::Response& res, std::string body, const std::string& content_type) {
  SetBody(res, std::make_shared<const std::string>(std::move(body)), content_type);
}

void SetReply(const httplib::Request& req, httplib::Response& res, Reply reply) {
  constexpr size_t kGzipFrom = 128 * 1024;
  res.status = reply.status;
  if (reply.body.size() >= kGzipFrom && AcceptsGzip(req.get_header_value("Accept-Encoding"))) {
    if (std::string gz = Gzip(reply.body, 1); !gz.empty()) {
      res.set_header("Content-Encoding", "gzip");
      reply.body = std::move(gz);
    }
  }
  SetBody(res, std::move(reply.body), reply.content_type);
}

}  // namespace fleetsim::internal
