#pragma once
// File-system helpers.
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace tessolink::base {

// Creates path and every missing parent; each directory it creates ends up with exactly mode (the
// missing parents with parentMode), whatever the umask. An existing directory, also one reached through
// a symbolic link, is left alone. Failure: "mkdir <the path that failed>: <reason>", e.g.
// "mkdir /run/x: not a directory" when a file stands in the way, or "chmod <path>: <reason>".
Error MkdirAll(const std::string& path, mode_t mode, mode_t parentMode);
inline Error MkdirAll(const std::string& path, mode_t mode) { return MkdirAll(path, mode, mode); }

inline const Error ErrTooLarge = Sentinel("file too large");

// Reads fd to its end, but never more than max + 1 bytes: a file holding more than max bytes (also one
// that grew after a size check) is ErrTooLarge; a failed read is "read: <reason>".
Result<std::string> ReadAtMost(int fd, size_t max);

}  // namespace tessolink::base
