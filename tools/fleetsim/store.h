// The objects of one simulated cluster and the Kubernetes REST API over them.
#pragma once

#include <regex.h>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fleetsim/json.h"
#include "platform/result.h"

namespace fleetsim::internal {

struct KindInfo {
  std::string group;  // empty for the core group
  std::string version;
  std::string kind;
  std::string resource;  // lower-case plural
  bool namespaced = true;
  std::string short_name;  // for kubectl ("po", "ns"); built-in kinds only

  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
};

// Kind and resource of a built-in kind, or the usual lower-case plural for
// any other; nullopt for an apiVersion that does not parse.
std::optional<KindInfo> ResolveKind(std::string_view api_version, std::string_view kind,
                                    std::optional<bool> namespaced);

// A POSIX extended regular expression, searched for anywhere in a text.
class Regex {
 public:
  static platform::Result<std::shared_ptr<const Regex>> Compile(const std::string& pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  bool Search(std::string_view text) const;

 private:
  Regex() = default;
  regex_t re_{};
};

// A path that the fleet file answers with 403.
struct PathRule {
  std::string prefix;
  std::shared_ptr<const Regex> regex;
  bool Matches(std::string_view path) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// A Status reply; details are left out for 401, empty ("{}") without a name.
Reply StatusReply(int code, std::string_view reason, std::string_view message,
                  std::optional<std::string_view> name = std::nullopt, std::string_view group = {},
                  std::string_view kind = {}, bool details = true);
std::string_view ReasonFor(int code);

struct ApiRequest {
  std::string_view method;
  std::string_view path;  // below the cluster prefix
  std::string label_selector;
  std::string field_selector;
  bool watch = false;
  std::string_view body;
  std::string_view content_type;
  std::string_view user;
};

class Store {
 public:
  struct Config {
    std::string pod_phase = "Running";
    std::string server_address;  // host:port, for /api
    std::vector<PathRule> forbidden;
  };
  explicit Store(Config config);

  void Serve(const KindInfo& kind);
  // Adds or replaces an object; its namespace is made when missing.
  platform::Status Add(Value object, bool forbidden = false);
  platform::Status Delete(std::string_view api_version, std::string_view kind, std::string_view ns,
                          std::string_view name);
  platform::Result<std::string> Get(std::string_view api_version, std::string_view kind,
                                    std::string_view ns, std::string_view name) const;

  Reply Handle(const ApiRequest& request);

 private:
  struct Object {
    std::string ns;
    std::string name;
    std::map<std::string, std::string, std::less<>> labels;
    std::string json;
    bool forbidden = false;
  };
  struct Collection {
    KindInfo kind;
    std::list<Object> items;  // in the order they were added
    std::unordered_map<std::string, std::list<Object>::iterator> index;  // "ns/name"
  };

  Collection& ServeLocked(const KindInfo& kind);
  Collection* Find(std::string_view group_version, std::string_view resource);
  const Collection* FindByKind(std::string_view api_version, std::string_view kind) const;
  platform::Status AddLocked(Value object, bool forbidden, const KindInfo* expected);
  void EnsureNamespaceLocked(const std::string& ns);
  void EraseLocked(Collection& c, std::list<Object>::iterator it);
  std::string NextVersionLocked() { return std::to_string(++resource_version_); }

  Reply Discovery(std::string_view path) const;
  Reply ResourceList(std::string_view group_version) const;
  Reply List(const Collection& c, std::string_view ns, const ApiRequest& r) const;

  Config config_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Collection, std::less<>> collections_;  // "group/version/resource"
  std::map<std::string, std::string, std::less<>> by_kind_;     // "apiVersion|Kind" -> key
  std::vector<std::string> groups_;                             // in order of first use
  std::map<std::string, std::vector<std::string>, std::less<>> versions_;   // group -> versions
  std::map<std::string, std::vector<std::string>, std::less<>> resources_;  // group/version -> keys
  std::uint64_t resource_version_ = 1000;
};

}  // namespace fleetsim::internal
