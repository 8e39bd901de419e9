/*
 * Sends single HTTP requests to the API server named by a kube config, using a fresh libcurl
 * handle for each call. Send builds the URL, picks a credential, applies the TLS settings and
 * returns status and body together. Much of what curl is given is borrowed and not copied, so the
 * locals in Send must stay alive until curl_easy_perform returns. A separate helper cuts the
 * cluster id out of a server URL.
 */
#include "fake-tessor/cluster_api.h"

#include <curl/curl.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/kube/internal.h"

namespace faketessor {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl may call this many times for one body, hence the append. Returning any other count than the
// one received would make curl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// CURL_BLOB_COPY has curl take its own copy when the option is set, so the const_cast never leads
// to a write into s.
curl_blob Blob(const std::string& s) {
  return curl_blob{const_cast<char*>(s.data()), s.size(), CURL_BLOB_COPY};
}

}  // namespace

std::string ClusterIdOf(std::string_view server_url) {
  constexpr std::string_view kMarker = "/clusters/";
  size_t at = server_url.rfind(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view id = server_url.substr(at + kMarker.size());
  return std::string(id.substr(0, id.find('/')));
}

platform::Result<Reply> ClusterApi::Send(std::string_view method, std::string_view path,
                                         std::string_view body) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return platform::Fail("curl_easy_init failed");
  std::string url = config_.Host;
  while (url.ends_with('/')) url.pop_back();
  url += path;
  std::string method_text(method);
  Reply reply;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The star matches every host, so proxy settings from the environment are not applied.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Accept: application/json"));
  if (!body.empty()) {
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    // curl keeps this pointer without copying, so body must outlive the transfer. The size is
    // passed explicitly because a string_view need not end in a NUL. CURLOPT_CUSTOMREQUEST still
    // decides the verb sent.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  std::string token = config_.BearerToken;
  // Credentials are tried in order: the inline token, then the file, then the plugin. A file that
  // yields no text leaves token empty, so the plugin gets its turn.
  if (token.empty() && !config_.BearerTokenFile.empty()) {
    std::ifstream in(config_.BearerTokenFile);
    std::stringstream ss;
    ss << in.rdbuf();
    token = ss.str();
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  }
  // A plugin's token, as a real tool would get it.
  if (token.empty() && config_.Exec) {
    auto cred = platform::kube::internal::RunExecPlugin(*config_.Exec, config_);
    if (!cred) return std::unexpected(cred.error());
    token = cred->Token;
  }
  std::string auth;
  if (!token.empty()) {
    auth = "Authorization: Bearer " + token;
    headers.reset(curl_slist_append(headers.release(), auth.c_str()));
  }
  // The list is handed over after the last append and is not copied, so headers must live until
  // the request is done.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_blob ca = Blob(config_.CAData), cert = Blob(config_.CertData), key = Blob(config_.KeyData);
  if (!config_.CAData.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  if (!config_.CertData.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
  if (!config_.KeyData.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
  if (config_.Insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!config_.Username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, config_.Username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, config_.Password.c_str());
  }
  // Only a failed transfer is an error here. A 404 or 409 counts as a completed request and comes
  // back in reply.status.
  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK)
    return platform::Failf("{} {}: {}", method, url, curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace faketessor
