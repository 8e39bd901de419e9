// Inspectors of the infrastructure providers.
#pragma once

#include <string>
#include <tuple>

#include "corvane/corvane.h"
#include "inspector/infra/inspector.h"
#include "platform/kube/kube.h"
#include "schemas/registry.h"

namespace inspector::infra::providers {

struct corvaneCredential {
  std::string Username;
  std::string Password;
};

class AWSInspector : public Inspector {
 public:
  explicit AWSInspector(platform::kube::Client client) : Client(std::move(client)) {}
  platform::Result<std::string> GetInfraID() override { return std::string(); }
  std::string GetInfraType() override {
    return std::string(schemas::InfraKindOf(schemas::Provider::kAWS));
  }

  platform::kube::Client Client;  // serves typed and dynamic reads alike
};

class AzureInspector : public Inspector {
 public:
  explicit AzureInspector(platform::kube::Client client) : Client(std::move(client)) {}
  platform::Result<std::string> GetInfraID() override { return std::string(); }
  std::string GetInfraType() override {
    return std::string(schemas::InfraKindOf(schemas::Provider::kAzure));
  }

  platform::kube::Client Client;  // serves typed and dynamic reads alike
};

class WelkraInspector : public Inspector {
 public:
  explicit WelkraInspector(platform::kube::Client client, corvane::Settings corvane = {})
      : Client(std::move(client)), Corvane(std::move(corvane)) {}
  // The instance UUID of the Corvane server that manages the machines. A
  // failure comes with the context of each step that failed.
  platform::Result<std::string> GetInfraID() override;
  std::string GetInfraType() override {
    return std::string(schemas::InfraKindOf(schemas::Provider::kWelkra));
  }

  // The first server named by a Welkra machine in "ostrel-system"; empty
  // when none names one.
  platform::Result<std::string> GetCorvaneURL();
  platform::Result<corvaneCredential> GetCorvaneCredential();
  platform::Result<corvane::Session> getCorvaneClient(const std::string& address,
                                                      const std::string& username,
                                                      const std::string& password);

  platform::kube::Client Client;  // serves typed and dynamic reads alike
  corvane::Settings Corvane;      // of the sessions it opens
};

}  // namespace inspector::infra::providers
