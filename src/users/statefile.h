#pragma once
// The two rules every state file of the daemon follows: the atomic write and the permission-checked
// read, plus the check of the per-user directories. The key, store and usage modules use the same
// primitives with their own error texts and temporary names.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tessolink::users {

struct AtomicWriteOptions {
  // Create the directory and its missing parents (mode 0700) first; failure "create state dir: %w".
  bool createDir = false;
  // Temporary name prefix; random decimal digits follow it. Empty means ".tmp-" + name + "-".
  std::string tempPrefix;
  // Context of a failed rename. Empty means "rename " + name.
  std::string renameContext;
};

// Writes bytes to dir/name with base::WriteFileAtomic through a 0600 temporary file in dir: write,
// fsync, close, rename. The target is either untouched or wholly replaced; a symbolic link at the target
// is replaced, never followed; the temporary file is removed whenever a step fails. Failures read
// "create temp file: <reason>", "chmod temp file: ...", "write ...", "sync ...", "close temp file: ...",
// and "rename <name>: <reason>" (or renameContext).
base::Error WriteAtomic(const std::string& dir, std::string_view name, std::string_view bytes,
                        const AtomicWriteOptions& opts = {});

// Reads a whole state file, following symbolic links. The mode is taken from the descriptor the bytes
// are read from, so nothing can swap the file between the check and the read.
//   missing:          the system's not-exist error (IsNotExist holds)
//   open/stat failed: "stat <base name>: <reason>"
//   group/other bits: "<path> has insecure permissions 0644; expected 0600" (only when checkMode)
//   read failed:      "read <base name>: <reason>"
base::Result<std::string> ReadSecure(const std::string& path, bool checkMode = true);

// True when err is (or wraps) the system's "no such file or directory".
bool IsNotExist(const base::Error& err);

// Checks a per-user directory, creating it with mode 0700 when it is missing. Refused: a symbolic link,
// anything but a directory, and a directory with group or other bits (its mode is left as it is).
base::Error EnsureDir(const std::string& path);

// The last element of a path.
std::string BaseName(std::string_view path);

// dir + "/" + name.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace tessolink::users
