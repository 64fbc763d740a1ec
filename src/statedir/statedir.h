#pragma once
// The daemon's state directory before anything else reads it: it must exist, be a real directory owned
// by the daemon's user and closed to group and others; then a single-user layout of an older version
// (files at the top level, all root's) is moved into users/0. The move gathers the files in
// users/.legacy-0 and renames that directory to users/0 in one step, so an interrupted move is simply
// finished by the next start.
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace tessolink::statedir {

// The files of the older layout, in the order they are looked for.
inline constexpr const char* kLegacyFiles[] = {"config.json", "private.key", "public.key", "desired"};
inline constexpr const char* kStagingName = ".legacy-0";

// ensureStateDir(root), then migrateLegacy(root, log) wrapped as "migrate legacy state: %w".
base::Error prepareState(const std::string& root, const base::LogFunc& log);

// Creates a missing state directory (parents 0755, itself 0700). Refused: not a directory (a symbolic
// link included), not owned by the effective user, any group or other bit. A mode is never changed.
base::Error ensureStateDir(const std::string& path);

// Moves the older layout into users/0, or finishes a move that was interrupted. log may be empty.
base::Error migrateLegacy(const std::string& root, const base::LogFunc& log);

}  // namespace tessolink::statedir
