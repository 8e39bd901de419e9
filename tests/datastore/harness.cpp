#include "datastore/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <simdjson.h>
#include <sqlite3.h>

#include "datastore/records.h"
#include "support/subprocess.h"

namespace dstest {

namespace fs = std::filesystem;

std::string DatastoreBinary() {
  return OSTREL_DATASTORE_BIN;
}

bool ExecSQL(const std::string& db, const std::string& sql) {
  if (db.starts_with("postgresql://")) {
    PGconn* c = PQconnectdb(db.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    PQfinish(c);
    return ok;
  }
  sqlite3* s = nullptr;
  bool ok = sqlite3_open(db.c_str(), &s) == SQLITE_OK;
  if (ok) {
    sqlite3_busy_timeout(s, 10000);
    ok = sqlite3_exec(s, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  if (!ok) fmt::print(stderr, "{}: {}\n", sql, sqlite3_errmsg(s));
  sqlite3_close(s);
  return ok;
}

std::vector<std::vector<std::string>> QueryRows(const std::string& db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  std::string error;
  if (db.starts_with("postgresql://")) {
    PGconn* c = PQconnectdb(db.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) {
        auto& row = rows.emplace_back();
        for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j));
      }
    } else {
      error = PQresultErrorMessage(r);
    }
    PQclear(r);
    PQfinish(c);
  } else {
    sqlite3* s = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open(db.c_str(), &s) == SQLITE_OK &&
        sqlite3_prepare_v2(s, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        for (int j = 0; j < sqlite3_column_count(stmt); ++j) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, j));
          row.emplace_back(text ? text : "");
        }
      }
      if (rc != SQLITE_DONE) error = sqlite3_errmsg(s);
    } else {
      error = sqlite3_errmsg(s);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(s);
  }
  if (!error.empty()) {
    fmt::print(stderr, "{}: {}\n", sql, error);
    rows.clear();
  }
  return rows;
}

std::string QueryText(const std::string& db, const std::string& sql) {
  auto rows = QueryRows(db, sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

long long QueryInt(const std::string& db, const std::string& sql) {
  return std::atoll(QueryText(db, sql).c_str());
}

std::string Literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

bool Backdate(const std::string& db, std::chrono::seconds by) {
  std::string sql;
  for (std::string_view table : datastore::kRecordTables) {
    sql += db.starts_with("postgresql://")
               ? fmt::format("UPDATE \"{}\" SET received = received - interval '{} seconds';",
                             table, by.count())
               // Keeps the six digits of the fraction that strftime would cut to three.
               : fmt::format(
                     "UPDATE \"{}\" SET received = strftime('%Y-%m-%dT%H:%M:%S', "
                     "received, '-{} seconds') || substr(received, 20);",
                     table, by.count());
  }
  sql += db.starts_with("postgresql://")
             ? fmt::format("UPDATE ostrel_batches SET received = received - interval '{} seconds'",
                           by.count())
             : fmt::format(
                   "UPDATE ostrel_batches SET received = strftime('%Y-%m-%dT%H:%M:%S', "
                   "received, '-{} seconds') || substr(received, 20)",
                   by.count());
  return ExecSQL(db, sql);
}

std::vector<std::string> CollectionBodies(const ClusterSpec& c) {
  const std::string stamp =
      fmt::format(R"("clusterName":{:?},"clusterID":{:?},"mgmtClusterName":{:?},"infraType":{:?},)"
                  R"("infraID":{:?},"ostrelVersion":"0.1.0")",
                  c.name, c.id, c.mgmt, c.infra, "infra-" + c.infra);
  std::map<std::string, std::vector<std::string>> tables;
  for (int i = 0; i < c.nodes; ++i) {
    tables["ostrel_nodes"].push_back(fmt::format(
        R"({{{},"@table":"ostrel_nodes","metadata":{{"name":"node-{}"}},"status":{{"capacity":)"
        R"({{"cpu":"4","memory":"16Gi"}},"nodeInfo":{{"kubeletVersion":{:?}}}}}}})",
        stamp, i, c.version));
  }
  for (std::size_t i = 0; i < c.images.size(); ++i) {
    tables["ostrel_pods"].push_back(fmt::format(
        R"({{{},"@table":"ostrel_pods","metadata":{{"name":"app-{}-x","namespace":"apps",)"
        R"("ownerReferences":[{{"kind":"ReplicaSet","name":"app-{}"}}]}},"spec":{{"containers":)"
        R"([{{"image":{:?}}}]}}}})",
        stamp, i, i, c.images[i]));
  }
  for (std::string_view ns : {"apps", "kube-system"}) {
    tables["ostrel_namespaces"].push_back(fmt::format(
        R"({{{},"@table":"ostrel_namespaces","metadata":{{"name":{:?}}}}})", stamp, ns));
  }
  for (const auto& [listed, phase] : c.listed) {
    const auto slash = listed.find('/');
    tables["ostrel_clusters"].push_back(fmt::format(
        R"({{{},"@table":"ostrel_clusters","metadata":{{"namespace":{:?},"name":{:?}}},)"
        R"("status":{{"phase":{:?}}}}})",
        stamp, listed.substr(0, slash), listed.substr(slash + 1), phase));
  }
  std::vector<std::string> bodies;
  for (const auto& [table, records] : tables) {
    if (!c.only.empty() && table != c.only) continue;
    std::string body = "[";
    for (const auto& r : records) body += (body.size() > 1 ? "," : "") + r;
    bodies.push_back(body + "]");
  }
  return bodies;
}

std::string RunId(int n) {
  return fmt::format("00000000-0000-4000-8000-{:012}", n);
}

std::map<std::string, std::string> PageTotals(std::string_view html) {
  std::map<std::string, std::string> out;
  const std::regex total(R"re(<span class="n" id="([a-z-]+)">(\d+)</span>)re");
  const std::string text(html);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), total);
       it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = (*it)[2];
  return out;
}

std::vector<PageRow> PageTable(std::string_view html, std::string_view id) {
  std::vector<PageRow> rows;
  const auto start = html.find(fmt::format("<table id=\"{}\">", id));
  if (start == std::string_view::npos) return rows;
  const std::string table(html.substr(start, html.find("</table>", start) - start));
  const std::regex row(R"(<tr([^>]*)>(.*?)</tr>)"), attribute(R"re( data-([a-z]+)="([^"]*)")re"),
      cell(R"(<td[^>]*>(.*?)</td>)"), tag(R"(<[^>]*>)");
  for (auto r = std::sregex_iterator(table.begin(), table.end(), row); r != std::sregex_iterator();
       ++r) {
    const std::string attributes = (*r)[1], body = (*r)[2];
    if (body.find("<th") != std::string::npos) continue;
    PageRow& out = rows.emplace_back();
    for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
         a != std::sregex_iterator(); ++a)
      out.data[(*a)[1]] = (*a)[2];
    for (auto c = std::sregex_iterator(body.begin(), body.end(), cell); c != std::sregex_iterator();
         ++c)
      out.cells.push_back(std::regex_replace(std::string((*c)[1]), tag, ""));
  }
  return rows;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Received ReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
  Received out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.data.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<int> Statuses(std::string_view text) {
  std::vector<int> out;
  const std::regex status(R"(HTTP/1\.1 (\d{3}) )");
  std::string copy(text);
  for (auto it = std::sregex_iterator(copy.begin(), copy.end(), status);
       it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

long PeakKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::unique_ptr<Postgres> Postgres::Start(std::string& why) {
  std::string bin;
  std::error_code ec;
  if (fs::is_directory("/usr/lib/postgresql", ec)) {
    std::vector<std::string> versions;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
      versions.push_back(e.path().string());
    std::sort(versions.begin(), versions.end());
    for (const auto& v : versions) {
      if (fs::exists(v + "/bin/initdb") && fs::exists(v + "/bin/pg_ctl")) bin = v + "/bin";
    }
  }
  if (bin.empty()) {
    why =
        "the PostgreSQL server binaries (Debian package postgresql) are not installed; dev/deps "
        "installs them";
    return nullptr;
  }
  std::unique_ptr<Postgres> pg(new Postgres());
  pg->bin_ = bin;
  pg->root_ = geteuid() == 0;
  std::string templ = (fs::temp_directory_path() / "ostrel-pg.XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    why = "cannot make a temporary folder";
    return nullptr;
  }
  pg->dir_ = templ;
  // PostgreSQL refuses to run as root; the server's files belong to nobody.
  auto as_server = [&](std::vector<std::string> argv) {
    if (pg->root_) argv.insert(argv.begin(), {"runuser", "-u", "nobody", "--"});
    std::string path = argv[0];
    if (path == "runuser") path = "/usr/sbin/runuser";
    return testsupport::Run(path, argv);
  };
  if (pg->root_ && chown(templ.c_str(), 65534, 65534) != 0) {
    why = "cannot hand the temporary folder to nobody";
    return nullptr;
  }
  auto init = as_server({bin + "/initdb", "-D", templ + "/data", "-A", "trust", "-U", "ostrel",
                         "-E", "UTF8", "--locale=C", "--no-sync"});
  if (init.status != 0) {
    why = "initdb failed: " + init.out + init.err;
    return nullptr;
  }
  auto start = as_server(
      {bin + "/pg_ctl", "-D", templ + "/data", "-l", templ + "/server.log", "-w", "-t", "60", "-o",
       fmt::format("-k {} -c listen_addresses='' -c max_connections=100", templ), "start"});
  if (start.status != 0) {
    why = "pg_ctl start failed: " + start.out + start.err +
          testsupport::ReadFile(templ + "/server.log");
    pg->dir_.clear();  // nothing to stop; the folder stays for a look
    return nullptr;
  }
  pg->url_ = fmt::format("postgresql://ostrel@/postgres?host={}", templ);
  return pg;
}

Postgres* Postgres::Shared(std::string& why) {
  static std::string failure;
  static std::unique_ptr<Postgres> shared = Start(failure);
  why = failure;
  return shared.get();
}

std::string Postgres::NewDatabase() {
  std::string name = fmt::format("test{}", ++databases_);
  PGconn* c = PQconnectdb(url_.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, fmt::format("CREATE DATABASE {}", name).c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  PQfinish(c);
  if (!ok) return "";
  return fmt::format("postgresql://ostrel@/{}?host={}", name, dir_);
}

pid_t Postgres::ServerPid() const {
  std::ifstream in(dir_ + "/data/postmaster.pid");
  pid_t pid = -1;
  return in >> pid ? pid : -1;
}

Postgres::~Postgres() {
  if (dir_.empty()) return;
  std::vector<std::string> argv = {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m",
                                   "immediate",      "-w", "stop"};
  if (root_) argv.insert(argv.begin(), {"runuser", "-u", "nobody", "--"});
  testsupport::Run(root_ ? "/usr/sbin/runuser" : argv[0], argv);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

ServerProcess::ServerProcess(const std::string& db, std::vector<std::string> extra_args,
                             std::vector<std::string> extra_env) {
  char templ[] = "/tmp/ostrel-dstest-log.XXXXXX";
  int fd = mkstemp(templ);
  if (fd < 0) return;
  log_path_ = templ;
  std::vector<std::string> args = {DatastoreBinary(), "serve",      "--db", db,
                                   "--listen",        "127.0.0.1:0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fd, 2);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    for (const auto& e : extra_env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fd);
  const std::regex listening(R"(listening on https?://[^ ]*:(\d+)/)");
  for (int i = 0; i < 600; ++i) {
    std::smatch m;
    const std::string& text = log();
    if (std::regex_search(text, m, listening)) {
      port_ = std::stoi(m[1]);
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

const std::string& ServerProcess::log() const {
  log_ = testsupport::ReadFile(log_path_);
  return log_;
}

void ServerProcess::Kill9() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void ServerProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int ServerProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ServerProcess::Term() {
  Signal(SIGTERM);
  return Wait();
}

ServerProcess::~ServerProcess() {
  Kill9();
  if (!log_path_.empty()) unlink(log_path_.c_str());
}

namespace {

void Write(const simdjson::dom::element& e, std::string& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
      std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
      for (auto field : simdjson::dom::object(e)) members.emplace_back(field.key, field.value);
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        out += fmt::format("{:?}:", members[i].first);
        Write(members[i].second, out);
      }
      out += '}';
      break;
    }
    case simdjson::dom::element_type::ARRAY: {
      out += '[';
      bool first = true;
      for (auto v : simdjson::dom::array(e)) {
        if (!first) out += ',';
        first = false;
        Write(v, out);
      }
      out += ']';
      break;
    }
    case simdjson::dom::element_type::STRING:
      out += fmt::format("{:?}", std::string_view(e));
      break;
    default:
      out += simdjson::minify(e);
  }
}

}  // namespace

std::string Canonical(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json.data(), json.size()).get(doc)) return "";
  std::string out;
  Write(doc, out);
  return out;
}

}  // namespace dstest
