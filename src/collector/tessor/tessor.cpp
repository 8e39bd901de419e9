#include "collector/tessor/tessor.h"

#include <source_location>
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

// What the tool prints for its status invocation; only "status" is read.
Result<std::string> StatusOf(std::string_view report) {
  auto doc = json::ParseAny(report);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return platform::Fail("the tool's status report is not a JSON object");
  const json::Any* status = doc->Find("status");
  if (status == nullptr || status->is_null()) return std::string();
  if (!status->is_string()) return platform::Fail("the tool's status report has a non-text status");
  return status->as_string();
}

// One invocation of the tool, within its time limit; its peak memory is
// told as it ends.
platform::exec::Completed Invoke(const Tool& tool, const std::vector<std::string>& args) {
  auto done = platform::exec::Run(tool.path, args, {.timeout = tool.timeout});
  if (tool.on_peak_rss && done.peak_rss_bytes > 0) tool.on_peak_rss(done.peak_rss_bytes);
  return done;
}

// The way out for a temporary file of ours, where a failure to remove it is
// reported: the file may hold a credential. On the way of a failure, the
// report is a line of context of that failure.
void Discard(fs::FileGuard& file, platform::Error* failure = nullptr,
             std::source_location where = std::source_location::current()) {
  Status removed = file.Remove();
  if (removed) return;
  if (failure != nullptr) {
    failure->AddContext(removed.error().message(), where);
  } else {
    plog::Error(removed.error(), where);
  }
}

// failure handed on up, with a line of context (its own text) and then
// those of the temporary file it leaves behind.
std::unexpected<platform::Error> FailDiscarding(
    fs::FileGuard& file, platform::Error failure,
    std::source_location where = std::source_location::current()) {
  failure.AddContext(where);
  Discard(file, &failure, where);
  return std::unexpected(std::move(failure));
}

}  // namespace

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
    return platform::Fail(std::move(checked.error()).AddContext());
  }
  auto kubeconfig = platform::WithContext(generateKubeconfig(cluster, tool));
  if (!kubeconfig) return std::unexpected(kubeconfig.error());
  auto config = generateNoPluginsConfig(tool);
  if (!config) return FailDiscarding(*kubeconfig, config.error());
  auto archive = runTessor(tool, config->path(), kubeconfig->path(), cluster, timing);
  // The configuration file goes before the kubeconfig file.
  Discard(*config, archive ? nullptr : &archive.error());
  Discard(*kubeconfig, archive ? nullptr : &archive.error());
  return archive;
}

Result<fs::FileGuard> generateKubeconfig(const clusters::Cluster& cluster, const Tool& tool) {
  auto path = platform::WithContext(fs::CreateTempFile(tool.temp_dir, "kubeconfig"));
  if (!path) return std::unexpected(path.error());
  // A partly written kubeconfig may hold part of a credential: never leave it.
  fs::FileGuard file(*path);
  if (Status written = fs::WriteFile(*path, cluster.Kubeconfig); !written) {
    return FailDiscarding(file, written.error());
  }
  plog::Info("Kubeconfig file {} is generated for accessing cluster {}", *path, cluster.ObjectKey);
  return file;
}

Result<fs::FileGuard> generateNoPluginsConfig(const Tool& tool) {
  auto generated = Invoke(tool, {"gen", "config"});
  if (!generated.status) return platform::Fail(std::move(generated.status.error()).AddContext());
  auto text = platform::WithContext(EditConfig(generated.output));
  if (!text) return std::unexpected(text.error());
  auto path = platform::WithContext(fs::CreateTempFile(tool.temp_dir, "tessor-config"));
  if (!path) return std::unexpected(path.error());
  fs::FileGuard file(*path);
  if (Status written = fs::WriteFile(*path, *text); !written) {
    return FailDiscarding(file, written.error());
  }
  return file;
}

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
  return std::string(retrieve_output);
}

Command getTessorRunCmd(const Tool& tool, const std::string& kubeconfig_path,
                        const std::string& config_path) {
  plog::Info("{} run --kubeconfig \"{}\" --tessor-image \"{}\" --config {} ", tool.path,
             kubeconfig_path, tool.image, config_path);
  return Command{tool.path,
                 {"run", "--kubeconfig", kubeconfig_path, "--tessor-image", tool.image, "--config",
                  config_path}};
}

Status deleteTessor(const std::string& kubeconfig_path, const Tool& tool) {
  auto deleted = Invoke(
      tool, {"delete", "--kubeconfig", kubeconfig_path, "--all", fmt::format("--wait={}", 5)});
  if (!deleted.status) {
    return platform::Fail(std::move(deleted.status.error())
                              .AddContext(fmt::format("Error {} deleting tessor: {}",
                                                      deleted.status.error(), deleted.output)));
  }
  return {};
}

namespace {

// runTessor's steps before the final clean-up.
Result<std::string> RunAndRetrieve(const Tool& tool, const std::string& config_path,
                                   const std::string& kubeconfig_path,
                                   const clusters::Cluster& cluster, const Timing& timing) {
  if (Status deleted = deleteTessor(kubeconfig_path, tool); !deleted) {
    return platform::Fail(std::move(deleted.error()).AddContext());
  }

  Command cmd = getTessorRunCmd(tool, kubeconfig_path, config_path);
  auto run = Invoke(tool, cmd.args);
  if (!run.status) {
    const std::string line =
        fmt::format("Command output: {}, Error: {}.", run.output, run.status.error());
    return platform::Fail(std::move(run.status.error()).AddContext(line));
  }

  auto config = platform::WithContext(kube::ConfigFromKubeconfigFile(
      kubeconfig_path, {}, capi::SecretKubeconfigPolicy(tool.allow_kubeconfig_exec)));
  if (!config) return std::unexpected(config.error());
  config->MaxResponseBytes = tool.api_max_response_bytes;
  auto client = platform::WithContext(kube::Client::New(*config));
  if (!client) return std::unexpected(client.error());

  const kube::Timer& timer = timing.timer != nullptr ? *timing.timer : kube::RealTimer();
  Status ready = kube::Poll(
      timing.interval, timing.ready_timeout,
      [&]() -> Result<bool> {
        auto pods = platform::WithContext(client->ListPods("tessor", "component=tessor"));
        if (!pods) return std::unexpected(pods.error());
        if (pods->empty()) return false;
        return pods->front().Phase == "Running";
      },
      timer);
  if (!ready) return platform::Fail(std::move(ready.error()).AddContext());

  Status complete = kube::Poll(
      timing.interval, timing.complete_timeout,
      [&]() -> Result<bool> {
        auto report = Invoke(tool, {"status", "--kubeconfig", kubeconfig_path, "--json"});
        if (!report.status) {
          return platform::Fail(std::move(report.status.error()).AddContext(report.output));
        }
        auto status = StatusOf(report.output);
        if (!status) return std::unexpected(status.error());
        plog::Info("status of tessor in cluster {}: {}", cluster.ObjectKey, *status);
        return *status == "complete";
      },
      timer);
  if (!complete) return std::unexpected(complete.error());

  auto retrieved = Invoke(tool, {"retrieve", "--kubeconfig", kubeconfig_path});
  if (!retrieved.status) return platform::Fail(std::move(retrieved.status.error()).AddContext());
  return ArchivePath(retrieved.output);
}

}  // namespace

Result<std::string> runTessor(const Tool& tool, const std::string& config_path,
                              const std::string& kubeconfig_path, const clusters::Cluster& cluster,
                              const Timing& timing) {
  auto archive = RunAndRetrieve(tool, config_path, kubeconfig_path, cluster, timing);
  // Whatever happened, the tool's objects do not stay in the cluster. The
  // run's outcome is decided by then: a failure here is only told, on the
  // way of the run's own failure if it has one.
  if (Status deleted = deleteTessor(kubeconfig_path, tool); !deleted) {
    if (archive) {
      plog::WriteContext(deleted.error());
    } else {
      archive.error().AddContextOf(deleted.error());
    }
  }
  return archive;
}

}  // namespace internal

}  // namespace collector::tessor
