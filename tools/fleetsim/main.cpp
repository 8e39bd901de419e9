// fleetsim --fleet FILE --state DIR [--port N]: serves a simulated fleet
// until SIGINT or SIGTERM.
#include <openssl/evp.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "fleetsim/corvane/server.h"
#include "fleetsim/fleetsim.h"

namespace {

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The fleet-wide `corvane:` block (instanceUuid, username, password, locale)
// starts the simulated Corvane server over TLS from the fleet's CA, and adds
// to the management cluster what leads the collector to it: a WelkraMachine
// in "ostrel-system" naming its URL, and the credential Secret in
// "capw-system".
platform::Result<std::unique_ptr<fleetsim::corvane::Server>> StartCorvane(fleetsim::Fleet& fleet) {
  auto block = fleet.Spec().extensions.find("corvane");
  if (block == fleet.Spec().extensions.end()) return nullptr;
  fleetsim::corvane::Options options;
  try {
    YAML::Node node = YAML::Load(block->second);
    if (!node.IsMap()) return platform::Fail("corvane: expected a mapping");
    for (const auto& kv : node) {
      std::string key = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      if (key == "instanceUuid") {
        options.instance_uuid = v.Scalar();
      } else if (key == "username") {
        options.user_name = v.Scalar();
      } else if (key == "password") {
        options.password = v.Scalar();
      } else if (key == "locale") {
        options.locale = v.IsNull() ? std::nullopt : std::optional(v.Scalar());
      } else {
        return platform::Failf("corvane: unknown key {:?}", key);
      }
    }
    auto cert = fleet.CA().IssueServer("corvane", {"127.0.0.1"});
    if (!cert) return std::unexpected(cert.error());
    options.cert_pem = cert->cert_pem;
    options.key_pem = cert->key_pem;
    auto server = fleetsim::corvane::Server::Start(options);
    if (!server) return std::unexpected(server.error());

    YAML::Node credential, machine, secret;
    credential["username"] = options.user_name;
    credential["password"] = options.password;
    machine["apiVersion"] = "infrastructure.cluster.x-k8s.io/v1beta1";
    machine["kind"] = "WelkraMachine";
    machine["metadata"]["name"] = "corvane-managed-machine";
    machine["metadata"]["namespace"] = "ostrel-system";
    machine["spec"]["server"] = (*server)->URL();
    secret["apiVersion"] = "v1";
    secret["kind"] = "Secret";
    secret["metadata"]["name"] = "capw-manager-bootstrap-credentials";
    secret["metadata"]["namespace"] = "capw-system";
    secret["data"]["credentials.yaml"] = Base64(YAML::Dump(credential));
    const std::string& mgmt = fleet.Spec().management;
    for (const YAML::Node* object : {&machine, &secret}) {
      if (auto st = fleet.AddObject(mgmt, YAML::Dump(*object)); !st)
        return std::unexpected(st.error());
    }
    return std::move(*server);
  } catch (const YAML::Exception& e) {
    return platform::Failf("corvane: {}", e.what());
  }
}

constexpr std::string_view kUsage =
    "usage: fleetsim --fleet FILE --state DIR [--port N]\n"
    "Serves the clusters of FILE on 127.0.0.1 and writes port, kubeconfig,\n"
    "ca.crt and fleet.yaml into DIR; runs until SIGINT or SIGTERM. A fleet-wide\n"
    "corvane: block also starts a Corvane server for the management cluster.\n"
    "\"fleetsim: serving\" on standard error means everything is up.\n";

int Usage(std::string_view error) {
  if (!error.empty()) fmt::print(stderr, "fleetsim: {}\n", error);
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fleetsim::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    std::string value;
    std::string_view name = arg;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Usage(fmt::format("{} needs a value", arg));
    }
    if (name == "--fleet") {
      options.fleet_file = value;
    } else if (name == "--state") {
      options.state_dir = value;
    } else if (name == "--port") {
      try {
        size_t used = 0;
        int port = std::stoi(value, &used);
        if (used != value.size() || port < 0 || port > 65535) throw std::out_of_range("port");
        options.port = port;
      } catch (const std::exception&) {
        return Usage(fmt::format("bad port {:?}", value));
      }
    } else {
      return Usage(fmt::format("unknown option {}", name));
    }
  }
  if (options.fleet_file.empty() || options.state_dir.empty())
    return Usage("--fleet and --state are required");

  // Blocked before any thread starts, so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto fleet = fleetsim::Fleet::Start(options);
  if (!fleet) {
    fmt::print(stderr, "fleetsim: {}\n", fleet.error().message());
    return 1;
  }
  auto corvane = StartCorvane(**fleet);
  if (!corvane) {
    fmt::print(stderr, "fleetsim: {}\n", corvane.error().message());
    return 1;
  }
  fmt::print(stderr, "fleetsim: serving {} clusters at {}\n", (*fleet)->Spec().clusters.size(),
             (*fleet)->BaseURL());
  if (*corvane) fmt::print(stderr, "fleetsim: Corvane server at {}\n", (*corvane)->URL());
  int sig = 0;
  sigwait(&signals, &sig);
  corvane->reset();
  fleet->reset();
  return 0;
}
