// Inspectors of the infrastructure providers.
#pragma once

#include <string>
#include <tuple>

#include "corvane/corvane.h"
#include "inspector/infra/inspector.h"
#include "platform/kube/kube.h"

namespace inspector::infra::providers {

struct corvaneCredential {
  std::string Username;
  std::string Password;
};

class AWSInspector : public Inspector {
 public:
  AWSInspector(platform::kube::Client clientset, platform::kube::Client dynamic_client)
      : ClientSet(std::move(clientset)), DynamicClient(std::move(dynamic_client)) {}
  platform::Result<std::string> GetInfraID() override { return std::string(); }
  std::string GetInfraType() override { return "AWSCluster"; }

  platform::kube::Client ClientSet;
  platform::kube::Client DynamicClient;
};

class AzureInspector : public Inspector {
 public:
  AzureInspector(platform::kube::Client clientset, platform::kube::Client dynamic_client)
      : ClientSet(std::move(clientset)), DynamicClient(std::move(dynamic_client)) {}
  platform::Result<std::string> GetInfraID() override { return std::string(); }
  std::string GetInfraType() override { return "AzureCluster"; }

  platform::kube::Client ClientSet;
  platform::kube::Client DynamicClient;
};

class WelkraInspector : public Inspector {
 public:
  WelkraInspector(platform::kube::Client clientset, platform::kube::Client dynamic_client,
                  corvane::Settings corvane = {})
      : ClientSet(std::move(clientset)),
        DynamicClient(std::move(dynamic_client)),
        Corvane(std::move(corvane)) {}
  // The instance UUID of the Corvane server that manages the machines. A
  // failure comes with the context of each step that failed.
  platform::Result<std::string> GetInfraID() override;
  std::string GetInfraType() override { return "WelkraCluster"; }

  // The first server named by a Welkra machine in "ostrel-system"; empty
  // when none names one.
  platform::Result<std::string> GetCorvaneURL();
  platform::Result<corvaneCredential> GetCorvaneCredential();
  platform::Result<corvane::Session> getCorvaneClient(const std::string& address,
                                                      const std::string& username,
                                                      const std::string& password);

  platform::kube::Client ClientSet;
  platform::kube::Client DynamicClient;
  corvane::Settings Corvane;  // of the sessions it opens
};

}  // namespace inspector::infra::providers
