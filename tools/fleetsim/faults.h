// Fault injection: the faults that the fleet file and tests set, matched
// against each request to a cluster, and what they do to its answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "fleetsim/fleetsim.h"
#include "fleetsim/store.h"
#include "platform/result.h"

namespace fleetsim::internal {

class Faults {
 public:
  platform::Status Add(Fault fault);  // fails on a bad regex
  void Clear();

  // The first fault, in the order they were added, that matches a request
  // to a cluster (path below its prefix); counted against its `times`.
  std::optional<Fault> Take(std::string_view cluster, std::string_view method,
                            std::string_view path);

  // Waits out the fault's delay, then answers in the cluster's place when
  // its action says so (a Status, garbage, a gzip bomb, a hang); false when
  // the cluster answers.
  bool AnswerInstead(const Fault& fault, const httplib::Request& req, httplib::Response& res);

  // Ends every delay and hang, now and later: the fleet is stopping.
  void Release();

 private:
  struct Active {
    Fault fault;
    std::shared_ptr<const Regex> regex;
    int remaining = -1;  // -1: unlimited
  };

  // Waits the given time, or until released; false when released.
  bool Sleep(std::chrono::milliseconds d);
  void WaitForRelease();

  std::mutex mu_;
  std::vector<Active> faults_;

  std::mutex release_mu_;
  std::condition_variable release_cv_;
  bool released_ = false;
};

// Sends the cluster's reply cut short when the fault is a kTruncate or
// kClose; false (reply untouched) for any other.
bool SendCut(const Fault& fault, Reply& reply, httplib::Response& res);

}  // namespace fleetsim::internal
