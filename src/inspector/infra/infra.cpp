/*
 * Picks the inspector for an infrastructure kind by way of the provider that the schemas registry
 * gives for it; only Welkra's also needs the Corvane settings.
 */
#include "inspector/infra/infra.h"

#include "inspector/infra/providers/providers.h"
#include "schemas/registry.h"

namespace inspector::infra {

std::unique_ptr<Inspector> NewInfraInspector(std::string_view kind,
                                             const platform::kube::Client& client,
                                             const corvane::Settings& corvane) {
  switch (schemas::ProviderOf(kind)) {
    case schemas::Provider::kAWS:
      return std::make_unique<providers::AWSInspector>(client);
    case schemas::Provider::kAzure:
      return std::make_unique<providers::AzureInspector>(client);
    case schemas::Provider::kWelkra:
      return std::make_unique<providers::WelkraInspector>(client, corvane);
    case schemas::Provider::kNone:
      break;
  }
  // Reached through kNone: a kind without a provider still gets an object, so the result is never
  // null.
  return std::make_unique<emptyInspector>();
}

}  // namespace inspector::infra
