// Client configuration: kubeconfig files merged as kubectl merges them, the
// in-cluster service account, and the user's own kubeconfig.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "platform/kube/internal.h"
#include "platform/kube/kube.h"
#include "platform/log/log.h"

namespace platform::kube {

namespace fs = std::filesystem;
namespace plog = platform::log;

namespace {

constexpr std::string_view kExecExtension = "client.authentication.k8s.io/exec";

// A named cluster, user or context, with the folder its relative paths
// belong to.
struct Entry {
  YAML::Node node;
  std::string dir;
};

struct Merged {
  std::map<std::string, Entry> clusters;
  std::map<std::string, Entry> users;
  std::map<std::string, Entry> contexts;
  std::string current_context;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Reads a whole file; nullopt when it does not exist.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<std::string>();
  if (fs::is_directory(path, ec)) return Failf("\"{}\" is a directory", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("unable to read \"{}\": {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Failf("unable to read \"{}\"", path);
  return std::optional<std::string>(ss.str());
}

Result<std::string> ReadFileBytes(const std::string& path) {
  auto bytes = ReadFileIfExists(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return Failf("unable to read \"{}\": no such file", path);
  return std::move(**bytes);
}

std::string Resolve(const std::string& path, const std::string& dir) {
  if (path.empty() || dir.empty() || fs::path(path).is_absolute()) return path;
  return (fs::path(dir) / path).lexically_normal().string();
}

// Text of a scalar member; empty when absent or null.
Result<std::string> Text(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  if (!v || v.IsNull()) return std::string();
  if (!v.IsScalar()) return Failf("{} must be a text", key);
  return v.Scalar();
}

Result<bool> Flag(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  if (!v || v.IsNull()) return false;
  bool b = false;
  if (!v.IsScalar() || !YAML::convert<bool>::decode(v, b))
    return Failf("{} must be true or false", key);
  return b;
}

// Adds the named entries of one section; the first file to name one wins.
Status MergeSection(const YAML::Node& root, const char* section, const char* inner,
                    const std::string& dir, std::map<std::string, Entry>& into) {
  const YAML::Node list = root[section];
  if (!list || list.IsNull()) return {};
  if (!list.IsSequence()) return Failf("{} must be a list", section);
  for (const auto& item : list) {
    if (!item.IsMap()) return Failf("every entry of {} must be a mapping", section);
    auto name = Text(item, "name");
    if (!name) return std::unexpected(name.error());
    if (name->empty()) return Failf("an entry of {} has no name", section);
    YAML::Node body = item[inner];
    if (body && !body.IsNull() && !body.IsMap()) {
      return Failf("{} {:?}: {} must be a mapping", section, *name, inner);
    }
    into.try_emplace(*name, Entry{body ? body : YAML::Node(YAML::NodeType::Map), dir});
  }
  return {};
}

// name: the file's path, or a description of where the bytes came from.
Status MergeDocument(std::string_view bytes, const std::string& name, const std::string& dir,
                     Merged& merged) {
  auto fail = [&](const std::string& why) {
    return Fail(fmt::format("error loading config file \"{}\": {}", name, why), ErrorCode::kParse);
  };
  try {
    YAML::Node root = YAML::Load(std::string(bytes));
    if (!root || root.IsNull()) return {};
    if (!root.IsMap()) return fail("not a kubeconfig mapping");
    Status st = MergeSection(root, "clusters", "cluster", dir, merged.clusters);
    if (st) st = MergeSection(root, "users", "user", dir, merged.users);
    if (st) st = MergeSection(root, "contexts", "context", dir, merged.contexts);
    if (!st) return fail(st.error().message());
    if (merged.current_context.empty()) {
      auto current = Text(root, "current-context");
      if (!current) return fail(current.error().message());
      merged.current_context = *current;
    }
    return {};
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
}

// A file's bytes or its "-data" twin (base64); data wins over the file.
Result<std::string> FileOrData(const YAML::Node& map, const char* file_key, const char* data_key,
                               const std::string& dir) {
  auto data = Text(map, data_key);
  if (!data) return std::unexpected(data.error());
  if (!data->empty()) {
    std::string compact;
    for (char c : *data) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
    }
    auto bytes = internal::DecodeBase64(compact);
    if (!bytes) return Failf("{}: {}", data_key, bytes.error().message());
    return bytes;
  }
  auto file = Text(map, file_key);
  if (!file) return std::unexpected(file.error());
  if (file->empty()) return std::string();
  auto bytes = ReadFileBytes(Resolve(*file, dir));
  if (!bytes) return Failf("{}: {}", file_key, bytes.error().message());
  return bytes;
}

// A plain (unquoted) scalar may be a boolean, null or a number in JSON.
std::string ScalarJson(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (node.Tag() != "!") {
    if (s == "true" || s == "false") return s;
    if (s == "null" || s == "~") return "null";
    char* end = nullptr;
    errno = 0;
    (void)std::strtod(s.c_str(), &end);
    if (!s.empty() && errno == 0 && end == s.c_str() + s.size() &&
        s.find_first_not_of("0123456789+-.eE") == std::string::npos) {
      return s;
    }
  }
  return internal::QuoteJson(s);
}

// Far more than the one environment variable that carries the extension can
// hold (128 KiB on Linux).
constexpr std::size_t kMaxExtensionJson = 1 << 20;

// YAML to JSON for the exec extension that plugins may be given, appended to
// out. An alias is written out in full where it stands: a collection that
// holds an alias of itself has no JSON form, and aliases of aliases can
// multiply the text without end; both fail. `open` holds the collections
// being written.
Status AppendJson(const YAML::Node& node, std::vector<YAML::Node>& open, std::string& out) {
  if (out.size() > kMaxExtensionJson) return Fail("it is larger than 1 MiB as JSON");
  switch (node.Type()) {
    case YAML::NodeType::Map:
    case YAML::NodeType::Sequence: {
      for (const auto& o : open) {
        if (o.is(node)) return Fail("it contains itself through an alias");
      }
      open.push_back(node);
      const bool map = node.IsMap();
      out += map ? '{' : '[';
      bool first = true;
      for (const auto& item : node) {
        if (!first) out += ',';
        first = false;
        if (map) out += internal::QuoteJson(item.first.Scalar()) + ":";
        const YAML::Node& value = map ? item.second : static_cast<const YAML::Node&>(item);
        if (auto st = AppendJson(value, open, out); !st) return st;
      }
      out += map ? '}' : ']';
      open.pop_back();
      return {};
    }
    case YAML::NodeType::Scalar:
      out += ScalarJson(node);
      return {};
    default:
      out += "null";
      return {};
  }
}

Result<ExecConfig> ParseExec(const YAML::Node& exec, const std::string& user,
                             const std::string& dir) {
  ExecConfig out;
  auto text = [&](const char* key, std::string& into) -> Status {
    auto v = Text(exec, key);
    if (!v) return std::unexpected(v.error());
    into = std::move(*v);
    return {};
  };
  Status st = text("command", out.Command);
  if (st) st = text("apiVersion", out.ApiVersion);
  if (st) st = text("interactiveMode", out.InteractiveMode);
  if (st) st = text("installHint", out.InstallHint);
  if (st) {
    auto b = Flag(exec, "provideClusterInfo");
    if (!b) return std::unexpected(b.error());
    out.ProvideClusterInfo = *b;
  }
  if (!st) return Failf("exec plugin of user \"{}\": {}", user, st.error().message());
  if (out.Command.empty()) return Failf("exec plugin of user \"{}\": command is empty", user);
  // A relative command with a folder in it belongs to the kubeconfig's folder.
  if (out.Command.find('/') != std::string::npos) out.Command = Resolve(out.Command, dir);
  if (out.ApiVersion != "client.authentication.k8s.io/v1" &&
      out.ApiVersion != "client.authentication.k8s.io/v1beta1") {
    return Failf("exec plugin of user \"{}\": unsupported apiVersion \"{}\"", user, out.ApiVersion);
  }
  if (out.InteractiveMode.empty()) {
    if (out.ApiVersion == "client.authentication.k8s.io/v1") {
      return Failf("exec plugin of user \"{}\": interactiveMode must be specified", user);
    }
    out.InteractiveMode = "IfAvailable";
  }
  if (out.InteractiveMode != "Never" && out.InteractiveMode != "IfAvailable" &&
      out.InteractiveMode != "Always") {
    return Failf("exec plugin of user \"{}\": invalid interactiveMode \"{}\"", user,
                 out.InteractiveMode);
  }
  if (const YAML::Node args = exec["args"]; args && !args.IsNull()) {
    if (!args.IsSequence()) return Failf("exec plugin of user \"{}\": args must be a list", user);
    for (const auto& a : args) out.Args.push_back(a.Scalar());
  }
  if (const YAML::Node env = exec["env"]; env && !env.IsNull()) {
    if (!env.IsSequence()) return Failf("exec plugin of user \"{}\": env must be a list", user);
    for (const auto& e : env) {
      if (!e.IsMap() || !e["name"]) {
        return Failf("exec plugin of user \"{}\": every env entry needs a name", user);
      }
      out.Env.emplace_back(e["name"].Scalar(), e["value"] ? e["value"].Scalar() : "");
    }
  }
  return out;
}

Status FillCluster(const std::string& name, const Entry& entry, Config& cfg) {
  const YAML::Node& c = entry.node;
  auto server = Text(c, "server");
  if (!server) return std::unexpected(server.error());
  if (server->empty()) return Failf("no server found for cluster \"{}\"", name);
  cfg.Host = *server;
  auto insecure = Flag(c, "insecure-skip-tls-verify");
  if (!insecure) return std::unexpected(insecure.error());
  cfg.Insecure = *insecure;
  auto ca = FileOrData(c, "certificate-authority", "certificate-authority-data", entry.dir);
  if (!ca) return std::unexpected(ca.error());
  cfg.CAData = std::move(*ca);
  if (cfg.Insecure && !cfg.CAData.empty()) {
    return Failf(
        "cluster \"{}\": a certificate authority together with insecure-skip-tls-verify "
        "is not allowed",
        name);
  }
  auto sni = Text(c, "tls-server-name");
  if (!sni) return std::unexpected(sni.error());
  cfg.TLSServerName = *sni;
  auto proxy = Text(c, "proxy-url");
  if (!proxy) return std::unexpected(proxy.error());
  cfg.ProxyURL = *proxy;
  return {};
}

Status FillUser(const std::string& name, const Entry& entry, const YAML::Node& cluster,
                Config& cfg) {
  const YAML::Node& u = entry.node;
  if (const YAML::Node ap = u["auth-provider"]; ap && !ap.IsNull()) {
    std::string provider = ap.IsMap() && ap["name"] ? ap["name"].Scalar() : std::string();
    return Failf(
        "user \"{}\": the auth-provider \"{}\" is not supported; use an exec credential "
        "plugin instead",
        name, provider);
  }
  auto cert = FileOrData(u, "client-certificate", "client-certificate-data", entry.dir);
  if (!cert) return Failf("user \"{}\": {}", name, cert.error().message());
  auto key = FileOrData(u, "client-key", "client-key-data", entry.dir);
  if (!key) return Failf("user \"{}\": {}", name, key.error().message());
  if (cert->empty() != key->empty()) {
    return Failf("user \"{}\": a client certificate needs a client key and the other way round",
                 name);
  }
  cfg.CertData = std::move(*cert);
  cfg.KeyData = std::move(*key);
  Status st;
  auto text = [&](const char* k, std::string& into) {
    if (!st) return;
    auto v = Text(u, k);
    if (!v)
      st = Failf("user \"{}\": {}", name, v.error().message());
    else
      into = std::move(*v);
  };
  std::string token_file;
  text("token", cfg.BearerToken);
  text("tokenFile", token_file);
  text("username", cfg.Username);
  text("password", cfg.Password);
  if (!st) return st;
  if (!token_file.empty()) {
    cfg.BearerTokenFile = Resolve(token_file, entry.dir);
    // Checked now so that a wrong path fails at start-up, not at the first request.
    if (auto t = ReadFileBytes(cfg.BearerTokenFile); !t) {
      return Failf("user \"{}\": {}", name, t.error().message());
    }
  }
  const bool token = !cfg.BearerToken.empty() || !cfg.BearerTokenFile.empty();
  const bool basic = !cfg.Username.empty() || !cfg.Password.empty();
  const YAML::Node exec = u["exec"];
  const bool has_exec = exec && !exec.IsNull();
  if (int(token) + int(basic) + int(has_exec) > 1) {
    return Failf("user \"{}\": more than one authentication method (token, basic, exec) is set",
                 name);
  }
  if (has_exec) {
    if (!exec.IsMap()) return Failf("user \"{}\": exec must be a mapping", name);
    auto e = ParseExec(exec, name, entry.dir);
    if (!e) return std::unexpected(e.error());
    if (const YAML::Node exts = cluster["extensions"]; exts && exts.IsSequence()) {
      for (const auto& ext : exts) {
        if (ext.IsMap() && ext["name"] && ext["name"].Scalar() == kExecExtension) {
          std::vector<YAML::Node> open;
          std::string json;
          if (auto written = AppendJson(ext["extension"], open, json); !written) {
            return Failf("user \"{}\": the cluster's {} extension: {}", name, kExecExtension,
                         written.error().message());
          }
          e->ClusterConfigJson = std::move(json);
        }
      }
    }
    cfg.Exec = std::move(*e);
  }
  return {};
}

// Names the first entry that reaches beyond the document's own data.
Status CheckDataOnly(const Merged& merged, const KubeconfigPolicy& policy) {
  if (!policy.DataOnly) return {};
  constexpr std::string_view kWhy =
      "a kubeconfig from a Secret may hold only inline credentials (token, *-data)";
  auto set = [](const YAML::Node& map, const char* key) {
    const YAML::Node v = map[key];
    return v && !v.IsNull() && !(v.IsScalar() && v.Scalar().empty());
  };
  for (const auto& [name, entry] : merged.clusters) {
    if (set(entry.node, "certificate-authority")) {
      return Failf("cluster \"{}\": certificate-authority (a file) is refused: {}", name, kWhy);
    }
  }
  for (const auto& [name, entry] : merged.users) {
    for (const char* key : {"tokenFile", "client-certificate", "client-key"}) {
      if (set(entry.node, key)) {
        return Failf("user \"{}\": {} (a file) is refused: {}", name, key, kWhy);
      }
    }
    if (set(entry.node, "auth-provider")) {
      return Failf("user \"{}\": auth-provider is refused: {}", name, kWhy);
    }
    if (set(entry.node, "exec") && !policy.AllowExec) {
      return Failf("user \"{}\": exec is refused: {}; {}=1 allows exec plugins", name, kWhy,
                   kAllowKubeconfigExecVariable);
    }
  }
  return {};
}

Result<Config> Build(const Merged& merged, const std::string& source,
                     const std::string& context_override, const KubeconfigPolicy& policy = {}) {
  try {
    if (auto st = CheckDataOnly(merged, policy); !st) {
      return Failf(ErrorCode::kRefusedByPolicy, "invalid configuration in {}: {}", source,
                   st.error().message());
    }
  } catch (const YAML::Exception& e) {
    return Failf("invalid configuration in {}: {}", source, e.what());
  }
  const std::string context = context_override.empty() ? merged.current_context : context_override;
  if (context.empty()) {
    return Failf("invalid configuration in {}: current-context is not set", source);
  }
  auto ctx = merged.contexts.find(context);
  if (ctx == merged.contexts.end()) {
    return Failf("invalid configuration in {}: context \"{}\" does not exist", source, context);
  }
  Config cfg;
  try {
    const YAML::Node& c = ctx->second.node;
    auto cluster_name = Text(c, "cluster");
    auto user_name = Text(c, "user");
    auto ns = Text(c, "namespace");
    if (!cluster_name || !user_name || !ns) {
      return Failf("invalid configuration in {}: context \"{}\" is malformed", source, context);
    }
    cfg.Namespace = *ns;
    auto cluster = merged.clusters.find(*cluster_name);
    if (cluster == merged.clusters.end()) {
      return Failf("invalid configuration in {}: cluster \"{}\" of context \"{}\" does not exist",
                   source, *cluster_name, context);
    }
    if (auto st = FillCluster(cluster->first, cluster->second, cfg); !st) {
      return Failf("invalid configuration in {}: {}", source, st.error().message());
    }
    if (!user_name->empty()) {
      auto user = merged.users.find(*user_name);
      if (user == merged.users.end()) {
        return Failf("invalid configuration in {}: user \"{}\" of context \"{}\" does not exist",
                     source, *user_name, context);
      }
      if (auto st = FillUser(user->first, user->second, cluster->second.node, cfg); !st) {
        return Failf("invalid configuration in {}: {}", source, st.error().message());
      }
    }
  } catch (const YAML::Exception& e) {
    return Failf("invalid configuration in {}: {}", source, e.what());
  }
  return cfg;
}

Result<Config> InCluster(const std::string& dir) {
  const std::string host = Env("KUBERNETES_SERVICE_HOST");
  const std::string port = Env("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  Config cfg;
  cfg.Host = host.find(':') != std::string::npos ? fmt::format("https://[{}]:{}", host, port)
                                                 : fmt::format("https://{}:{}", host, port);
  cfg.BearerTokenFile = (fs::path(dir) / "token").string();
  if (auto token = ReadFileBytes(cfg.BearerTokenFile); !token) {
    return Failf("unable to load in-cluster configuration: {}", token.error().message());
  }
  auto ca = ReadFileBytes((fs::path(dir) / "ca.crt").string());
  if (!ca) return Failf("unable to load in-cluster configuration: {}", ca.error().message());
  cfg.CAData = std::move(*ca);
  if (auto ns = ReadFileIfExists((fs::path(dir) / "namespace").string()); ns && *ns) {
    cfg.Namespace = **ns;
  }
  return cfg;
}

Result<std::string> HomeDir() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return Fail("unable to find the home directory: HOME is not set and the user is unknown");
  }
  return std::string(found->pw_dir);
}

Result<Config> FromFile(const std::string& path, const std::string& context,
                        const KubeconfigPolicy& policy = {}) {
  auto bytes = ReadFileBytes(path);
  if (!bytes) return Failf("error loading config file \"{}\": {}", path, bytes.error().message());
  Merged merged;
  const std::string dir = fs::absolute(path).parent_path().string();
  if (auto st = MergeDocument(*bytes, path, dir, merged); !st) return std::unexpected(st.error());
  return Build(merged, fmt::format("\"{}\"", path), context, policy);
}

}  // namespace

Result<Config> ConfigFromKubeconfig(std::string_view bytes, const KubeconfigPolicy& policy) {
  Merged merged;
  if (auto st = MergeDocument(bytes, "<kubeconfig bytes>", "", merged); !st) {
    return std::unexpected(st.error());
  }
  return Build(merged, "kubeconfig", "", policy);
}

Result<Config> ConfigFromKubeconfigFile(const std::string& path, const std::string& context,
                                        const KubeconfigPolicy& policy) {
  return FromFile(path, context, policy);
}

Result<Config> LoadConfig(const LoadOptions& options) {
  if (const std::string list = Env("KUBECONFIG"); !list.empty()) {
    Merged merged;
    std::set<std::string> seen;
    std::size_t loaded = 0;
    std::string_view rest = list;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string path(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (path.empty() || !seen.insert(path).second) continue;
      auto bytes = ReadFileIfExists(path);
      if (!bytes) {
        return Failf("error loading config file \"{}\": {}", path, bytes.error().message());
      }
      if (!*bytes) {
        plog::Debug("kubeconfig {} does not exist; skipped", path);
        continue;
      }
      const std::string dir = fs::absolute(path).parent_path().string();
      if (auto st = MergeDocument(**bytes, path, dir, merged); !st) {
        return std::unexpected(st.error());
      }
      ++loaded;
    }
    if (loaded == 0) {
      return Failf("invalid configuration: none of the files in KUBECONFIG ({}) exists", list);
    }
    return Build(merged, fmt::format("KUBECONFIG ({})", list), "");
  }

  auto in_cluster = InCluster(options.ServiceAccountDir);
  if (in_cluster) return in_cluster;
  plog::Debug("not using the in-cluster configuration: {}", in_cluster.error().message());

  auto home = HomeDir();
  if (!home) return std::unexpected(home.error());
  const std::string path = (fs::path(*home) / ".kube" / "config").string();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return Failf("could not locate a kubeconfig: KUBECONFIG is not set, {}, and {} does not exist",
                 in_cluster.error().message(), path);
  }
  return FromFile(path, "");
}

}  // namespace platform::kube
