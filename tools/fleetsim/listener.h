// The HTTPS listener on 127.0.0.1 that serves the whole fleet.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "fleetsim/fleetsim.h"
#include "platform/result.h"

namespace httplib {
class SSLServer;
}  // namespace httplib

namespace fleetsim::internal {

class Listener {
 public:
  // Binds 127.0.0.1:port (0: an ephemeral port) with TLS: it presents
  // server_cert and asks for, without requiring, a client certificate that
  // client_ca_pem issued.
  static platform::Result<std::unique_ptr<Listener>> Bind(const CertKey& server_cert,
                                                          const std::string& client_ca_pem,
                                                          int port);
  ~Listener();  // stops listening and joins every thread
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }

  // Serves every request with handler, on threads of its own; returns once
  // it accepts connections.
  void Run(Fleet::Handler handler);

 private:
  Listener() = default;

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace fleetsim::internal
