/*
 * Makes the contents of a results archive, either generated for a cluster of a given size or read
 * from a folder, and writes them as a gzipped tar to an open descriptor. Generation first makes
 * the cluster-wide objects, which also yields the list of namespaces, and then one set of files
 * for each namespace. Names and uids are hashed from what identifies an object, so equal input
 * gives equal contents and references between objects match without a lookup. Writing chains two
 * libarchive writers, tar into gzip, so that headers built by hand can be put into the stream.
 */
#include "fake-tessor/results.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace faketessor {
namespace {

constexpr std::string_view kCreated = "2024-03-01T08:00:00Z";
constexpr std::string_view kStarted = "2024-03-01T08:05:00Z";

// FNV-1a over 64 bits, where the multiplication wraps by design. The caller passes the starting
// state, so one hash can seed the next. Iterating as unsigned char keeps bytes above 127 from
// being sign-extended.
std::uint64_t Fnv(std::string_view s, std::uint64_t h) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// A uid that depends on the object's identity alone.
std::string Uid(std::string_view cluster, std::string_view kind, std::string_view ns,
                std::string_view name) {
  // The second hash starts from the first, which gives 128 bits to draw on. The groups take the
  // top 32 bits of a, the next 16 and the low 12, then the top 12 and the low 48 bits of b. The
  // fixed 4 and a in the third and fourth group give the shape of a version 4 UUID.
  std::string key = fmt::format("{}/{}/{}/{}", cluster, kind, ns, name);
  std::uint64_t a = Fnv(key, 14695981039346656037ULL), b = Fnv(key, a);
  return fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", a >> 32, (a >> 16) & 0xffff,
                     a & 0xfff, (b >> 52) & 0xfff, b & 0xffffffffffffULL);
}

std::string Hash(std::string_view s, int len) {
  constexpr std::string_view kChars = "bcdfghjklmnpqrstvwxz2456789";
  std::uint64_t h = Fnv(s, 14695981039346656037ULL);
  std::string out;
  // Writes h in base 27, lowest digit first. 64 bits fill at most 14 characters; after that h is 0
  // and the rest are `b`, as at the end of the 16 and 20 character ids of the pods.
  for (int i = 0; i < len; ++i, h /= kChars.size()) out += kChars[h % kChars.size()];
  return out;
}

// Returns the "metadata" member without braces around it, ready to stand inside an object. An
// empty ns leaves the namespace out, as cluster-wide objects need. extra is raw JSON members
// without a leading comma. resourceVersion falls between 1000 and 9999 and depends on the name
// alone.
std::string Meta(std::string_view cluster, std::string_view kind, std::string_view ns,
                 std::string_view name, std::string_view extra = {}) {
  std::string m = fmt::format(R"("metadata":{{"name":"{}",)", name);
  if (!ns.empty()) m += fmt::format(R"("namespace":"{}",)", ns);
  m += fmt::format(R"("uid":"{}","resourceVersion":"{}","creationTimestamp":"{}")",
                   Uid(cluster, kind, ns, name), 1000 + Fnv(name, 7) % 9000, kCreated);
  if (!extra.empty()) m += fmt::format(",{}", extra);
  return m + "}";
}

std::string Array(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, ","));
}

// Counts from 1, so index 0 is "node-1". The node objects and the pods' nodeName both come from
// here and so agree.
std::string NodeName(int i) {
  return fmt::format("node-{}", i + 1);
}

void ClusterScoped(const Generate& g, std::string_view c, std::vector<std::string>& namespaces,
                   std::vector<ResultFile>& out) {
  std::vector<std::string> ns_objs;
  for (int i = 0; i < g.namespaces; ++i) {
    namespaces.push_back(fmt::format("team-{}", i + 1));
    const std::string& n = namespaces.back();
    ns_objs.push_back(fmt::format(
        R"({{"apiVersion":"v1","kind":"Namespace",{},"spec":{{"finalizers":["kubernetes"]}},"status":{{"phase":"Active"}}}})",
        Meta(c, "Namespace", "", n,
             fmt::format(R"("labels":{{"kubernetes.io/metadata.name":"{}"}})", n))));
  }
  std::vector<std::string> nodes;
  for (int i = 0; i < g.nodes; ++i) {
    std::string n = NodeName(i);
    // Node i has the address 10.0.0.(10 + i); Namespaced repeats that formula for a pod's hostIP,
    // so the two must change together. The kinds "machine" and "boot" only make those ids differ
    // from the node's own uid.
    nodes.push_back(fmt::format(
        R"({{"apiVersion":"v1","kind":"Node",{},"spec":{{"providerID":"fleetsim://{}/{}","podCIDR":"10.244.{}.0/24"}},)"
        R"("status":{{"capacity":{{"cpu":"4","memory":"16374584Ki","pods":"110"}},"allocatable":{{"cpu":"4","memory":"16272184Ki","pods":"110"}},)"
        R"("conditions":[{{"type":"Ready","status":"True","lastHeartbeatTime":"{}","lastTransitionTime":"{}","reason":"KubeletReady","message":"kubelet is posting ready status"}}],)"
        R"("addresses":[{{"type":"InternalIP","address":"10.0.0.{}"}},{{"type":"Hostname","address":"{}"}}],)"
        R"("nodeInfo":{{"machineID":"{}","systemUUID":"{}","bootID":"{}","kernelVersion":"5.15.0-91-generic","osImage":"Ubuntu 22.04.3 LTS","containerRuntimeVersion":"containerd://1.7.2","kubeletVersion":"v1.28.4","kubeProxyVersion":"v1.28.4","operatingSystem":"linux","architecture":"amd64"}}}}}})",
        Meta(
            c, "Node", "", n,
            fmt::format(
                R"("labels":{{"kubernetes.io/hostname":"{}","kubernetes.io/os":"linux","kubernetes.io/arch":"amd64"}})",
                n)),
        c, n, i, kStarted, kCreated, 10 + i, n, Hash(n, 12), Uid(c, "machine", "", n),
        Uid(c, "boot", "", n)));
  }
  constexpr std::string_view kDir = "resources/cluster/";
  out.push_back({fmt::format("{}core_v1_namespaces.json", kDir), Array(ns_objs)});
  out.push_back({fmt::format("{}core_v1_nodes.json", kDir), Array(nodes)});
  out.push_back(
      {fmt::format("{}apiextensions.k8s.io_v1_customresourcedefinitions.json", kDir),
       Array({fmt::format(
           R"({{"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",{},"spec":{{"group":"example.ostrel.dev","names":{{"kind":"Widget","listKind":"WidgetList","plural":"widgets","singular":"widget"}},"scope":"Namespaced",)"
           R"("versions":[{{"name":"v1","served":true,"storage":true,"schema":{{"openAPIV3Schema":{{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}}}}]}},"status":{{"acceptedNames":{{"kind":"Widget","plural":"widgets"}},"storedVersions":["v1"]}}}})",
           Meta(c, "CustomResourceDefinition", "", "widgets.example.ostrel.dev"))})});
  out.push_back(
      {fmt::format("{}rbac.authorization.k8s.io_v1_clusterroles.json", kDir),
       Array({fmt::format(
           R"({{"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole",{},"rules":[{{"apiGroups":["example.ostrel.dev"],"resources":["widgets"],"verbs":["get","list","watch"]}}]}})",
           Meta(c, "ClusterRole", "", "widget-viewer"))})});
  out.push_back(
      {fmt::format("{}rbac.authorization.k8s.io_v1_clusterrolebindings.json", kDir),
       Array({fmt::format(
           R"({{"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRoleBinding",{},"roleRef":{{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"widget-viewer"}},"subjects":[{{"apiGroup":"rbac.authorization.k8s.io","kind":"Group","name":"system:authenticated"}}]}})",
           Meta(c, "ClusterRoleBinding", "", "widget-viewer"))})});
  out.push_back(
      {fmt::format("{}storage.k8s.io_v1_csidrivers.json", kDir),
       Array({fmt::format(
           R"({{"apiVersion":"storage.k8s.io/v1","kind":"CSIDriver",{},"spec":{{"attachRequired":true,"podInfoOnMount":false,"volumeLifecycleModes":["Persistent"],"fsGroupPolicy":"ReadWriteOnceWithFSType","storageCapacity":false,"requiresRepublish":false,"seLinuxMount":false}}}})",
           Meta(c, "CSIDriver", "", "csi.fleetsim.ostrel.dev"))})});
}

void Namespaced(const Generate& g, std::string_view c, const std::string& ns, int index,
                std::vector<ResultFile>& out) {
  const int replicas = g.pods_per_namespace;
  // Computed with the same four arguments that Meta passes to Uid for the Deployment and the
  // ReplicaSet. The owner references below therefore carry the uids those objects really have;
  // changing a kind or name in one place only would break the chain.
  const std::string dep_uid = Uid(c, "Deployment", ns, "web");
  const std::string rs = "web-" + Hash(fmt::format("{}/{}", c, ns), 9);
  const std::string rs_uid = Uid(c, "ReplicaSet", ns, rs);
  // Goes into the objects as an argument, not as a format string, so its braces are single. It has
  // no braces around it; the callers' "spec" supplies them.
  constexpr std::string_view kPodSpec =
      R"("containers":[{"name":"web","image":"nginx:1.25.3","ports":[{"name":"http","containerPort":80,"protocol":"TCP"}],"resources":{"requests":{"cpu":"100m","memory":"64Mi"}},"volumeMounts":[{"name":"config","mountPath":"/etc/nginx/conf.d"}]}],"volumes":[{"name":"config","configMap":{"name":"web-config","defaultMode":420}},{"name":"cache","emptyDir":{}}])";
  std::string status_counts = fmt::format(
      R"("replicas":{0},"readyReplicas":{0},"availableReplicas":{0},"observedGeneration":1)",
      replicas);
  // A format string, unlike kPodSpec, hence the doubled braces. It is filled in twice, with the
  // Deployment for the ReplicaSet and with the ReplicaSet for the pods, and needs fmt::runtime
  // because it is not a constant.
  std::string owner =
      R"("ownerReferences":[{{"apiVersion":"apps/v1","kind":"{}","name":"{}","uid":"{}","controller":true,"blockOwnerDeletion":true}}])";
  std::string dir = fmt::format("resources/ns/{}/", ns);

  out.push_back(
      {dir + "apps_v1_deployments.json",
       Array({fmt::format(
           R"({{"apiVersion":"apps/v1","kind":"Deployment",{},"spec":{{"replicas":{},"selector":{{"matchLabels":{{"app":"web"}}}},"template":{{"metadata":{{"labels":{{"app":"web"}}}},"spec":{{{}}}}},"strategy":{{"type":"RollingUpdate","rollingUpdate":{{"maxUnavailable":"25%","maxSurge":"25%"}}}}}},"status":{{{},"updatedReplicas":{}}}}})",
           Meta(c, "Deployment", ns, "web", R"("generation":1,"labels":{"app":"web"})"), replicas,
           kPodSpec, status_counts, replicas)})});
  out.push_back(
      {dir + "apps_v1_replicasets.json",
       Array({fmt::format(
           R"({{"apiVersion":"apps/v1","kind":"ReplicaSet",{},"spec":{{"replicas":{},"selector":{{"matchLabels":{{"app":"web"}}}},"template":{{"metadata":{{"labels":{{"app":"web"}}}},"spec":{{{}}}}}}},"status":{{{},"fullyLabeledReplicas":{}}}}})",
           Meta(c, "ReplicaSet", ns, rs,
                fmt::format(R"("generation":1,"labels":{{"app":"web"}},{})",
                            fmt::format(fmt::runtime(owner), "Deployment", "web", dep_uid))),
           replicas, kPodSpec, status_counts, replicas)})});
  std::vector<std::string> pods;
  for (int i = 0; i < replicas; ++i) {
    std::string name = fmt::format("{}-{}", rs, Hash(fmt::format("{}/{}/{}", c, ns, i), 5));
    // Spreads the pods over the nodes in turn, starting one node further for each namespace: with
    // 3 nodes and index 1, pods 0, 1 and 2 land on node-2, node-3 and node-1. With no nodes the
    // name is empty, and the max below keeps the hostIP from dividing by 0.
    std::string node = g.nodes > 0 ? NodeName((index + i) % g.nodes) : "";
    // substr(4) drops "web-" from the ReplicaSet's name, leaving the hash as the pod-template-hash
    // label. The last part of podIP runs from 2 to 251 and then starts over.
    pods.push_back(fmt::format(
        R"({{"apiVersion":"v1","kind":"Pod",{},"spec":{{{},"nodeName":"{}","restartPolicy":"Always","serviceAccountName":"default","schedulerName":"default-scheduler"}},)"
        R"("status":{{"phase":"Running","hostIP":"10.0.0.{}","podIP":"10.244.{}.{}","startTime":"{}","qosClass":"Burstable",)"
        R"("conditions":[{{"type":"Ready","status":"True","lastTransitionTime":"{}"}}],)"
        R"("containerStatuses":[{{"name":"web","ready":true,"started":true,"restartCount":0,"image":"docker.io/library/nginx:1.25.3","imageID":"docker.io/library/nginx@sha256:{}","containerID":"containerd://{}","state":{{"running":{{"startedAt":"{}"}}}}}}]}}}})",
        Meta(c, "Pod", ns, name,
             fmt::format(R"("labels":{{"app":"web","pod-template-hash":"{}"}},{})", rs.substr(4),
                         fmt::format(fmt::runtime(owner), "ReplicaSet", rs, rs_uid))),
        kPodSpec, node, 10 + (index + i) % std::max(g.nodes, 1), index % 250, 2 + i % 250, kStarted,
        kStarted, Hash(name, 16), Hash(name + "c", 20), kStarted));
  }
  out.push_back({dir + "core_v1_pods.json", Array(pods)});
  out.push_back(
      {dir + "core_v1_services.json",
       Array({fmt::format(
           R"({{"apiVersion":"v1","kind":"Service",{},"spec":{{"type":"ClusterIP","clusterIP":"10.96.{}.{}","clusterIPs":["10.96.{}.{}"],"ports":[{{"name":"http","port":80,"targetPort":80,"protocol":"TCP"}}],"selector":{{"app":"web"}},"sessionAffinity":"None","ipFamilies":["IPv4"]}},"status":{{"loadBalancer":{{}}}}}})",
           Meta(c, "Service", ns, "web", R"("labels":{"app":"web"})"), index / 250,
           10 + index % 240, index / 250, 10 + index % 240)})});
  // In the raw string \n is a backslash and an n, which is the escape JSON needs for a line feed.
  // The name web-config is the one the volume in kPodSpec refers to.
  out.push_back(
      {dir + "core_v1_configmaps.json",
       Array({fmt::format(
           R"({{"apiVersion":"v1","kind":"ConfigMap",{},"data":{{"default.conf":"server {{\n  listen 80;\n  location / {{ root /usr/share/nginx/html; }}\n}}\n"}}}})",
           Meta(c, "ConfigMap", ns, "web-config"))})});
  out.push_back(
      {dir + "rbac.authorization.k8s.io_v1_roles.json",
       Array({fmt::format(
           R"({{"apiVersion":"rbac.authorization.k8s.io/v1","kind":"Role",{},"rules":[{{"apiGroups":[""],"resources":["configmaps"],"verbs":["get","list"]}}]}})",
           Meta(c, "Role", ns, "config-reader"))})});
  out.push_back(
      {dir + "rbac.authorization.k8s.io_v1_rolebindings.json",
       Array({fmt::format(
           R"({{"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding",{},"roleRef":{{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"config-reader"}},"subjects":[{{"kind":"ServiceAccount","name":"default","namespace":"{}"}}]}})",
           Meta(c, "RoleBinding", ns, "config-reader"), ns)})});
}

// A gzip archive being written, and the entry header it reuses.
struct ArchiveWriter {
  struct ArchiveDeleter {
    void operator()(archive* p) const { archive_write_free(p); }
  };
  struct EntryDeleter {
    void operator()(archive_entry* p) const { archive_entry_free(p); }
  };
  std::unique_ptr<archive, ArchiveDeleter> a{archive_write_new()};
  std::unique_ptr<archive_entry, EntryDeleter> entry{archive_entry_new()};
};

}  // namespace

std::vector<ResultFile> GenerateResults(const Generate& size, std::string_view cluster_id) {
  std::vector<ResultFile> out;
  std::vector<std::string> namespaces;
  ClusterScoped(size, cluster_id, namespaces, out);
  for (size_t i = 0; i < namespaces.size(); ++i)
    Namespaced(size, cluster_id, namespaces[i], static_cast<int>(i), out);
  out.push_back(
      {"meta/query-time.json", fmt::format(R"({{"cluster":"{}","namespaces":{},"started":"{}"}})",
                                           cluster_id, namespaces.size(), kStarted)});
  out.push_back({"meta/run.log", fmt::format("fake-tessor: collected cluster {}\n", cluster_id)});
  return out;
}

// Loads each regular file whole into memory, with its path relative to the folder. Sorting by path
// makes the archive's order independent of the order in which the file system lists its entries.
platform::Result<std::vector<ResultFile>> ReadResults(const std::string& folder) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  std::vector<ResultFile> out;
  stdfs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return platform::Failf("results folder {}: {}", folder, ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return platform::Failf("results folder {}: {}", folder, ec.message());
    // Directories are skipped here; WriteArchive derives their entries from the file paths, so an
    // empty folder does not show up in the archive.
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    // Copying an empty file sets the fail bit on ss, not on in. The test below looks at in, so an
    // empty file passes with empty content while one that could not be opened is reported.
    ss << in.rdbuf();
    if (!in) return platform::Failf("cannot read {}", it->path().string());
    out.push_back({stdfs::relative(it->path(), folder).string(), ss.str()});
  }
  std::sort(out.begin(), out.end(),
            [](const ResultFile& a, const ResultFile& b) { return a.path < b.path; });
  return out;
}

namespace {

// Octal with a NUL where it fits, else base-256 as GNU tar writes big numbers.
void PutNumber(std::string& block, std::size_t at, std::size_t len, std::uint64_t n) {
  // A field of len bytes takes at most len - 1 octal digits, and its last byte stays the NUL it
  // was. 0644 in 8 bytes becomes "0000644"; 12 bytes reach 11 digits, up to 8589934591.
  std::string octal = fmt::format("{:o}", n);
  if (octal.size() < len) {
    block.replace(at, len - 1, fmt::format("{:0>{}}", octal, len - 1));
    return;
  }
  // The high bit of the first byte marks base-256; the other bytes hold n with the highest byte
  // first. 1 TiB needs 14 octal digits, so in a 12-byte field it takes this form, with a 1 at
  // offset 6 and zeros after it.
  block[at] = static_cast<char>(0x80);
  for (std::size_t i = len - 1; i > 0; --i, n >>= 8) block[at + i] = static_cast<char>(n & 0xff);
}

// A GNU sparse entry by hand: the header, then only the data at its end.
// libarchive's writers would take every byte of the holes as data, which
// for a tebibyte takes hours.
std::string SparseEntry(const std::string& path, std::uint64_t size, std::string_view tail) {
  // Needs size to be no smaller than tail, or the subtraction for the data offset would wrap;
  // WriteArchive calls it only when it is larger. The replacements keep the block at 512 bytes,
  // and a path is cut after 99 bytes to leave room for a NUL.
  std::string h(512, '\0');
  h.replace(0, std::min<std::size_t>(path.size(), 99), path.substr(0, 99));
  PutNumber(h, 100, 8, 0644);
  PutNumber(h, 108, 8, 0);
  PutNumber(h, 116, 8, 0);
  // The size field counts the bytes stored in the archive, not the file's length. For 1 TiB with a
  // tail of one byte it is 1, the data region starts at 1099511627775 with length 1, and the full
  // 1099511627776 goes in the field at 483.
  PutNumber(h, 124, 12, tail.size());
  PutNumber(h, 136, 12, 1709280000);
  h[156] = 'S';
  h.replace(257, 8, std::string_view("ustar  \0", 8));
  PutNumber(h, 386, 12, size - tail.size());  // the one data region
  PutNumber(h, 398, 12, tail.size());
  PutNumber(h, 483, 12, size);
  // The checksum is the sum over the header with its own field read as eight blanks. It must
  // therefore come after all the other fields, and the digits replace the blanks only once the sum
  // is taken.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  h.replace(148, 8, fmt::format("{:06o}", sum) + std::string(1, '\0') + " ");
  std::string data(tail);
  // Pads the data to whole 512-byte blocks: 1 becomes 512, 513 becomes 1024, 0 stays 0.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return h + data;
}

}  // namespace

platform::Status WriteArchive(int fd, const std::vector<ResultFile>& files) {
  // The tar stream is written unblocked into a raw gzip stream, so that
  // sparse entries made by hand can go between libarchive's own.
  ArchiveWriter gz;
  // Declared after gz so that it is freed first: freeing a writer that is still open can close it,
  // which sends bytes through on_write to gz's archive, and that must still exist.
  ArchiveWriter w;
  if (!gz.a || !gz.entry || !w.a || !w.entry) return platform::Fail("libarchive: out of memory");
  archive* out = gz.a.get();
  archive* a = w.a.get();
  archive_entry* entry = w.entry.get();
  // Asks the tar writer for its error first, then the gzip writer, since a failed write to the
  // descriptor may be recorded only there.
  auto fail = [&] {
    const char* e = archive_error_string(a);
    if (e == nullptr) e = archive_error_string(out);
    return platform::Failf("writing the archive: {}", e != nullptr ? e : "unknown error");
  };
  archive_entry_set_pathname(gz.entry.get(), "raw");
  archive_entry_set_filetype(gz.entry.get(), AE_IFREG);
  if (archive_write_add_filter_gzip(out) != ARCHIVE_OK ||
      archive_write_set_format_raw(out) != ARCHIVE_OK ||
      archive_write_open_fd(out, fd) != ARCHIVE_OK ||
      archive_write_header(out, gz.entry.get()) != ARCHIVE_OK)
    return fail();
  auto raw = [out](const void* data, std::size_t n) {
    return n == 0 || archive_write_data(out, data, n) == static_cast<la_ssize_t>(n);
  };
  // Captures nothing so that it converts to the C callback type. The gzip writer arrives as the
  // client data that archive_write_open is given.
  auto on_write = [](archive*, void* self, const void* data, std::size_t n) -> la_ssize_t {
    archive* o = static_cast<archive*>(self);
    return archive_write_data(o, data, n);
  };
  // Zero bytes per block turns off the tar writer's blocking, so its output reaches the gzip
  // writer at once. With blocking on, a sparse entry sent straight to that writer could overtake
  // tar bytes still waiting in the buffer.
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK ||
      archive_write_open(a, out, nullptr, on_write, nullptr) != ARCHIVE_OK)
    return fail();
  std::set<std::string> dirs;
  auto write = [&](std::string_view data) {
    return data.empty() ||
           archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
  };
  // Writes one entry, of the first kind that applies: sparse when sparse_size exceeds the
  // content's length, then hard link, else a directory or file with its content. A sparse_size of
  // 0 therefore means a plain entry.
  auto add = [&](const std::string& path, bool dir, std::string_view content,
                 std::int64_t sparse_size, const std::string& hard_link) {
    const auto tail = static_cast<std::int64_t>(content.size());
    if (sparse_size > tail) {
      const std::string bytes = SparseEntry(path, static_cast<std::uint64_t>(sparse_size), content);
      // Finishing the previous entry first writes its padding up to the block boundary. The
      // handmade header has to start on that boundary to be read as one.
      return archive_write_finish_entry(a) == ARCHIVE_OK && raw(bytes.data(), bytes.size());
    }
    // The one entry object is used again and again, so a hard link target left from the last call
    // would otherwise carry over.
    archive_entry_clear(entry);
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, dir ? 0755 : 0644);
    archive_entry_set_mtime(entry, 1709280000, 0);
    if (!hard_link.empty()) {
      archive_entry_set_hardlink(entry, hard_link.c_str());
      archive_entry_set_size(entry, 0);
      return archive_write_header(a, entry) == ARCHIVE_OK;
    }
    archive_entry_set_size(entry, tail);
    if (archive_write_header(a, entry) != ARCHIVE_OK) return false;
    return write(content);
  };
  for (const auto& f : files) {
    // Writes the parent directories before the file, outermost first and each once per archive:
    // for meta/links/000/x these are meta/, meta/links/ and meta/links/000/. insert reports
    // whether a path is new. Files with parents off skip the loop.
    for (size_t slash = f.path.find('/'); f.parents && slash != std::string::npos;
         slash = f.path.find('/', slash + 1)) {
      std::string dir = f.path.substr(0, slash + 1);
      if (dirs.insert(dir).second && !add(dir, true, {}, 0, {})) return fail();
    }
    if (!add(f.path, false, f.content, f.sparse_size, f.hard_link)) return fail();
  }
  // The tar writer must be closed first, because closing it still sends the end-of-archive blocks
  // to the gzip writer. Closing that one then ends the gzip stream.
  if (archive_write_close(a) != ARCHIVE_OK || archive_write_close(out) != ARCHIVE_OK) return fail();
  return {};
}

// Writes a valid gzip stream whose tar content breaks off: one header that names the given size,
// followed by only 4096 bytes of `[`, 4608 bytes in all. There is no padding and no end-of-archive
// block, so a reader that trusts the header runs out of data.
platform::Status WriteClaimOnlyArchive(int fd, const std::string& path, std::int64_t size) {
  // A ustar header by hand: libarchive's tar writers would pad the entry to
  // its full size when the data stops short.
  std::string header(512, '\0');
  auto field = [&](std::size_t at, std::size_t len, std::string_view text) {
    header.replace(at, std::min(len, text.size()), text.substr(0, len));
  };
  field(0, 100, path);
  field(100, 8, "0000644");
  field(108, 8, "0000000");
  field(116, 8, "0000000");
  // Eleven octal digits leave the NUL at the end of the field, which holds for sizes up to
  // 8589934591. There is no base-256 form here as in PutNumber.
  field(124, 12, fmt::format("{:011o}", size));
  field(136, 12, fmt::format("{:011o}", 1709280000));
  field(148, 8, "        ");
  header[156] = '0';
  field(257, 6, std::string_view("ustar\0", 6));
  field(263, 2, "00");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  field(148, 8, fmt::format("{:06o}", sum) + std::string(1, '\0') + " ");
  const std::string stream = header + std::string(4096, '[');

  ArchiveWriter w;
  if (!w.a || !w.entry) return platform::Fail("libarchive: out of memory");
  archive* a = w.a.get();
  archive_entry* entry = w.entry.get();
  auto fail = [&] { return platform::Failf("writing the archive: {}", archive_error_string(a)); };
  // The raw format adds nothing of its own: the gzip stream holds exactly
  // the bytes above.
  archive_entry_set_pathname(entry, "raw");
  archive_entry_set_filetype(entry, AE_IFREG);
  // The close belongs in the chain because compressed data may still be buffered until then, and a
  // failure to write it would otherwise go unreported.
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_format_raw(a) != ARCHIVE_OK || archive_write_open_fd(a, fd) != ARCHIVE_OK ||
      archive_write_header(a, entry) != ARCHIVE_OK ||
      archive_write_data(a, stream.data(), stream.size()) !=
          static_cast<la_ssize_t>(stream.size()) ||
      archive_write_close(a) != ARCHIVE_OK)
    return fail();
  return {};
}

}  // namespace faketessor
