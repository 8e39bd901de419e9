// ostrel-records TYPE CLUSTER.json LABELS.json [CAPI.json] < SOURCE.json > BODY.json
//
// Decodes standard input as a list of TYPE records, stamps and enriches them
// as the collector does and writes the request body, without a line feed at
// the end. A list that fails to decode: the error on standard error, status 1.
// With CAPI.json (Cluster records only: the control planes and machine
// deployments by "namespace/name") the Cluster lookups run against it; when
// some find nothing, the body is still written, the failure goes to standard
// error and the status stays 0, as the body shows what each record got.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/mapped.h"
#include "records_tool.h"

namespace {

bool WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A file is mapped rather than copied, a pipe read in large blocks.
  auto source = platform::fs::FileView::FromFd(STDIN_FILENO, "standard input");
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().message().c_str());
    return 1;
  }
  records_tool::Outcome out = records_tool::Run(args, source->data());
  if (out.status != 0) {
    std::fprintf(stderr, "%s\n", out.error.c_str());
    return out.status;
  }
  if (!out.error.empty()) {
    std::fprintf(stderr,
                 "lookups found nothing; the collector sends these records without it:\n%s\n",
                 out.error.c_str());
  }
  return WriteAll(out.body) ? 0 : 1;
}
