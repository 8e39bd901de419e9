/*
 * Unpacks an archive into a temporary directory, walks it, and sends each regular file whose base
 * name is in kResultFiles as one list of records. TessorData must record the processing settings
 * before the walk, because processTessorFile takes the datastore URL from them and not from a
 * parameter. The visitor filters by file type, name and inode before it opens anything; what
 * passes is decoded, enriched and encoded by MakeRequestBody.
 */
#include "process/tessor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <set>
#include <utility>

#include "platform/archive/archive.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "process/enrich.h"
#include "process/records.h"
#include "process/send_data.h"
#include "process/settings.h"

namespace process {

namespace plog = platform::log;
namespace fs = platform::fs;

namespace {

// The enricher is a plain function pointer, which lets the table be constexpr; it converts to an
// Enricher when passed to MakeRequestBody.
struct ResultFile {
  std::string_view base_name;
  std::string_view type;
  platform::Status (*enricher)(schemas::RecordList&, const clusters::Cluster&);
};

// The result files that become records; every other file is skipped.
constexpr std::array<ResultFile, 13> kResultFiles{{
    {"core_v1_namespaces.json", "Namespace", commonEnricher},
    {"core_v1_nodes.json", "Node", commonEnricher},
    {"apiextensions.k8s.io_v1_customresourcedefinitions.json", "CustomResourceDefinition",
     commonEnricher},
    {"apps_v1_deployments.json", "Deployment", commonEnricher},
    {"apps_v1_replicasets.json", "ReplicaSet", enrichReplicaSet},
    {"core_v1_pods.json", "Pod", enrichPod},
    {"core_v1_services.json", "Service", commonEnricher},
    {"core_v1_configmaps.json", "ConfigMap", commonEnricher},
    {"rbac.authorization.k8s.io_v1_clusterrolebindings.json", "ClusterRoleBinding", commonEnricher},
    {"rbac.authorization.k8s.io_v1_rolebindings.json", "RoleBinding", commonEnricher},
    {"rbac.authorization.k8s.io_v1_clusterroles.json", "ClusterRole", commonEnricher},
    {"rbac.authorization.k8s.io_v1_roles.json", "Role", commonEnricher},
    {"storage.k8s.io_v1_csidrivers.json", "CsiDriver", commonEnricher},
}};

// The whole base name must match, case included. The pointer refers to a static table and stays
// valid for the whole run.
const ResultFile* FindResultFile(std::string_view base_name) {
  for (const auto& f : kResultFiles) {
    if (f.base_name == base_name) return &f;
  }
  return nullptr;
}

// "a/b/core_v1_pods.json" gives "core_v1_pods.json", and a path without a slash comes back whole.
// The view points into path, which must outlive it.
std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Logs an error on its way through and hands the result back unchanged, so a call can be logged
// and returned in one expression.
template <class T>
platform::Result<T> Logged(platform::Result<T> r) {
  if (!r) plog::Error(r.error());
  return r;
}

// The table entry for a file, or null (logged) when none names it.
const ResultFile* SupportedFile(std::string_view base_name) {
  const ResultFile* file = FindResultFile(base_name);
  if (file == nullptr) plog::Info("Current tessor file: {} is not supported.", base_name);
  return file;
}

}  // namespace

// Takes the view by value so that it owns the file content and can let go of it before sending. A
// name outside the table is a success with nothing sent.
platform::Status processTessorFile(fs::FileView content, std::string_view base_name,
                                   const clusters::Cluster& cluster) {
  const ResultFile* file = SupportedFile(base_name);
  if (file == nullptr) return {};
  const schemas::RecordType* type = schemas::FindRecordType(file->type);
  if (type == nullptr) return Logged<void>(platform::Failf("no record type {}", file->type));
  platform::Result<std::string> body;
  // Running out of memory on one large file becomes an ordinary failure of that file instead of an
  // exception passing through the directory walk.
  try {
    // Decode failures are logged where they arise; enrichers log their own.
    body = MakeRequestBody(*type, content.data(), cluster, file->enricher);
  } catch (const std::bad_alloc&) {
    return Logged<void>(platform::Failf("cannot process {}: out of memory", base_name));
  }
  // The body is a string of its own by now, so the source is released here and not held during the
  // upload.
  content = fs::FileView();
  if (!body) return std::unexpected(body.error());
  // The temporary shared pointer lives until the end of this statement, so the URL stays valid
  // during the call even if another thread records new settings.
  return sendData(*body, CurrentProcessingSettings()->DatastoreURL);
}

platform::Status TessorData(const clusters::Cluster& cluster, std::string_view datastore_url,
                            const clusters::Labels& labels, const std::string& archive_path,
                            const platform::archive::Limits& limits) {
  RecordProcessingSettings(std::string(datastore_url), labels);
  auto dir = Logged(fs::CreateTempDir("tessor"));
  if (!dir) return std::unexpected(dir.error());
  // Set up before unpacking, so a directory left half filled by a failed Unpack is cleaned up too.
  fs::DirGuard remove_dir(*dir);
  if (auto s = platform::archive::Unpack(archive_path, *dir, limits); !s) {
    return Logged<void>(s);
  }

  // One file is sent once, whatever number of names the archive gives it.
  std::set<std::pair<dev_t, ino_t>> processed;
  auto visit = [&](const std::string& path, const fs::FileInfo& info,
                   const std::optional<platform::Error>& error) -> platform::Status {
    if (error) return Logged<void>(std::unexpected(*error));
    // Links are not followed: a symbolic one is no regular file.
    if (info.type != fs::FileType::Regular) return {};
    // A file that no table names is never read: it may be of any size.
    if (SupportedFile(BaseName(path)) == nullptr) return {};
    // Hard links share device and inode, so the second name fails to insert. This has to follow
    // the name check: a file met first under an unsupported name must still be processed under its
    // supported one. The mark is set before opening, so a file that fails is not tried again under
    // another name.
    if (!processed.emplace(info.device, info.inode).second) {
      // Logs the path relative to the directory: with "/tmp/t1" (7 characters), "/tmp/t1/a/x.json"
      // is cut at 8 to "a/x.json". The min keeps substr from throwing if path is shorter than
      // that.
      plog::Info("Current tessor file: {} is another name of a file already processed; skipped.",
                 std::string_view(path).substr(std::min(path.size(), dir->size() + 1)));
      return {};
    }
    auto content = Logged(fs::FileView::Open(path));
    if (!content) return std::unexpected(content.error());
    return Logged<void>(processTessorFile(std::move(*content), BaseName(path), cluster));
  };
  return Logged<void>(fs::Walk(*dir, visit));
}

}  // namespace process
