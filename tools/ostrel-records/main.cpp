// ostrel-records TYPE CLUSTER.json LABELS.json [CAPI.json] < SOURCE.json > BODY.json
//
// Decodes standard input as a list of TYPE records, stamps and enriches them
// as the collector does and writes the request body, without a line feed at
// the end. A list that fails to decode: the error on standard error, status 1.
// With CAPI.json (Cluster records only: the control planes and machine
// deployments by "namespace/name") the Cluster lookups run against it; when
// some find nothing, the body is still written, the failure goes to standard
// error and the status stays 0, as the body shows what each record got.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "records_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string source((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  records_tool::Outcome out = records_tool::Run(args, source);
  if (out.status != 0) {
    std::fprintf(stderr, "%s\n", out.error.c_str());
    return out.status;
  }
  if (!out.error.empty()) {
    std::fprintf(stderr,
                 "lookups found nothing; the collector sends these records without it:\n%s\n",
                 out.error.c_str());
  }
  std::fwrite(out.body.data(), 1, out.body.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
