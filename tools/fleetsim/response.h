// Writing bodies into the listener's responses, as an API server sends them.
#pragma once

#include <memory>
#include <string>

#include "fleetsim/store.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace fleetsim::internal {

// The body goes out with exactly the encoding given: a body of known
// length is the one the library never compresses itself. Left to it, every
// JSON answer went out as brotli at its slowest setting whenever the client
// took br (the collector takes it), which cost fleetsim a fresh encoder per
// answer and seconds per list of a large fleet, far more than the collector
// it serves.
void SetBody(httplib::Response& res, std::shared_ptr<const std::string> body,
             const std::string& content_type);
void SetBody(httplib::Response& res, std::string body, const std::string& content_type);

// As an API server answers: gzip at the fastest level when the client
// takes gzip and the body is 128 KiB or more (a large list), else as it is.
void SetReply(const httplib::Request& req, httplib::Response& res, Reply reply);

}  // namespace fleetsim::internal
