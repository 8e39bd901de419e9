/*
 * Keeps request records in a vector behind one mutex, so that threads serving requests can append
 * while another reads. All returns a copy taken under the lock, which later calls to Add or Clear
 * do not change.
 */
#include "fleetsim/request_log.h"

namespace fleetsim {

std::string_view AuthName(Auth auth) {
  switch (auth) {
    case Auth::kNone:
      return "none";
    case Auth::kClientCert:
      return "client-cert";
    case Auth::kToken:
      return "token";
    case Auth::kRejected:
      return "rejected";
  }
  return "unknown";
}

namespace internal {

void RequestLog::Add(RequestRecord record) {
  std::lock_guard lock(mu_);
  records_.push_back(std::move(record));
}

std::vector<RequestRecord> RequestLog::All() const {
  std::lock_guard lock(mu_);
  return records_;
}

void RequestLog::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace internal
}  // namespace fleetsim
