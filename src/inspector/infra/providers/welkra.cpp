/*
 * Identifies a Welkra management cluster by the instance UUID of its Corvane server. The server's
 * address comes from the machine objects and the login from a YAML document inside a Secret; both
 * are read over the same Kubernetes client, and then a session is opened with them. The first step
 * that fails ends the lookup.
 */
#include <yaml-cpp/yaml.h>

#include "collector/capi/kinds.h"
#include "inspector/infra/providers/providers.h"
#include "platform/log/log.h"

namespace inspector::infra::providers {

namespace plog = platform::log;
namespace kube = platform::kube;

namespace {

// The version goes with AddWelkraV1Beta1 in GetCorvaneURL, which registers the kinds the listed
// objects are converted to; change both together.
const kube::GroupVersionResource kWelkraMachines{"infrastructure.cluster.x-k8s.io", "v1beta1",
                                                 "welkramachines"};
constexpr char kMachineNamespace[] = "ostrel-system";
constexpr char kCredentialNamespace[] = "capw-system";
constexpr char kCredentialSecret[] = "capw-manager-bootstrap-credentials";
constexpr char kCredentialKey[] = "credentials.yaml";

using platform::WithContext;

// One text member of the credential. The decoder's errors name the node's
// kind and position, never its value: the value may be the password.
platform::Status ReadMember(const YAML::Node& map, const char* key, std::string& out) {
  YAML::Node node = map[key];
  // A missing or null member is no error: out keeps its value, which is the empty string for a
  // fresh credential.
  if (!node || node.IsNull()) return {};
  if (!node.IsScalar()) {
    return platform::Failf(
        "yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into Go struct field "
        "corvaneCredential.{} of type string",
        node.Mark().line + 1, node.IsSequence() ? "!!seq" : "!!map", key);
  }
  out = node.Scalar();
  return {};
}

// Turns yaml-cpp's exceptions into error results, so none of them leaves through the inspector's
// methods.
platform::Result<corvaneCredential> DecodeCredential(const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return platform::Failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  corvaneCredential cred;
  // An empty document gives an empty username and password rather than an error.
  if (!doc || doc.IsNull()) return cred;
  if (!doc.IsMap()) {
    return platform::Failf(
        "yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into corvaneCredential",
        doc.Mark().line + 1, doc.IsSequence() ? "!!seq" : "!!str");
  }
  try {
    if (auto s = ReadMember(doc, "username", cred.Username); !s) return std::unexpected(s.error());
    if (auto s = ReadMember(doc, "password", cred.Password); !s) return std::unexpected(s.error());
  } catch (const YAML::Exception& e) {
    return platform::Failf("yaml: {}", e.msg);
  }
  return cred;
}

}  // namespace

// An empty address does not stop the lookup at once: the Secret is still read, and
// getCorvaneClient then reports the missing address. If the Secret cannot be read either, its
// error is the one returned.
platform::Result<std::string> WelkraInspector::GetInfraID() {
  plog::Info("Getting Corvane client");
  auto address = GetCorvaneURL();
  if (!address) return WithContext<std::string>(std::unexpected(address.error()));
  auto cred = GetCorvaneCredential();
  if (!cred) return WithContext<std::string>(std::unexpected(cred.error()));
  auto session = getCorvaneClient(*address, cred->Username, cred->Password);
  if (!session) return WithContext<std::string>(std::unexpected(session.error()));
  return session->ServiceContent.About.InstanceUuid;
}

platform::Result<std::string> WelkraInspector::GetCorvaneURL() {
  auto list = WithContext(Client.ListObjects(kWelkraMachines, kMachineNamespace));
  if (!list) return std::unexpected(list.error());
  // The Welkra kinds alone: made for the one call that reads them.
  kube::Scheme scheme;
  if (auto added = WithContext(collector::capi::AddWelkraV1Beta1(scheme)); !added) {
    return std::unexpected(added.error());
  }
  auto machines = WithContext(kube::ConvertList<collector::capi::WelkraMachine>(scheme, *list));
  if (!machines) return std::unexpected(machines.error());
  for (const auto& machine : *machines) {
    if (!machine.Server.empty()) return machine.Server;
  }
  // Finding no server counts as success here; callers must be ready for an empty address.
  return std::string();
}

platform::Result<corvaneCredential> WelkraInspector::GetCorvaneCredential() {
  auto secret = WithContext(Client.GetSecret(kCredentialNamespace, kCredentialSecret));
  if (!secret) return std::unexpected(secret.error());
  auto it = secret->Data.find(kCredentialKey);
  if (it == secret->Data.end()) {
    return platform::Failf("improper secret content. The key {} does not exist", kCredentialKey);
  }
  auto cred = DecodeCredential(it->second);
  if (!cred)
    return platform::Fail(
        std::move(cred.error()).AddContext("unable to unmarshal corvane credential"));
  return cred;
}

// The login travels in the URL's User field, where it replaces any that the address itself
// carried.
platform::Result<corvane::Session> WelkraInspector::getCorvaneClient(const std::string& address,
                                                                     const std::string& username,
                                                                     const std::string& password) {
  auto url = corvane::ParseURL(address);
  if (!url) return WithContext<corvane::Session>(std::unexpected(url.error()));
  // Parsing can succeed and still hold no URL, so this check must come before the dereferences
  // below.
  if (!*url) {
    return WithContext<corvane::Session>(
        platform::Fail("no Corvane server address: no Welkra machine in \"ostrel-system\" "
                       "names a server"));
  }
  (*url)->User = corvane::Userinfo{username, password, true};
  return WithContext(corvane::NewClient(**url, Corvane));
}

}  // namespace inspector::infra::providers
