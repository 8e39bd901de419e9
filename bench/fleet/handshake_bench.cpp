// CPU of the collector thread for one workload cluster's pod list: a new
// client (its own TLS connection) against a simulated cluster, as each task
// does, and the same request on a kept connection.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "fleetsim/fleetsim.h"
#include "platform/fs/fs.h"
#include "platform/kube/kube.h"

namespace {

// Reads the calling thread's CPU clock, so time spent blocked or in other threads is not counted.
// Only the difference between two readings matters; 2 s and 500000 ns give 2000.5.
double ThreadMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The single pod in wl must keep matching the namespace and label queried in main, because the
// first loop accepts exactly one result.
constexpr const char* kFleet = R"(
clusters:
  - name: mgmt
    namespace: ostrel-system
  - name: wl
    namespace: team
    objects:
      - {apiVersion: v1, kind: Pod, metadata: {name: tessor-0, namespace: tessor, labels: {component: tessor}}, status: {phase: Running}}
)";

}  // namespace

int main(int argc, char** argv) {
  // Must be positive, since both averages divide by it.
  int n = argc > 1 ? std::stoi(argv[1]) : 200;
  auto dir = platform::fs::CreateTempDir(platform::fs::TempDirectory(std::getenv("TMPDIR")),
                                         "handshake-bench");
  if (!dir) return 1;
  // Locals are destroyed in reverse order, so the guard outlives the fleet, whose state directory
  // lies under this one.
  platform::fs::DirGuard guard(*dir);
  fleetsim::Options options;
  options.fleet_yaml = kFleet;
  options.state_dir = *dir + "/state";
  auto fleet = fleetsim::Fleet::Start(options);
  if (!fleet) {
    fmt::print(stderr, "{}\n", fleet.error().message());
    return 1;
  }
  auto kubeconfig = (*fleet)->Kubeconfig("wl");
  auto config = platform::kube::ConfigFromKubeconfig(*kubeconfig);
  if (!config) return 1;

  double t0 = ThreadMs();
  for (int i = 0; i < n; ++i) {
    // Built and destroyed inside the timed loop, so each pass pays for setup and teardown.
    auto client = platform::kube::Client::New(*config);
    auto pods = client->ListPods("tessor", "component=tessor");
    if (!pods || pods->size() != 1) {
      fmt::print(stderr, "list failed\n");
      return 1;
    }
  }
  double fresh = (ThreadMs() - t0) / n;
  // The first request runs before the clock is read again, which keeps connection setup out of the
  // second average.
  auto client = platform::kube::Client::New(*config);
  (void)client->ListPods("tessor", "component=tessor");
  t0 = ThreadMs();
  for (int i = 0; i < n; ++i) (void)client->ListPods("tessor", "component=tessor");
  double kept = (ThreadMs() - t0) / n;
  fmt::print("new client + pod list: {:.3f} ms CPU; pod list on a kept connection: {:.3f} ms\n",
             fresh, kept);
  return 0;
}
