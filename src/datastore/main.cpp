// ostrel-datastore: receives the collector's records and reports on them.
//
//   ostrel-datastore serve --db DB [--listen HOST:PORT] (--token-file FILE | --no-token)
//                          [--tls-cert FILE --tls-key FILE] [--max-body BYTES]
//                          [--request-timeout SECONDS] [--max-connections N]
//   ostrel-datastore report --db DB --out FILE|- [--stale DURATION]
//   ostrel-datastore --version
#include <pthread.h>
#include <signal.h>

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
#include "datastore/report.h"
#include "datastore/server.h"
#include "datastore/store.h"
#include "platform/log/log.h"

namespace {

constexpr const char* kTokenEnv = "OSTREL_DATASTORE_TOKEN";

constexpr std::string_view kUsage = R"(usage:
  ostrel-datastore serve --db DB [--listen HOST:PORT] (--token-file FILE | --no-token)
                         [--tls-cert FILE --tls-key FILE] [--max-body BYTES]
                         [--request-timeout SECONDS] [--max-connections N]
  ostrel-datastore report --db DB --out FILE|- [--stale DURATION]
  ostrel-datastore --version

DB is a SQLite file or a postgresql:// URL.
serve   stores every batch of records POSTed (on any path) into DB. --listen
        defaults to 127.0.0.1:8080 (port 0: any free port). Every request but
        the probes (GET /healthz, GET /livez) must carry the token, from
        --token-file or else OSTREL_DATASTORE_TOKEN, as "Authorization: Bearer
        TOKEN" or as the password of HTTP Basic authentication; without
        either, --no-token must say that any client may store. GET /metrics
        serves Prometheus text.
        --max-body defaults to 268435456 bytes, whatever the transfer coding;
        a request must arrive whole within --request-timeout (default 60)
        seconds; --max-connections defaults to 512. Stops on SIGTERM or SIGINT
        once the batches in flight are stored.
report  writes one self-contained HTML page about the latest snapshot of
        every cluster to FILE (replacing it only if it is a regular file), or
        to standard output with --out -; DB must exist. Clusters last
        collected longer ago than --stale (default 36h; units s, m, h, d) are
        marked stale.
OSTREL_LOG_FORMAT=json writes each log entry as one JSON object on one line.
)";

// Options that take no value.
const std::set<std::string, std::less<>> kFlags = {"--no-token"};

int Usage(std::string_view error) {
  if (!error.empty()) fmt::print(stderr, "ostrel-datastore: {}\n", error);
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

// "--name VALUE" or "--name=VALUE"; false with an error text on a bad line.
bool ParseOptions(int argc, char** argv, int first, std::map<std::string, std::string>& out,
                  std::string& error) {
  for (int i = first; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      error = fmt::format("unexpected argument {:?}", arg);
      return false;
    }
    std::string name(arg), value;
    if (kFlags.contains(arg)) {
      out[name] = "";
      continue;
    }
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      error = fmt::format("{} needs a value", arg);
      return false;
    }
    out[name] = value;
  }
  return true;
}

template <class N>
bool ParsePositive(const std::string& text, N& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

void ConfigureLog() {
  platform::log::Configure();
  const char* format = std::getenv("OSTREL_LOG_FORMAT");
  platform::log::SetJsonLayout(format != nullptr && std::string_view(format) == "json");
}

int Serve(std::map<std::string, std::string> opts) {
  datastore::ServeOptions options;
  std::string db = opts["--db"], token_file, listen = "127.0.0.1:8080";
  bool no_token = false;
  opts.erase("--db");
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
      if (!ParsePositive(value, seconds) || seconds > 86400)
        return Usage(
            fmt::format("bad --request-timeout {:?} (whole seconds, at most a day)", value));
      options.request_timeout = std::chrono::seconds(seconds);
      options.header_timeout = std::min(options.header_timeout, options.request_timeout);
    } else if (name == "--max-connections") {
      if (!ParsePositive(value, options.max_connections))
        return Usage(fmt::format("bad --max-connections {:?}", value));
    } else {
      return Usage(fmt::format("unknown option {}", name));
    }
  }
  if (db.empty()) return Usage("--db is required");
  auto colon = listen.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    auto p = std::string_view(listen).substr(colon + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port > 65535) port = -1;
  }
  if (port < 0) return Usage(fmt::format("bad --listen {:?} (HOST:PORT)", listen));
  options.host = listen.substr(0, colon);
  if (options.host.size() >= 2 && options.host.front() == '[' && options.host.back() == ']')
    options.host = options.host.substr(1, options.host.size() - 2);
  options.port = port;
  if ((options.tls_cert.empty()) != (options.tls_key.empty()))
    return Usage("--tls-cert and --tls-key go together");

  // Only the main thread takes SIGTERM and SIGINT, in sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  ConfigureLog();

  auto token = datastore::LoadToken(token_file, kTokenEnv);
  if (!token) {
    platform::log::Error(token.error());
    return 1;
  }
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
  auto server = datastore::Server::Listen(options, **store);
  if (!server) {
    platform::log::Error(server.error());
    return 1;
  }
  const bool token_required = !options.token.empty();
  options.token.clear();
  (*server)->Start();
  platform::log::Info(
      "listening on {}://{}:{}/, storing into {}, {}", options.tls_cert.empty() ? "http" : "https",
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host,
      (*server)->port(), datastore::ShownDB(db),
      token_required ? "token required" : "no token required (--no-token): any client may store");
  int sig = 0;
  sigwait(&stop_signals, &sig);
  platform::log::Info("stopping: finishing the requests in flight");
  (*server)->Stop();
  platform::log::Info("stopped");
  return 0;
}

int Report(std::map<std::string, std::string> opts) {
  std::string db, out;
  std::chrono::seconds stale = std::chrono::hours(36);
  for (const auto& [name, value] : opts) {
    if (name == "--db") {
      db = value;
    } else if (name == "--out") {
      out = value;
    } else if (name == "--stale") {
      auto parsed = datastore::ParseDuration(value);
      if (!parsed) return Usage(fmt::format("bad --stale {:?} (for example 36h or 90m)", value));
      stale = *parsed;
    } else {
      return Usage(fmt::format("unknown option {}", name));
    }
  }
  if (db.empty() || out.empty()) return Usage("--db and --out are required");
  ConfigureLog();
  auto store = datastore::OpenStore(db, datastore::OpenMode::kExisting);
  if (!store) {
    platform::log::Error(store.error());
    return 1;
  }
  datastore::ReportOptions options;
  options.stale = stale;
  options.now = std::chrono::system_clock::now();
  auto html = datastore::MakeReport(**store, options);
  if (!html) {
    platform::log::Error(html.error());
    return 1;
  }
  if (auto st = datastore::WriteReport(out, html->html); !st) {
    platform::log::Error(st.error());
    return 1;
  }
  platform::log::Info("wrote the report of {} clusters to {} ({} bytes)", html->clusters,
                      out == "-" ? "standard output" : out, html->html.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
  std::map<std::string, std::string> opts;
  std::string error;
  if (!ParseOptions(argc, argv, 2, opts, error)) return Usage(error);
  if (command == "serve") return Serve(std::move(opts));
  if (command == "report") return Report(std::move(opts));
  return Usage(fmt::format("unknown command {:?}", command));
}
