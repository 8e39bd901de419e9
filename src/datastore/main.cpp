// ostrel-datastore: receives the collector's records and reports on them.
//
//   ostrel-datastore serve --db DB [--listen HOST:PORT] (--token-file FILE | --no-token)
//                          [--tls-cert FILE --tls-key FILE] [--max-body BYTES]
//                          [--request-timeout SECONDS] [--max-connections N] [--stale DURATION]
//   ostrel-datastore report --db DB --out FILE|- [--stale DURATION]
//   ostrel-datastore prune --db DB (--keep-runs N | --older-than DURATION)
//   ostrel-datastore export --db DB --table TABLE [--latest] --format csv|jsonl
//   ostrel-datastore --version
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "datastore/auth.h"
#include "datastore/export.h"
#include "datastore/fleet.h"
#include "datastore/prune.h"
#include "datastore/report.h"
#include "datastore/server.h"
#include "datastore/store.h"
#include "platform/flags/flags.h"
#include "platform/log/log.h"

namespace {

// Passed to LoadToken as the variable to look in, and also printed in the messages about a missing
// or unwanted token, so both name the same variable.
constexpr const char* kTokenEnv = "OSTREL_DATASTORE_TOKEN";

constexpr std::string_view kUsage = R"(usage:
  ostrel-datastore serve --db DB [--listen HOST:PORT] (--token-file FILE | --no-token)
                         [--tls-cert FILE --tls-key FILE] [--max-body BYTES]
                         [--request-timeout SECONDS] [--max-connections N] [--stale DURATION]
  ostrel-datastore report --db DB --out FILE|- [--stale DURATION]
  ostrel-datastore prune --db DB (--keep-runs N | --older-than DURATION)
  ostrel-datastore export --db DB --table TABLE [--latest] --format csv|jsonl
  ostrel-datastore --version

DB is a SQLite file or a postgresql:// URL. Every command makes the schema
when it is missing and upgrades an older one first.
serve   stores every batch of records POSTed (on any path) into DB. --listen
        defaults to 127.0.0.1:8080 (port 0: any free port). Every request but
        the probes (GET /healthz, GET /livez) must carry the token, from
        --token-file or else OSTREL_DATASTORE_TOKEN, as "Authorization: Bearer
        TOKEN" or as the password of HTTP Basic authentication; without
        either, --no-token must say that any client may store. A batch may
        carry X-Ostrel-Run-Id (a version 4 UUID) and X-Ostrel-Shard (I/N).
        GET /metrics serves Prometheus text, GET /report the fleet report
        (--stale as for report).
        --max-body defaults to 268435456 bytes, whatever the transfer coding;
        a request must arrive whole within --request-timeout (default 60)
        seconds; --max-connections defaults to 512. Stops on SIGTERM or SIGINT
        once the batches in flight are stored.
report  writes the fleet report, one self-contained HTML page, to FILE
        (replacing it only if it is a regular file) and a page per cluster
        into the folder beside it named FILE without .html and with
        -clusters; with --out - only the fleet page, to standard output. DB
        must exist. Clusters last collected longer ago than --stale (default
        36h; units s, m, h, d) are marked stale.
prune   deletes the collections beyond each cluster's N latest
        (--keep-runs), or those older than DURATION (--older-than), or both,
        in short transactions; serve may go on storing meanwhile. DB must
        exist.
export  writes one table (ostrel_pods, ...) to standard output as CSV (RFC
        4180) or JSON lines; --latest: only the latest snapshot. DB must
        exist.
OSTREL_LOG_FORMAT=json writes each log entry as one JSON object on one line.
)";

// Options that take no value.
const std::set<std::string, std::less<>> kSwitches = {"--no-token", "--latest"};

// Prints the error, if there is one, and then the usage to standard error. It returns 2, so a
// caller can end with "return Usage(...)"; commands that fail after their arguments were accepted
// return 1 instead.
int Usage(std::string_view error) {
  if (!error.empty()) fmt::print(stderr, "ostrel-datastore: {}\n", error);
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

// Accepts text only if the whole of it is a decimal number above zero that fits N. "12x" fails
// because parsing stops before the end, "" and an overflowing number fail through ec, and "0"
// fails the last test. After a failure out may still have been written ("12x" leaves 12 there), so
// callers must not use it then.
template <class N>
bool ParsePositive(const std::string& text, N& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

// The JSON layout is chosen only when the variable is exactly "json"; other values, and an unset
// variable, turn it off. The null test has to come first, since a string_view cannot be built from
// a null pointer.
void ConfigureLog() {
  platform::log::Configure();
  const char* format = std::getenv("OSTREL_LOG_FORMAT");
  platform::log::SetJsonLayout(format != nullptr && std::string_view(format) == "json");
}

// Checks all arguments before touching signals, token or database, so a usage error returns 2 with
// nothing opened. After that it loads the token, opens the store, listens, and waits for a signal;
// failures on that path are logged and return 1. The options are taken by value because --db is
// removed from them.
int Serve(std::map<std::string, std::string> opts) {
  datastore::ServeOptions options;
  std::string db = opts["--db"], token_file, listen = "127.0.0.1:8080";
  bool no_token = false;
  // Indexing with "--db" above added an empty entry if the option was not given. Either way the
  // entry must go, or the loop would reject it as an unknown option.
  opts.erase("--db");
  // A map is walked in order of name, not in the order of the command line, so with several bad
  // options the one reported is the first by name.
  for (const auto& [name, value] : opts) {
    if (name == "--listen") {
      listen = value;
    } else if (name == "--token-file") {
      token_file = value;
    } else if (name == "--tls-cert") {
      options.tls_cert = value;
    } else if (name == "--tls-key") {
      options.tls_key = value;
    } else if (name == "--no-token") {
      no_token = true;
    } else if (name == "--max-body") {
      if (!ParsePositive(value, options.max_body))
        return Usage(fmt::format("bad --max-body {:?}", value));
    } else if (name == "--request-timeout") {
      long seconds = 0;
      // The number is parsed as a signed long, so "-5" is read and then refused for not being
      // positive. 86400 itself is still accepted.
      if (!ParsePositive(value, seconds) || seconds > 86400)
        return Usage(
            fmt::format("bad --request-timeout {:?} (whole seconds, at most a day)", value));
      options.request_timeout = std::chrono::seconds(seconds);
      // The header is part of the request, so its limit may not exceed the limit for the whole. A
      // request timeout shorter than the header timeout pulls the latter down to it; a longer one
      // leaves it as it was.
      options.header_timeout = std::min(options.header_timeout, options.request_timeout);
    } else if (name == "--max-connections") {
      if (!ParsePositive(value, options.max_connections))
        return Usage(fmt::format("bad --max-connections {:?}", value));
    } else if (name == "--stale") {
      auto parsed = datastore::ParseDuration(value);
      if (!parsed) return Usage(fmt::format("bad --stale {:?} (for example 36h or 90m)", value));
      options.report_stale = *parsed;
    } else {
      return Usage(fmt::format("unknown option {}", name));
    }
  }
  // Catches both a missing --db and one given with an empty value, as both leave db empty.
  if (db.empty()) return Usage("--db is required");
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  auto colon = listen.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    auto p = std::string_view(listen).substr(colon + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // Leftover characters, an empty port and a number above 65535 all become -1, the same value as
    // when there is no colon, so one test below refuses them all. A negative number fails that
    // test by itself, while 0 passes and asks for any free port.
    if (ec != std::errc() || end != p.data() + p.size() || port > 65535) port = -1;
  }
  if (port < 0) return Usage(fmt::format("bad --listen {:?} (HOST:PORT)", listen));
  options.host = listen.substr(0, colon);
  // The brackets belong to the HOST:PORT notation, not to the address, so "[::1]" becomes "::1".
  // The log line below puts them back for a host that contains a colon.
  if (options.host.size() >= 2 && options.host.front() == '[' && options.host.back() == ']')
    options.host = options.host.substr(1, options.host.size() - 2);
  options.port = port;
  // True when exactly one of the two is empty: both given means TLS, neither means plain HTTP, and
  // a certificate without its key, or the reverse, is refused.
  if ((options.tls_cert.empty()) != (options.tls_key.empty()))
    return Usage("--tls-cert and --tls-key go together");

  // Only the main thread takes SIGTERM and SIGINT, in sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This must run before any thread is started, because new threads inherit the mask. A thread
  // without it could receive SIGTERM, whose default action ends the process at once, without the
  // orderly stop below. A signal that arrives during startup stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection that the client has closed would otherwise raise SIGPIPE and end the
  // whole process; ignored, it becomes an error of that one write.
  std::signal(SIGPIPE, SIG_IGN);
  ConfigureLog();

  auto token = datastore::LoadToken(token_file, kTokenEnv);
  if (!token) {
    platform::log::Error(token.error());
    return 1;
  }
  // Together with the next test this demands exactly one of a token and --no-token. Running open
  // to any client therefore has to be asked for, and a token left in the environment next to
  // --no-token stops the start instead of being silently ignored.
  if (token->empty() && !no_token) {
    platform::log::Error(
        "no token: give --token-file FILE or {}, or --no-token to let any client store", kTokenEnv);
    return 1;
  }
  if (!token->empty() && no_token) {
    platform::log::Error("--no-token, yet a token is given ({})",
                         token_file.empty() ? kTokenEnv : "--token-file");
    return 1;
  }
  options.token = std::move(*token);
  auto store = datastore::OpenStore(db);
  if (!store) {
    platform::log::Error(store.error());
    return 1;
  }
  // The server is given a reference to the store. It is declared after the store and so destroyed
  // before it; keep that order.
  auto server = datastore::Server::Listen(options, **store);
  if (!server) {
    platform::log::Error(server.error());
    return 1;
  }
  // Has to be read before the next line empties the token, or the log would say that no token is
  // required.
  const bool token_required = !options.token.empty();
  options.token.clear();
  (*server)->Start();
  // The port is asked of the server rather than taken from the options, since with port 0 the
  // actual one is known only after listening.
  platform::log::Info(
      "listening on {}://{}:{}/, storing into {}, {}", options.tls_cert.empty() ? "http" : "https",
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host,
      (*server)->port(), datastore::ShownDB(db),
      token_required ? "token required" : "no token required (--no-token): any client may store");
  int sig = 0;
  // Blocks the main thread until SIGINT or SIGTERM is pending, and consumes it. Only then is the
  // server stopped.
  sigwait(&stop_signals, &sig);
  platform::log::Info("stopping: finishing the requests in flight");
  (*server)->Stop();
  platform::log::Info("stopped");
  return 0;
}

// The store of a command that reads or tidies an existing database.
std::unique_ptr<datastore::Store> OpenExisting(const std::string& db) {
  // The log is set up here, so the commands that come through this function must not log before
  // calling it; until then they report through Usage. On failure the error has already been
  // logged, and callers only return 1 on null.
  ConfigureLog();
  auto store = datastore::OpenStore(db, datastore::OpenMode::kExisting);
  if (!store) {
    platform::log::Error(store.error());
    return nullptr;
  }
  return std::move(*store);
}

// Gathers the fleet once and renders from that model, either the fleet page alone to standard
// output or the full set of files. Both ways take the cluster count from the same model.
int Report(std::map<std::string, std::string> opts) {
  std::string db, out;
  datastore::FleetOptions options;
  for (const auto& [name, value] : opts) {
    if (name == "--db") {
      db = value;
    } else if (name == "--out") {
      out = value;
    } else if (name == "--stale") {
      auto parsed = datastore::ParseDuration(value);
      if (!parsed) return Usage(fmt::format("bad --stale {:?} (for example 36h or 90m)", value));
      options.stale = *parsed;
    } else {
      return Usage(fmt::format("unknown option {}", name));
    }
  }
  if (db.empty() || out.empty()) return Usage("--db and --out are required");
  auto store = OpenExisting(db);
  if (!store) return 1;
  // FleetOptions gives now no useful default, so it must be set before GatherFleet, which needs it
  // to tell fresh clusters from stale ones.
  options.now = std::chrono::system_clock::now();
  auto fleet = datastore::GatherFleet(*store, options);
  if (!fleet) {
    platform::log::Error(fleet.error());
    return 1;
  }
  const std::size_t clusters = fleet->clusters.size();
  if (out == "-") {
    const std::string html = datastore::RenderFleetPage(*fleet, {});
    if (auto st = datastore::WriteReport(out, html); !st) {
      platform::log::Error(st.error());
      return 1;
    }
    platform::log::Info("wrote the report of {} clusters to standard output ({} bytes)", clusters,
                        html.size());
    return 0;
  }
  auto written = datastore::WriteReportFiles(*fleet, out);
  if (!written) {
    platform::log::Error(written.error());
    return 1;
  }
  // The page count includes the fleet page itself, hence the one subtracted: 13 pages written are
  // reported as 12 cluster pages.
  platform::log::Info("wrote the report of {} clusters to {} and {} cluster pages ({} bytes)",
                      clusters, out, written->pages - 1, written->bytes);
  return 0;
}

// Both limits are optional and are handed on together. They are checked before the database is
// opened, so a mistyped limit deletes nothing.
int Prune(std::map<std::string, std::string> opts) {
  std::string db;
  datastore::PruneOptions options;
  for (const auto& [name, value] : opts) {
    if (name == "--db") {
      db = value;
    } else if (name == "--keep-runs") {
      std::size_t n = 0;
      if (!ParsePositive(value, n))
        return Usage(fmt::format("bad --keep-runs {:?} (1 or more)", value));
      options.keep_runs = n;
    } else if (name == "--older-than") {
      auto parsed = datastore::ParseDuration(value);
      if (!parsed) return Usage(fmt::format("bad --older-than {:?} (for example 90d)", value));
      options.older_than = *parsed;
    } else {
      return Usage(fmt::format("unknown option {}", name));
    }
  }
  if (db.empty()) return Usage("--db is required");
  // With neither limit there is no rule for what to delete, so the command refuses rather than
  // picking a default.
  if (!options.keep_runs && !options.older_than)
    return Usage("prune needs --keep-runs or --older-than");
  auto store = OpenExisting(db);
  if (!store) return 1;
  options.now = std::chrono::system_clock::now();
  // The steady clock measures the elapsed time, as the system clock may be set while pruning runs.
  // The age limit needs the calendar time, so options.now comes from the system clock.
  const auto started = std::chrono::steady_clock::now();
  auto pruned = datastore::Prune(*store, options);
  if (!pruned) {
    platform::log::Error(pruned.error());
    return 1;
  }
  platform::log::Info(
      "pruned {} collections: {} batches, {} records, in {} transactions, {:.1f} s",
      pruned->collections, pruned->batches, pruned->records, pruned->transactions,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return 0;
}

// Table and format are checked before the database is opened. The rows go straight to the
// descriptor of standard output, and the result holds only their number or an error.
int Export(std::map<std::string, std::string> opts) {
  std::string db, table, format;
  datastore::Rows which = datastore::Rows::kAll;
  for (const auto& [name, value] : opts) {
    if (name == "--db") {
      db = value;
    } else if (name == "--table") {
      table = value;
    } else if (name == "--format") {
      format = value;
    } else if (name == "--latest") {
      which = datastore::Rows::kLatest;
    } else {
      return Usage(fmt::format("unknown option {}", name));
    }
  }
  if (db.empty() || table.empty() || format.empty())
    return Usage("--db, --table and --format are required");
  auto index = datastore::TableIndex(table);
  if (!index) return Usage(fmt::format("no table {:?} (ostrel_pods, ostrel_nodes, ...)", table));
  // Only these two names pass, which lets the call below treat everything other than "csv" as JSON
  // lines.
  if (format != "csv" && format != "jsonl")
    return Usage(fmt::format("bad --format {:?} (csv or jsonl)", format));
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, reported
  auto store = OpenExisting(db);
  if (!store) return 1;
  auto rows = datastore::Export(
      *store, *index, which,
      format == "csv" ? datastore::ExportFormat::kCsv : datastore::ExportFormat::kJsonLines,
      STDOUT_FILENO);
  if (!rows) {
    platform::log::Error(rows.error());
    return 1;
  }
  platform::log::Info("exported {} rows of {}", *rows, table);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a command the usage is printed with no error line above it, and the exit code is 2.
  // Help that was asked for goes to standard output with code 0.
  if (argc < 2) return Usage("");
  std::string_view command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    fmt::print("{}", kUsage);
    return 0;
  }
  if (command == "--version" || command == "-version") {
    fmt::print("ostrel-datastore {}\n", OSTREL_VERSION);
    return 0;
  }
  // Parsing starts after the command; with no further arguments the range is empty. kSwitches
  // names the options that must not swallow the next argument as their value.
  auto parsed = platform::flags::ParseLongOptions({argv + 2, argv + argc}, kSwitches);
  if (!parsed) return Usage(parsed.error().message());
  std::map<std::string, std::string> opts;
  // Should a name occur more than once in the parsed list, the later value replaces the earlier
  // one.
  for (auto& [name, value] : *parsed) opts[name] = std::move(value);
  if (command == "serve") return Serve(std::move(opts));
  if (command == "report") return Report(std::move(opts));
  if (command == "prune") return Prune(std::move(opts));
  if (command == "export") return Export(std::move(opts));
  // The command name is compared only after the options were parsed, so malformed options are
  // reported before an unknown command.
  return Usage(fmt::format("unknown command {:?}", command));
}
