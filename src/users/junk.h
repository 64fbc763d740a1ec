#pragma once
// The junk-packet parameters of one user (junk.json): drawn once, then kept from one connect to the next
// until the file is removed or damaged.
#include <string>
#include <string_view>

#include "awgcfg/awgcfg.h"
#include "base/result.h"

namespace tessolink::users {

inline constexpr std::string_view kJunkFile = "junk.json";

// The stored values when junk.json reads, decodes and passes awgcfg::Validate; otherwise fresh values
// from awgcfg::RandomJunk, written over whatever was there. A file that cannot be read (insecure mode
// included) is an error and is left alone.
base::Result<awgcfg::Junk> LoadOrCreateJunk(const std::string& dir, const awgcfg::RandomSource& random);

}  // namespace tessolink::users
