// A client's CA, certificate and key, decoded once and handed to every TLS
// context libcurl makes. Left to libcurl, each new connection decodes the
// PEM again, and OpenSSL 3's generic key decoder is slow and takes global
// locks: with hundreds of clusters connecting at once it dominated our CPU.
#define OPENSSL_SUPPRESS_DEPRECATED  // the direct EC and RSA key readers
#include "platform/http/tls.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace platform::http::internal {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemBio(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Every certificate of a PEM text, in order.
std::vector<X509*> ReadCertificates(std::string_view pem) {
  std::vector<X509*> out;
  BioPtr bio = MemBio(pem);
  while (bio) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    out.push_back(x);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

// inner (an EC_KEY or RSA) as an EVP_PKEY, which takes it over.
template <class Key>
EVP_PKEY* Wrap(Key* inner, int type, void (*free_inner)(Key*)) {
  if (inner == nullptr) return nullptr;
  EVP_PKEY* key = EVP_PKEY_new();
  if (key == nullptr || EVP_PKEY_assign(key, type, inner) != 1) {
    EVP_PKEY_free(key);
    free_inner(inner);
    return nullptr;
  }
  return key;
}

EVP_PKEY* WrapEC(EC_KEY* ec) {
  return Wrap(ec, EVP_PKEY_EC, &EC_KEY_free);
}
EVP_PKEY* WrapRSA(RSA* rsa) {
  return Wrap(rsa, EVP_PKEY_RSA, &RSA_free);
}

// An unencrypted PKCS #8 key holding an EC (named curve) or RSA key; null
// for any other kind.
EVP_PKEY* ReadPkcs8(const unsigned char* der, long len) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, len), &PKCS8_PRIV_KEY_INFO_free);
  if (!info) return nullptr;
  const unsigned char* inner = nullptr;
  int inner_len = 0;
  const X509_ALGOR* alg = nullptr;
  if (PKCS8_pkey_get0(nullptr, &inner, &inner_len, &alg, info.get()) != 1) return nullptr;
  const ASN1_OBJECT* oid = nullptr;
  int param_type = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, &param_type, &param, alg);
  switch (OBJ_obj2nid(oid)) {
    case NID_rsaEncryption:
      return WrapRSA(d2i_RSAPrivateKey(nullptr, &inner, inner_len));
    case NID_X9_62_id_ecPublicKey: {
      if (param_type != V_ASN1_OBJECT) return nullptr;
      int curve = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param));
      EC_KEY* ec = EC_KEY_new_by_curve_name(curve);
      if (ec == nullptr) return nullptr;
      if (d2i_ECPrivateKey(&ec, &inner, inner_len) == nullptr) return nullptr;  // freed it
      return WrapEC(ec);
    }
    default:
      return nullptr;
  }
}

// The key of a PEM text. The forms cluster tooling writes (PKCS #1 RSA, EC,
// unencrypted PKCS #8 of either) are read directly; anything else goes
// through the generic decoder.
EVP_PKEY* ReadKey(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  if (!bio) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  EVP_PKEY* key = nullptr;
  bool generic = false;
  while (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    std::unique_ptr<char, OpenSSLFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpenSSLFree> d(data);
    std::string_view type = name;
    const unsigned char* p = data;
    if (type == "EC PRIVATE KEY" && std::string_view(header).empty()) {
      key = WrapEC(d2i_ECPrivateKey(nullptr, &p, len));
    } else if (type == "RSA PRIVATE KEY" && std::string_view(header).empty()) {
      key = WrapRSA(d2i_RSAPrivateKey(nullptr, &p, len));
    } else if (type == "PRIVATE KEY") {
      key = ReadPkcs8(p, len);
    }
    generic = key == nullptr && type.ends_with("PRIVATE KEY");
    if (key != nullptr || generic) break;
  }
  if (generic) {
    BioPtr again = MemBio(pem);
    // No pass phrase: OpenSSL would otherwise ask for one on the terminal.
    auto no_pass = [](char*, int, int, void*) { return 0; };
    if (again) key = PEM_read_bio_PrivateKey(again.get(), nullptr, no_pass, nullptr);
  }
  ERR_clear_error();
  return key;
}

}  // namespace

TlsMaterial::~TlsMaterial() {
  X509_STORE_free(store_);
  for (X509* x : chain_) X509_free(x);
  EVP_PKEY_free(key_);
}

Result<std::shared_ptr<const TlsMaterial>> TlsMaterial::Load(std::string_view ca_pem,
                                                             std::string_view cert_pem,
                                                             std::string_view key_pem) {
  auto m = std::shared_ptr<TlsMaterial>(new TlsMaterial());
  if (!ca_pem.empty()) {
    std::vector<X509*> cas = ReadCertificates(ca_pem);
    if (cas.empty()) {
      return Fail("unable to load root certificates: no certificate found in the CA data");
    }
    m->store_ = X509_STORE_new();
    bool ok = m->store_ != nullptr;
    for (X509* x : cas) {
      ok = ok && X509_STORE_add_cert(m->store_, x) == 1;
      X509_free(x);
    }
    ERR_clear_error();
    if (!ok) return Fail("unable to load root certificates");
  }
  if (!cert_pem.empty() || !key_pem.empty()) {
    m->chain_ = ReadCertificates(cert_pem);
    if (m->chain_.empty()) return Fail("unable to load the client certificate");
    m->key_ = ReadKey(key_pem);
    if (m->key_ == nullptr) return Fail("unable to load the client key");
    if (X509_check_private_key(m->chain_.front(), m->key_) != 1) {
      ERR_clear_error();
      return Fail("the client key does not match the client certificate");
    }
  }
  return std::shared_ptr<const TlsMaterial>(std::move(m));
}

int TlsMaterial::Install(void* ssl_ctx) const {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  bool ok = true;
  if (store_ != nullptr) SSL_CTX_set1_cert_store(ctx, store_);
  if (!chain_.empty()) {
    ok =
        SSL_CTX_use_certificate(ctx, chain_.front()) == 1 && SSL_CTX_use_PrivateKey(ctx, key_) == 1;
    for (std::size_t i = 1; ok && i < chain_.size(); ++i) {
      ok = SSL_CTX_add1_chain_cert(ctx, chain_[i]) == 1;
    }
  }
  if (!ok) ERR_clear_error();
  return ok ? 0 : -1;
}

}  // namespace platform::http::internal
