// What the fleet file's `tessor:` blocks tell the stand-in tool to do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace faketessor {

// How one subcommand misbehaves.
struct Behaviour {
  int exit = 0;                        // non-zero: fail with this status, doing nothing
  std::optional<std::string> output;   // printed on standard output instead of the normal output
  std::string stderr_text;             // printed on standard error
  bool garbage = false;                // print text that is no JSON instead, exit 0
  std::size_t garbage_bytes = 0;       // with garbage: this many bytes of it (0: one short line)
  std::chrono::milliseconds sleep{0};  // before anything else
  int times = 0;  // applies to the first N invocations of the subcommand only; 0: all
};

// The built-in result generator: the size of the simulated cluster.
struct Generate {
  int namespaces = 2;
  int pods_per_namespace = 3;
  int nodes = 2;
};

// How retrieve's archive is made unusual: damaged, crowded or huge. Made at
// run time, so no such archive is ever kept anywhere.
struct ArchiveKnobs {
  std::string damage;   // "not-gzip": no gzip at all; "truncated": cut after half its bytes
  int empty_files = 0;  // this many extra empty files under meta/many/
  // An extra entry of big_size bytes at big_path: a hole ending in one line
  // feed (sparse, so the archive stays small), or, with claim_only, an
  // archive that holds nothing but this entry's header and a few bytes.
  std::string big_path;
  std::int64_t big_size = 0;
  bool claim_only = false;
  // An extra file this many directories deep, meta/deep/d/d/.../run.log; the
  // directories have no entries of their own, so the archive stays tiny.
  int deep_entry = 0;
  // hard_links extra entries meta/links/NNN/BASE, each a hard link to the
  // archive's file at hard_link_to (BASE: its base name).
  std::string hard_link_to;
  int hard_links = 0;
};

struct Knobs {
  int complete_after = 1;  // the status poll from which on "complete" is reported; 0: never
  std::string status_before = "running";
  // One pod per entry, with that phase; "" keeps the phase the fleet gives.
  std::vector<std::string> pods = {""};
  std::string results;  // folder whose files retrieve packs; empty: generated
  Generate generate;
  ArchiveKnobs archive;
  std::map<std::string, Behaviour, std::less<>> commands;  // by subcommand
  // The weight of a real tool: every invocation keeps this many MiB resident
  // (touched, not just reserved) until it ends, and lasts at least this long.
  std::size_t resident_mib = 0;
  std::chrono::milliseconds invocation_time{0};
};

// The fleet-wide `tessor:` block, then that of the cluster whose id (or
// name) is cluster_id, the later overriding key by key. An empty fleet_file
// gives the defaults; an empty cluster_id the fleet-wide block alone. With a
// cache_dir, the file is parsed once per content and its parts kept there.
platform::Result<Knobs> LoadKnobs(const std::string& fleet_file, std::string_view cluster_id,
                                  const std::string& cache_dir = "");

// The id of the fleet's management cluster, which fleetsim serves at the
// server's root rather than below /clusters/: the `management:` key, else the
// first cluster in the namespace ostrel-system, else the first cluster.
platform::Result<std::string> ManagementClusterId(const std::string& fleet_file,
                                                  const std::string& cache_dir = "");

// The same from the blocks fleetsim wrote into STATE/blocks at start (the
// fleet-wide ones in fleet.yaml, each cluster's in clusters/ID.yaml): what
// the fleet that fleetsim serves says, read without the whole fleet file.
platform::Result<Knobs> LoadKnobsFromBlocks(const std::string& blocks_dir,
                                            std::string_view cluster_id);
platform::Result<std::string> ManagementClusterIdFromBlocks(const std::string& blocks_dir);

// "250ms", "2s", "1m", or a number of milliseconds.
platform::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace faketessor
