/*
 * Drives the external tool against one cluster and returns the archive path it prints. The
 * kubeconfig is checked, then written to a temporary file beside an edited configuration; the tool
 * then deletes old objects, runs, is polled until its pod runs and its status is complete,
 * retrieves the archive and deletes its objects again. Most failures are logged where they arise
 * and again by callers, so one failure can show up several times in the log. The image name is
 * shared by the whole process, everything else belongs to one call.
 */
#include "collector/tessor/tessor.h"

#include <utility>

#include "collector/capi/kinds.h"
#include "collector/tessor/internal.h"
#include "platform/exec/exec.h"
#include "platform/fs/fs.h"
#include "platform/json/any.h"
#include "platform/kube/kube.h"
#include "platform/log/log.h"

namespace collector::tessor {

namespace plog = platform::log;
namespace fs = platform::fs;
namespace json = platform::json;
namespace kube = platform::kube;
namespace capi = collector::capi;
using platform::Result;
using platform::Status;

namespace {

// A local static is built on first use, so it is ready even for a caller that runs during static
// initialisation.
std::string& ImageSetting() {
  static std::string image(kDefaultTessorImage);
  return image;
}

// What the tool prints for its status invocation; only "status" is read.
Result<std::string> StatusOf(std::string_view report) {
  auto doc = json::ParseAny(report);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return platform::Fail("the tool's status report is not a JSON object");
  const json::Any* status = doc->Find("status");
  // A missing or null status becomes an empty text, which is not "complete" and so counts as not
  // finished yet. A status of another type is an error instead.
  if (status == nullptr || status->is_null()) return std::string();
  if (!status->is_string()) return platform::Fail("the tool's status report has a non-text status");
  return status->as_string();
}

// One invocation of the tool, within its time limit; its peak memory is
// told as it ends.
platform::exec::Completed Invoke(const Tool& tool, const std::vector<std::string>& args) {
  // The time limit holds for each invocation, not for the whole collection, which makes at least
  // six of them when it succeeds: gen, delete, run, status, retrieve and the last delete.
  auto done = platform::exec::Run(tool.path, args, {.timeout = tool.timeout});
  // A peak of 0 is not passed on, and an empty callback must not be called, since std::function
  // would throw. The callback runs on the calling task's thread, so it has to cope with several
  // tasks at once.
  if (tool.on_peak_rss && done.peak_rss_bytes > 0) tool.on_peak_rss(done.peak_rss_bytes);
  return done;
}

// The normal way out for a temporary file of ours, where a failure to remove
// it is reported: the file may hold a credential.
void Discard(fs::FileGuard& file) {
  // The failure is logged but not returned, so it does not replace the result the caller is about
  // to hand back.
  if (Status removed = file.Remove(); !removed) plog::Error(removed.error());
}

}  // namespace

// Call this before any collection starts: the tasks read the same string from their own threads,
// and TessorImage hands out a reference to it, not a copy.
void SetTessorImage(std::string image) {
  ImageSetting() = std::move(image);
}

const std::string& TessorImage() {
  return ImageSetting();
}

// Uses the default timing: a poll every 500 ms on the real clock, with 30 s for the pod to run and
// 60 s for the status to be complete.
Result<std::string> CollectData(const clusters::Cluster& cluster, const Tool& tool) {
  return internal::CollectData(cluster, tool, internal::Timing{});
}

namespace internal {

Result<std::string> CollectData(const clusters::Cluster& cluster, const Tool& tool,
                                const Timing& timing) {
  // The tool is never handed a kubeconfig that we would refuse ourselves:
  // it would follow the same files and plugins.
  if (auto checked = kube::ConfigFromKubeconfig(
          cluster.Kubeconfig, capi::SecretKubeconfigPolicy(tool.allow_kubeconfig_exec));
      !checked) {
    plog::Error(checked.error());
    return std::unexpected(checked.error());
  }
  auto kubeconfig = generateKubeconfig(cluster);
  if (!kubeconfig) {
    plog::Error(kubeconfig.error());
    return std::unexpected(kubeconfig.error());
  }
  auto config = generateNoPluginsConfig(tool);
  if (!config) {
    plog::Error(config.error());
    // The kubeconfig file already exists when the configuration fails, so it has to be removed on
    // this way out too.
    Discard(*kubeconfig);
    return std::unexpected(config.error());
  }
  auto archive = runTessor(tool, config->path(), kubeconfig->path(), cluster, timing);
  // The configuration file goes before the kubeconfig file.
  Discard(*config);
  // This must not move ahead of runTessor: the delete which that function runs as it returns still
  // reads this file.
  Discard(*kubeconfig);
  return archive;
}

// Writes the same bytes that CollectData has just checked. On success the guard goes to the
// caller, who then owns the file.
Result<fs::FileGuard> generateKubeconfig(const clusters::Cluster& cluster) {
  auto path = fs::CreateTempFile("kubeconfig");
  if (!path) {
    plog::Error(path.error());
    return std::unexpected(path.error());
  }
  // A partly written kubeconfig may hold part of a credential: never leave it.
  fs::FileGuard file(*path);
  if (Status written = fs::WriteFile(*path, cluster.Kubeconfig); !written) {
    plog::Error(written.error());
    Discard(file);
    return std::unexpected(written.error());
  }
  plog::Info("Kubeconfig file {} is generated for accessing cluster {}", *path, cluster.ObjectKey);
  return file;
}

// Asks the tool for its own template and edits that, so settings not touched by EditConfig stay as
// the tool printed them. No cluster is involved yet, and no file is made until the edited text is
// ready.
Result<fs::FileGuard> generateNoPluginsConfig(const Tool& tool) {
  auto generated = Invoke(tool, {"gen", "config"});
  if (!generated.status) {
    plog::Error(generated.status.error());
    return std::unexpected(generated.status.error());
  }
  auto text = EditConfig(generated.output);
  if (!text) {
    plog::Error(text.error());
    return std::unexpected(text.error());
  }
  auto path = fs::CreateTempFile("tessor-config");
  if (!path) {
    plog::Error(path.error());
    return std::unexpected(path.error());
  }
  fs::FileGuard file(*path);
  if (Status written = fs::WriteFile(*path, *text); !written) {
    plog::Error(written.error());
    Discard(file);
    return std::unexpected(written.error());
  }
  return file;
}

// Empties the plugin list and adds one resource to an existing list:
// {"Plugins":["a"],"Resources":["pods"]} becomes {"Plugins":[],"Resources":["pods","csidrivers"]}.
// Without a Resources array, none is created.
Result<std::string> EditConfig(std::string_view template_output) {
  auto config = json::ParseAny(template_output);
  if (!config) return std::unexpected(config.error());
  // null is a valid document, but there is no object in it to edit.
  if (!config->is_object())
    return platform::Fail("the tool's configuration template is not a JSON object");
  config->Set("Plugins", json::Any::MakeArray());
  if (json::Any* resources = config->Find("Resources"); resources && resources->is_array())
    resources->as_array().emplace_back("csidrivers");
  return json::Encode(*config);
}

std::string ArchivePath(std::string_view retrieve_output) {
  while (retrieve_output.ends_with('\n')) retrieve_output.remove_suffix(1);
  // Only newlines at the very end are gone: "/tmp/a.tar.gz\n\n" gives "/tmp/a.tar.gz", while
  // spaces and earlier lines stay part of the path.
  return std::string(retrieve_output);
}

// The quotes appear in the log line alone. The arguments are separate list entries, so a path with
// spaces needs no quoting.
Command getTessorRunCmd(const std::string& tessor_path, const std::string& kubeconfig_path,
                        const std::string& config_path) {
  const std::string& image = TessorImage();
  plog::Info("{} run --kubeconfig \"{}\" --tessor-image \"{}\" --config {} ", tessor_path,
             kubeconfig_path, image, config_path);
  return Command{
      tessor_path,
      {"run", "--kubeconfig", kubeconfig_path, "--tessor-image", image, "--config", config_path}};
}

// Runs both before the tool starts and as runTessor returns. The tool's output is logged here
// because the caller receives just the status.
Status deleteTessor(const std::string& kubeconfig_path, const Tool& tool) {
  auto deleted = Invoke(
      tool, {"delete", "--kubeconfig", kubeconfig_path, "--all", fmt::format("--wait={}", 5)});
  if (!deleted.status) {
    plog::Error("Error {} deleting tessor: {}", deleted.status.error(), deleted.output);
    return deleted.status;
  }
  return {};
}

Result<std::string> runTessor(const Tool& tool, const std::string& config_path,
                              const std::string& kubeconfig_path, const clusters::Cluster& cluster,
                              const Timing& timing) {
  // Whatever happens below, the tool's objects do not stay in the cluster.
  // deleteTessor logs its own failure, and the run's outcome is decided by
  // then: nothing is left to do with it.
  struct FinalCleanup {
    // References suffice, as both name parameters of runTessor, which outlive this local object.
    const std::string& kubeconfig_path;
    const Tool& tool;
    // Runs on every return, after the return value has been built, so on success the archive has
    // been retrieved before the objects it came from are deleted.
    ~FinalCleanup() { (void)deleteTessor(kubeconfig_path, tool); }
  } final_cleanup{kubeconfig_path, tool};

  // Clears what an earlier run may have left. If that fails, the tool is not started, though the
  // final cleanup still tries the delete once more.
  if (Status deleted = deleteTessor(kubeconfig_path, tool); !deleted) {
    plog::Error(deleted.error());
    return std::unexpected(deleted.error());
  }

  Command cmd = getTessorRunCmd(tool.path, kubeconfig_path, config_path);
  auto run = Invoke(tool, cmd.args);
  if (!run.status) {
    plog::Error("Command output: {}, Error: {}.", run.output, run.status.error());
    return std::unexpected(run.status.error());
  }

  // Our own client reads the very file the tool was given, under the same policy as the first
  // check.
  auto config = kube::ConfigFromKubeconfigFile(
      kubeconfig_path, {}, capi::SecretKubeconfigPolicy(tool.allow_kubeconfig_exec));
  if (!config) {
    plog::Error(config.error());
    return std::unexpected(config.error());
  }
  auto client = kube::Client::New(*config);
  if (!client) {
    plog::Error(client.error());
    return std::unexpected(client.error());
  }

  const kube::Timer& timer = timing.timer != nullptr ? *timing.timer : kube::RealTimer();
  Status ready = kube::Poll(
      timing.interval, timing.ready_timeout,
      [&]() -> Result<bool> {
        auto pods = client->ListPods("tessor", "component=tessor");
        if (!pods) {
          plog::Error(pods.error());
          return std::unexpected(pods.error());
        }
        // No pod listed means not ready yet, whereas a failed request is handed to the poll as an
        // error. Only the first pod counts: with phases Pending and Running, in that order, the
        // answer is still no.
        if (pods->empty()) return false;
        return pods->front().Phase == "Running";
      },
      timer);
  if (!ready) {
    plog::Error(ready.error());
    return std::unexpected(ready.error());
  }

  Status complete = kube::Poll(
      timing.interval, timing.complete_timeout,
      [&]() -> Result<bool> {
        // Each poll starts the tool afresh, so the time an invocation takes comes on top of the
        // interval.
        auto report = Invoke(tool, {"status", "--kubeconfig", kubeconfig_path, "--json"});
        if (!report.status) {
          plog::Error(report.output);
          return std::unexpected(report.status.error());
        }
        auto status = StatusOf(report.output);
        if (!status) return std::unexpected(status.error());
        plog::Info("status of tessor in cluster {}: {}", cluster.ObjectKey, *status);
        // An exact match: any other text, the empty one included, means wait on, and it is the
        // timeout that ends a run that never gets there.
        return *status == "complete";
      },
      timer);
  if (!complete) return std::unexpected(complete.error());

  auto retrieved = Invoke(tool, {"retrieve", "--kubeconfig", kubeconfig_path});
  if (!retrieved.status) {
    plog::Error(retrieved.status.error());
    return std::unexpected(retrieved.status.error());
  }
  // The archive file is not removed here; it passes to the caller along with its path.
  return ArchivePath(retrieved.output);
}

}  // namespace internal

}  // namespace collector::tessor
