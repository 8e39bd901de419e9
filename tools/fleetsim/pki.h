// OpenSSL handles and PEM parsing shared inside fleetsim.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/result.h"

namespace fleetsim::internal {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The error of the last failed OpenSSL call, prefixed with what was done.
platform::Error SSLError(std::string_view what);
platform::Result<X509Ptr> ParseCert(std::string_view pem);
platform::Result<KeyPtr> ParseKey(std::string_view pem);

}  // namespace fleetsim::internal
