// Certificates for the simulated fleet: an ECDSA P-256 CA that issues server
// and client certificates, all in memory.
#include <arpa/inet.h>

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fleetsim/fleetsim.h"
#include "fleetsim/pki.h"

namespace fleetsim {
namespace internal {

// ERR_get_error takes the oldest entry of this thread's OpenSSL error queue, usually the root
// cause. The rest is then cleared, so that a later failure does not report a leftover from this
// one. With an empty queue the text stays "unknown error".
platform::Error SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return platform::Error(fmt::format("{}: {}", what, buf));
}

namespace {

// The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied out before the
// caller's BioPtr frees it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

platform::Result<std::string> CertPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return std::unexpected(SSLError("writing a certificate"));
  return BioText(bio.get());
}

platform::Result<std::string> KeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and null passphrase arguments write the private key unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(SSLError("writing a key"));
  return BioText(bio.get());
}

// The value string uses OpenSSL's extension syntax, such as "critical,CA:TRUE". The context
// supplies the certificates that "hash" and "keyid" are computed from. X509_add_ext stores a copy,
// so ext is freed here whether or not adding worked.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // ctx starts uninitialised; this clears its configuration database pointer before a value is
  // parsed with it.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// Position -1 with set 0 appends the entry as a new component of its own, so the order of calls is
// the order in the subject.
bool AddName(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// Subject alternative names built as values, so a host name is never read
// as configuration text.
bool AddSANs(X509* cert, const std::vector<std::string>& hosts) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (!names) return false;
  bool ok = true;
  for (const auto& host : hosts) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (!gen) {
      ok = false;
      break;
    }
    unsigned char addr[16];
    // Text that parses as an address becomes an IP entry and anything else a DNS entry, because
    // TLS clients compare addresses only with IP entries.
    if (inet_pton(AF_INET, host.c_str(), addr) == 1 ||
        inet_pton(AF_INET6, host.c_str(), addr) == 1) {
      ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
      int len = host.find(':') == std::string::npos ? 4 : 16;
      if (!ip || ASN1_OCTET_STRING_set(ip, addr, len) != 1) {
        ASN1_OCTET_STRING_free(ip);
        GENERAL_NAME_free(gen);
        ok = false;
        break;
      }
      // set0 hands ip over to gen, and the push below hands gen to names, so the single
      // GENERAL_NAMES_free at the end releases it all. Before this call, a failure has to free
      // both by hand.
      GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (!dns || ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(gen);
        ok = false;
        break;
      }
      GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
    }
    sk_GENERAL_NAME_push(names, gen);
  }
  // The extension is encoded into the certificate, which keeps no pointer into names; the list can
  // be freed on success as well as on failure.
  if (ok) ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

// A new certificate with its private key, still as OpenSSL handles; ToPEM turns the pair into text
// for callers outside.
struct Issued {
  X509Ptr cert;
  KeyPtr key;
};

// Chooses the extension set in Issue. Only kServer makes use of the hosts argument.
enum class Usage { kCA, kServer, kClient };

// Issues a certificate for a new key; issuer null makes it self-signed.
platform::Result<Issued> Issue(const std::string& common_name,
                               const std::vector<std::string>& organizations,
                               const std::vector<std::string>& hosts, Usage usage, X509* issuer,
                               EVP_PKEY* issuer_key) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(SSLError("generating a key"));
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(SSLError("making a certificate"));
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // 127 random bits keep the serial non-negative and within 16 bytes, and make a clash between
  // certificates of one CA very unlikely without keeping a counter.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return std::unexpected(SSLError("making a serial number"));
  // An hour back, so clocks that differ a little still accept it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 365 days, or 31,536,000 seconds, from now; with the hour before now the whole window is 365
  // days and one hour.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& org : organizations)
    if (!AddName(name, "O", org)) return std::unexpected(SSLError("setting the subject"));
  if (!AddName(name, "CN", common_name)) return std::unexpected(SSLError("setting the subject"));
  // name points into cert itself, so a self-signed certificate gets its own subject as issuer. The
  // subject must therefore be complete by this step.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509* signer = issuer ? issuer : cert.get();
  // The order matters for a self-signed certificate: "keyid:always" copies the signer's subject
  // key identifier, and there the signer is this very certificate, so the identifier has to be
  // added first. The "hash" value in turn needs the public key set above.
  bool ok = AddExt(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  switch (usage) {
    case Usage::kCA:
      ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
           AddExt(cert.get(), signer, NID_key_usage,
                  "critical,digitalSignature,keyCertSign,cRLSign");
      break;
    case Usage::kServer:
      ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
           AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
           AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
           AddSANs(cert.get(), hosts);
      break;
    case Usage::kClient:
      ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
           AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
           AddExt(cert.get(), signer, NID_ext_key_usage, "clientAuth");
      break;
  }
  if (!ok) return std::unexpected(SSLError("adding certificate extensions"));
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, so zero or less is the failure case.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key.get(), EVP_sha256()) <= 0)
    return std::unexpected(SSLError("signing a certificate"));
  return Issued{std::move(cert), std::move(key)};
}

platform::Result<CertKey> ToPEM(const Issued& issued) {
  auto cert = CertPEM(issued.cert.get());
  if (!cert) return std::unexpected(cert.error());
  auto key = KeyPEM(issued.key.get());
  if (!key) return std::unexpected(key.error());
  return CertKey{std::move(*cert), std::move(*key)};
}

}  // namespace

platform::Result<X509Ptr> ParseCert(std::string_view pem) {
  // The BIO reads pem in place without copying it, which works because it is gone before this
  // function returns. The length is passed along, so the text needs no terminating null.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return std::unexpected(SSLError("reading a certificate"));
  return cert;
}

platform::Result<KeyPtr> ParseKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return std::unexpected(SSLError("reading a key"));
  return key;
}

}  // namespace internal

// Filled once by Create and only read afterwards. The PEM text is made up front, so CertPEM can
// return a reference and cannot fail.
struct CertificateAuthority::State {
  internal::X509Ptr cert;
  internal::KeyPtr key;
  std::string pem;
};

platform::Result<CertificateAuthority> CertificateAuthority::Create(
    const std::string& common_name) {
  // With no issuer and no issuer key, Issue signs the certificate with its own new key, which
  // makes it the root.
  auto issued = internal::Issue(common_name, {}, {}, internal::Usage::kCA, nullptr, nullptr);
  if (!issued) return std::unexpected(issued.error());
  auto pem = internal::CertPEM(issued->cert.get());
  if (!pem) return std::unexpected(pem.error());
  auto state = std::make_shared<State>(
      State{std::move(issued->cert), std::move(issued->key), std::move(*pem)});
  CertificateAuthority ca;
  ca.state_ = std::move(state);
  return ca;
}

const std::string& CertificateAuthority::CertPEM() const {
  return state_->pem;
}

platform::Result<CertKey> CertificateAuthority::IssueServer(
    const std::string& common_name, const std::vector<std::string>& hosts) const {
  // Clients check the host they dialled against the alternative names, so a server certificate
  // without any would match no address.
  if (hosts.empty()) return platform::Fail("a server certificate needs at least one host");
  auto issued = internal::Issue(common_name, {}, hosts, internal::Usage::kServer,
                                state_->cert.get(), state_->key.get());
  if (!issued) return std::unexpected(issued.error());
  return internal::ToPEM(*issued);
}

// The common name is what Authenticate in the router compares with a cluster's user; the
// organizations become O entries of the subject, which Kubernetes reads as groups.
platform::Result<CertKey> CertificateAuthority::IssueClient(
    const std::string& common_name, const std::vector<std::string>& organizations) const {
  auto issued = internal::Issue(common_name, organizations, {}, internal::Usage::kClient,
                                state_->cert.get(), state_->key.get());
  if (!issued) return std::unexpected(issued.error());
  return internal::ToPEM(*issued);
}

}  // namespace fleetsim
