/*
 * Performs one HTTPS request per call on a libcurl easy handle of its own and gathers the answer
 * in a Reply. Fetch turns the Call into options; Append and Header then run inside
 * curl_easy_perform and write straight into the Reply's strings. FetchAs fills a Call with the
 * fleet's CA and the cluster's certificate and passes it to Fetch. Setup failures throw, while a
 * failed transfer comes back as Reply::code.
 */
#include "support/fleetsim_testing.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace fleetsim::testing {

namespace {

// libcurl may deliver the body in several pieces, so each is appended. Returning a number other
// than the bytes offered would abort the transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

curl_blob Blob(const std::string& s) {
  // CURL_BLOB_COPY has libcurl take its own copy when the option is set, so the blob may point
  // into a string it does not own.
  return curl_blob{const_cast<char*>(s.data()), s.size(), CURL_BLOB_COPY};
}

size_t Header(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "content-encoding:";
  // Only the line's characters are lowered, so kName must stay lower case. The length test comes
  // first because std::equal reads kName.size() characters of the line.
  if (line.size() > kName.size() &&
      std::equal(kName.begin(), kName.end(), line.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto& value = *static_cast<std::string*>(out);
    // A repeated header is joined into one list: "gzip" and then "br" give "gzip, br".
    value += value.empty() ? "" : ", ";
    value += line;
  }
  return size * n;
}

}  // namespace

Reply Fetch(const std::string& url, const Call& call) {
  Reply reply;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init");
  curl_slist* headers = nullptr;
  if (!call.token.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + call.token).c_str());
  if (!call.body.empty())
    headers = curl_slist_append(headers, ("Content-Type: " + call.content_type).c_str());
  if (!call.accept_encoding.empty())
    headers = curl_slist_append(headers, ("Accept-Encoding: " + call.accept_encoding).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (!call.body.empty()) {
    // libcurl keeps this pointer without copying, so call.body must stay unchanged until the
    // transfer ends. The explicit size lets a body hold NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_blob ca = Blob(call.ca_pem);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_blob cert = Blob(call.client.cert_pem), key = Blob(call.client.key_pem);
  if (!call.client.cert_pem.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.content_encoding);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The result is stored, not thrown, so a test can assert on a refused handshake; status stays 0
  // when no response arrived.
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle refers to this list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

Reply FetchAs(const Fleet& fleet, std::string_view id, std::string_view path, std::string method,
              std::string body, std::string accept_encoding) {
  Call call;
  call.method = std::move(method);
  call.body = std::move(body);
  call.accept_encoding = std::move(accept_encoding);
  call.ca_pem = fleet.CACertPEM();
  auto cert = fleet.ClientCertificate(id);
  if (!cert) throw std::runtime_error(cert.error().message());
  call.client = *cert;
  return Fetch(fmt::format("{}/clusters/{}{}", fleet.BaseURL(), id, path), call);
}

}  // namespace fleetsim::testing
