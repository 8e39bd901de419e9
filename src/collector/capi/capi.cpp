/*
 * Reads Cluster API objects in a namespace through the dynamic client and returns them either as
 * typed records or as one JSON text. Each read logs what it asks for, sends the request and adds a
 * line of context to a failure. The typed reads then convert the object with the scheme, which is
 * checked after the request, so a failed request is reported ahead of a missing scheme. The JSON
 * read needs no scheme.
 */
#include "collector/capi/capi.h"

#include "platform/log/log.h"

namespace collector::capi {

namespace plog = platform::log;
namespace kube = platform::kube;

GroupVersionResource ResourceOf(const schemas::RecordKind& kind) {
  return {std::string(kind.group), std::string(kind.version), std::string(kind.resource)};
}

// A name the registry lacks does not compile: it is read at compile time.
constexpr const schemas::RecordKind& kClusterKind = *schemas::FindRecordKind("Cluster");
// Filled at run time from the registry's entry, unlike that entry itself, so a static initialiser
// in another source file must not count on it being ready.
const GroupVersionResource ClusterGVR = ResourceOf(kClusterKind);
const GroupVersionResource KubeadmControlPlaneGVR{"controlplane.cluster.x-k8s.io", "v1beta1",
                                                  "kubeadmcontrolplanes"};
const GroupVersionResource MachineDeploymentGVR{"cluster.x-k8s.io", "v1beta1",
                                                "machinedeployments"};

namespace {

using platform::WithContext;

// An error in the given result is passed on as it is, because the caller has already added context
// to it; failures that arise here get theirs here.
template <class T>
platform::Result<T> Typed(const kube::Scheme* scheme, platform::Result<kube::Object> object) {
  if (!object) return std::unexpected(object.error());
  if (!scheme) return WithContext<T>(platform::Fail("the collector has no scheme"));
  return WithContext(kube::Convert<T>(*scheme, *object));
}

}  // namespace

platform::Result<std::vector<Cluster>> Collector::GetClusters(std::string_view ns) const {
  plog::Info("Getting cluster list under namespace: {}", ns);
  auto list = WithContext(Client.ListObjects(ClusterGVR, ns));
  if (!list) return std::unexpected(list.error());
  if (!Scheme)
    return WithContext<std::vector<Cluster>>(platform::Fail("the collector has no scheme"));
  return WithContext(kube::ConvertList<Cluster>(*Scheme, *list));
}

platform::Result<std::string> Collector::GetResourcesListInJSON(const GroupVersionResource& gvr,
                                                                std::string_view ns) const {
  plog::Info("Getting the resource list of [{}] in JSON format under namespace {}", gvr.String(),
             ns);
  auto list = WithContext(Client.ListObjects(gvr, ns));
  if (!list) return std::unexpected(list.error());
  // Two brackets, then each item's text plus a comma. Items of 10 and 20 bytes reserve 2 + 11 + 21
  // = 34 for a text of 33, so appending does not reallocate; an empty list gives "[]".
  size_t size = 2;
  for (const auto& item : list->Items) size += item.Json.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < list->Items.size(); ++i) {
    if (i > 0) out += ',';
    // The item's text goes in unparsed, so the array is valid JSON as long as each item is.
    out += list->Items[i].Json;
  }
  out += ']';
  return out;
}

platform::Result<KubeadmControlPlane> Collector::GetKubeadmControlPlane(std::string_view name,
                                                                        std::string_view ns) const {
  plog::Info("Getting KubeadmControlPlanes {} under namespace {}", name, ns);
  return Typed<KubeadmControlPlane>(Scheme,
                                    WithContext(Client.Get(KubeadmControlPlaneGVR, ns, name)));
}

platform::Result<MachineDeployment> Collector::GetMachineDeployment(std::string_view name,
                                                                    std::string_view ns) const {
  plog::Info("Getting MachineDeployment {} under namespace {}", name, ns);
  return Typed<MachineDeployment>(Scheme, WithContext(Client.Get(MachineDeploymentGVR, ns, name)));
}

}  // namespace collector::capi
