// What the datastore tests share: a throwaway PostgreSQL server, the
// ostrel-datastore binary as a child process, and JSON compared by value.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace dstest {

// initdb and pg_ctl into a temporary folder, listening only on a Unix
// socket there, run as "nobody" when the tests run as root.
class Postgres {
 public:
  // nullptr with why when the server binaries are missing or fail.
  static std::unique_ptr<Postgres> Start(std::string& why);
  ~Postgres();
  const std::string& url() const { return url_; }
  const std::string& bin() const { return bin_; }  // the folder of initdb, psql, ...

  // One server for the whole test program, started on first use.
  static Postgres* Shared(std::string& why);
  // The URL of a new, empty database on this server; "" on failure.
  std::string NewDatabase();
  // The server's main process (postmaster.pid); -1 when unknown.
  pid_t ServerPid() const;

 private:
  Postgres() = default;
  std::string dir_, bin_, url_;
  bool root_ = false;
  int databases_ = 0;
};

// ostrel-datastore serve as a child process on a free loopback port.
class ServerProcess {
 public:
  ServerProcess(const std::string& db, std::vector<std::string> extra_args,
                std::vector<std::string> extra_env = {});
  ~ServerProcess();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& log() const;  // re-read on every call
  void Kill9();
  int Term();  // SIGTERM; the exit status
  void Signal(int sig);
  int Wait();  // the exit status, or 128 + signal

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  std::string log_path_;
  mutable std::string log_;
};

using testsupport::TempDir;

// The JSON text with object keys sorted and no white space; "" when it is
// not JSON. Two documents are the same value when these are equal.
std::string Canonical(std::string_view json);

std::string DatastoreBinary();

// Runs one statement on a database given as ostrel-datastore takes it.
bool ExecSQL(const std::string& db, const std::string& sql);

// The rows of a query, every value as text ("" for NULL); a query that
// fails is written to standard error and gives no rows.
std::vector<std::vector<std::string>> QueryRows(const std::string& db, const std::string& sql);
// The first value of the first row, as text or as a number.
std::string QueryText(const std::string& db, const std::string& sql);
long long QueryInt(const std::string& db, const std::string& sql);
// text as an SQL literal.
std::string Literal(std::string_view text);

// Moves every batch stored so far back in time by the given span, in
// ostrel_batches and the record tables alike.
bool Backdate(const std::string& db, std::chrono::seconds by);

// One collection of one cluster as the collector posts it: one body per
// table, every record stamped with the cluster's identity. Each image is one
// pod (one container) in the namespace "apps"; listed, when not empty, makes
// this a management cluster's collection with its Cluster objects
// ("namespace/name" and phase).
struct ClusterSpec {
  std::string mgmt = "ostrel-system/mgmt", name, id;
  std::string infra = "WelkraCluster", version = "v1.29.1";
  int nodes = 1;
  std::vector<std::string> images = {"nginx:1.25"};
  std::vector<std::pair<std::string, std::string>> listed = {};
  std::string only = "";  // one table ("ostrel_nodes", ...) alone; "" for every one
};
std::vector<std::string> CollectionBodies(const ClusterSpec& cluster);

// A version 4 UUID made of n, for run identifiers.
std::string RunId(int n);

// What a report page shows: its totals by id ("total-nodes" -> "3"), and
// the rows of a table in page order, with their data attributes and cells.
struct PageRow {
  std::map<std::string, std::string> data;  // data-* attributes, by name without "data-"
  std::vector<std::string> cells;           // the text of each td, tags removed
};
std::map<std::string, std::string> PageTotals(std::string_view html);
// The rows of the table with this id.
std::vector<PageRow> PageTable(std::string_view html, std::string_view id);

// A raw TCP connection to 127.0.0.1:port, or -1.
int Connect(int port);
// Sends all of data; false once the peer takes no more.
bool SendAll(int fd, std::string_view data);
// Reads what arrives until the peer closes (closed) or timeout passes.
struct Received {
  std::string data;
  bool closed = false;
};
Received ReadUntilClosed(int fd, std::chrono::milliseconds timeout);
// The statuses of the HTTP responses in text, in order.
std::vector<int> Statuses(std::string_view text);
// The peak resident memory of a process (VmHWM) in KiB, or -1.
long PeakKiB(pid_t pid);

}  // namespace dstest
