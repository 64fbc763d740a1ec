#include "users/junk.h"

#include "base/json.h"
#include "users/statefile.h"

namespace tessolink::users {
namespace {

std::optional<awgcfg::Junk> Decode(std::string_view text) {
  using T = base::JsonShape::Type;
  static const base::JsonShape kShape = base::JsonShape::Typed({{"jc", T::kInt}, {"jmin", T::kInt}, {"jmax", T::kInt}});
  base::JsonParseOptions opts;
  opts.keep = &kShape;
  auto j = base::ParseJson(text, opts);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  awgcfg::Junk out;
  if (j->is_null()) return out;
  if (base::ReadInt(*j, "jc", out.Jc) || base::ReadInt(*j, "jmin", out.Jmin) || base::ReadInt(*j, "jmax", out.Jmax))
    return std::nullopt;
  return out;
}

}  // namespace

base::Result<awgcfg::Junk> LoadOrCreateJunk(const std::string& dir, const awgcfg::RandomSource& random) {
  auto data = ReadSecure(Join(dir, kJunkFile));
  if (!data && !IsNotExist(data.error())) return base::Unexpected(data.error());
  if (data) {
    auto stored = Decode(*data);
    if (stored && !awgcfg::Validate(*stored)) return *stored;
  }
  auto fresh = awgcfg::RandomJunk(random);
  if (!fresh) return base::Unexpected(base::Wrap(fresh.error(), "generate junk"));
  // Checked before the write, so a bad draw is not stored.
  if (auto err = awgcfg::Validate(*fresh)) return base::Unexpected(base::Wrap(err, "generated junk invalid"));
  base::Json j = base::Json::object();
  j["jc"] = fresh->Jc;
  j["jmin"] = fresh->Jmin;
  j["jmax"] = fresh->Jmax;
  if (auto err = WriteAtomic(dir, kJunkFile, base::DumpJson(j))) return base::Unexpected(err);
  return *fresh;
}

}  // namespace tessolink::users
