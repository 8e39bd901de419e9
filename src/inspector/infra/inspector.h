// Tells the infrastructure kind and identity of the management cluster.
#pragma once

#include <string>

#include "platform/result.h"

namespace inspector::infra {

class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual platform::Result<std::string> GetInfraID() = 0;
  virtual std::string GetInfraType() = 0;
};

}  // namespace inspector::infra
