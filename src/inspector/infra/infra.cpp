#include "inspector/infra/infra.h"

#include "inspector/infra/providers/providers.h"

namespace inspector::infra {

std::unique_ptr<Inspector> NewInfraInspector(std::string_view kind,
                                             const platform::kube::Client& clientset,
                                             const platform::kube::Client& dynamic_client,
                                             const corvane::Settings& corvane) {
  if (kind == "AWSCluster")
    return std::make_unique<providers::AWSInspector>(clientset, dynamic_client);
  if (kind == "AzureCluster") {
    return std::make_unique<providers::AzureInspector>(clientset, dynamic_client);
  }
  if (kind == "WelkraCluster") {
    return std::make_unique<providers::WelkraInspector>(clientset, dynamic_client, corvane);
  }
  return std::make_unique<emptyInspector>();
}

}  // namespace inspector::infra
