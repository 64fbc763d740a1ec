#pragma once
// Asks an outside public-IP lookup service once for the machine's public address and country.
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace tessolink::gui::iplookup {

struct IPInfo {
  std::string IP;           // canonical text form
  std::string Country;      // cleaned, at most 64 characters
  std::string CountryCode;  // two upper-case ASCII letters, or empty
};

using Func = std::function<base::Result<IPInfo>(const base::Context&)>;

}  // namespace tessolink::gui::iplookup
