#pragma once
// File-system helpers.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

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

// The steps of WriteFileAtomic, in the order it takes them.
enum class AtomicStep { Create, Chmod, Write, Sync, Close, Rename };

// The system call behind a step, as the callers' messages name it: "open", "chmod", "write", "sync",
// "close", "rename".
std::string_view AtomicStepName(AtomicStep step);

struct AtomicWriteOptions {
  // The temporary file stands in the target's directory, named tempPrefix + random decimal digits +
  // tempSuffix.
  std::string tempPrefix;
  std::string tempSuffix;
  // Set on the temporary file explicitly, so that the umask neither widens nor narrows it.
  mode_t mode = 0600;
  // Flush the bytes to stable storage before the rename. Only a file that can simply be made again
  // (a screenshot) goes without.
  bool sync = true;
};

// How an atomic write failed; empty (false) on success. Each caller words its own error from it.
struct AtomicWriteFailure {
  AtomicStep step = AtomicStep::Create;
  // The system's reason alone, e.g. "permission denied"; sysErrno() gives its errno.
  Error reason;
  // The temporary file's path (when creating it failed: the last name tried). It no longer exists.
  std::string temp;

  explicit operator bool() const { return static_cast<bool>(reason); }
};

// Writes bytes to path through a new temporary file beside it: create (exclusively, never through a
// link), set the mode, write, sync, close, rename over path. The target is either untouched or wholly
// replaced; whatever entry stands at path, a symbolic link included, is replaced and never followed;
// the temporary file is removed whenever a step fails. The directory itself is not synced.
AtomicWriteFailure WriteFileAtomic(const std::string& path, std::string_view bytes,
                                   const AtomicWriteOptions& opts);

}  // namespace tessolink::base
