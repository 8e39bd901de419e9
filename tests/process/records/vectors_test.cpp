// Every reference vector of records/ through the records tool's own code
// path, with the default streaming window and with one element per window;
// and the tool binary itself on its calling convention.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "records_tool.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
const fs::path kVectors = fs::path(testsupport::DataDir()) / "vectors" / "records";

std::vector<std::string> VectorNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kVectors)) {
    if (e.is_directory()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Read(const fs::path& p) {
  return testsupport::ReadFile(p.string());
}

class RecordVector : public ::testing::TestWithParam<std::string> {};

TEST_P(RecordVector, Passes) {
  const fs::path dir = kVectors / GetParam();
  std::vector<std::string> args = {Read(dir / "type.txt"), (dir / "cluster.json").string(),
                                   (dir / "labels.json").string()};
  if (fs::exists(dir / "capi.json")) args.push_back((dir / "capi.json").string());
  const std::string source = Read(dir / "source.json");
  const bool may_fail =
      fs::exists(dir / "expected-error.txt") || fs::exists(dir / "also-accepted-error.txt");
  std::vector<std::string> accepted;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == "expected.json" ||
        (name.starts_with("also-accepted-") && name.ends_with(".json"))) {
      accepted.push_back(Read(e.path()));
    }
  }
  for (std::size_t window : {platform::json::ArrayReader::kDefaultWindow, std::size_t{1}}) {
    SCOPED_TRACE("window " + std::to_string(window));
    records_tool::Outcome out = records_tool::Run(args, source, window);
    if (out.status != 0) {
      EXPECT_TRUE(may_fail) << "failed: " << out.error;
      EXPECT_EQ(out.status, 1);
      continue;
    }
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), out.body), accepted.end())
        << "body: " << out.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Records, RecordVector, ::testing::ValuesIn(VectorNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string name = p.param;
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });

// The open points take the readings that keep every record and send valid
// bodies: a null element stays null, a null document is an empty list.
TEST(RecordVectorReadings, OpenPoints) {
  auto run = [](const std::string& vector) {
    const fs::path dir = kVectors / vector;
    const std::vector<std::string> args = {Read(dir / "type.txt"), (dir / "cluster.json").string(),
                                           (dir / "labels.json").string()};
    return records_tool::Run(args, Read(dir / "source.json"));
  };
  EXPECT_EQ(run("null-document").body, "[]");
  EXPECT_EQ(run("null-element-between-records").body,
            Read(kVectors / "null-element-between-records" / "expected.json"));
  EXPECT_EQ(run("keys-duplicate-case-variant").body,
            Read(kVectors / "keys-duplicate-case-variant" / "expected.json"));
  EXPECT_EQ(run("strings-invalid-utf8-single-bytes").status, 1);
}

// The binary on its calling convention: standard input in, body out with no
// line feed, status 1 and the reason on standard error for a failing list.
TEST(RecordsBinary, ReadsStandardInputAndWritesTheBody) {
  const std::string tool = testsupport::BinaryDir() + "/tools/ostrel-records/ostrel-records";
  auto sh = [&](const std::string& vector) {
    const fs::path dir = kVectors / vector;
    return testsupport::Run("/bin/sh",
                            {"sh", "-c", "exec \"$0\" \"$1\" \"$2\" \"$3\" < \"$4\"", tool,
                             Read(dir / "type.txt"), (dir / "cluster.json").string(),
                             (dir / "labels.json").string(), (dir / "source.json").string()});
  };
  auto ok = sh("pod-owner-replicaset");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, Read(kVectors / "pod-owner-replicaset" / "expected.json"));
  auto bad = sh("deployment-replicas-fraction");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("spec.replicas"), std::string::npos) << bad.err;

  auto usage = testsupport::Run(tool, {"ostrel-records", "NoSuchType", "a", "b"});
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
