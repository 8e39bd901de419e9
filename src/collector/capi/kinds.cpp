/*
 * Ties the Cluster API and provider objects to typed records. Kind names the group, version and
 * kind of a record, the DecodeRecord overloads fill it from field paths in the object, and the Add
 * functions enter the kind names in a scheme. The names and versions are written out in both Kind
 * and the Add functions, so a change to one must be made in the other.
 */
#include "collector/capi/kinds.h"

namespace collector::capi {

namespace kube = platform::kube;
using platform::Status;

GroupVersionKind Cluster::Kind() {
  return {"cluster.x-k8s.io", "v1beta1", "Cluster"};
}
GroupVersionKind KubeadmControlPlane::Kind() {
  return {"controlplane.cluster.x-k8s.io", "v1beta1", "KubeadmControlPlane"};
}
GroupVersionKind MachineDeployment::Kind() {
  return {"cluster.x-k8s.io", "v1beta1", "MachineDeployment"};
}
GroupVersionKind WelkraMachine::Kind() {
  return {"infrastructure.cluster.x-k8s.io", "v1beta1", "WelkraMachine"};
}

// Stops at the first field that fails, with the earlier ones already written, so the record is to
// be used only when the status is good. The other overloads work the same way.
Status DecodeRecord(const kube::Fields& f, Cluster& c) {
  Status st;
  if (st = f.Meta(c.Metadata); !st) return st;
  if (st = f.Ref({"spec", "infrastructureRef"}, c.InfrastructureRef); !st) return st;
  if (st = f.Ref({"spec", "controlPlaneRef"}, c.ControlPlaneRef); !st) return st;
  if (st = f.String({"status", "phase"}, c.Phase); !st) return st;
  return f.Bool({"status", "controlPlaneReady"}, c.ControlPlaneReady);
}

Status DecodeRecord(const kube::Fields& f, KubeadmControlPlane& k) {
  Status st;
  if (st = f.Meta(k.Metadata); !st) return st;
  // The target is optional, which lets a reader tell a count that is not set from a count of 0.
  if (st = f.Int32({"spec", "replicas"}, k.Replicas); !st) return st;
  if (st = f.String({"spec", "version"}, k.Version); !st) return st;
  return f.Ref({"spec", "machineTemplate", "infrastructureRef"}, k.InfrastructureRef);
}

Status DecodeRecord(const kube::Fields& f, MachineDeployment& m) {
  Status st;
  if (st = f.Meta(m.Metadata); !st) return st;
  if (st = f.Int32({"spec", "replicas"}, m.Replicas); !st) return st;
  // The version sits in the machine template, two levels below the deployment's own spec, and is
  // optional here, while the control plane's is a plain string.
  if (st = f.OptString({"spec", "template", "spec", "version"}, m.Version); !st) return st;
  return f.Ref({"spec", "template", "spec", "infrastructureRef"}, m.InfrastructureRef);
}

Status DecodeRecord(const kube::Fields& f, WelkraMachine& w) {
  if (auto st = f.Meta(w.Metadata); !st) return st;
  return f.String({"spec", "server"}, w.Server);
}

Status AddClusterAPIV1Beta1(kube::Scheme& scheme) {
  return kube::AddWithLists(scheme, "cluster.x-k8s.io", "v1beta1",
                            {"Cluster", "ClusterClass", "Machine", "MachineSet",
                             "MachineDeployment", "MachinePool", "MachineHealthCheck"});
}

// The three providers share one group and version; their kind names alone tell them apart.
Status AddWelkraV1Beta1(kube::Scheme& scheme) {
  return kube::AddWithLists(scheme, "infrastructure.cluster.x-k8s.io", "v1beta1",
                            {"WelkraCluster", "WelkraMachine", "WelkraMachineTemplate"});
}

Status AddAWSV1Beta1(kube::Scheme& scheme) {
  return kube::AddWithLists(scheme, "infrastructure.cluster.x-k8s.io", "v1beta1",
                            {"AWSCluster", "AWSMachineTemplate", "AWSMachine"});
}

Status AddAzureV1Beta1(kube::Scheme& scheme) {
  return kube::AddWithLists(scheme, "infrastructure.cluster.x-k8s.io", "v1beta1",
                            {"AzureCluster", "AzureMachineTemplate", "AzureMachine"});
}

Status AddKubeadmControlPlaneV1Beta1(kube::Scheme& scheme) {
  return kube::AddWithLists(scheme, "controlplane.cluster.x-k8s.io", "v1beta1",
                            {"KubeadmControlPlane"});
}

// The switch widens the policy for exec plugins alone: DataOnly stays true whatever allow_exec
// says.
kube::KubeconfigPolicy SecretKubeconfigPolicy(bool allow_exec) {
  return {.DataOnly = true, .AllowExec = allow_exec};
}

}  // namespace collector::capi
