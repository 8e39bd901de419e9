/*
 * Generates made-up Kubernetes object lists as JSON and streams them into a gzip-compressed tar
 * file. A table pairs each list's name and object count with a function that appends one object's
 * text to a shared buffer. Every object draws from its own random generator, seeded by the list's
 * index and the object's index, so a list can be produced twice: once to learn the size the tar
 * header must carry, once to write it. The buffer is handed on only between objects. Names and
 * namespaces are computed from indices, which lets objects refer to one another without shared
 * tables.
 */
#include "result_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace bench {
namespace {

// splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  // Any seed will do, zero included, since Next adds an odd constant before it mixes.
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    // The state advances by a fixed odd step and wraps modulo 2^64, so it visits all 2^64 values
    // before it repeats. The lines below scramble a copy and leave s_ alone.
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. n must not be zero, because it is the divisor.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  // Both ends are included: Between(1, 3) is 1 + Below(3), so 1, 2 or 3. lo must not exceed hi, or
  // the unsigned subtraction wraps.
  std::size_t Between(std::size_t lo, std::size_t hi) { return lo + Below(hi - lo + 1); }
  bool OneIn(std::size_t n) { return Below(n) == 0; }

 private:
  std::uint64_t s_;
};

// Turns a pair of numbers into one well-spread value. For small a and for b below 2^40 the seeds
// of different pairs differ: the product keeps a in the bits from 40 upwards, and the exclusive or
// with b touches only the bits below. EmitList relies on this to give each object its own
// sequence.
std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  Rng r(a * 0x100000001b3ULL ^ b);
  return r.Next();
}

// The order matters. Entries 0 to 31 are nouns, and the builders pick names and keys from them
// with Below(32); DeploymentName uses entries 8 to 31. Entries 32 to 47 are filler that only
// running text draws. No word holds a quote or a backslash, so words can go into JSON strings
// unescaped.
constexpr std::array<std::string_view, 48> kWords = {
    "cluster", "node",    "pod",     "service",   "config",    "volume",   "network", "policy",
    "storage", "metrics", "gateway", "ingress",   "payment",   "checkout", "catalog", "search",
    "user",    "auth",    "session", "cache",     "queue",     "worker",   "stream",  "event",
    "order",   "ledger",  "report",  "billing",   "inventory", "shipping", "profile", "media",
    "the",     "of",      "is",      "specifies", "when",      "default",  "value",   "field",
    "must",    "be",      "a",       "valid",     "name",      "for",      "this",    "object"};

// A compact JSON text built from the front to the back. Strings are written
// as given: callers hand in text that needs no escaping, or escape it.
class Json {
 public:
  explicit Json(std::string& out) : o_(out) {}
  // Counts everything in the target string, including earlier objects that share the buffer, not
  // just what this writer has added. A size limit must therefore be set relative to the current
  // value.
  std::size_t size() const { return o_.size(); }

  Json& Obj() { return Open('{'); }
  Json& EndObj() { return Close('}'); }
  Json& Arr() { return Open('['); }
  Json& EndArr() { return Close(']'); }
  Json& Key(std::string_view k) {
    Sep();
    o_ += '"';
    o_ += k;
    o_ += "\":";
    // The value after a key takes no comma. Setting the flag makes the value's own Sep stay silent
    // and clear it again, so Key("a").Num(1).Key("b").Num(2) inside an object gives {"a":1,"b":2}.
    first_ = true;
    return *this;
  }
  Json& Str(std::string_view v) {
    Sep();
    o_ += '"';
    o_ += v;
    o_ += '"';
    return *this;
  }
  // The result is a JSON string even when the argument is a number: Strf("{}", 42) writes 42
  // inside quotes, the form Kubernetes uses for resourceVersion.
  template <class... Args>
  Json& Strf(fmt::format_string<Args...> f, Args&&... args) {
    Sep();
    o_ += '"';
    fmt::format_to(std::back_inserter(o_), f, std::forward<Args>(args)...);
    o_ += '"';
    return *this;
  }
  Json& Num(long long v) {
    Sep();
    fmt::format_to(std::back_inserter(o_), "{}", v);
    return *this;
  }
  Json& Bool(bool v) {
    Sep();
    o_ += v ? "true" : "false";
    return *this;
  }
  Json& Null() {
    Sep();
    o_ += "null";
    return *this;
  }
  Json& KV(std::string_view k, std::string_view v) { return Key(k).Str(v); }
  Json& KN(std::string_view k, long long v) { return Key(k).Num(v); }
  Json& KB(std::string_view k, bool v) { return Key(k).Bool(v); }
  Json& Empty(std::string_view k) { return Key(k).Obj().EndObj(); }
  // Words of the vocabulary joined by blanks, about n bytes.
  Json& Text(Rng& r, std::size_t n) {
    Sep();
    o_ += '"';
    AppendWords(r, n, " ");
    o_ += '"';
    return *this;
  }
  // Lines of a configuration file, about n bytes, escaped.
  Json& FileText(Rng& r, std::size_t n) {
    Sep();
    o_ += '"';
    // Measured after the opening quote, so n covers the content alone. Whole lines are added until
    // the end is reached, so the text can run over by part of a line; n of 0 gives an empty
    // string.
    const std::size_t end = o_.size() + n;
    while (o_.size() < end) {
      // The doubled backslashes put an escaped quote into the JSON text, and the end of the line
      // is likewise written as an escape. Once parsed, a line reads like node.service:
      // "cache-the-queue" followed by a newline.
      fmt::format_to(std::back_inserter(o_), "{}.{}: \\\"", kWords[r.Below(32)],
                     kWords[r.Below(32)]);
      AppendWords(r, r.Between(8, 60), "-");
      o_ += "\\\"\\n";
    }
    o_ += '"';
    return *this;
  }

 private:
  // A fresh container has no members yet, so the first one must come without a comma.
  Json& Open(char c) {
    Sep();
    o_ += c;
    first_ = true;
    return *this;
  }
  // The closed container is itself a member of the one around it, so the next sibling needs a
  // comma. That is why one flag is enough and no stack of levels is kept. Nothing checks that the
  // bracket matches the one opened, so callers must pair Obj with EndObj and Arr with EndArr.
  Json& Close(char c) {
    o_ += c;
    first_ = false;
    return *this;
  }
  // Must run once before each key and each value, and before an opening bracket, but not before a
  // closing one.
  void Sep() {
    if (!first_) o_ += ',';
    first_ = false;
  }
  void AppendWords(Rng& r, std::size_t n, std::string_view sep) {
    // Words are added whole until the target is reached, so the text ends at n bytes or up to one
    // separator and word beyond. With n of 0 nothing is added and no random number is drawn.
    const std::size_t end = o_.size() + n;
    bool first = true;
    while (o_.size() < end) {
      if (!first) o_ += sep;
      first = false;
      o_ += kWords[r.Below(kWords.size())];
    }
  }

  // Held by reference: the string must outlive the writer and must not be cleared while an object
  // is half written.
  std::string& o_;
  bool first_ = true;
};

// Each draw yields 16 digits and the surplus is cut off: n = 5 takes one draw and keeps its first
// 5 digits, n = 64 takes four draws.
std::string Hex(Rng& r, std::size_t n) {
  std::string s;
  while (s.size() < n) fmt::format_to(std::back_inserter(s), "{:016x}", r.Next());
  s.resize(n);
  return s;
}

// Cuts 32 digits into the usual groups of 8, 4, 4, 4 and 12. Only the layout is that of a UUID;
// the version and variant digits are as random as the rest.
std::string Uid(Rng& r) {
  std::string h = Hex(r, 32);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

// Days stop at 28 so that the date exists in every month. Times are drawn independently, so two
// timestamps in one object have no order between them.
std::string Time(Rng& r) {
  return fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}Z", r.Between(1, 12), r.Between(1, 28),
                     r.Below(24), r.Below(60), r.Below(60));
}

// Sizes of the generated cluster; scaled counts of these kinds.
struct Shape {
  // These serve as divisors when an index is mapped to its owner or namespace, so none may be
  // zero; Scaled guarantees at least 1. They must agree with the counts of the same kinds in
  // kLists, or computed names would point at objects that the lists do not hold.
  std::size_t namespaces, deployments, replicasets, pods;
};

std::string NamespaceName(std::size_t i) {
  return fmt::format("team-{:04}", i);
}
// The trailing number makes the name unique, as the two words repeat after 24 * 24 indices. For d
// = 30 the words are kWords[8 + 6] and kWords[8 + 1], which gives catalog-metrics-30.
std::string DeploymentName(std::size_t d) {
  return fmt::format("{}-{}-{}", kWords[8 + d % 24], kWords[8 + (d / 24) % 24], d);
}
// Depends on the index and the shape alone, so Pod and ReplicaSet arrive at the same name
// separately. Replica set 5003 of 5000 deployments belongs to deployment 3. The mask keeps 40
// bits, which is exactly the ten hex digits of the suffix.
std::string ReplicaSetName(std::size_t rs, const Shape& s) {
  return fmt::format("{}-{:010x}", DeploymentName(rs % s.deployments),
                     Mix(rs, 7) & 0xffffffffffULL);
}

// managedFields: the bulk of real metadata.
void ManagedFields(Json& j, Rng& r, int entries) {
  j.Key("managedFields").Arr();
  static constexpr std::array<std::string_view, 4> kManagers = {
      "kube-controller-manager", "kubelet", "helm", "kubectl-client-side-apply"};
  for (int e = 0; e < entries; ++e) {
    j.Obj().KV("manager", kManagers[r.Below(kManagers.size())]).KV("operation", "Update");
    j.KV("apiVersion", "v1").KV("time", Time(r)).KV("fieldsType", "FieldsV1");
    j.Key("fieldsV1").Obj();
    const std::size_t groups = r.Between(2, 5);
    for (std::size_t g = 0; g < groups; ++g) {
      // The "." member with an empty object is how managedFields marks the field itself as owned,
      // next to the fields inside it.
      j.Key(fmt::format("f:{}", kWords[r.Below(32)])).Obj().Empty(".");
      const std::size_t fields = r.Between(2, 8);
      for (std::size_t f = 0; f < fields; ++f) {
        // The running number keeps the keys within a group distinct even when the same word is
        // drawn twice.
        j.Key(fmt::format("f:{}{}", kWords[r.Below(32)], f)).Obj().EndObj();
      }
      j.EndObj();
    }
    j.EndObj();
    // Only the second entry is marked as a status update, so callers that ask for a single entry
    // get none.
    if (e == 1) j.KV("subresource", "status");
    j.EndObj();
  }
  j.EndArr();
}

void Labels(Json& j, Rng& r, std::string_view app, std::size_t extra) {
  j.Key("labels").Obj().KV("app", app).KV("app.kubernetes.io/name", app);
  for (std::size_t i = 0; i < extra; ++i) {
    // The index at the end of the key keeps the label keys unique, since words may repeat.
    j.Key(fmt::format("example.com/{}-{}", kWords[r.Below(32)], i)).Str(kWords[r.Below(32)]);
  }
  j.EndObj();
}

// Writes members into a metadata object that the caller has already opened, and leaves it open.
// The caller must close it, and may first add more, as Pod does with generateName and the owner
// reference. An empty ns stands for a cluster-scoped object and leaves the namespace out; managed
// of 0 leaves managedFields out.
void Metadata(Json& j, Rng& r, std::string_view name, std::string_view ns, std::size_t labels,
              int managed) {
  j.KV("name", name);
  if (!ns.empty()) j.KV("namespace", ns);
  j.KV("uid", Uid(r)).Key("resourceVersion").Strf("{}", r.Between(1000, 99999999));
  j.KV("creationTimestamp", Time(r));
  Labels(j, r, name, labels);
  j.Key("annotations").Obj().KV("checksum/config", Hex(r, 64));
  j.Key("kubectl.kubernetes.io/last-applied-configuration").Text(r, r.Between(0, 600));
  j.EndObj();
  if (managed > 0) ManagedFields(j, r, managed);
}

// Also writes into the open metadata object. The owner is tied by API version, kind and name; the
// uid is a fresh draw.
void OwnerReference(Json& j, Rng& r, std::string_view api, std::string_view kind,
                    std::string_view name) {
  j.Key("ownerReferences").Arr().Obj().KV("apiVersion", api).KV("kind", kind).KV("name", name);
  j.KV("uid", Uid(r)).KB("controller", true).KB("blockOwnerDeletion", true).EndObj().EndArr();
}

void Container(Json& j, Rng& r, std::string_view app, std::size_t c) {
  j.Obj().Key("name").Strf("{}-{}", app, c);
  j.Key("image").Strf("registry.example.com/{}/{}:v{}.{}.{}", kWords[r.Below(32)], app, r.Below(5),
                      r.Below(30), r.Below(100));
  j.Key("args").Arr();
  // n is drawn in the initializer, so the loop length is settled once. A draw in the condition
  // would pick a new limit at each step and shift all later random values. The other counted loops
  // follow the same pattern.
  for (std::size_t a = 0, n = r.Between(1, 5); a < n; ++a) {
    j.Strf("--{}-{}={}", kWords[r.Below(32)], a, r.Below(1000));
  }
  j.EndArr();
  j.Key("ports").Arr().Obj().KN("containerPort", static_cast<long long>(8000 + c));
  j.KV("name", "http").KV("protocol", "TCP").EndObj().EndArr();
  j.Key("env").Arr();
  for (std::size_t e = 0, n = r.Between(4, 14); e < n; ++e) {
    j.Obj().Key("name").Strf("{}_{}", kWords[r.Below(32)], e);
    // About a quarter of the variables refer to a secret, the rest carry their text inline.
    if (r.OneIn(4)) {
      j.Key("valueFrom").Obj().Key("secretKeyRef").Obj().Key("name").Strf("{}-secret", app);
      j.KV("key", kWords[r.Below(32)]).EndObj().EndObj();
    } else {
      j.Key("value").Text(r, r.Between(4, 80));
    }
    j.EndObj();
  }
  j.EndArr();
  j.Key("resources").Obj();
  // Quantities are multiples of 50m and 64Mi: limits run from 50m to 2000m and from 64Mi to
  // 4096Mi, the requests below from 50m to 500m and from 64Mi to 1024Mi.
  j.Key("limits")
      .Obj()
      .Key("cpu")
      .Strf("{}m", r.Between(1, 40) * 50)
      .Key("memory")
      .Strf("{}Mi", r.Between(1, 64) * 64);
  j.EndObj();
  j.Key("requests")
      .Obj()
      .Key("cpu")
      .Strf("{}m", r.Between(1, 10) * 50)
      .Key("memory")
      .Strf("{}Mi", r.Between(1, 16) * 64);
  j.EndObj().EndObj();
  j.Key("volumeMounts").Arr();
  j.Obj().KV("name", "config").KV("mountPath", "/etc/app").KB("readOnly", true).EndObj();
  j.Obj()
      .KV("name", "kube-api-access")
      .KV("mountPath", "/var/run/secrets/kubernetes.io/serviceaccount");
  j.KB("readOnly", true).EndObj().EndArr();
  for (std::string_view probe : {"livenessProbe", "readinessProbe"}) {
    j.Key(probe)
        .Obj()
        .Key("httpGet")
        .Obj()
        .KV("path", "/healthz")
        .KN("port", 8000)
        .KV("scheme", "HTTP");
    j.EndObj().KN("initialDelaySeconds", 10).KN("timeoutSeconds", 1).KN("periodSeconds", 10);
    j.KN("successThreshold", 1).KN("failureThreshold", 3).EndObj();
  }
  j.KV("terminationMessagePath", "/dev/termination-log").KV("terminationMessagePolicy", "File");
  j.KV("imagePullPolicy", "IfNotPresent");
  j.Key("securityContext").Obj().KB("runAsNonRoot", true).KB("readOnlyRootFilesystem", true);
  j.Key("capabilities").Obj().Key("drop").Arr().Str("ALL").EndArr().EndObj().EndObj();
  j.EndObj();
}

// Shared by real pods and by the pod templates of deployments and replica sets. Only a real pod is
// scheduled and gets a nodeName, since a template is not bound to any node.
void PodSpec(Json& j, Rng& r, std::string_view app, std::size_t containers, bool scheduled) {
  j.Key("spec").Obj().Key("volumes").Arr();
  j.Obj().KV("name", "kube-api-access").Key("projected").Obj().Key("sources").Arr();
  j.Obj().Key("serviceAccountToken").Obj().KN("expirationSeconds", 3607).KV("path", "token");
  j.EndObj().EndObj();
  j.Obj().Key("configMap").Obj().KV("name", "kube-root-ca.crt").Key("items").Arr().Obj();
  j.KV("key", "ca.crt").KV("path", "ca.crt").EndObj().EndArr().EndObj().EndObj();
  // 420 is the file mode 0644 in decimal (6 * 64 + 4 * 8 + 4), because JSON has no octal numbers.
  j.EndArr().KN("defaultMode", 420).EndObj().EndObj();
  // The name matches what ConfigMap gives the object with the deployment's index, so the volume
  // refers to a config map from the generated list.
  j.Obj().KV("name", "config").Key("configMap").Obj().Key("name").Strf("{}-config", app);
  j.KN("defaultMode", 420).EndObj().EndObj();
  if (r.OneIn(2)) j.Obj().KV("name", "data").Empty("emptyDir").EndObj();
  j.EndArr();
  j.Key("containers").Arr();
  for (std::size_t c = 0; c < containers; ++c) Container(j, r, app, c);
  j.EndArr();
  j.KV("restartPolicy", "Always").KN("terminationGracePeriodSeconds", 30);
  j.KV("dnsPolicy", "ClusterFirst").KV("serviceAccountName", app).KV("serviceAccount", app);
  // Draws from node-00000 to node-01999, the names the node list holds at scale 1.
  if (scheduled) j.Key("nodeName").Strf("node-{:05}", r.Below(2000));
  j.Empty("securityContext").KV("schedulerName", "default-scheduler");
  j.Key("tolerations").Arr();
  for (std::string_view t : {"not-ready", "unreachable"}) {
    j.Obj().Key("key").Strf("node.kubernetes.io/{}", t).KV("operator", "Exists");
    j.KV("effect", "NoExecute").KN("tolerationSeconds", 300).EndObj();
  }
  j.EndArr().KN("priority", 0).KB("enableServiceLinks", true);
  j.KV("preemptionPolicy", "PreemptLowerPriority").EndObj();
}

// Suits objects whose conditions are all met, as the status is fixed to True. Node writes its own
// list, because its pressure conditions must be False.
void Conditions(Json& j, Rng& r, std::initializer_list<std::string_view> types) {
  j.Key("conditions").Arr();
  for (auto t : types) {
    j.Obj().KV("type", t).KV("status", "True").Key("lastProbeTime").Null();
    j.KV("lastTransitionTime", Time(r));
    if (r.OneIn(3)) j.KV("reason", "MinimumReplicasAvailable").Key("message").Text(r, 60);
    j.EndObj();
  }
  j.EndArr();
}

void Pod(Json& j, Rng& r, std::size_t i, const Shape& s) {
  // Pods are dealt out to the replica sets in turn. With 20,000 replica sets, pod 20,007 belongs
  // to replica set 7, as pod 7 does; the random suffix of the name tells them apart.
  const std::size_t rs = i % s.replicasets;
  const std::string rs_name = ReplicaSetName(rs, s);
  const std::string name = fmt::format("{}-{}", rs_name, Hex(r, 5));
  const std::string app = DeploymentName(rs % s.deployments);
  // One pod in three has two or three containers, which averages 1.5 per pod. The count is kept
  // because the spec and the status below must list the same containers under the same names.
  const std::size_t containers = r.OneIn(3) ? r.Between(2, 3) : 1;
  j.Obj().KV("apiVersion", "v1").KV("kind", "Pod").Key("metadata").Obj();
  // The namespace comes from the replica set's index, by the same formula as in ReplicaSet, so a
  // pod lands in its owner's namespace.
  Metadata(j, r, name, NamespaceName(rs % s.namespaces), r.Between(2, 6), 2);
  j.KV("generateName", rs_name + "-");
  OwnerReference(j, r, "apps/v1", "ReplicaSet", rs_name);
  j.EndObj();
  PodSpec(j, r, app, containers, true);
  j.Key("status").Obj().KV("phase", "Running");
  Conditions(j, r, {"Initialized", "Ready", "ContainersReady", "PodScheduled"});
  j.Key("hostIP").Strf("10.0.{}.{}", r.Below(256), r.Below(256));
  // Kept in a variable because podIP and podIPs must show the same address.
  const std::string ip = fmt::format("10.{}.{}.{}", 100 + r.Below(100), r.Below(256), r.Below(256));
  j.KV("podIP", ip).Key("podIPs").Arr().Obj().KV("ip", ip).EndObj().EndArr();
  j.KV("startTime", Time(r)).Key("containerStatuses").Arr();
  for (std::size_t c = 0; c < containers; ++c) {
    j.Obj().Key("name").Strf("{}-{}", app, c).Key("state").Obj().Key("running").Obj();
    j.KV("startedAt", Time(r)).EndObj().EndObj().Empty("lastState").KB("ready", true);
    j.KN("restartCount", static_cast<long long>(r.Below(3)));
    j.Key("image").Strf("registry.example.com/{}:v1", app);
    j.Key("imageID").Strf("registry.example.com/{}@sha256:{}", app, Hex(r, 64));
    j.Key("containerID").Strf("containerd://{}", Hex(r, 64)).KB("started", true).EndObj();
  }
  j.EndArr().KV("qosClass", "Burstable").EndObj().EndObj();
}

// The metadata of a template has no name or uid, and its creationTimestamp is null, so it does not
// go through Metadata. One container is enough here.
void Template(Json& j, Rng& r, std::string_view app) {
  j.Key("template").Obj().Key("metadata").Obj().Key("creationTimestamp").Null();
  Labels(j, r, app, 2);
  j.EndObj();
  PodSpec(j, r, app, 1, false);
  j.EndObj();
}

void ReplicaSet(Json& j, Rng& r, std::size_t i, const Shape& s) {
  const std::string app = DeploymentName(i % s.deployments);
  const std::string name = ReplicaSetName(i, s);
  // The first replica set of each deployment is the current one and has 1 to 8 replicas. Later
  // ones play the old revisions that Kubernetes keeps at zero: with 5000 deployments, indices 5000
  // and up get 0.
  const long long replicas = i < s.deployments ? static_cast<long long>(r.Between(1, 8)) : 0;
  j.Obj().KV("apiVersion", "apps/v1").KV("kind", "ReplicaSet").Key("metadata").Obj();
  Metadata(j, r, name, NamespaceName(i % s.namespaces), 2, 1);
  OwnerReference(j, r, "apps/v1", "Deployment", app);
  j.EndObj().Key("spec").Obj().KN("replicas", replicas);
  j.Key("selector").Obj().Key("matchLabels").Obj().KV("app", app).EndObj().EndObj();
  Template(j, r, app);
  j.EndObj().Key("status").Obj().KN("replicas", replicas).KN("fullyLabeledReplicas", replicas);
  j.KN("readyReplicas", replicas).KN("availableReplicas", replicas);
  j.KN("observedGeneration", 3).EndObj().EndObj();
}

void Deployment(Json& j, Rng& r, std::size_t i, const Shape& s) {
  const std::string app = DeploymentName(i);
  // One draw is used for the spec and all status counts, so the rollout looks finished.
  const long long replicas = static_cast<long long>(r.Between(1, 8));
  j.Obj().KV("apiVersion", "apps/v1").KV("kind", "Deployment").Key("metadata").Obj();
  Metadata(j, r, app, NamespaceName(i % s.namespaces), 3, 2);
  j.EndObj().Key("spec").Obj().KN("replicas", replicas);
  j.Key("selector").Obj().Key("matchLabels").Obj().KV("app", app).EndObj().EndObj();
  Template(j, r, app);
  j.Key("strategy").Obj().KV("type", "RollingUpdate").Key("rollingUpdate").Obj();
  j.KV("maxUnavailable", "25%").KV("maxSurge", "25%").EndObj().EndObj();
  j.KN("revisionHistoryLimit", 10).KN("progressDeadlineSeconds", 600).EndObj();
  j.Key("status").Obj().KN("observedGeneration", 3).KN("replicas", replicas);
  j.KN("updatedReplicas", replicas).KN("readyReplicas", replicas).KN("availableReplicas", replicas);
  Conditions(j, r, {"Available", "Progressing"});
  j.EndObj().EndObj();
}

void Node(Json& j, Rng& r, std::size_t i, const Shape&) {
  const std::string name = fmt::format("node-{:05}", i);
  j.Obj().KV("apiVersion", "v1").KV("kind", "Node").Key("metadata").Obj();
  Metadata(j, r, name, "", 14, 3);
  j.EndObj().Key("spec").Obj().Key("podCIDR").Strf("10.{}.{}.0/24", 100 + i / 256, i % 256);
  j.Key("providerID").Strf("aws:///eu-west-1a/i-{}", Hex(r, 17)).EndObj();
  j.Key("status").Obj();
  for (std::string_view k : {"capacity", "allocatable"}) {
    j.Key(k).Obj().KV("cpu", "16").KV("ephemeral-storage", "104845292Ki");
    j.KV("hugepages-1Gi", "0").KV("hugepages-2Mi", "0").KV("memory", "65023532Ki");
    j.KV("pods", "110").EndObj();
  }
  j.Key("conditions").Arr();
  for (std::string_view t : {"MemoryPressure", "DiskPressure", "PIDPressure", "Ready"}) {
    j.Obj().KV("type", t).KV("status", t == "Ready" ? "True" : "False");
    j.KV("lastHeartbeatTime", Time(r)).KV("lastTransitionTime", Time(r));
    j.Key("reason").Strf("Kubelet{}", t).Key("message").Text(r, 50).EndObj();
  }
  j.EndArr().Key("addresses").Arr();
  j.Obj().KV("type", "InternalIP").Key("address").Strf("10.0.{}.{}", i / 256, i % 256).EndObj();
  j.Obj().KV("type", "Hostname").KV("address", name).EndObj().EndArr();
  j.Key("daemonEndpoints").Obj().Key("kubeletEndpoint").Obj().KN("Port", 10250).EndObj().EndObj();
  j.Key("nodeInfo").Obj().KV("machineID", Hex(r, 32)).KV("systemUUID", Uid(r));
  j.KV("bootID", Uid(r)).KV("kernelVersion", "6.1.0-18-cloud-amd64");
  j.KV("osImage", "Debian GNU/Linux 12 (bookworm)")
      .KV("containerRuntimeVersion", "containerd://1.7.13");
  j.KV("kubeletVersion", "v1.29.2").KV("kubeProxyVersion", "v1.29.2");
  j.KV("operatingSystem", "linux").KV("architecture", "amd64").EndObj();
  j.Key("images").Arr();
  for (std::size_t m = 0, n = r.Between(20, 60); m < n; ++m) {
    // The image is listed below under two names, one by digest and one by tag, so it is built
    // once.
    const std::string image = fmt::format("registry.example.com/{}/{}", kWords[r.Below(32)],
                                          DeploymentName(r.Below(5000)));
    j.Obj().Key("names").Arr().Strf("{}@sha256:{}", image, Hex(r, 64)).Strf("{}:v1", image);
    j.EndArr().KN("sizeBytes", static_cast<long long>(r.Between(1, 900) * 1000003)).EndObj();
  }
  j.EndArr().EndObj().EndObj();
}

// An OpenAPI schema of nested objects, stopping once the text passes stop_at.
void Schema(Json& j, Rng& r, int depth, std::size_t stop_at) {
  j.Obj().Key("description").Text(r, r.Between(40, 400));
  // Ends a branch in a plain type, either at the bottom or when the size limit is passed. In both
  // cases the object is closed properly, so the JSON stays well formed wherever the limit strikes.
  if (depth == 0 || j.size() >= stop_at) {
    static constexpr std::array<std::string_view, 4> kTypes = {"string", "integer", "boolean",
                                                               "string"};
    j.KV("type", kTypes[r.Below(kTypes.size())]);
    if (r.OneIn(4)) j.Key("enum").Arr().Str("Always").Str("Never").Str("IfNotPresent").EndArr();
    j.EndObj();
    return;
  }
  j.KV("type", "object").Key("properties").Obj();
  // The size is checked before each property, so after the limit the open levels only write their
  // closing parts. The walk goes depth first, so early properties may use up the whole budget and
  // n is just an upper bound.
  for (std::size_t p = 0, n = r.Between(3, 10); p < n && j.size() < stop_at; ++p) {
    j.Key(fmt::format("{}{}", kWords[r.Below(32)], p));
    Schema(j, r, depth - 1, stop_at);
  }
  j.EndObj();
  if (r.OneIn(3)) j.Key("required").Arr().Str("name").EndArr();
  j.EndObj();
}

void CustomResourceDefinition(Json& j, Rng& r, std::size_t i, const Shape&) {
  // The index at the end makes the kind unique: i = 40 gives kWords[8], kWords[1] and 40, so
  // storagenode40.
  const std::string kind = fmt::format("{}{}{}", kWords[i % 32], kWords[(i / 32) % 32], i);
  const std::string group = fmt::format("{}.example.com", kWords[r.Below(32)]);
  j.Obj().KV("apiVersion", "apiextensions.k8s.io/v1").KV("kind", "CustomResourceDefinition");
  j.Key("metadata").Obj();
  // Kubernetes requires a definition to be named plural.group, hence the same "s" as in the plural
  // below.
  Metadata(j, r, kind + "s." + group, "", 2, 1);
  j.EndObj().Key("spec").Obj().KV("group", group).Key("names").Obj().KV("plural", kind + "s");
  j.KV("singular", kind).KV("kind", kind).KV("listKind", kind + "List").EndObj();
  j.KV("scope", "Namespaced").Key("versions").Arr();
  // Mostly tens of kilobytes, a few very large ones.
  const std::size_t budget =
      r.OneIn(8) ? r.Between(400'000, 1'400'000) : r.Between(30'000, 220'000);
  const std::size_t versions = r.Between(1, 3);
  for (std::size_t v = 0; v < versions; ++v) {
    // Exactly one version may be the storage version. It is the first, v1beta1, which
    // storedVersions below repeats.
    j.Obj().Key("name").Strf("v1beta{}", v + 1).KB("served", true).KB("storage", v == 0);
    j.Key("schema").Obj().Key("openAPIV3Schema");
    // The limit is an absolute buffer size, so the current size is added. A budget of 90,000 over
    // 3 versions lets each schema grow by 30,000 bytes from where it starts. Even the smallest
    // share, 30,000 / 3, is well above one description, so the top level is always an object with
    // properties.
    Schema(j, r, 6, j.size() + budget / versions);
    j.EndObj().Key("subresources").Obj().Empty("status").EndObj().EndObj();
  }
  j.EndArr().Key("conversion").Obj().KV("strategy", "None").EndObj().EndObj();
  j.Key("status").Obj().Key("storedVersions").Arr().Str("v1beta1").EndArr();
  Conditions(j, r, {"NamesAccepted", "Established"});
  j.EndObj().EndObj();
}

void ConfigMap(Json& j, Rng& r, std::size_t i, const Shape& s) {
  j.Obj().KV("apiVersion", "v1").KV("kind", "ConfigMap").Key("metadata").Obj();
  Metadata(j, r, fmt::format("{}-config", DeploymentName(i)), NamespaceName(i % s.namespaces), 1,
           1);
  j.EndObj().Key("data").Obj();
  for (std::size_t k = 0, n = r.Between(1, 6); k < n; ++k) {
    // Mostly small settings; now and then a dashboard or a rules file.
    const std::size_t size = r.OneIn(20) ? r.Between(20'000, 120'000) : r.Between(100, 4'000);
    // The number in the file name keeps the keys of one map distinct.
    j.Key(fmt::format("{}-{}.yaml", kWords[r.Below(32)], k)).FileText(r, size);
  }
  j.EndObj().EndObj();
}

void Namespace(Json& j, Rng& r, std::size_t i, const Shape&) {
  j.Obj().KV("apiVersion", "v1").KV("kind", "Namespace").Key("metadata").Obj();
  Metadata(j, r, NamespaceName(i), "", 4, 1);
  j.EndObj().Key("spec").Obj().Key("finalizers").Arr().Str("kubernetes").EndArr().EndObj();
  j.Key("status").Obj().KV("phase", "Active").EndObj().EndObj();
}

void Service(Json& j, Rng& r, std::size_t i, const Shape& s) {
  const std::string app = DeploymentName(i % s.deployments);
  const std::string ip = fmt::format("172.20.{}.{}", r.Below(256), r.Below(256));
  j.Obj().KV("apiVersion", "v1").KV("kind", "Service").Key("metadata").Obj();
  // Several services can share a deployment, so the service's own index is added to the name.
  Metadata(j, r, fmt::format("{}-{}", app, i), NamespaceName(i % s.namespaces), 2, 1);
  j.EndObj().Key("spec").Obj().Key("ports").Arr();
  for (std::size_t p = 0, n = r.Between(1, 3); p < n; ++p) {
    j.Obj().Key("name").Strf("port-{}", p).KV("protocol", "TCP");
    j.KN("port", static_cast<long long>(80 + p)).KN("targetPort", static_cast<long long>(8000 + p));
    j.EndObj();
  }
  j.EndArr().Key("selector").Obj().KV("app", app).EndObj().KV("clusterIP", ip);
  j.Key("clusterIPs").Arr().Str(ip).EndArr().KV("type", r.OneIn(10) ? "LoadBalancer" : "ClusterIP");
  j.KV("sessionAffinity", "None").Key("ipFamilies").Arr().Str("IPv4").EndArr();
  j.KV("ipFamilyPolicy", "SingleStack").KV("internalTrafficPolicy", "Cluster").EndObj();
  j.Key("status").Obj().Empty("loadBalancer").EndObj().EndObj();
}

void Rules(Json& j, Rng& r, std::size_t lo, std::size_t hi) {
  j.Key("rules").Arr();
  // lo and hi bound the number of rules. Reading verbs are in each rule, and about one rule in
  // three also allows writing.
  for (std::size_t k = 0, n = r.Between(lo, hi); k < n; ++k) {
    j.Obj().Key("apiGroups").Arr().Strf("{}.example.com", kWords[r.Below(32)]).EndArr();
    j.Key("resources").Arr();
    for (std::size_t x = 0, m = r.Between(1, 6); x < m; ++x) j.Strf("{}s", kWords[r.Below(32)]);
    j.EndArr().Key("verbs").Arr().Str("get").Str("list").Str("watch");
    if (r.OneIn(3)) j.Str("create").Str("update").Str("patch").Str("delete");
    j.EndArr().EndObj();
  }
  j.EndArr();
}

void ClusterRole(Json& j, Rng& r, std::size_t i, const Shape&) {
  j.Obj().KV("apiVersion", "rbac.authorization.k8s.io/v1").KV("kind", "ClusterRole");
  j.Key("metadata").Obj();
  Metadata(j, r, fmt::format("system:{}-{}", kWords[i % 32], i), "", 2, 1);
  j.EndObj();
  Rules(j, r, 3, 15);
  j.EndObj();
}

void Role(Json& j, Rng& r, std::size_t i, const Shape& s) {
  j.Obj().KV("apiVersion", "rbac.authorization.k8s.io/v1").KV("kind", "Role");
  j.Key("metadata").Obj();
  Metadata(j, r, fmt::format("{}-reader-{}", kWords[i % 32], i), NamespaceName(i % s.namespaces), 1,
           1);
  j.EndObj();
  Rules(j, r, 1, 6);
  j.EndObj();
}

// An empty ns means a cluster-wide binding: it refers to a ClusterRole, and its subjects come from
// the first 100 namespaces. Otherwise the binding refers to a Role and its subjects live in the
// binding's own namespace.
void Binding(Json& j, Rng& r, std::size_t i, std::string_view kind, std::string_view ns) {
  j.Obj().KV("apiVersion", "rbac.authorization.k8s.io/v1").KV("kind", kind);
  j.Key("metadata").Obj();
  Metadata(j, r, fmt::format("{}-binding-{}", kWords[i % 32], i), ns, 1, 1);
  j.EndObj().Key("roleRef").Obj().KV("apiGroup", "rbac.authorization.k8s.io");
  j.KV("kind", ns.empty() ? "ClusterRole" : "Role").Key("name").Strf("{}-{}", kWords[i % 32], i);
  j.EndObj().Key("subjects").Arr();
  for (std::size_t k = 0, n = r.Between(1, 3); k < n; ++k) {
    j.Obj().KV("kind", "ServiceAccount").Key("name").Strf("{}-{}", kWords[r.Below(32)], k);
    // ns is copied into a string because both branches need one type. The temporary lives until
    // the end of the statement, long enough for KV to append it.
    j.KV("namespace", ns.empty() ? NamespaceName(r.Below(100)) : std::string(ns)).EndObj();
  }
  j.EndArr().EndObj();
}

void ClusterRoleBinding(Json& j, Rng& r, std::size_t i, const Shape&) {
  Binding(j, r, i, "ClusterRoleBinding", "");
}

void RoleBinding(Json& j, Rng& r, std::size_t i, const Shape& s) {
  Binding(j, r, i, "RoleBinding", NamespaceName(i % s.namespaces));
}

void CSIDriver(Json& j, Rng& r, std::size_t i, const Shape&) {
  j.Obj().KV("apiVersion", "storage.k8s.io/v1").KV("kind", "CSIDriver").Key("metadata").Obj();
  Metadata(j, r, fmt::format("{}.csi.example.com", kWords[i % 32]), "", 1, 1);
  j.EndObj().Key("spec").Obj().KB("attachRequired", true).KB("podInfoOnMount", false);
  j.Key("volumeLifecycleModes").Arr().Str("Persistent").EndArr().EndObj().EndObj();
}

// Files the processing skips: events are no result file.
void Event(Json& j, Rng& r, std::size_t i, const Shape& s) {
  j.Obj().KV("apiVersion", "v1").KV("kind", "Event").Key("metadata").Obj();
  Metadata(j, r, fmt::format("event-{}", i), NamespaceName(i % s.namespaces), 0, 1);
  j.EndObj().KV("reason", "Scheduled").Key("message").Text(r, r.Between(40, 300));
  j.KV("type", "Normal").KN("count", static_cast<long long>(r.Between(1, 50))).EndObj();
}

using ObjectFn = void (*)(Json&, Rng&, std::size_t, const Shape&);

struct ListFile {
  std::string_view name;
  std::size_t count;  // at scale 1
  ObjectFn object;
};

// The order is the order in the archive, and the position is part of each object's seed. Inserting
// or moving a row therefore changes the contents of the lists behind it. The counts of namespaces,
// deployments, replica sets and pods are repeated in WriteResultArchive and must be changed
// together.
constexpr std::array<ListFile, 14> kLists = {{
    {"core_v1_namespaces.json", 2'000, Namespace},
    {"core_v1_nodes.json", 2'000, Node},
    {"apiextensions.k8s.io_v1_customresourcedefinitions.json", 1'500, CustomResourceDefinition},
    {"apps_v1_deployments.json", 5'000, Deployment},
    {"apps_v1_replicasets.json", 20'000, ReplicaSet},
    {"core_v1_pods.json", 100'000, Pod},
    {"core_v1_services.json", 10'000, Service},
    {"core_v1_configmaps.json", 20'000, ConfigMap},
    {"rbac.authorization.k8s.io_v1_clusterrolebindings.json", 3'000, ClusterRoleBinding},
    {"rbac.authorization.k8s.io_v1_rolebindings.json", 10'000, RoleBinding},
    {"rbac.authorization.k8s.io_v1_clusterroles.json", 1'500, ClusterRole},
    {"rbac.authorization.k8s.io_v1_roles.json", 5'000, Role},
    {"storage.k8s.io_v1_csidrivers.json", 5, CSIDriver},
    {"core_v1_events.json", 30'000, Event},
}};

// Rounds to the nearest whole number but never below 1, so no list is empty and no divisor in
// Shape is zero: 1500 at 0.25 gives 375, while 5 at 0.01 rounds to 0 and becomes 1. The scale must
// not be negative.
std::size_t Scaled(std::size_t n, double scale) {
  return std::max<std::size_t>(
      1, static_cast<std::size_t>(std::llround(static_cast<double>(n) * scale)));
}

// Calls sink with consecutive pieces of the list's text; returns its size.
std::uint64_t EmitList(std::size_t list, std::size_t count, const Shape& shape,
                       const std::function<bool(std::string_view)>& sink) {
  constexpr std::size_t kPiece = 1 << 20;
  std::string buf;
  // An object is finished before the size is checked, so the buffer passes kPiece by up to one
  // object. The extra room spares most reallocations.
  buf.reserve(2 * kPiece);
  std::uint64_t total = 0;
  auto flush = [&] {
    total += buf.size();
    // The sink gets a view of the buffer, valid only during the call, as the text is cleared right
    // after.
    bool ok = sink(buf);
    buf.clear();
    return ok;
  };
  buf += '[';
  for (std::size_t i = 0; i < count; ++i) {
    // Each object gets a new Json that knows nothing of the one before, so the comma between
    // objects is written here.
    if (i > 0) buf += ',';
    Json j(buf);
    // Seeding per object makes its text independent of how much randomness earlier objects used,
    // and lets a second pass repeat it.
    Rng r(Mix(list + 1, i));
    kLists[list].object(j, r, i, shape);
    // Flushing inside an object would upset the size limits that Schema takes from the buffer. A
    // return of 0 means the sink refused; it cannot be mistaken for a size, since even an empty
    // list has its two brackets.
    if (buf.size() >= kPiece && !flush()) return 0;
  }
  buf += ']';
  if (!flush()) return 0;
  return total;
}

class Writer {
 public:
  explicit Writer(const std::string& path) : a_(archive_write_new(), archive_write_free) {
    // Filter and format must be set before the file is opened. The chain stops at the first
    // failure, so the message comes from the step that went wrong.
    ok_ = archive_write_add_filter_gzip(a_.get()) == ARCHIVE_OK &&
          archive_write_set_format_pax_restricted(a_.get()) == ARCHIVE_OK &&
          archive_write_open_filename(a_.get(), path.c_str()) == ARCHIVE_OK;
    if (!ok_) Report(path);
  }
  bool ok() const { return ok_; }

  // Starts an entry. Exactly size bytes must follow through Data before the next entry or Close,
  // because the tar header with the size is written first.
  bool Begin(const std::string& path, std::uint64_t size) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname(e.get(), path.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    // A fixed time keeps the clock out of the entry headers.
    archive_entry_set_mtime(e.get(), 1'700'000'000, 0);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return Report(path);
    return true;
  }
  bool Data(std::string_view data) {
    // libarchive takes no more bytes than the header announced and returns the number it took, so
    // surplus data shows up here as a short count.
    if (archive_write_data(a_.get(), data.data(), data.size()) !=
        static_cast<la_ssize_t>(data.size())) {
      return Report("data");
    }
    return true;
  }
  bool File(const std::string& path, std::string_view content) {
    return Begin(path, content.size()) && Data(content);
  }
  // Writes the end of the tar and the last compressed bytes, so some write errors appear only now.
  // Releasing the handle in the destructor would lose that result, so a caller must call this to
  // know that the archive is complete.
  bool Close() { return archive_write_close(a_.get()) == ARCHIVE_OK || Report("close"); }

 private:
  // Always returns false, so that callers can report and fail in one expression.
  bool Report(std::string_view what) {
    fmt::print(stderr, "cannot write the archive ({}): {}\n", what,
               archive_error_string(a_.get()) ? archive_error_string(a_.get()) : "unknown");
    return false;
  }

  std::unique_ptr<archive, decltype(&archive_write_free)> a_;
  bool ok_ = false;
};

}  // namespace

// Writes the run description, the lists and the log in that order. Each failure path returns an
// empty vector and leaves what was already written at path.
std::vector<GeneratedFile> WriteResultArchive(const std::string& path, double scale) {
  Writer w(path);
  if (!w.ok()) return {};
  std::vector<GeneratedFile> files;
  // The same base counts as in kLists, passed through the same rounding, so indices reduced by the
  // shape stay within the lists.
  const Shape shape{Scaled(2'000, scale), Scaled(5'000, scale), Scaled(20'000, scale),
                    Scaled(100'000, scale)};

  const std::string run =
      fmt::format(R"({{"tool":"tessor","scale":{},"lists":{}}})", scale, kLists.size());
  files.push_back({"results/meta/run.json", run.size()});
  if (!w.File(files.back().path, run)) return {};

  for (std::size_t l = 0; l < kLists.size(); ++l) {
    const std::size_t count = Scaled(kLists[l].count, scale);
    // The header needs the size: a first pass counts, a second one writes.
    const std::uint64_t size = EmitList(l, count, shape, [](std::string_view) { return true; });
    // Events are the one list not marked as a result file. The run description and the log keep
    // the default of false as well.
    files.push_back(
        {fmt::format("results/resources/{}", kLists[l].name), size, kLists[l].object != Event});
    if (!w.Begin(files.back().path, size)) return {};
    // One comparison covers two failures: a refused write returns 0, and a second pass of
    // different length would not fit the size in the header.
    if (EmitList(l, count, shape, [&](std::string_view piece) { return w.Data(piece); }) != size) {
      return {};
    }
  }

  std::string log;
  // The log names the files so far and not itself, because its own size is known only once its
  // text is complete.
  for (const auto& f : files) log += fmt::format("collected {} ({} bytes)\n", f.path, f.size);
  files.push_back({"results/logs/tessor.log", log.size()});
  if (!w.File(files.back().path, log) || !w.Close()) return {};
  return files;
}

}  // namespace bench
