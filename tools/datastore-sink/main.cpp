// datastore-sink --db FILE [--port N] [--port-file FILE] [--status CODE]:
// a loopback datastore that stores every posted record into SQLite, until
// SIGINT or SIGTERM.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "common/serve_cli.h"
#include "datastore-sink/store.h"
#include "platform/fs/fs.h"

namespace {

constexpr std::string_view kUsage =
    "usage: datastore-sink --db FILE [--port N] [--port-file FILE] [--status CODE]\n"
    "Listens on 127.0.0.1:N (0, the default: any free port, written to the port\n"
    "file) and stores every record POSTed as a JSON array into the SQLite FILE,\n"
    "one table per \"@table\". --status answers every POST with CODE instead of\n"
    "200 and stores nothing then. Runs until SIGINT or SIGTERM.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string db_path, port_file;
  int port = 0;
  int status = 200;
  // The callback writes straight into the locals above, which keep their defaults for options not
  // given. A returned text ends the parsing with the usage message and status 2; an empty one
  // accepts the option.
  auto parsed =
      serve_cli::ParseOptions(argc, argv, "datastore-sink", kUsage,
                              [&](std::string_view name, const std::string& value) -> std::string {
                                if (name == "--db") {
                                  db_path = value;
                                } else if (name == "--port-file") {
                                  port_file = value;
                                } else if (name == "--port") {
                                  if (!serve_cli::ParseInt(value, 0, 65535, port))
                                    return fmt::format("bad port {:?}", value);
                                } else if (name == "--status") {
                                  // Starts at 200 because a 1xx code is only an interim answer and
                                  // could not end a request.
                                  if (!serve_cli::ParseInt(value, 200, 599, status))
                                    return fmt::format("bad status {:?} (200 to 599)", value);
                                } else {
                                  return fmt::format("unknown option {}", name);
                                }
                                return {};
                              });
  if (parsed) return *parsed;
  // Tested after parsing, so -h works without --db; "--db=" with nothing after it counts as
  // missing too.
  if (db_path.empty()) return serve_cli::Usage("datastore-sink", kUsage, "--db is required");

  // Threads inherit the signal mask, so this has to precede the listener and its pool. A signal
  // that arrives during start-up stays pending and ends the Wait below at once.
  serve_cli::StopSignals stop;
  // A client that hangs up before its answer is written then causes a failed write instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto store = datastore_sink::Store::Open(db_path);
  if (!store) {
    fmt::print(stderr, "datastore-sink: {}\n", store.error().message());
    return 1;
  }

  // Declared after store and so destroyed before it, since the handler uses the store by
  // reference.
  httplib::Server server;
  // Every cluster of a fleet posts at once; queued posts only wait.
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // The pattern takes every path. Handlers run on the pool's threads, so up to 16 StoreBatch calls
  // can overlap; status and the store pointer are only read from here on.
  server.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    // With 503 the answer goes out before the store is touched. A code from 200 to 299, such as
    // 202, passes on to storing and is sent at the end.
    if (status < 200 || status > 299) {
      res.status = status;
      res.set_content(fmt::format("simulated datastore answer {}\n", status), "text/plain");
      return;
    }
    auto stored = (*store)->StoreBatch(req.body);
    if (!stored) {
      fmt::print(stderr, "datastore-sink: rejected a batch to {}: {}\n", req.path,
                 stored.error().message());
      // A batch that can't be stored is answered 400 whatever success code was chosen, with the
      // store's message as the body.
      res.status = 400;
      res.set_content(stored.error().message() + "\n", "text/plain");
      return;
    }
    res.status = status;
    res.set_content(fmt::format("{{\"stored\":{}}}", *stored), "application/json");
  });

  // Binding is kept apart from serving so that the real port is known, and can be published,
  // before the listener starts. Both branches leave a value of 0 or less on failure, which the one
  // check below handles.
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    fmt::print(stderr, "datastore-sink: cannot listen on 127.0.0.1: {}\n", std::strerror(errno));
    return 1;
  }
  // Replaced whole: a reader polling for the file never sees it half written.
  if (!port_file.empty()) {
    // Written only after the bind succeeded, so a port read from the file is one this process
    // already holds.
    if (auto st = platform::fs::ReplaceFile(port_file, fmt::format("{}\n", port), {.mode = 0644});
        !st) {
      fmt::print(stderr, "datastore-sink: {}\n", st.error().message());
      return 1;
    }
  }
  fmt::print(stderr, "datastore-sink: listening on http://127.0.0.1:{}/, storing into {}\n", port,
             db_path);
  // listen_after_bind blocks until stop is called, so it gets a thread while main waits for the
  // signal.
  std::thread listener([&] { server.listen_after_bind(); });

  stop.Wait();
  // stop makes the listener return and join waits for it, so no handler is still storing when the
  // totals are read and the locals it refers to go away.
  server.stop();
  listener.join();
  fmt::print(stderr, "datastore-sink: stored {} records from {} batches\n", (*store)->Records(),
             (*store)->Batches());
  return 0;
}
