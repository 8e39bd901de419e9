// A client's TLS credentials, decoded once and shared by its connections.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/result.h"

typedef struct x509_store_st X509_STORE;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace platform::http::internal {

class TlsMaterial {
 public:
  // ca_pem empty: the system's roots stay in force. cert_pem and key_pem
  // both empty: no client certificate.
  static Result<std::shared_ptr<const TlsMaterial>> Load(std::string_view ca_pem,
                                                         std::string_view cert_pem,
                                                         std::string_view key_pem);
  ~TlsMaterial();
  TlsMaterial(const TlsMaterial&) = delete;
  TlsMaterial& operator=(const TlsMaterial&) = delete;

  bool has_roots() const { return store_ != nullptr; }

  // Puts the roots, certificate and key into an OpenSSL SSL_CTX; 0 on success.
  int Install(void* ssl_ctx) const;

 private:
  TlsMaterial() = default;
  X509_STORE* store_ = nullptr;
  std::vector<X509*> chain_;  // the certificate, then its intermediates
  EVP_PKEY* key_ = nullptr;
};

}  // namespace platform::http::internal
