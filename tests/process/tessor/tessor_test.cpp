#include "process/tessor.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "process/enrich.h"
#include "process/records.h"
#include "process/settings.h"
#include "schemas/schemas.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/paths.h"
#include "support/sparse_tar.h"

// A tebibyte allocation must fail as it does without a sanitizer.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace process {
namespace {

namespace fs = platform::fs;
using http_testing::EnvGuard;
using http_testing::ServerThread;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using testsupport::LogCapture;

clusters::Cluster Workload() {
  clusters::Cluster c;
  c.MgmtClusterID = "mgmt-uid";
  c.MgmtClusterObjectKey = {"ostrel-system", "mgmt"};
  c.ClusterID = "wl-uid";
  c.ObjectKey = {"team-a", "wl-01"};
  c.InfraType = "AWSCluster";
  c.InfraID = "aws-123";
  c.OstrelVersion = "v2.3.0";
  return c;
}

const clusters::Labels kLabels = {
    {"entitlement-account-number", "EAN-42"}, {"env-type", "production"}, {"team", "ignored"}};

// One entry of a test archive, written exactly as given: hostile names and
// link targets included.
struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo };
  std::string path;
  std::string data;  // file content, or a link's target
  Kind kind = File;
};

void WriteArchive(const std::string& path, const std::vector<Entry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  ASSERT_EQ(archive_write_add_filter_gzip(a.get()), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_pax_restricted(a.get()), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.kind == Entry::Dir ? 0755 : 0644);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.data.c_str());
        archive_entry_set_size(entry.get(), 0);
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << e.path;
    if (e.kind == Entry::File && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a.get(), e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
  }
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

// The entry names an archive holds, to show that a hostile name reached it.
std::vector<std::string> ArchiveNames(const std::string& path) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  std::vector<std::string> names;
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) return names;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    names.emplace_back(archive_entry_pathname(e));
  }
  return names;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  struct Close {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, Close> d(opendir(dir.c_str()));
  if (!d) return {"<cannot read " + dir + ">"};
  while (const dirent* e = readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A datastore that records every request and answers with a set status.
class Datastore {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string accept;
    std::string content_type;
    std::string body;
  };

  Datastore() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back({req.method, req.target, req.get_header_value("Accept"),
                           req.get_header_value("Content-Type"), req.body});
      if (on_request_) on_request_();
      res.status = status_;
      res.set_content("{}", "application/json");
    });
    running_ = std::make_unique<ServerThread>(server_);
  }

  std::string Url(std::string_view path = "/ingest") const { return running_->Url(path); }
  void AnswerWith(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  // Runs on the server's thread while a request is being answered, under
  // the lock that Requests() takes: what it writes is seen after that call.
  void OnRequest(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_request_ = std::move(hook);
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : Requests()) bodies.push_back(r.body);
    return bodies;
  }

 private:
  httplib::Server server_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  int status_ = 200;
  std::function<void()> on_request_;
  std::unique_ptr<ServerThread> running_;  // stops first
};

// What was logged, DEBUG left out, as (level, message).
std::vector<std::pair<std::string, std::string>> Logged(const LogCapture& log) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : log.Entries()) {
    if (e.level != "DEBUG") out.emplace_back(e.level, e.message);
  }
  return out;
}

// The body that the result file's content must give: the same pipeline,
// called directly with the settings of the run.
std::string ExpectedBody(std::string_view type, std::string_view content) {
  const schemas::RecordType& t = *schemas::FindRecordType(type);
  auto body = MakeRequestBody(t, content, Workload(), EnricherFor(t));
  EXPECT_TRUE(body) << body.error().message();
  return body ? *body : std::string();
}

std::string Namespaces(std::string_view name) {
  return R"([{"metadata":{"name":")" + std::string(name) + R"("}}])";
}

std::string Pods(std::string_view name) {
  return R"([{"metadata":{"name":")" + std::string(name) +
         R"(","namespace":"shop","ownerReferences":[{"kind":"ReplicaSet","name":"web-5d9c"}]},"spec":{"volumes":[{},{}]}}])";
}

std::string SentLine(const std::string& url, std::string_view status = "200 OK") {
  return "Sending the processed data to [" + url + "] with response [" + std::string(status) + "]";
}

// Every test runs with TMPDIR set to a fresh directory of its own, beside a
// directory that stands for the world outside.
class TessorDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = fs::CreateTempDir("tessor-test");
    ASSERT_TRUE(root) << root.error().message();
    root_ = fs::DirGuard(*root);
    tmp_ = *root + "/tmp";
    outside_ = *root + "/outside";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0700), 0);
    env_.Set("TMPDIR", tmp_);
    RecordProcessingSettings("http://stale.invalid/", {});
  }

  std::string Archive(const std::vector<Entry>& entries, const std::string& name = kArchive) {
    std::string path = tmp_ + "/" + name;
    WriteArchive(path, entries);
    return path;
  }

  platform::Status Run(const std::string& archive,
                       const platform::archive::Limits& limits = kDefaultArchiveLimits) {
    return TessorData(Workload(), store_.Url(), kLabels, archive, limits);
  }

  // The work directory is gone; only what the test put there is left.
  void ExpectOnly(const std::vector<std::string>& names) {
    EXPECT_THAT(Listing(tmp_), ElementsAreArray(names));
  }

  static constexpr const char* kArchive = "result.tar.gz";
  EnvGuard env_;
  fs::DirGuard root_;
  std::string tmp_;
  std::string outside_;
  Datastore store_;
};

TEST_F(TessorDataTest, FilesOutsideTheTableAreLoggedAndSkipped) {
  // Letter case alone makes a name differ from the table's.
  auto archive = Archive({
      {"README.txt", "hello"},
      {"cluster/Core_v1_pods.json", Pods("p")},
      {"cluster/core_v1_events.json", "[]"},
      {"cluster/CORE_V1_NAMESPACES.JSON", Namespaces("n")},
      {"cluster/core_v1_pods.json.bak", Pods("p")},
      {"empty", "", Entry::Dir},
  });
  LogCapture log;

  auto st = Run(archive);

  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(store_.Requests(), IsEmpty());
  EXPECT_THAT(
      Logged(log),
      ElementsAre(Pair("INFO", "Current tessor file: README.txt is not supported."),
                  Pair("INFO",
                       "Current tessor file: CORE_V1_NAMESPACES.JSON is not "
                       "supported."),
                  Pair("INFO", "Current tessor file: Core_v1_pods.json is not supported."),
                  Pair("INFO", "Current tessor file: core_v1_events.json is not supported."),
                  Pair("INFO",
                       "Current tessor file: core_v1_pods.json.bak is not "
                       "supported.")));
  ExpectOnly({kArchive});
}

TEST_F(TessorDataTest, EveryTableRowGivesItsRecordsInOneRequest) {
  RecordProcessingSettings(store_.Url(), kLabels);
  struct Row {
    std::string file;
    std::string type;
    std::string table;
    std::string content;
  };
  const std::string rs =
      R"([{"metadata":{"name":"web-5d9c","namespace":"shop","ownerReferences":[{"kind":"Deployment","name":"web"}]}}])";
  // In walk order: upper-case letters sort before lower-case ones.
  const std::vector<Row> rows = {
      {"apiextensions.k8s.io_v1_customresourcedefinitions.json", "CustomResourceDefinition",
       "ostrel_crds", Namespaces("widgets.example.com")},
      {"apps_v1_deployments.json", "Deployment", "ostrel_deployments", Namespaces("web")},
      {"apps_v1_replicasets.json", "ReplicaSet", "ostrel_replicasets", rs},
      {"core_v1_configmaps.json", "ConfigMap", "ostrel_configmaps", Namespaces("cm")},
      {"core_v1_namespaces.json", "Namespace", "ostrel_namespaces", Namespaces("shop")},
      {"core_v1_nodes.json", "Node", "ostrel_nodes", Namespaces("node-1")},
      {"core_v1_pods.json", "Pod", "ostrel_pods", Pods("web-5d9c-x1")},
      {"core_v1_services.json", "Service", "ostrel_services", Namespaces("svc")},
      {"rbac.authorization.k8s.io_v1_clusterrolebindings.json", "ClusterRoleBinding",
       "ostrel_clusterroles", Namespaces("crb")},
      {"rbac.authorization.k8s.io_v1_clusterroles.json", "ClusterRole", "ostrel_clusterroles",
       Namespaces("cr")},
      {"rbac.authorization.k8s.io_v1_rolebindings.json", "RoleBinding", "ostrel_rolebindings",
       Namespaces("rb")},
      {"rbac.authorization.k8s.io_v1_roles.json", "Role", "ostrel_roles", Namespaces("role")},
      {"storage.k8s.io_v1_csidrivers.json", "CsiDriver", "ostrel_csi", Namespaces("csi")},
  };
  std::vector<Entry> entries;
  std::vector<std::string> expected;
  // Written in reverse: the walk, not the archive, sets the order.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    entries.push_back({"resources/" + it->file, it->content});
  }
  for (const auto& r : rows) expected.push_back(ExpectedBody(r.type, r.content));
  auto archive = Archive(entries);

  ASSERT_TRUE(Run(archive));

  auto bodies = store_.Bodies();
  ASSERT_EQ(bodies.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].file);
    EXPECT_EQ(bodies[i], expected[i]);
    EXPECT_THAT(bodies[i], HasSubstr("\"@table\":\"" + rows[i].table + "\""));
  }
  // The enrichers of the table ran: references and the volume count.
  EXPECT_THAT(bodies[2], HasSubstr("\"deploymentRef\":\"shop/web\""));
  EXPECT_THAT(bodies[6], HasSubstr("\"replicaSetRef\":\"shop/web-5d9c\""));
  EXPECT_THAT(bodies[6], HasSubstr("\"numOfVolumes\":2"));
  ExpectOnly({kArchive});
}

TEST_F(TessorDataTest, SameNameInSeveralDirectoriesGivesOneRequestEach) {
  // Byte order of the directories: "B" < "a" < "a.b" < "b", although "a.b/"
  // sorts before "a/" as a whole path.
  auto archive = Archive({
      {"b/core_v1_pods.json", Pods("in-b")},
      {"a.b/core_v1_pods.json", Pods("in-a.b")},
      {"a/core_v1_pods.json", Pods("in-a")},
      {"B/core_v1_pods.json", Pods("in-B")},
  });
  RecordProcessingSettings(store_.Url(), kLabels);
  std::vector<std::string> expected;
  for (const char* name : {"in-B", "in-a", "in-a.b", "in-b"}) {
    expected.push_back(ExpectedBody("Pod", Pods(name)));
  }

  ASSERT_TRUE(Run(archive));

  EXPECT_THAT(store_.Bodies(), ElementsAreArray(expected));
  ExpectOnly({kArchive});
}

// A file is read and sent once, under the first of its listed names in walk
// order; every other name is skipped with an INFO line. Separate files of
// equal content are sent each, and a symbolic link is not followed.
TEST_F(TessorDataTest, OneFileIsSentOnceWhateverItsNames) {
  auto archive = Archive({
      {"a/core_v1_pods.json", Pods("a")},
      {"b/core_v1_pods.json", "a/core_v1_pods.json", Entry::Hardlink},
      {"c/core_v1_nodes.json", "a/core_v1_pods.json", Entry::Hardlink},
      {"d/core_v1_pods.json", Pods("a")},
      {"e/core_v1_pods.json", "../a/core_v1_pods.json", Entry::Symlink},
      // Not read under a name outside the table: sent under its listed one.
      {"f/notes.txt", Namespaces("f")},
      {"g/core_v1_namespaces.json", "f/notes.txt", Entry::Hardlink},
      {"h/core_v1_namespaces.json", "f/notes.txt", Entry::Hardlink},
  });
  RecordProcessingSettings(store_.Url(), kLabels);
  const std::string pods = ExpectedBody("Pod", Pods("a"));
  const std::string namespaces = ExpectedBody("Namespace", Namespaces("f"));
  LogCapture log;

  auto st = Run(archive);

  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(store_.Bodies(), ElementsAre(pods, pods, namespaces));
  const auto skipped = [](const std::string& name) {
    return Pair("INFO", "Current tessor file: " + name +
                            " is another name of a file already processed; skipped.");
  };
  const auto sent = Pair("INFO", SentLine(store_.Url()));
  EXPECT_THAT(Logged(log),
              ElementsAre(sent, skipped("b/core_v1_pods.json"), skipped("c/core_v1_nodes.json"),
                          sent, Pair("INFO", "Current tessor file: notes.txt is not supported."),
                          sent, skipped("h/core_v1_namespaces.json")));
  ExpectOnly({kArchive});
}

TEST_F(TessorDataTest, ContentThatHoldsNoRecordsStillGivesARequest) {
  struct Case {
    std::string content;
    std::string body;
  };
  // A null document is sent as an empty list; a null element stays null.
  const Case cases[] = {{"[]", "[]"}, {" [ ]\n", "[]"}, {"null", "[]"}, {"[null]", "[null]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Datastore store;
    auto archive = Archive({{"core_v1_services.json", c.content}});
    ASSERT_TRUE(TessorData(Workload(), store.Url(), kLabels, archive));
    EXPECT_THAT(store.Bodies(), ElementsAre(c.body));
  }
  ExpectOnly({kArchive});
}

TEST_F(TessorDataTest, RecordsTheSettingsAndPostsToTheGivenUrl) {
  // The URL reaches the datastore unchanged, query included.
  const std::string url = store_.Url("/ingest/v1?source=tessor&cluster=wl-01");
  std::vector<std::string> during;
  mode_t work_dir_mode = 0;
  store_.OnRequest([&] {
    during = Listing(tmp_);
    for (const auto& n : during) {
      struct stat st {};
      if (n != kArchive && lstat((tmp_ + "/" + n).c_str(), &st) == 0) work_dir_mode = st.st_mode;
    }
  });
  auto archive = Archive({{"core_v1_namespaces.json", Namespaces("shop")}});
  LogCapture log;

  ASSERT_TRUE(TessorData(Workload(), url, kLabels, archive));
  auto requests = store_.Requests();

  auto settings = CurrentProcessingSettings();
  EXPECT_EQ(settings->DatastoreURL, url);
  EXPECT_EQ(settings->Labels, kLabels);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/ingest/v1?source=tessor&cluster=wl-01");
  EXPECT_EQ(requests[0].accept, "*/*");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_THAT(requests[0].body, HasSubstr("\"entitlementAccountNumber\":\"EAN-42\""));
  EXPECT_THAT(requests[0].body, HasSubstr("\"envType\":\"production\""));
  EXPECT_THAT(requests[0].body, Not(HasSubstr("ignored")));
  EXPECT_THAT(Logged(log), ElementsAre(Pair("INFO", SentLine(url))));

  // While it worked, the work directory was "tessor" and digits, owner-only.
  ASSERT_EQ(during.size(), 2u);
  const std::string& work = during[0] == kArchive ? during[1] : during[0];
  EXPECT_THAT(work, StartsWith("tessor"));
  EXPECT_GT(work.size(), 6u);
  EXPECT_TRUE(std::all_of(work.begin() + 6, work.end(), [](char ch) {
    return ch >= '0' && ch <= '9';
  })) << work;
  EXPECT_TRUE(S_ISDIR(work_dir_mode));
  EXPECT_EQ(work_dir_mode & 07777, 0700u);
  ExpectOnly({kArchive});
}

TEST_F(TessorDataTest, ADecodeFailureEndsTheWalkAndIsLoggedThreeTimes) {
  auto archive = Archive({
      {"c/core_v1_pods.json", Pods("after")},
      {"b/core_v1_nodes.json", R"({"items":[{"metadata":{"name":"node-1"}}]})"},
      {"a/core_v1_namespaces.json", Namespaces("before")},
  });
  RecordProcessingSettings(store_.Url(), kLabels);
  const std::string before = ExpectedBody("Namespace", Namespaces("before"));
  LogCapture log;

  auto st = Run(archive);

  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("Node"));
  EXPECT_THAT(store_.Bodies(), ElementsAre(before));
  const auto e = st.error().message();
  EXPECT_THAT(Logged(log), ElementsAre(Pair("INFO", SentLine(store_.Url())), Pair("ERROR", e),
                                       Pair("ERROR", e), Pair("ERROR", e)));
  ExpectOnly({kArchive});
}

TEST_F(TessorDataTest, AnyAnswerOfTheDatastoreKeepsTheWalkGoing) {
  store_.AnswerWith(500);
  auto archive = Archive({
      {"core_v1_namespaces.json", Namespaces("shop")},
      {"core_v1_nodes.json", Namespaces("node-1")},
  });
  LogCapture log;

  auto st = Run(archive);

  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(store_.Requests().size(), 2u);
  const auto line = SentLine(store_.Url(), "500 Internal Server Error");
  // A refused batch reads as an error, yet the walk goes on.
  EXPECT_THAT(Logged(log), ElementsAre(Pair("ERROR", line), Pair("ERROR", line)));
  ExpectOnly({kArchive});
}

TEST_F(TessorDataTest, AnUnreachableDatastoreEndsTheWalk) {
  // A port that was free a moment ago: the connection is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ingest";
  auto archive = Archive({
      {"core_v1_namespaces.json", Namespaces("shop")},
      {"core_v1_nodes.json", Namespaces("node-1")},
  });
  LogCapture log;

  auto st = TessorData(Workload(), url, kLabels, archive);

  ASSERT_FALSE(st);
  // SendHTTPRequest, sendData, the callback and TessorData; then nothing more.
  const auto e = st.error().message();
  EXPECT_THAT(Logged(log),
              ElementsAre(Pair("ERROR", e), Pair("ERROR", e), Pair("ERROR", e), Pair("ERROR", e)));
  ExpectOnly({kArchive});
}

TEST_F(TessorDataTest, AnArchiveThatCannotBeUnpackedSendsNothing) {
  const std::string gz_name = "result.tar.gz";
  struct Case {
    std::string name;     // as handed to TessorData
    std::string content;  // empty: a proper archive of a pods file
    bool exists = true;
    std::string error;
  };
  const Case cases[] = {
      {"result.tar.gz.part", "", true, "unrecognised archive format"},
      {"result.json", "", true, "unrecognised archive format"},
      {"damaged.tar.gz", "\x1f\x8b this is no gzip stream", true, "damaged.tar.gz"},
      {"missing.tgz", "", false, "missing.tgz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_ + "/" + c.name;
    if (c.exists && c.content.empty()) {
      WriteArchive(path, {{"core_v1_pods.json", Pods("p")}});
    } else if (c.exists) {
      ASSERT_TRUE(fs::WriteFile(path, c.content));
    }
    RecordProcessingSettings("http://stale.invalid/", {});
    LogCapture log;

    auto st = Run(path);

    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    EXPECT_THAT(Logged(log), ElementsAre(Pair("ERROR", st.error().message())));
    // Recorded before anything is unpacked.
    EXPECT_EQ(CurrentProcessingSettings()->DatastoreURL, store_.Url());
    EXPECT_THAT(Listing(tmp_), ElementsAreArray(c.exists ? std::vector<std::string>{c.name}
                                                         : std::vector<std::string>{}));
    EXPECT_TRUE(fs::RemoveAll(path));
  }
  EXPECT_THAT(store_.Requests(), IsEmpty());
}

TEST_F(TessorDataTest, HostileEntriesStayInsideAndTheRestIsProcessed) {
  // A file outside that a link from the archive would expose.
  const std::string secret = outside_ + "/secret.json";
  ASSERT_TRUE(fs::WriteFile(secret, Namespaces("secret")));
  // tmp_/tessorN/ is the work directory: two steps up lead to root.
  const std::vector<Entry> entries = {
      {"a/core_v1_namespaces.json", Namespaces("first")},
      {"../../outside/core_v1_pods.json", Pods("climbed")},
      {"a/../../escaped.json", "[]"},
      {outside_ + "/absolute.json", "[]"},
      {"root", "/", Entry::Symlink},
      {"root" + outside_ + "/through-link.json", "[]"},
      {"up", "../..", Entry::Symlink},
      {"up/outside/through-relative-link.json", "[]"},
      {"b/core_v1_namespaces.json", secret, Entry::Hardlink},
      {"c/core_v1_namespaces.json", "../../outside/secret.json", Entry::Hardlink},
      {"d/core_v1_namespaces.json", secret, Entry::Symlink},
      {"e/core_v1_pods.json", "", Entry::Fifo},
      {"z/core_v1_nodes.json", Namespaces("last")},
  };
  auto archive = Archive(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.path);
  ASSERT_THAT(ArchiveNames(archive), ElementsAreArray(names));
  RecordProcessingSettings(store_.Url(), kLabels);
  const std::vector<std::string> expected = {ExpectedBody("Namespace", Namespaces("first")),
                                             ExpectedBody("Node", Namespaces("last"))};

  auto st = Run(archive);

  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(store_.Bodies(), ElementsAreArray(expected));
  EXPECT_THAT(Listing(outside_), ElementsAre("secret.json"));
  EXPECT_THAT(Listing(root_.path()), ElementsAre("outside", "tmp"));
  struct stat st_secret {};
  ASSERT_EQ(stat(secret.c_str(), &st_secret), 0);
  EXPECT_EQ(st_secret.st_nlink, 1u);
  ExpectOnly({kArchive});
}

TEST_F(TessorDataTest, PodsFixtureGivesTheSameBodyAsThePipeline) {
  auto pod = fs::ReadFile(testsupport::DataDir() + "/fixtures/kube-objects/core.v1.Pod.json");
  ASSERT_TRUE(pod) << pod.error().message();
  const std::string content = "[" + *pod + "]";
  auto archive = Archive({{"results/core_v1_pods.json", content}});

  ASSERT_TRUE(Run(archive));

  // Same settings as the run just recorded.
  const schemas::RecordType& type = *schemas::FindRecordType("Pod");
  auto expected = MakeRequestBody(type, content, Workload(), enrichPod);
  ASSERT_TRUE(expected) << expected.error().message();
  EXPECT_THAT(store_.Bodies(), ElementsAre(*expected));
  EXPECT_THAT(*expected, HasSubstr("\"@table\":\"ostrel_pods\""));
  ExpectOnly({kArchive});
}

TEST_F(TessorDataTest, ConcurrentRunsKeepToTheirOwnArchives) {
  constexpr int kRuns = 4;
  std::vector<std::string> archives;
  std::vector<std::string> expected;
  RecordProcessingSettings(store_.Url(), kLabels);
  for (int i = 0; i < kRuns; ++i) {
    const std::string name = "ns-" + std::to_string(i);
    archives.push_back(Archive({{"core_v1_namespaces.json", Namespaces(name)}},
                               "result-" + std::to_string(i) + ".tar.gz"));
    expected.push_back(ExpectedBody("Namespace", Namespaces(name)));
  }
  std::vector<platform::Status> results(kRuns);
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        results[static_cast<std::size_t>(i)] = Run(archives[static_cast<std::size_t>(i)]);
      });
    }
  }

  for (const auto& r : results) EXPECT_TRUE(r);
  EXPECT_THAT(store_.Bodies(), UnorderedElementsAreArray(expected));
  ExpectOnly({"result-0.tar.gz", "result-1.tar.gz", "result-2.tar.gz", "result-3.tar.gz"});
}

}  // namespace
}  // namespace process

namespace process {
namespace {

// A tebibyte entry in a tiny archive. Within the budget (none here), a file
// that no table names is skipped unread, and a listed one that cannot be
// held in memory fails the processing with an error instead of ending the
// process (on its content, or where the address space has no room to map
// it, as a sanitizer's may not); the files before it went out. With the default budget the same
// archive does not unpack at all. Either way nothing stays in TMPDIR.
TEST_F(TessorDataTest, HugeEntriesFailOnlyTheProcessing) {
  constexpr std::uint64_t kTebibyte = std::uint64_t{1} << 40;
  const std::string ns = Namespaces("n");
  auto tar = [&](const std::string& huge_name) {
    const std::string path = tmp_ + "/huge.tar";
    EXPECT_TRUE(fs::WriteFile(
        path, testsupport::SparseTarEntry("a/core_v1_namespaces.json", ns.size(), ns) +
                  testsupport::SparseTarEntry(huge_name, kTebibyte, "[]") + testsupport::TarEnd()));
    return path;
  };
  struct Case {
    const char* name;
    std::string huge_name;
    platform::archive::Limits budget;
    std::vector<std::string> error;  // one of them; empty: success
    size_t sent;
  };
  const platform::archive::Limits none{.max_bytes = 0, .max_entries = 0};
  const Case cases[] = {
      {"unlisted, no budget", "b/pod-logs.txt", none, {}, 1},
      {"listed, no budget",
       "b/core_v1_pods.json",
       none,
       {"unable to decode the list of", "core_v1_pods.json: Cannot allocate memory"},
       1},
      {"unlisted, default budget",
       "b/pod-logs.txt",
       kDefaultArchiveLimits,
       {"it unpacks to more than"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = store_.Requests().size();
    const std::string archive = tar(c.huge_name);
    LogCapture log;

    auto st = Run(archive, c.budget);

    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      const std::string why = st.error().message();
      EXPECT_TRUE(std::any_of(c.error.begin(), c.error.end(), [&](const std::string& e) {
        return why.find(e) != std::string::npos;
      })) << why;
    }
    EXPECT_EQ(store_.Requests().size() - before, c.sent);
    ExpectOnly({"huge.tar"});
    ASSERT_TRUE(fs::RemoveAll(archive));
  }
}

}  // namespace
}  // namespace process
