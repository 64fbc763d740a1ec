#pragma once
// The daemon's name resolver for gateway hosts: the system resolver (hosts file, DNS, whatever the
// name service switch says) for both address families, bounded in time and by a context.
#include <chrono>

#include "base/context.h"
#include "vpnconfig/vpnconfig.h"

namespace tessolink::vpnconfig {

inline constexpr std::chrono::milliseconds kLookupLimit{5000};

// A LookupFunc whose every call gives up after limit, or as soon as ctx ends, with that context's
// error (base::ErrDeadlineExceeded or base::ErrCanceled). A resolver error reads as the system's text,
// e.g. "name or service not known". A lookup given up on finishes on its worker thread, which is joined
// by a later call or when the last copy of the function is destroyed (that may wait for the system
// resolver's own time-out).
LookupFunc SystemLookup(base::Context ctx, std::chrono::milliseconds limit = kLookupLimit);

}  // namespace tessolink::vpnconfig
