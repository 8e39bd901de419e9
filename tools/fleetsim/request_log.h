// The record of every request the fleet was sent, in the order they came.
#pragma once

#include <mutex>
#include <vector>

#include "fleetsim/fleetsim.h"

namespace fleetsim::internal {

class RequestLog {
 public:
  void Add(RequestRecord record);
  std::vector<RequestRecord> All() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<RequestRecord> records_;
};

}  // namespace fleetsim::internal
