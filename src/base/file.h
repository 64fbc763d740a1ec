#pragma once
// File-system helpers.
#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tessolink::base {

// Creates path and every missing parent with mode (subject to the umask); an existing directory, also
// one reached through a symbolic link, is left alone. Failure: "mkdir <the path that failed>: <reason>",
// e.g. "mkdir /run/x: not a directory" when a file stands in the way.
Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace tessolink::base
