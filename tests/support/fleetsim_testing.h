// Helpers for the fleetsim tests: HTTPS requests with libcurl, base64.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "fleetsim/fleetsim.h"
#include "support/temp_dir.h"

namespace fleetsim::testing {

using testsupport::TempDir;

struct Call {
  std::string method = "GET";
  std::string body{};
  std::string content_type = "application/json";
  std::string ca_pem{};           // trusted CA
  CertKey client{};               // empty: no client certificate
  std::string token{};            // empty: no Authorization header
  std::string accept_encoding{};  // sent as it is, the body kept encoded; empty: no header
};

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body{};
  std::string content_encoding{};  // the Content-Encoding header's value, if any
};

Reply Fetch(const std::string& url, const Call& call);

// A call to a cluster of the fleet with that cluster's client certificate.
Reply FetchAs(const Fleet& fleet, std::string_view id, std::string_view path,
              std::string method = "GET", std::string body = {}, std::string accept_encoding = {});

}  // namespace fleetsim::testing
