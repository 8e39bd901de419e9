// Unpacks archives into a directory without ever writing outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.h"

namespace platform::archive {

// Unpacks the archive at archive_path into the existing directory dest_dir.
// The format comes from the name's ending: ".tar.gz", ".tgz", ".tar",
// ".tar.bz2", ".tar.xz", ".tar.zst" or ".zip"; any other ending is an error,
// and so is content that is not of the format its name promises.
//
// Entries are written owner-only (files 0600, directories 0700), their data
// streamed in blocks. Skipped, not written: entries whose path is absolute,
// climbs above dest_dir or passes through a symbolic link; hard links whose
// target is skipped for the same reasons; devices, FIFOs and sockets.
// Symbolic links are created as they are but never followed. An entry that
// cannot be written otherwise, or a damaged archive, fails the unpacking;
// what was written before stays for the caller to remove.
//
// limits bounds what one archive may unpack to: every entry read counts
// (skipped ones too), and a file counts its full size, holes included, as
// its header claims it or as far as its data reaches; a hard link counts
// the size of its target again. Going over fails the unpacking before the
// entry that would go over is written in full.
//
// Whatever the limits, an entry whose path (or hard link target) is longer
// than kMaxPathBytes, or that would be made more than kMaxPathComponents
// levels below dest_dir, fails the unpacking: no tool writes such paths,
// and the tree made stays within what path-based calls reach (from a short
// dest_dir).
inline constexpr std::size_t kMaxPathBytes = 4096;  // PATH_MAX
inline constexpr std::size_t kMaxPathComponents = 256;
struct Limits {
  std::uint64_t max_bytes = 0;    // 0: no limit
  std::uint64_t max_entries = 0;  // 0: no limit
};
Status Unpack(const std::string& archive_path, const std::string& dest_dir,
              const Limits& limits = {});

}  // namespace platform::archive
