/*
 * Moves the optional AmneziaWG block between JSON and its record, and fills in defaults.
 * DecodeParams and EncodeParams leave an absent member absent, so a block gains no members on a
 * round trip; only Resolve turns absence into a default.
 */
#include "awg/awg.h"

namespace tessolink::awg {

Params Resolve(const std::optional<ParamsDTO>& dto) {
  Params p;
  if (!dto) return p;
  if (dto->Jc) p.Jc = *dto->Jc;
  if (dto->Jmin) p.Jmin = *dto->Jmin;
  if (dto->Jmax) p.Jmax = *dto->Jmax;
  if (dto->S1) p.S1 = *dto->S1;
  if (dto->S2) p.S2 = *dto->S2;
  if (dto->H1) p.H1 = *dto->H1;
  if (dto->H2) p.H2 = *dto->H2;
  if (dto->H3) p.H3 = *dto->H3;
  if (dto->H4) p.H4 = *dto->H4;
  return p;
}

base::Result<ParamsDTO> DecodeParams(const base::Json& obj) {
  if (base::Error e = base::RequireObject(obj, "awg.ParamsDTO")) return base::Unexpected(e);
  ParamsDTO d;
  struct IntMember {
    const char* key;
    std::optional<int64_t>* out;
  };
  // The table holds pointers into d, so a read lands in the record itself. The first member that
  // fails ends the decode, and the partly filled record is dropped.
  for (const IntMember& m : {IntMember{"jc", &d.Jc}, IntMember{"jmin", &d.Jmin}, IntMember{"jmax", &d.Jmax},
                             IntMember{"s1", &d.S1}, IntMember{"s2", &d.S2}})
    if (base::Error e = base::ReadOptInt(obj, m.key, *m.out)) return base::Unexpected(e);
  struct UintMember {
    const char* key;
    std::optional<uint32_t>* out;
  };
  // These go through the 32-bit reader: h1 = -1 is refused, while jmax = -1 above is accepted.
  for (const UintMember& m : {UintMember{"h1", &d.H1}, UintMember{"h2", &d.H2}, UintMember{"h3", &d.H3},
                              UintMember{"h4", &d.H4}})
    if (base::Error e = base::ReadOptUint32(obj, m.key, *m.out)) return base::Unexpected(e);
  return d;
}

base::Json EncodeParams(const ParamsDTO& d) {
  base::Json j = base::Json::object();
  if (d.Jc) j["jc"] = *d.Jc;
  if (d.Jmin) j["jmin"] = *d.Jmin;
  if (d.Jmax) j["jmax"] = *d.Jmax;
  if (d.S1) j["s1"] = *d.S1;
  if (d.S2) j["s2"] = *d.S2;
  if (d.H1) j["h1"] = *d.H1;
  if (d.H2) j["h2"] = *d.H2;
  if (d.H3) j["h3"] = *d.H3;
  if (d.H4) j["h4"] = *d.H4;
  return j;
}

}  // namespace tessolink::awg
