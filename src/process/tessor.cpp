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
#include "process/upload.h"

namespace process {

namespace plog = platform::log;
namespace fs = platform::fs;
using platform::Error;

namespace {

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

const ResultFile* FindResultFile(std::string_view base_name) {
  for (const auto& f : kResultFiles) {
    if (f.base_name == base_name) return &f;
  }
  return nullptr;
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The table entry for a file, or null (logged) when none names it.
const ResultFile* SupportedFile(std::string_view base_name) {
  const ResultFile* file = FindResultFile(base_name);
  if (file == nullptr) plog::Info("Current tessor file: {} is not supported.", base_name);
  return file;
}

}  // namespace

platform::Result<Uploads> processTessorFile(fs::FileView content, std::string_view base_name,
                                            const clusters::Cluster& cluster, Uploader& uploader) {
  const ResultFile* file = SupportedFile(base_name);
  if (file == nullptr) return Uploads{};
  const schemas::RecordType* type = schemas::FindRecordType(file->type);
  if (type == nullptr)
    return platform::Fail(Error(fmt::format("no record type {}", file->type)).AddContext());
  platform::Result<Batch> batch;
  try {
    batch = MakeBatch(*type, content.data(), cluster, file->enricher);
  } catch (const std::bad_alloc&) {
    return platform::Fail(
        Error(fmt::format("cannot process {}: out of memory", base_name)).AddContext());
  }
  content = fs::FileView();
  if (!batch) return std::unexpected(batch.error());
  return sendData(uploader, batch->body, batch->records);
}

Processed TessorData(const clusters::Cluster& cluster, Uploader& uploader,
                     const std::string& archive_path, const ArchiveOptions& options) {
  Processed done;
  auto dir = platform::WithContext(fs::CreateTempDir(options.temp_dir, "tessor"));
  if (!dir) {
    done.status = std::unexpected(dir.error());
    return done;
  }
  fs::DirGuard remove_dir(*dir);
  if (auto s = platform::archive::Unpack(archive_path, *dir, options.limits); !s) {
    done.status = platform::WithContext(std::move(s));
    return done;
  }

  // One file is sent once, whatever number of names the archive gives it.
  std::set<std::pair<dev_t, ino_t>> processed;
  auto visit = [&](const std::string& path, const fs::FileInfo& info,
                   const std::optional<platform::Error>& error) -> platform::Status {
    if (error) return platform::Fail(Error(*error).AddContext());
    // Links are not followed: a symbolic one is no regular file.
    if (info.type != fs::FileType::Regular) return {};
    // A file that no table names is never read: it may be of any size.
    if (SupportedFile(BaseName(path)) == nullptr) return {};
    if (!processed.emplace(info.device, info.inode).second) {
      plog::Info("Current tessor file: {} is another name of a file already processed; skipped.",
                 std::string_view(path).substr(std::min(path.size(), dir->size() + 1)));
      return {};
    }
    auto content = platform::WithContext(fs::FileView::Open(path));
    if (!content) return std::unexpected(content.error());
    auto sent = processTessorFile(std::move(*content), BaseName(path), cluster, uploader);
    if (!sent) return platform::Fail(std::move(sent.error()).AddContext());
    done.sent += *sent;
    return {};
  };
  done.status = platform::WithContext(fs::Walk(*dir, visit));
  return done;
}

}  // namespace process
