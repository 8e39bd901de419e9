#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corvane/corvane.h"
#include "inspector/infra/inspector.h"
#include "platform/kube/kube.h"

namespace inspector::infra {

// For infrastructure kinds without an inspector of their own: no kind, no
// identity.
class emptyInspector : public Inspector {
 public:
  platform::Result<std::string> GetInfraID() override { return std::string(); }
  std::string GetInfraType() override { return std::string(); }
};

// The inspector for an infrastructure kind, compared as exact text.
// Welkra's opens its Corvane sessions with the given settings.
std::unique_ptr<Inspector> NewInfraInspector(std::string_view kind,
                                             const platform::kube::Client& client,
                                             const corvane::Settings& corvane = {});

}  // namespace inspector::infra
