// Access to Kubernetes API servers: client configuration as kubectl loads it,
// a thread-safe REST client, untyped objects, a registry of kinds with
// conversion into the few typed records the system reads, Poll and Retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform::kube {

// ---------------------------------------------------------------------------
// Coordinates

struct GroupVersionResource {
  std::string Group;  // "" is the core group
  std::string Version;
  std::string Resource;

  // "cluster.x-k8s.io/v1beta1, Resource=clusters"
  std::string String() const;
  bool operator==(const GroupVersionResource&) const = default;
};

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;

  // "v1" for the core group, else "group/version".
  std::string ApiVersion() const;
  auto operator<=>(const GroupVersionKind&) const = default;
};

// ---------------------------------------------------------------------------
// Configuration

struct ExecConfig {
  std::string Command;
  std::vector<std::string> Args;
  std::vector<std::pair<std::string, std::string>> Env;  // added to ours
  std::string ApiVersion;       // client.authentication.k8s.io/v1 or /v1beta1
  std::string InteractiveMode;  // "Never", "IfAvailable", "Always"
  bool ProvideClusterInfo = false;
  std::string InstallHint;
  // JSON of the cluster's "client.authentication.k8s.io/exec" extension,
  // passed on with provideClusterInfo; empty when there is none.
  std::string ClusterConfigJson;
};

// Everything needed to reach one API server. Certificates and keys are held
// in memory (PEM bytes), never as paths.
struct Config {
  std::string Host;  // server URL, path prefix included
  std::string CAData;
  bool Insecure = false;
  std::string TLSServerName;
  // The proxy of every request (the kubeconfig's proxy-url); empty: the
  // environment's, as platform::http::ProxyFor reads it.
  std::string ProxyURL;
  std::string CertData;  // client certificate
  std::string KeyData;   // client key
  std::string BearerToken;
  std::string BearerTokenFile;  // re-read for every request (rotated tokens)
  std::string Username;
  std::string Password;
  std::optional<ExecConfig> Exec;
  std::string Namespace;  // the context's namespace; informational
  double QPS = 0;         // 0: 20 requests per second
  int Burst = 0;          // 0: bursts of 30
  // The most a response body may hold once decoded; a larger one fails its
  // request. 0: the process's default (SetDefaultMaxResponseBytes).
  std::size_t MaxResponseBytes = 0;
};

// The cap on a decoded response body unless the Config sets one: far above
// any list this program reads, far below what a compressed answer can
// unfold to.
inline constexpr std::size_t kDefaultMaxResponseBytes = std::size_t{128} << 20;
// The setting that sets the cap, as the error of a larger body names it.
inline constexpr const char* kMaxResponseVariable = "OSTREL_API_MAX_RESPONSE_MIB";
// Sets the cap of every client made later from a Config that sets none
// (kDefaultMaxResponseBytes until then; 0 brings that back). The program
// sets it once at start-up, before its first client.
void SetDefaultMaxResponseBytes(std::size_t bytes);

struct LoadOptions {
  // Where a pod's service account is mounted.
  std::string ServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
};

// What a kubeconfig may use besides the data written into it.
struct KubeconfigPolicy {
  // Only inline data: certificates, keys, CAs and tokens in the document
  // itself ("*-data", "token"). Any entry of the document, chosen by the
  // context or not, that names a file (tokenFile, certificate-authority,
  // client-certificate, client-key), an auth-provider or an exec plugin
  // fails the whole document.
  bool DataOnly = false;
  // With DataOnly: exec plugins are allowed all the same.
  bool AllowExec = false;
};

// The variable that lets kubeconfigs from Secrets run exec plugins; a
// refusal of exec under DataOnly names it. Its callers read it.
inline constexpr const char* kAllowKubeconfigExecVariable = "OSTREL_ALLOW_KUBECONFIG_EXEC";

// The management connection's configuration: the files in KUBECONFIG
// (merged as kubectl merges them), else the in-cluster service account, else
// $HOME/.kube/config; the current context. Every form is allowed.
Result<Config> LoadConfig(const LoadOptions& options = {});
// The current context of a kubeconfig document; relative paths in it are
// taken from the working directory.
Result<Config> ConfigFromKubeconfig(std::string_view bytes, const KubeconfigPolicy& policy = {});
// The current context (or the named one) of a kubeconfig file; relative
// paths in it are taken from the file's folder.
Result<Config> ConfigFromKubeconfigFile(const std::string& path, const std::string& context = {},
                                        const KubeconfigPolicy& policy = {});

// ---------------------------------------------------------------------------
// Untyped objects

// One object as the server sent it: its complete JSON text, with apiVersion
// and kind set, plus its identity read from that text.
struct Object {
  std::string Json;
  std::string ApiVersion;
  std::string Kind;
  std::string Namespace;
  std::string Name;
};

// A listed resource: the list's apiVersion and kind ("ClusterList") and the
// items in the server's order, each carrying apiVersion and kind.
struct List {
  std::string ApiVersion;
  std::string Kind;
  std::vector<Object> Items;
};

// ---------------------------------------------------------------------------
// Typed records: only the fields the system reads. A record type T has
// `static GroupVersionKind Kind()` and a `Status DecodeRecord(const Fields&,
// T&)` beside it (found by argument-dependent lookup); modules above this
// one add the kinds of their own domain that way.

struct ObjectMeta {
  std::string Name;
  std::string Namespace;
  std::string UID;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
};

struct ObjectReference {
  std::string APIVersion;
  std::string Kind;
  std::string Namespace;
  std::string Name;
};

// The members of one object's JSON, as a record's decoder reads them. A path
// names nested members ({"spec", "replicas"}); an absent or null member
// leaves out untouched, one of another type fails naming the path.
class Fields {
 public:
  using Path = std::initializer_list<std::string_view>;

  Status String(Path path, std::string& out) const;
  Status OptString(Path path, std::optional<std::string>& out) const;
  Status Bool(Path path, bool& out) const;
  Status Int32(Path path, std::optional<std::int32_t>& out) const;
  Status StringMap(Path path, std::map<std::string, std::string>& out) const;
  // metadata: name, namespace, uid, labels, annotations.
  Status Meta(ObjectMeta& out) const;
  // An object reference: apiVersion, kind, namespace, name.
  Status Ref(Path path, std::optional<ObjectReference>& out) const;
  Status Ref(Path path, ObjectReference& out) const;

  struct Node;  // the parsed JSON, private to the module
  explicit Fields(const Node& node) : node_(&node) {}

 private:
  const Node* node_;
};

// v1 Secret
struct Secret {
  static GroupVersionKind Kind();
  ObjectMeta Metadata;
  std::map<std::string, std::string> Data;  // key to decoded bytes
};

// v1 Pod
struct Pod {
  static GroupVersionKind Kind();
  ObjectMeta Metadata;
  std::string Phase;  // status.phase
};

Status DecodeRecord(const Fields& fields, Secret& out);
Status DecodeRecord(const Fields& fields, Pod& out);

// ---------------------------------------------------------------------------
// Registry of kinds

class Scheme {
 public:
  // Fails on an empty kind, group-less version or a kind registered before.
  Status AddKnownType(const GroupVersionKind& gvk);
  bool Recognizes(const GroupVersionKind& gvk) const;
  // The registered kinds, ordered.
  std::vector<GroupVersionKind> Kinds() const;

 private:
  std::set<GroupVersionKind> kinds_;
};

// Adds the kinds of one group version and their List kinds.
Status AddWithLists(Scheme& scheme, std::string_view group, std::string_view version,
                    std::initializer_list<std::string_view> kinds);
// v1, apps/v1, ... (Secret, Pod, ...)
Status AddKubernetesBuiltins(Scheme& scheme);

namespace internal {

// Fails unless scheme registers the kind of apiVersion and kind.
Status CheckRegistered(const Scheme& scheme, std::string_view api_version, std::string_view kind);
// Fails unless apiVersion and kind are want's, else parses json and runs
// decode over it; the errors name want's kind and the object.
Status DecodeObject(const Object& object, const GroupVersionKind& want,
                    const std::function<Status(const Fields&)>& decode);
// Fails unless the list's apiVersion and kind are want's.
Status CheckListKind(const List& list, const GroupVersionKind& want);

}  // namespace internal

// Typed record of an untyped object; fails when the scheme lacks its kind
// (`no kind "Cluster" is registered for version "cluster.x-k8s.io/v1beta1"
// in scheme`) or the object is of another kind.
template <class T>
Result<T> Convert(const Scheme& scheme, const Object& object) {
  if (auto st = internal::CheckRegistered(scheme, object.ApiVersion, object.Kind); !st) {
    return std::unexpected(std::move(st.error()));
  }
  T out;
  auto st = internal::DecodeObject(
      object, T::Kind(), [&out](const Fields& fields) { return DecodeRecord(fields, out); });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// Typed records of an untyped list (its kind is T's kind + "List").
template <class T>
Result<std::vector<T>> ConvertList(const Scheme& scheme, const List& list) {
  if (auto st = internal::CheckRegistered(scheme, list.ApiVersion, list.Kind); !st) {
    return std::unexpected(std::move(st.error()));
  }
  if (auto st = internal::CheckListKind(list, T::Kind()); !st) {
    return std::unexpected(std::move(st.error()));
  }
  std::vector<T> out;
  out.reserve(list.Items.size());
  for (const auto& item : list.Items) {
    T typed;
    auto st = internal::DecodeObject(
        item, T::Kind(), [&typed](const Fields& fields) { return DecodeRecord(fields, typed); });
    if (!st) return std::unexpected(std::move(st.error()));
    out.push_back(std::move(typed));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Client

// A REST client of one API server. Copies share one connection pool and rate
// limiter; safe for use from several threads at once. No request has a
// deadline. It serves as both the typed and the dynamic client.
class Client {
 public:
  Client() = default;  // unusable until assigned from New
  static Result<Client> New(const Config& config);

  // One request without selector or limit; an empty namespace lists all.
  Result<List> ListObjects(const GroupVersionResource& gvr, std::string_view ns) const;
  // An empty name fails without a request.
  Result<Object> Get(const GroupVersionResource& gvr, std::string_view ns,
                     std::string_view name) const;
  Result<Secret> GetSecret(std::string_view ns, std::string_view name) const;
  // The Pods of one namespace matching a label selector, in the server's order.
  Result<std::vector<Pod>> ListPods(std::string_view ns, std::string_view label_selector) const;
  // The body of a successful GET of path (below the server URL), e.g. "/apis".
  Result<std::string> GetRaw(std::string_view path) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A client bound to a Scheme that finds each kind's resource through the
// server's discovery, done once when it is built.
class ObjectClient {
 public:
  ObjectClient() = default;
  static Result<ObjectClient> New(const Client& client, const Scheme& scheme);

  template <class T>
  Result<T> Get(std::string_view ns, std::string_view name) const {
    auto object = GetObject(T::Kind(), ns, name);
    if (!object) return std::unexpected(object.error());
    return Convert<T>(*scheme_, *object);
  }
  Result<Object> GetObject(const GroupVersionKind& gvk, std::string_view ns,
                           std::string_view name) const;
  // The resource that serves a kind, and whether it is namespaced.
  Result<std::pair<GroupVersionResource, bool>> ResourceFor(const GroupVersionKind& gvk) const;

 private:
  Client client_;
  const Scheme* scheme_ = nullptr;
  std::shared_ptr<const std::map<GroupVersionKind, std::pair<GroupVersionResource, bool>>> kinds_;
};

// ---------------------------------------------------------------------------
// Poll and Retry

// Time and randomness for Poll and Retry; tests inject their own.
struct Timer {
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::function<void(std::chrono::steady_clock::duration)> Sleep;
  std::function<double()> Random;  // uniform in [0, 1)
};
const Timer& RealTimer();

// Runs condition at once, then every interval (a run that takes longer
// delays the next one). Ends when it reports true, with its error, or with
// "timed out waiting for the condition" once timeout has passed.
Status Poll(std::chrono::steady_clock::duration interval,
            std::chrono::steady_clock::duration timeout,
            const std::function<Result<bool>()>& condition, const Timer& timer = RealTimer());

struct Backoff {
  int Steps = 1;  // attempts at most (at least one is made)
  std::chrono::steady_clock::duration Duration{};
  double Factor = 1.0;
  double Jitter = 0.0;
  std::chrono::steady_clock::duration Cap{};  // zero: none
};

// Up to Steps attempts of operation. After a failure that retriable accepts
// it sleeps Duration plus up to Jitter * Duration, then multiplies Duration
// by Factor (never beyond Cap). Returns on the first success, at once with a
// rejected error, and with the last error when the attempts run out.
Status Retry(const Backoff& backoff, const std::function<bool(const Error&)>& retriable,
             const std::function<Status()>& operation, const Timer& timer = RealTimer());

// ---------------------------------------------------------------------------
// Pieces exposed for tests.
namespace internal {

// The error of a failed API request from its HTTP status and body: the
// Status object's message and reason, else a message from the code.
Error ErrorFromResponse(long http_status, std::string_view body, std::string_view verb,
                        std::string_view resource, std::string_view name);

// An untyped list from a list response body.
Result<List> ParseList(std::string_view body);
Result<Object> ParseObject(std::string_view body);

}  // namespace internal

}  // namespace platform::kube
