// fleetsim --fleet FILE --state DIR [--port N]: serves a simulated fleet
// until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/serve_cli.h"
#include "fleetsim/corvane/server.h"
#include "fleetsim/fleetsim.h"
#include "platform/strings/strings.h"

namespace {

// The fleet-wide `corvane:` block (instanceUuid, username, password, locale)
// starts the simulated Corvane server over TLS from the fleet's CA, and adds
// to the management cluster what leads the collector to it: a WelkraMachine
// in "ostrel-system" naming its URL, and the credential Secret in
// "capw-system".
platform::Result<std::unique_ptr<fleetsim::corvane::Server>> StartCorvane(fleetsim::Fleet& fleet) {
  // A fleet without a corvane: block is a success, not an error: the Result then holds a null
  // pointer, which is why main tests both the Result and the pointer inside it.
  auto block = fleet.Spec().extensions.find("corvane");
  if (block == fleet.Spec().extensions.end()) return nullptr;
  fleetsim::corvane::Options options;
  try {
    // The extension value is itself YAML text, parsed here. Exceptions the library throws from
    // here on, on bad syntax for instance, end in the catch below and become an ordinary error for
    // main to print.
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
        // An explicit null clears the locale, while leaving the key out keeps the default that
        // Options came with.
        options.locale = v.IsNull() ? std::nullopt : std::optional(v.Scalar());
      } else {
        // An unknown key stops the start, so a misspelt setting shows up at once instead of being
        // silently ignored.
        return platform::Failf("corvane: unknown key {:?}", key);
      }
    }
    auto cert = fleet.CA().IssueServer("corvane", {"127.0.0.1"});
    if (!cert) return std::unexpected(cert.error());
    options.cert_pem = cert->cert_pem;
    options.key_pem = cert->key_pem;
    // Started before the objects are built, because the machine's spec.server needs the URL of the
    // running server.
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
    // Secret data values are base64 in Kubernetes. What is encoded here is a small YAML document
    // holding username and password, so a reader has to decode first and then parse.
    secret["data"]["credentials.yaml"] = platform::strings::EncodeBase64(YAML::Dump(credential));
    const std::string& mgmt = fleet.Spec().management;
    // If either object is refused, the early return also destroys the server that was just
    // started, since only this function owns it so far.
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

}  // namespace

// Control runs one way: parse options, start the fleet, start Corvane, report, wait for a signal,
// shut down. A failed start prints its error and exits with 1; a stop by signal exits with 0.
int main(int argc, char** argv) {
  fleetsim::Options options;
  // The callback accepts an option by returning an empty string and refuses it by returning the
  // message. When parsed holds a value, that value is the exit code and nothing is started.
  auto parsed =
      serve_cli::ParseOptions(argc, argv, "fleetsim", kUsage,
                              [&](std::string_view name, const std::string& value) -> std::string {
                                if (name == "--fleet") {
                                  options.fleet_file = value;
                                } else if (name == "--state") {
                                  options.state_dir = value;
                                } else if (name == "--port") {
                                  // The range includes 0, with which the listener binds an
                                  // ephemeral port.
                                  if (!serve_cli::ParseInt(value, 0, 65535, options.port))
                                    return fmt::format("bad port {:?}", value);
                                } else {
                                  return fmt::format("unknown option {}", name);
                                }
                                return {};
                              });
  if (parsed) return *parsed;
  if (options.fleet_file.empty() || options.state_dir.empty())
    return serve_cli::Usage("fleetsim", kUsage, "--fleet and --state are required");

  serve_cli::StopSignals stop;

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
  // Printed only after both starts succeeded, since the usage text promises that this line means
  // everything is up.
  fmt::print(stderr, "fleetsim: serving {} clusters at {}\n", (*fleet)->Spec().clusters.size(),
             (*fleet)->BaseURL());
  if (*corvane) fmt::print(stderr, "fleetsim: Corvane server at {}\n", (*corvane)->URL());
  stop.Wait();
  // Each reset empties the unique_ptr inside its Result, so teardown happens here, Corvane first
  // and then the fleet whose CA issued its certificate. With no corvane: block the pointer is null
  // and the reset does nothing.
  corvane->reset();
  fleet->reset();
  return 0;
}
