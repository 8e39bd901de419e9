/*
 * Builds JSON pods by filling fixed text templates with values from a small pseudo-random
 * generator. WritePods holds the one generator and a text buffer, has Pod append one object at a
 * time, and hands the buffer to the file once it passes 1 MiB. The generator starts from a
 * constant and each draw moves it on, so adding or dropping a draw changes the values after it.
 * The JSON is put together in pieces, so a bracket opened in one piece may be closed in a later
 * one.
 */
#include "pods_generator.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace bench {

namespace {

// A linear congruential generator. Pass it by reference: a copy would give the same values again.
class Rng {
 public:
  // The product and sum wrap modulo 2^64, which is defined for unsigned types. The shift keeps the
  // upper 31 bits, as the low bits of such a generator repeat after short periods, so results lie
  // in 0 to 2^31 - 1.
  std::uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  // Gives 0 to n - 1; n must not be 0. The remainder favours small values slightly, which does not
  // matter for the small ranges used here.
  std::uint32_t Below(std::uint32_t n) { return Next() % n; }
  std::string Hex(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back("0123456789abcdef"[Below(16)]);
    return s;
  }

 private:
  std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

// Pod draws from this list and the two below with the literal sizes 10, 5 and 4, so a list that
// changes length needs its Below calls changed too.
const char* const kApps[] = {"checkout", "payments", "frontend", "catalog", "search",
                             "auth",     "ledger",   "gateway",  "metrics", "worker"};
const char* const kNamespaces[] = {"shop", "payments", "kube-system", "monitoring", "default"};
const char* const kImages[] = {"registry.example.com/shop/app:v1.42.0", "nginx:1.25.3",
                               "quay.io/prometheus/node-exporter:v1.7.0",
                               "ghcr.io/example/sidecar-proxy:2.3.1@sha256:0d4e"};

// Appends one whole object without a separator; the comma between pods is the caller's.
void Pod(std::string& o, Rng& r, std::size_t i) {
  const char* app = kApps[r.Below(10)];
  const char* ns = kNamespaces[r.Below(5)];
  const std::string rs = fmt::format("{}-{}", app, r.Hex(10));
  // The index follows parts of fixed length, so names differ between pods even if the random
  // digits repeat.
  const std::string name = fmt::format("{}-{}{}", rs, r.Hex(5), i);
  // The fixed leading digits keep each part in range without padding: draws of 4, 7, 3, 5 and 9
  // give 2024-05-17T03:15:29Z.
  const std::string ts = fmt::format("2024-0{}-1{}T0{}:1{}:2{}Z", 1 + r.Below(9), r.Below(10),
                                     r.Below(10), r.Below(10), r.Below(10));
  // In a format string {{ and }} print single braces and {} takes a value. The metadata object
  // stays open here and is closed by the piece with the owner references.
  fmt::format_to(
      std::back_inserter(o),
      R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"annotations":{{"kubectl.kubernetes.io/restartedAt":"{}","prometheus.io/scrape":"true","prometheus.io/port":"9102"}},"creationTimestamp":"{}","generateName":"{}-","labels":{{"app":"{}","pod-template-hash":"{}","tier":"backend"}},)",
      ts, ts, rs, app, r.Hex(10));
  o += R"("managedFields":[)";
  const int managers = 2 + static_cast<int>(r.Below(3));
  for (int m = 0; m < managers; ++m) {
    if (m) o += ',';
    fmt::format_to(
        std::back_inserter(o),
        R"({{"apiVersion":"v1","fieldsType":"FieldsV1","fieldsV1":{{"f:metadata":{{"f:generateName":{{}},"f:labels":{{".":{{}},"f:app":{{}},"f:pod-template-hash":{{}}}},"f:ownerReferences":{{".":{{}},"k:{{\"uid\":\"{}\"}}":{{}}}}}},"f:spec":{{"f:containers":{{"k:{{\"name\":\"app\"}}":{{".":{{}},"f:env":{{".":{{}},"k:{{\"name\":\"LOG_LEVEL\"}}":{{".":{{}},"f:name":{{}},"f:value":{{}}}}}},"f:image":{{}},"f:imagePullPolicy":{{}},"f:name":{{}},"f:resources":{{}}}}}},"f:dnsPolicy":{{}},"f:restartPolicy":{{}}}}}},"manager":"{}","operation":"Update","time":"{}"}})",
        r.Hex(32), m == 0 ? "kube-controller-manager" : "kubelet", ts);
  }
  fmt::format_to(
      std::back_inserter(o),
      R"(],"name":"{}","namespace":"{}","ownerReferences":[{{"apiVersion":"apps/v1","blockOwnerDeletion":true,"controller":true,"kind":"ReplicaSet","name":"{}","uid":"{}-{}-{}-{}-{}"}}],"resourceVersion":"{}","uid":"{}-{}-{}-{}-{}"}},)",
      name, ns, rs, r.Hex(8), r.Hex(4), r.Hex(4), r.Hex(4), r.Hex(12), r.Next(), r.Hex(8), r.Hex(4),
      r.Hex(4), r.Hex(4), r.Hex(12));
  o += R"("spec":{"containers":[)";
  // One to four containers. The count is used again for containerStatuses, so the names c0, c1 and
  // on match between spec and status.
  const int containers = 1 + static_cast<int>(r.Below(4));
  for (int c = 0; c < containers; ++c) {
    if (c) o += ',';
    fmt::format_to(std::back_inserter(o), R"({{"args":["--port=8080","--log-level=info"],"env":[)");
    // Five to twenty variables. Those at index 3, 7, 11 and so on refer to a secret, so a
    // container has at least one.
    const int envs = 5 + static_cast<int>(r.Below(16));
    for (int e = 0; e < envs; ++e) {
      if (e) o += ',';
      if (e % 4 == 3) {
        fmt::format_to(
            std::back_inserter(o),
            R"({{"name":"SECRET_{}","valueFrom":{{"secretKeyRef":{{"key":"password","name":"{}-db"}}}}}})",
            e, app);
      } else {
        fmt::format_to(std::back_inserter(o), R"({{"name":"VAR_{}_{}","value":"{}"}})", c, e,
                       r.Hex(4 + r.Below(24)));
      }
    }
    fmt::format_to(
        std::back_inserter(o),
        R"(],"image":"{}","imagePullPolicy":"IfNotPresent","livenessProbe":{{"failureThreshold":3,"httpGet":{{"path":"/healthz","port":8080,"scheme":"HTTP"}},"periodSeconds":10,"successThreshold":1,"timeoutSeconds":1}},"name":"c{}","ports":[{{"containerPort":8080,"name":"http","protocol":"TCP"}}],"resources":{{"limits":{{"cpu":"500m","memory":"512Mi"}},"requests":{{"cpu":"100m","memory":"128Mi"}}}},"terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File","volumeMounts":[{{"mountPath":"/var/run/secrets/kubernetes.io/serviceaccount","name":"kube-api-access-{}","readOnly":true}}]}})",
        kImages[r.Below(4)], c, r.Hex(5));
  }
  fmt::format_to(
      std::back_inserter(o),
      R"(],"dnsPolicy":"ClusterFirst","enableServiceLinks":true,"nodeName":"worker-{}","preemptionPolicy":"PreemptLowerPriority","priority":0,"restartPolicy":"Always","schedulerName":"default-scheduler","securityContext":{{}},"serviceAccount":"default","serviceAccountName":"default","terminationGracePeriodSeconds":30,"tolerations":[{{"effect":"NoExecute","key":"node.kubernetes.io/not-ready","operator":"Exists","tolerationSeconds":300}}],"volumes":[)",
      r.Below(200));
  // One to five volumes, the kind cycling by index: five give token, config map, empty directory,
  // token, config map.
  const int volumes = 1 + static_cast<int>(r.Below(5));
  for (int v = 0; v < volumes; ++v) {
    if (v) o += ',';
    switch (v % 3) {
      case 0:
        fmt::format_to(
            std::back_inserter(o),
            R"({{"name":"kube-api-access-{}","projected":{{"defaultMode":420,"sources":[{{"serviceAccountToken":{{"expirationSeconds":3607,"path":"token"}}}},{{"configMap":{{"items":[{{"key":"ca.crt","path":"ca.crt"}}],"name":"kube-root-ca.crt"}}}}]}}}})",
            r.Hex(5));
        break;
      case 1:
        fmt::format_to(
            std::back_inserter(o),
            R"({{"configMap":{{"defaultMode":420,"name":"{}-config"}},"name":"config"}})", app);
        break;
      default:
        o += R"({"emptyDir":{"sizeLimit":"1Gi"},"name":"scratch"})";
    }
  }
  fmt::format_to(
      std::back_inserter(o),
      R"(]}},"status":{{"conditions":[{{"lastProbeTime":null,"lastTransitionTime":"{}","status":"True","type":"Initialized"}},{{"lastProbeTime":null,"lastTransitionTime":"{}","status":"True","type":"Ready"}},{{"lastProbeTime":null,"lastTransitionTime":"{}","status":"True","type":"ContainersReady"}},{{"lastProbeTime":null,"lastTransitionTime":"{}","status":"True","type":"PodScheduled"}}],"containerStatuses":[)",
      ts, ts, ts, ts);
  for (int c = 0; c < containers; ++c) {
    if (c) o += ',';
    fmt::format_to(
        std::back_inserter(o),
        R"({{"containerID":"containerd://{}","image":"{}","imageID":"sha256:{}","lastState":{{}},"name":"c{}","ready":true,"restartCount":{},"started":true,"state":{{"running":{{"startedAt":"{}"}}}}}})",
        r.Hex(64), kImages[r.Below(4)], r.Hex(64), c, r.Below(5), ts);
  }
  fmt::format_to(
      std::back_inserter(o),
      R"(],"hostIP":"10.0.{}.{}","phase":"Running","podIP":"192.168.{}.{}","podIPs":[{{"ip":"192.168.{}.{}"}}],"qosClass":"Burstable","startTime":"{}"}}}})",
      r.Below(255), r.Below(255), r.Below(255), r.Below(255), r.Below(255), r.Below(255), ts);
}

}  // namespace

// Written and buffered bytes both count towards min_bytes, so the array ends with the first pod
// that reaches it. A minimum of 0 or 1 gives "[]", as the opening bracket is already one byte.
std::size_t WritePods(std::FILE* out, std::size_t min_bytes) {
  Rng r;
  std::string buf = "[";
  std::size_t written = 0;
  for (std::size_t i = 0; written + buf.size() < min_bytes; ++i) {
    // Tested on i and not on the buffer, which is empty after a flush in the middle of the array.
    if (i) buf += ',';
    Pod(buf, r, i);
    if (buf.size() > (1 << 20)) {
      written += std::fwrite(buf.data(), 1, buf.size(), out);
      buf.clear();
    }
  }
  buf += ']';
  written += std::fwrite(buf.data(), 1, buf.size(), out);
  return written;
}

}  // namespace bench
