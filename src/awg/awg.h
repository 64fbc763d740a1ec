#pragma once
// The optional AmneziaWG parameters of a server configuration and their defaults.
// A member that is absent differs from one that is present with 0: the strict check asks for presence,
// and Resolve keeps a present 0 instead of the default.
#include <cstdint>
#include <optional>

#include "base/json.h"
#include "base/result.h"

namespace tessolink::awg {

// The "awg" block of config.json. Members are written in this order, each only when present.
struct ParamsDTO {
  std::optional<int64_t> Jc;
  std::optional<int64_t> Jmin;
  std::optional<int64_t> Jmax;
  std::optional<int64_t> S1;
  std::optional<int64_t> S2;
  std::optional<uint32_t> H1;
  std::optional<uint32_t> H2;
  std::optional<uint32_t> H3;
  std::optional<uint32_t> H4;
};

// All nine parameters with defaults filled in.
struct Params {
  int64_t Jc = 0;
  int64_t Jmin = 0;
  int64_t Jmax = 0;
  int64_t S1 = 0;
  int64_t S2 = 0;
  uint32_t H1 = 1;
  uint32_t H2 = 2;
  uint32_t H3 = 3;
  uint32_t H4 = 4;
};

// Defaults jc, jmin, jmax, s1, s2 = 0 and h1..h4 = 1..4 (plain WireGuard), each replaced by the
// member that is present. No block at all gives the defaults.
Params Resolve(const std::optional<ParamsDTO>& dto);

// Reads an "awg" object leniently (names matched without case, unknown members ignored; null members
// are absent). A fraction, an out-of-range or negative h value, or a wrong JSON type is an error.
base::Result<ParamsDTO> DecodeParams(const base::Json& obj);

// The object with the present members only, in declared order.
base::Json EncodeParams(const ParamsDTO& dto);

}  // namespace tessolink::awg
