// The record that describes one cluster to the rest of the system.
#pragma once

#include <map>
#include <string>

#include <fmt/format.h>

namespace platform::kube {
class Scheme;
}

namespace clusters {

// Customer labels: label key to value, from the labels option.
using Labels = std::map<std::string, std::string>;

// Names a namespaced Kubernetes object; its text form is "namespace/name".
struct ObjectKey {
  std::string Namespace;
  std::string Name;

  std::string String() const { return Namespace + "/" + Name; }
  bool operator==(const ObjectKey&) const = default;
};

struct Cluster {
  std::string MgmtClusterID;
  clusters::ObjectKey MgmtClusterObjectKey;
  std::string ClusterID;
  clusters::ObjectKey ObjectKey;
  std::string InfraType;
  std::string InfraID;
  std::string OstrelVersion;
  std::string Kubeconfig;                          // the kubeconfig document's bytes, unchanged
  const platform::kube::Scheme* Scheme = nullptr;  // shared registry, not owned
  bool IsMgmtCluster = false;
  clusters::Labels Labels;  // the run's customer labels, stamped on every record
};

}  // namespace clusters

template <>
struct fmt::formatter<clusters::ObjectKey> : fmt::formatter<std::string_view> {
  auto format(const clusters::ObjectKey& k, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.String(), ctx);
  }
};
