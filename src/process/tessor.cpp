#include "process/tessor.h"

#include <algorithm>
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

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The record type of a result file, or null (logged) when none is read from it.
const schemas::RecordType* SupportedFile(std::string_view base_name) {
  const schemas::RecordType* type = schemas::FindRecordTypeByResultFile(base_name);
  if (type == nullptr) plog::Info("Current tessor file: {} is not supported.", base_name);
  return type;
}

}  // namespace

platform::Result<Uploads> processTessorFile(fs::FileView content, std::string_view base_name,
                                            const clusters::Cluster& cluster, Uploader& uploader) {
  const schemas::RecordType* type = SupportedFile(base_name);
  if (type == nullptr) return Uploads{};
  platform::Result<Batch> batch;
  try {
    batch = MakeBatch(*type, content.data(), cluster, EnricherFor(*type));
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
