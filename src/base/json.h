#pragma once
// JSON under the program's rules.
// Reading is lenient: member names match without regard to case (of names that differ only in case the
// last one in the text is kept), unknown members are ignored, integers must be integral and in range, null is kept apart from absent. Writing is
// compact, in declared member order, with "<", ">", "&", U+2028 and U+2029 escaped and invalid UTF-8
// replaced. Nothing here throws.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

namespace tessolink::base {

using Json = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 128;

struct JsonParseOptions {
  // Accept (and ignore) anything after the first value; otherwise only white space may follow.
  bool allowTrailing = false;
  int maxDepth = kMaxJsonDepth;
};

Result<Json> ParseJson(std::string_view text, JsonParseOptions opts = {});

// Compact text with the escapes above. Never fails.
std::string DumpJson(const Json& j);
// Writes "<", ">", "&", U+2028 and U+2029 of compact JSON text (where they can only stand inside
// strings) as \u escapes.
std::string EscapeCompact(std::string_view compactJson);

// Byte range of the first JSON value at or after pos (after white space): [begin, end).
// Returns false when no well-formed value starts there (the scanner checks structure only roughly;
// ParseJson validates).
bool ScanJsonValue(std::string_view text, size_t pos, size_t* begin, size_t* end);

// The members of a top-level object with their raw value text, byte-exact as in the input.
struct RawMember {
  std::string name;
  std::string_view raw;
};
Result<std::vector<RawMember>> RawObjectMembers(std::string_view objectText);

// Lenient member lookup: exact name first, else the last member whose name matches without case.
const Json* FindMember(const Json& obj, std::string_view name);

// Typed readers. Each leaves out untouched when the member is absent or null, and fails when the value
// has the wrong JSON type (or is fractional or out of range for integers). The error names the member.
Error ReadString(const Json& obj, std::string_view name, std::string& out);
Error ReadBool(const Json& obj, std::string_view name, bool& out);
Error ReadInt(const Json& obj, std::string_view name, int64_t& out);
Error ReadInt32(const Json& obj, std::string_view name, int32_t& out);
Error ReadUint(const Json& obj, std::string_view name, uint64_t& out);
Error ReadUint32(const Json& obj, std::string_view name, uint32_t& out);
Error ReadDouble(const Json& obj, std::string_view name, double& out);
// Optional variants: absent or null leave out empty.
Error ReadOptInt(const Json& obj, std::string_view name, std::optional<int64_t>& out);
Error ReadOptUint32(const Json& obj, std::string_view name, std::optional<uint32_t>& out);

// Value-level conversions used by the readers above and for list elements.
Error AsString(const Json& v, std::string& out);
Error AsInt(const Json& v, int64_t& out);
Error AsUint(const Json& v, uint64_t& out);

// Requires an object (null counts as "no members" when allowNull).
Error RequireObject(const Json& v, std::string_view what, bool allowNull = false);

// Lists: absent or null leave present=false; an array calls fn for each element; anything else fails.
Error ReadList(const Json& obj, std::string_view name, bool& present,
               const std::function<Error(const Json&)>& fn);

}  // namespace tessolink::base
