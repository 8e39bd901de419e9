// ostrel-records with capi.json: the real Cluster enricher over lookups served
// from the file. The body is always written; the lookups that find nothing
// are reported beside it.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "records_tool.h"
#include "support/paths.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
const fs::path kVectors = fs::path(testsupport::DataDir()) / "vectors" / "records";

std::string Read(const fs::path& p) {
  return testsupport::ReadFile(p.string());
}

std::vector<std::string> Args(const fs::path& dir) {
  return {Read(dir / "type.txt"), (dir / "cluster.json").string(), (dir / "labels.json").string(),
          (dir / "capi.json").string()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A file in the temporary directory, removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    auto path = platform::fs::CreateTempFile(testsupport::TempFolder(), "records-lookup-test-");
    EXPECT_TRUE(path.has_value());
    if (!path) return;
    guard_ = platform::fs::FileGuard(*path);
    EXPECT_TRUE(platform::fs::WriteFile(*path, content).has_value());
  }
  const std::string& path() const { return guard_.path(); }

 private:
  platform::fs::FileGuard guard_;
};

// Every vector with capi.json: the expected body, and an error exactly when
// lookup-failures.txt lists lookups, one line per lookup naming its object.
TEST(RecordsToolLookups, VectorsReportTheirLookupFailures) {
  int vectors = 0;
  for (const auto& e : fs::directory_iterator(kVectors)) {
    const fs::path dir = e.path();
    if (!fs::exists(dir / "capi.json")) continue;
    ++vectors;
    SCOPED_TRACE(dir.filename().string());
    std::vector<std::string> failing;  // the object names of the listed lookups
    if (fs::exists(dir / "lookup-failures.txt")) {
      auto lines = Lines(Read(dir / "lookup-failures.txt"));
      for (std::size_t i = 1; i < lines.size(); ++i) {  // the first line explains
        failing.push_back(lines[i].substr(lines[i].rfind('/') + 1));
      }
      ASSERT_FALSE(failing.empty());
    }
    for (std::size_t window : {platform::json::ArrayReader::kDefaultWindow, std::size_t{1}}) {
      SCOPED_TRACE("window " + std::to_string(window));
      auto out = records_tool::Run(Args(dir), Read(dir / "source.json"), window);
      ASSERT_EQ(out.status, 0) << out.error;
      EXPECT_EQ(out.body, Read(dir / "expected.json"));
      auto errors = Lines(out.error);
      ASSERT_EQ(errors.size(), failing.size()) << out.error;
      for (std::size_t i = 0; i < errors.size(); ++i) {
        EXPECT_NE(errors[i].find("\"" + failing[i] + "\" not found"), std::string::npos)
            << errors[i];
      }
    }
  }
  EXPECT_GT(vectors, 0);
}

TEST(RecordsToolLookups, EmptyControlPlaneNameFindsNothing) {
  const fs::path dir = kVectors / "cluster-lookups-found";
  // Even an entry under the empty name is not found.
  TempFile capi(R"({"ns1/":{"replicas":9,"version":"v9","infraKind":"K","infraName":"n"},
                    "ns1/c1-md-0":{"replicas":2,"version":null,"infraKind":"K","infraName":"md"}})");
  auto args = Args(dir);
  args[3] = capi.path();
  auto out = records_tool::Run(
      args, R"([{"metadata":{"name":"c1","namespace":"ns1"},"spec":{"controlPlaneRef":{}}}])");
  ASSERT_EQ(out.status, 0) << out.error;
  EXPECT_EQ(out.error, "resource name may not be empty");
  EXPECT_NE(out.body.find(R"("controlPlaneRef":{"name":"","replicas":0,"k8sVersion":"",)"),
            std::string::npos)
      << out.body;
  EXPECT_NE(out.body.find(R"("machineDeploymentRef":{"name":"c1-md-0","replicas":2,)"),
            std::string::npos)
      << out.body;
}

TEST(RecordsToolLookups, BadLookupFilesAreBadArguments) {
  const fs::path dir = kVectors / "cluster-lookups-found";
  const std::string source = Read(dir / "source.json");
  const std::string entry = R"("infraKind":"K","infraName":"n")";
  const std::vector<std::string> files = {std::string("{"),
                                          std::string("[]"),
                                          R"({"a/b":{"replicas":1.5,)" + entry + "}}",
                                          R"({"a/b":{"replicas":"2",)" + entry + "}}",
                                          R"({"a/b":{"replicas":4294967296,)" + entry + "}}",
                                          R"({"a/b":{"version":3,)" + entry + "}}",
                                          R"({"a/b":{"infraKind":7}})",
                                          R"({"a/b":"x"})"};
  for (const std::string& capi : files) {
    SCOPED_TRACE(capi);
    TempFile file(capi);
    auto args = Args(dir);
    args[3] = file.path();
    EXPECT_EQ(records_tool::Run(args, source).status, 2);
  }
  auto args = Args(dir);
  args[0] = "Pod";
  EXPECT_EQ(records_tool::Run(args, "[]").status, 2);
  args = Args(dir);
  args[3] = (dir / "no-such-file.json").string();
  EXPECT_EQ(records_tool::Run(args, source).status, 2);
}

// The binary writes the body and exits 0; the failed lookups go to standard
// error.
TEST(RecordsToolLookups, BinaryWritesTheBodyAndReportsTheFailure) {
  const std::string tool = testsupport::BinaryDir() + "/tools/ostrel-records/ostrel-records";
  for (const char* vector : {"cluster-two-records-one-failing", "cluster-lookups-found"}) {
    SCOPED_TRACE(vector);
    const fs::path dir = kVectors / vector;
    const auto args = Args(dir);
    auto run = testsupport::Run(
        "/bin/sh", {"sh", "-c", R"(exec "$0" "$1" "$2" "$3" "$4" < "$5")", tool, args[0], args[1],
                    args[2], args[3], (dir / "source.json").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, Read(dir / "expected.json"));
    if (fs::exists(dir / "lookup-failures.txt")) {
      EXPECT_NE(run.err.find("\"b-cp\" not found"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("\"b-md-0\" not found"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
}

}  // namespace
