// Unpacks archives into a directory without ever writing outside it.
#pragma once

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
Status Unpack(const std::string& archive_path, const std::string& dest_dir);

}  // namespace platform::archive
