#pragma once
// JSON under the program's rules.
// Reading is lenient: member names match without regard to case (of names that differ only in case the
// last one in the text is kept), unknown members are ignored, integers must be integral and in range, null is kept apart from absent. Writing is
// compact, in declared member order, with "<", ">", "&", U+2028 and U+2029 escaped and invalid UTF-8
// replaced. Nothing here throws.
#include <cstdint>
#include <functional>
#include <initializer_list>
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

// The parts of a document that a reader looks at. ParseJson builds only those, so what a parse costs
// follows what the reader reads, not what the sender put around it; everything else is still checked
// as JSON (and counted for the depth cap) but never built, strings included.
// - Scalar (the default): a string, number, boolean or null is kept; an object or list is kept empty,
//   which is enough for the reader's type check. A scalar may name the JSON type its field wants.
// - Object: an object keeps only the named members (matched without regard to case), each by its own
//   shape; anything else is treated as a Scalar.
// - List: a list keeps every element by the element's shape; with maxElements, a longer list fails
//   the parse. Anything else is treated as a Scalar.
// Readers check the types of the values that count. ParseJson checks the ones they never see: a
// member that a later one of the same name replaces, and the elements of a list that is only checked,
// must also have the types that their shape names, or the parse fails.
struct JsonShape {
  struct Member;
  enum class Kind { kScalar, kObject, kList };
  // What a scalar's field accepts besides null; kAny checks nothing.
  enum class Type { kAny, kString, kBool, kNumber, kInt, kUint };
  Kind kind = Kind::kScalar;
  Type type = Type::kAny;          // kScalar
  std::vector<Member> members;     // kObject
  std::vector<JsonShape> element;  // kList: exactly one
  size_t maxElements = 0;          // kList: 0 means no limit
  bool checkOnly = false;          // kList: the elements are checked by their shape, then dropped

  static JsonShape Of(Type type);
  static JsonShape Object(std::vector<Member> members);
  // An object whose named members are all read as scalars.
  static JsonShape Scalars(std::initializer_list<std::string_view> names);
  // An object whose named members are scalars of the given types.
  static JsonShape Typed(std::initializer_list<std::pair<std::string_view, Type>> members);
  static JsonShape List(JsonShape element, size_t maxElements = 0);
  // A list whose elements are checked as if they were read, but kept nowhere: the list reads as [].
  static JsonShape CheckedList(JsonShape element);
};
struct JsonShape::Member {
  std::string name;
  JsonShape shape;
};

// Strings are read with invalid UTF-8 and lone surrogate escapes as U+FFFD; a number beyond the range
// of a double reads as an infinity (and so fits no integer reader). Only JSON white space (space, tab,
// line feed, carriage return) may stand between tokens: a NUL, say, is no JSON.
struct JsonParseOptions {
  // Accept (and ignore) anything after the first value; otherwise only white space may follow.
  bool allowTrailing = false;
  // Skip one byte-order mark at the very start; otherwise it is no JSON.
  bool byteOrderMark = true;
  int maxDepth = kMaxJsonDepth;
  // Build only this much of the document; nullptr builds all of it.
  const JsonShape* keep = nullptr;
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

// The scanners below read text that ParseJson has accepted (they check its structure only roughly)
// and build nothing, so a document of any shape costs them no memory.
// Calls fn with each member of a top-level object: its name and its raw value text. Stops at fn's
// first error and returns it.
Error ForEachRawMember(std::string_view objectText,
                       const std::function<Error(std::string_view name, std::string_view raw)>& fn);
// The raw value text of the member that the readers below pick (the last one whose name matches
// without regard to case); nullopt when there is none. Fails when the text is no object.
Result<std::optional<std::string_view>> FindRawMember(std::string_view objectText, std::string_view name);
// Calls fn with the raw text of each element of a list; stops at fn's first error and returns it.
Error ForEachRawElement(std::string_view listText, const std::function<Error(std::string_view raw)>& fn);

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
