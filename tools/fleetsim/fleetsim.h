// A simulated fleet of Kubernetes API servers for tests, tools and benchmarks:
// one HTTPS listener on 127.0.0.1 serves every cluster of a fleet file under
// its own path prefix (/clusters/ID), with generated certificates, tokens and
// kubeconfigs, fault injection and a record of every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace fleetsim {

// ---- Certificates -----------------------------------------------------------

struct CertKey {
  std::string cert_pem{};
  std::string key_pem{};
};

// An ECDSA P-256 certificate authority held in memory. Copies share the key.
class CertificateAuthority {
 public:
  static platform::Result<CertificateAuthority> Create(const std::string& common_name);

  const std::string& CertPEM() const;
  // A server certificate for the given hosts (IP addresses or DNS names, as
  // subject alternative names).
  platform::Result<CertKey> IssueServer(const std::string& common_name,
                                        const std::vector<std::string>& hosts) const;
  // A client certificate; organizations become the subject's O entries.
  platform::Result<CertKey> IssueClient(const std::string& common_name,
                                        const std::vector<std::string>& organizations) const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

// ---- The parsed fleet file --------------------------------------------------

enum class KubeconfigSecret {
  kPresent,    // "<name>-kubeconfig" with data "value"
  kMissing,    // no secret
  kNoValue,    // the secret exists without "value"
  kForbidden,  // reading it gives 403 Forbidden
};

struct ClusterSpec {
  std::string id{};  // path segment of its API server; unique in the fleet
  // Its Cluster object in the management cluster.
  std::string name{};
  std::string ns{};
  std::string uid{};
  std::string phase{};
  bool control_plane_ready = true;
  std::optional<std::string> ostrel_version{};  // nullopt: no OSTRELVERSION annotation
  std::string infrastructure_kind{};            // empty: no infrastructureRef
  bool cluster_object = true;                   // false: served, but no Cluster object
  KubeconfigSecret kubeconfig_secret = KubeconfigSecret::kPresent;
  std::string pod_phase = "Running";  // status.phase given to created pods
  // Blocks for other tools ("tessor", "corvane", "datastore", "x-..."), as YAML text.
  std::map<std::string, std::string> extensions{};
};

struct FleetSpec {
  std::string management{};  // id of the management cluster
  std::vector<ClusterSpec> clusters{};
  std::map<std::string, std::string> extensions{};  // fleet-wide blocks, as YAML text
  std::string base_dir{};  // where relative file paths of the fleet file start

  const ClusterSpec* Find(std::string_view id) const;
};

// ---- Faults -----------------------------------------------------------------

enum class FaultAction {
  kNone,      // answer normally (after the delay, if any)
  kStatus,    // answer `status` with a Status body
  kGarbage,   // 200 with a body that is not JSON
  kTruncate,  // the real response's head and a prefix of its body, then close
  kClose,     // the real response's head, then close before any body byte
  kHang,      // never answer until the fleet stops
  kGzipBomb,  // 200, gzip-encoded: `bomb_bytes` spaces in a body a thousand times smaller
};

struct Fault {
  std::string cluster{};      // cluster id; empty: every cluster
  std::string method{};       // "GET", ...; empty: any
  std::string path_prefix{};  // cluster-relative path ("/api/v1/..."); empty: any
  std::string path_regex{};   // POSIX extended regex searched in that path; empty: any
  std::chrono::milliseconds delay{0};
  FaultAction action = FaultAction::kNone;
  int status = 500;             // kStatus
  std::string message{};        // kStatus: the Status message; empty: a default
  std::size_t truncate_at = 0;  // kTruncate: bytes of body sent; 0: half
  int times = 0;                // applies to the first N matching requests; 0: all
  std::uint64_t bomb_bytes = std::uint64_t{1} << 30;  // kGzipBomb: the decoded size
};

// A gzip stream that decodes to n spaces (n rounded up to a multiple of
// 64 KiB), about a thousandth of n in size.
std::string GzipOfSpaces(std::uint64_t n);

// ---- Requests ---------------------------------------------------------------

enum class Auth { kNone, kClientCert, kToken, kRejected };
std::string_view AuthName(Auth auth);

struct RequestRecord {
  std::string cluster{};  // cluster id; empty for a Handle() route
  std::string method{};
  std::string path{};   // without the /clusters/ID prefix, e.g. "/api/v1/namespaces/x/pods"
  std::string query{};  // raw, without "?"
  Auth auth = Auth::kNone;
};

// ---- The fleet --------------------------------------------------------------

struct Options {
  std::string fleet_file{};  // a path; or
  std::string fleet_yaml{};  // the fleet as text (relative paths start at the working directory)
  std::string state_dir{};   // created when missing
  int port = 0;              // 0: ephemeral
  // The listener presents a certificate from a CA that no kubeconfig names.
  bool untrusted_server_cert = false;
};

enum class Credential { kClientCert, kToken };

class Fleet {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Parses the fleet, generates the certificates, starts listening and writes
  // "kubeconfig", "ca.crt", "fleet.yaml" and finally "port" into the state dir.
  static platform::Result<std::unique_ptr<Fleet>> Start(Options options);
  ~Fleet();  // stops the listener, releases hung requests, joins all threads
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  int Port() const;
  std::string BaseURL() const;  // https://127.0.0.1:PORT
  // BaseURL() + "/clusters/ID"; for the management cluster BaseURL() itself
  // (it answers under its /clusters/ID prefix as well).
  std::string ServerURL(std::string_view id) const;
  const std::string& CACertPEM() const;  // the CA that the kubeconfigs name
  std::string CACertPath() const;
  std::string ManagementKubeconfigPath() const;
  const std::string& StateDir() const;
  const FleetSpec& Spec() const;
  const CertificateAuthority& CA() const;

  platform::Result<std::string> Kubeconfig(std::string_view id,
                                           Credential credential = Credential::kClientCert) const;
  platform::Result<std::string> Token(std::string_view id) const;
  platform::Result<CertKey> ClientCertificate(std::string_view id) const;

  std::vector<RequestRecord> Requests() const;
  void ClearRequests();

  platform::Status SetFault(Fault fault);  // fails on a bad regex or unknown cluster
  void ClearFaults();

  // Objects as JSON or YAML text with apiVersion, kind and metadata.name.
  platform::Status AddObject(std::string_view id, std::string_view object);
  platform::Status DeleteObject(std::string_view id, std::string_view api_version,
                                std::string_view kind, std::string_view ns, std::string_view name);
  platform::Result<std::string> GetObject(std::string_view id, std::string_view api_version,
                                          std::string_view kind, std::string_view ns,
                                          std::string_view name) const;

  // Requests outside /clusters/ whose path starts with path_prefix and whose
  // method matches (empty: any) go to handler, ahead of the management
  // cluster that answers there otherwise; no authentication is applied.
  void Handle(std::string method, std::string path_prefix, Handler handler);

  struct Impl;

 private:
  explicit Fleet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fleetsim
