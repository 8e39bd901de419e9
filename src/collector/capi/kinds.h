// The Cluster API kinds and the provider kinds the system reads, as typed
// records of the Kubernetes client, and the policy for the kubeconfigs that
// Cluster API keeps in a workload cluster's Secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/kube/kube.h"
#include "platform/result.h"

namespace collector::capi {

using platform::kube::GroupVersionKind;
using platform::kube::ObjectMeta;
using platform::kube::ObjectReference;

// cluster.x-k8s.io/v1beta1 Cluster
struct Cluster {
  static GroupVersionKind Kind();
  ObjectMeta Metadata;
  std::optional<ObjectReference> InfrastructureRef;  // spec.infrastructureRef
  std::optional<ObjectReference> ControlPlaneRef;    // spec.controlPlaneRef
  std::string Phase;                                 // status.phase
  bool ControlPlaneReady = false;                    // status.controlPlaneReady
};

// controlplane.cluster.x-k8s.io/v1beta1 KubeadmControlPlane
struct KubeadmControlPlane {
  static GroupVersionKind Kind();
  ObjectMeta Metadata;
  std::optional<std::int32_t> Replicas;  // spec.replicas
  std::string Version;                   // spec.version
  ObjectReference InfrastructureRef;     // spec.machineTemplate.infrastructureRef
};

// cluster.x-k8s.io/v1beta1 MachineDeployment
struct MachineDeployment {
  static GroupVersionKind Kind();
  ObjectMeta Metadata;
  std::optional<std::int32_t> Replicas;  // spec.replicas
  std::optional<std::string> Version;    // spec.template.spec.version
  ObjectReference InfrastructureRef;     // spec.template.spec.infrastructureRef
};

// infrastructure.cluster.x-k8s.io/v1beta1 WelkraMachine
struct WelkraMachine {
  static GroupVersionKind Kind();
  ObjectMeta Metadata;
  std::string Server;  // spec.server
};

platform::Status DecodeRecord(const platform::kube::Fields& fields, Cluster& out);
platform::Status DecodeRecord(const platform::kube::Fields& fields, KubeadmControlPlane& out);
platform::Status DecodeRecord(const platform::kube::Fields& fields, MachineDeployment& out);
platform::Status DecodeRecord(const platform::kube::Fields& fields, WelkraMachine& out);

// Each adds one group version's kinds and their List kinds.
// cluster.x-k8s.io/v1beta1
platform::Status AddClusterAPIV1Beta1(platform::kube::Scheme& scheme);
// infrastructure.cluster.x-k8s.io/v1beta1, one per provider
platform::Status AddWelkraV1Beta1(platform::kube::Scheme& scheme);
platform::Status AddAWSV1Beta1(platform::kube::Scheme& scheme);
platform::Status AddAzureV1Beta1(platform::kube::Scheme& scheme);
// controlplane.cluster.x-k8s.io/v1beta1
platform::Status AddKubeadmControlPlaneV1Beta1(platform::kube::Scheme& scheme);

// The policy for kubeconfigs that come from a workload cluster's Secret:
// whoever can write that Secret must not reach our files or run commands
// here. Data only; exec plugins only when the run allows them
// (kAllowKubeconfigExecVariable).
platform::kube::KubeconfigPolicy SecretKubeconfigPolicy(bool allow_exec);

}  // namespace collector::capi
