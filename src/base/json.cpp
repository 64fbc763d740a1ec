#include "base/json.h"

#include <limits>
#include <unordered_map>
#include <vector>

#include "base/strings.h"

namespace tessolink::base {
namespace {

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipWs(std::string_view s, size_t p) {
  while (p < s.size() && IsWs(s[p])) ++p;
  return p;
}

// Scans a string literal starting at s[p] == '"'; returns the index after the closing quote or npos.
size_t ScanString(std::string_view s, size_t p) {
  ++p;
  while (p < s.size()) {
    char c = s[p];
    if (c == '\\') {
      p += 2;
      continue;
    }
    if (c == '"') return p + 1;
    if (static_cast<unsigned char>(c) < 0x20) return std::string_view::npos;
    ++p;
  }
  return std::string_view::npos;
}

std::string TypeName(const Json& v) { return v.type_name(); }

Error TypeErr(std::string_view name, const Json& v, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into member {} of type {}", TypeName(v), name, want);
}

// Builds the document from SAX events so that, of the members of one object whose names differ only
// in case, only the last one survives: the plain DOM parser would keep the first one's position and
// the lookup could then pick an earlier value. It also avoids the ordered map's linear search on every
// insertion, which makes an object of 100,000 members (a 1 MiB line) take minutes. Depth is capped
// here, so no input can exhaust a stack. With a shape, values outside it are skipped as they stream
// past: a skipped container only counts its depth.
class DomBuilder {
 public:
  DomBuilder(int maxDepth, const JsonShape* keep) : maxDepth_(maxDepth), rootShape_(keep) {}
  Json root;
  bool tooDeep = false;
  size_t tooLong = 0;  // the limit of a list that had more elements

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(Json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return scalar(v); }
  bool string(Json::string_t& v) {
    if (skipValue()) return true;
    return put(Json(std::move(v))) != nullptr;
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonShape::Kind::kObject); }
  bool start_array(std::size_t) { return open(JsonShape::Kind::kList); }
  bool end_array() { return close(); }
  bool end_object() {
    if (skip_ > 0) return close();
    Frame& f = stack_.back();
    if (!f.dead.empty()) {
      // Drop the members that a later one of the same name replaced.
      auto& members = static_cast<Members&>(f.node->get_ref<Json::object_t&>());
      std::vector<bool> gone(members.size());
      for (size_t i : f.dead) gone[i] = true;
      Members kept;
      kept.reserve(members.size() - f.dead.size());
      for (size_t i = 0; i < members.size(); ++i)
        if (!gone[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
      members.swap(kept);
    }
    return close();
  }
  bool key(Json::string_t& k) {
    if (skip_ > 0) return true;
    Frame& f = stack_.back();
    pending_ = nullptr;
    if (f.shape) {
      const JsonShape::Member* m = nullptr;
      for (const JsonShape::Member& c : f.shape->members)
        if (EqualFold(c.name, k)) m = &c;
      if (!m) {
        skipNext_ = true;
        return true;
      }
      pending_ = &m->shape;
    }
    auto& members = static_cast<Members&>(f.node->get_ref<Json::object_t&>());
    auto [it, fresh] = f.folds.try_emplace(FoldKey(k), members.size());
    if (!fresh) {
      f.dead.push_back(it->second);
      it->second = members.size();
    }
    members.emplace_back(k, Json());
    target_ = &members.back().second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  using Members = std::vector<std::pair<const std::string, Json>>;
  struct Frame {
    Json* node;
    const JsonShape* shape;  // nullptr: everything below is kept
    std::unordered_map<std::string, size_t> folds;  // folded name -> index of its live member
    std::vector<size_t> dead;
  };
  static std::string FoldKey(const std::string& k) {
    std::string out = k;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }

  // True when the value that starts now is outside the shape (and consumes a skipped member's mark).
  bool skipValue() {
    if (skip_ > 0) return true;
    if (skipNext_) {
      skipNext_ = false;
      return true;
    }
    return false;
  }
  template <typename T>
  bool scalar(T v) {
    if (skipValue()) return true;
    return put(Json(v)) != nullptr;
  }
  // The shape of the value that starts now; nullptr keeps all of it.
  const JsonShape* shapeHere() const {
    if (stack_.empty()) return rootShape_;
    const Frame& f = stack_.back();
    if (f.node->is_array()) return f.shape ? &f.shape->element.front() : nullptr;
    return f.shape ? pending_ : nullptr;
  }

  Json* put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    Json& top = *f.node;
    if (top.is_array()) {
      auto& list = top.get_ref<Json::array_t&>();
      if (f.shape && f.shape->maxElements && list.size() >= f.shape->maxElements) {
        tooLong = f.shape->maxElements;
        return nullptr;
      }
      list.push_back(std::move(v));
      return &list.back();
    }
    *target_ = std::move(v);
    return target_;
  }
  bool open(JsonShape::Kind kind) {
    if (static_cast<int>(stack_.size()) + skip_ >= maxDepth_) {
      tooDeep = true;
      return false;
    }
    if (skipValue()) {
      ++skip_;
      return true;
    }
    const JsonShape* shape = shapeHere();
    bool object = kind == JsonShape::Kind::kObject;
    Json* p = put(object ? Json::object() : Json::array());
    if (!p) return false;
    if (shape && shape->kind != kind) {
      // Kept empty: its kind is all that a reader of a scalar can ask about it.
      skip_ = 1;
      return true;
    }
    stack_.push_back(Frame{p, shape, {}, {}});
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  int maxDepth_;
  const JsonShape* rootShape_;
  std::vector<Frame> stack_;
  Json* target_ = nullptr;
  const JsonShape* pending_ = nullptr;  // shape of the member whose name was read last
  int skip_ = 0;                        // containers open inside a skipped value
  bool skipNext_ = false;               // the next value belongs to a member outside the shape
};

// The name of the member whose literal is s[p, q): taken as it stands when it has no escapes.
std::optional<std::string_view> MemberName(std::string_view s, size_t p, size_t q, std::string& scratch) {
  std::string_view lit = s.substr(p + 1, q - p - 2);
  if (lit.find('\\') == std::string_view::npos && ValidUTF8(lit)) return lit;
  auto key = ParseJson(s.substr(p, q - p));
  if (!key || !key->is_string()) return std::nullopt;
  scratch = key->get<std::string>();
  return scratch;
}

}  // namespace

JsonShape JsonShape::Object(std::vector<Member> members) {
  JsonShape s;
  s.kind = Kind::kObject;
  s.members = std::move(members);
  return s;
}

JsonShape JsonShape::Scalars(std::initializer_list<std::string_view> names) {
  std::vector<Member> members;
  for (std::string_view n : names) members.push_back({std::string(n), {}});
  return Object(std::move(members));
}

JsonShape JsonShape::List(JsonShape element, size_t maxElements) {
  JsonShape s;
  s.kind = Kind::kList;
  s.element.push_back(std::move(element));
  s.maxElements = maxElements;
  return s;
}

bool ScanJsonValue(std::string_view s, size_t pos, size_t* begin, size_t* end) {
  size_t p = SkipWs(s, pos);
  if (p >= s.size()) return false;
  *begin = p;
  int depth = 0;
  do {
    p = SkipWs(s, p);
    if (p >= s.size()) return false;
    char c = s[p];
    if (c == '"') {
      p = ScanString(s, p);
      if (p == std::string_view::npos) return false;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++p;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return false;
      --depth;
      ++p;
    } else if (c == ',' || c == ':') {
      if (depth == 0) return false;
      ++p;
    } else {
      size_t q = p;
      while (q < s.size() && !IsWs(s[q]) && s[q] != ',' && s[q] != ':' && s[q] != '}' && s[q] != ']' &&
             s[q] != '{' && s[q] != '[' && s[q] != '"')
        ++q;
      if (q == p) return false;
      p = q;
    }
  } while (depth > 0);
  *end = p;
  return true;
}

Result<Json> ParseJson(std::string_view text, JsonParseOptions opts) {
  // The parser refuses bytes that are no UTF-8; our rule reads them as U+FFFD, so that one stray
  // Latin-1 letter in a server's text does not fail the whole value.
  std::string valid;
  if (!ValidUTF8(text)) {
    valid = ToValidUTF8(text);
    text = valid;
  }
  if (opts.allowTrailing) {
    // Only the first value counts; whatever follows it is never looked at.
    size_t b = 0, e = 0;
    if (ScanJsonValue(text, 0, &b, &e)) text = text.substr(0, e);
  }
  DomBuilder builder(opts.maxDepth, opts.keep);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (builder.tooDeep) return Unexpected(New("json: nesting too deep"));
  if (builder.tooLong) return Unexpected(Errorf("json: list longer than {} elements", builder.tooLong));
  if (!ok) return Unexpected(New("invalid JSON"));
  return std::move(builder.root);
}

std::string DumpJson(const Json& j) {
  return EscapeCompact(j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::string EscapeCompact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 16);
  // In compact JSON these bytes can only occur inside strings, so a plain pass is safe.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

Error ForEachRawMember(std::string_view s,
                       const std::function<Error(std::string_view name, std::string_view raw)>& fn) {
  size_t p = SkipWs(s, 0);
  if (p >= s.size() || s[p] != '{') return New("json: not an object");
  p = SkipWs(s, p + 1);
  if (p < s.size() && s[p] == '}') return {};
  std::string scratch;
  while (true) {
    p = SkipWs(s, p);
    if (p >= s.size() || s[p] != '"') return New("json: bad member name");
    size_t q = ScanString(s, p);
    if (q == std::string_view::npos) return New("json: bad member name");
    auto name = MemberName(s, p, q, scratch);
    if (!name) return New("json: bad member name");
    p = SkipWs(s, q);
    if (p >= s.size() || s[p] != ':') return New("json: missing colon");
    size_t b = 0, e = 0;
    if (!ScanJsonValue(s, p + 1, &b, &e)) return New("json: bad value");
    if (Error err = fn(*name, s.substr(b, e - b))) return err;
    p = SkipWs(s, e);
    if (p < s.size() && s[p] == ',') {
      ++p;
      continue;
    }
    if (p < s.size() && s[p] == '}') return {};
    return New("json: bad object");
  }
}

Result<std::vector<RawMember>> RawObjectMembers(std::string_view s) {
  std::vector<RawMember> out;
  if (Error e = ForEachRawMember(s, [&](std::string_view name, std::string_view raw) {
        out.push_back({std::string(name), raw});
        return Error{};
      }))
    return Unexpected(e);
  return out;
}

Result<std::optional<std::string_view>> FindRawMember(std::string_view s, std::string_view name) {
  std::optional<std::string_view> found;
  if (Error e = ForEachRawMember(s, [&](std::string_view n, std::string_view raw) {
        if (EqualFold(n, name)) found = raw;
        return Error{};
      }))
    return Unexpected(e);
  return found;
}

Error ForEachRawElement(std::string_view s, const std::function<Error(std::string_view raw)>& fn) {
  size_t p = SkipWs(s, 0);
  if (p >= s.size() || s[p] != '[') return New("json: not a list");
  p = SkipWs(s, p + 1);
  if (p < s.size() && s[p] == ']') return {};
  while (true) {
    size_t b = 0, e = 0;
    if (!ScanJsonValue(s, p, &b, &e)) return New("json: bad list");
    if (Error err = fn(s.substr(b, e - b))) return err;
    p = SkipWs(s, e);
    if (p < s.size() && s[p] == ',') {
      ++p;
      continue;
    }
    if (p < s.size() && s[p] == ']') return {};
    return New("json: bad list");
  }
}

const Json* FindMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  const Json* found = nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (EqualFold(i.key(), name)) found = &i.value();
  return found;
}

Error AsString(const Json& v, std::string& out) {
  if (!v.is_string()) return Errorf("json: cannot unmarshal {} into string", TypeName(v));
  out = v.get<std::string>();
  return {};
}

Error AsInt(const Json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return New("json: number out of range");
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return Errorf("json: cannot unmarshal {} into integer", v.is_number_float() ? "fractional number" : TypeName(v));
}

Error AsUint(const Json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < 0) return New("json: number out of range");
    out = static_cast<uint64_t>(i);
    return {};
  }
  return Errorf("json: cannot unmarshal {} into unsigned integer",
                v.is_number_float() ? "fractional number" : TypeName(v));
}

Error ReadString(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = FindMember(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeErr(name, *v, "string");
  out = v->get<std::string>();
  return {};
}

Error ReadBool(const Json& obj, std::string_view name, bool& out) {
  const Json* v = FindMember(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return TypeErr(name, *v, "bool");
  out = v->get<bool>();
  return {};
}

Error ReadInt(const Json& obj, std::string_view name, int64_t& out) {
  const Json* v = FindMember(obj, name);
  if (!v || v->is_null()) return {};
  if (Error e = AsInt(*v, out)) return Wrapf(e, "member {}", name);
  return {};
}

Error ReadInt32(const Json& obj, std::string_view name, int32_t& out) {
  int64_t v = out;
  if (Error e = ReadInt(obj, name, v)) return e;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return Errorf("json: member {}: number out of range", name);
  out = static_cast<int32_t>(v);
  return {};
}

Error ReadUint(const Json& obj, std::string_view name, uint64_t& out) {
  const Json* v = FindMember(obj, name);
  if (!v || v->is_null()) return {};
  if (Error e = AsUint(*v, out)) return Wrapf(e, "member {}", name);
  return {};
}

Error ReadUint32(const Json& obj, std::string_view name, uint32_t& out) {
  uint64_t v = out;
  if (Error e = ReadUint(obj, name, v)) return e;
  if (v > std::numeric_limits<uint32_t>::max()) return Errorf("json: member {}: number out of range", name);
  out = static_cast<uint32_t>(v);
  return {};
}

Error ReadDouble(const Json& obj, std::string_view name, double& out) {
  const Json* v = FindMember(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return TypeErr(name, *v, "number");
  out = v->get<double>();
  return {};
}

Error ReadOptInt(const Json& obj, std::string_view name, std::optional<int64_t>& out) {
  const Json* v = FindMember(obj, name);
  if (!v || v->is_null()) {
    out.reset();
    return {};
  }
  int64_t x = 0;
  if (Error e = AsInt(*v, x)) return Wrapf(e, "member {}", name);
  out = x;
  return {};
}

Error ReadOptUint32(const Json& obj, std::string_view name, std::optional<uint32_t>& out) {
  const Json* v = FindMember(obj, name);
  if (!v || v->is_null()) {
    out.reset();
    return {};
  }
  uint64_t x = 0;
  if (Error e = AsUint(*v, x)) return Wrapf(e, "member {}", name);
  if (x > std::numeric_limits<uint32_t>::max()) return Errorf("json: member {}: number out of range", name);
  out = static_cast<uint32_t>(x);
  return {};
}

Error RequireObject(const Json& v, std::string_view what, bool allowNull) {
  if (v.is_object() || (allowNull && v.is_null())) return {};
  return Errorf("json: cannot unmarshal {} into {}", TypeName(v), what);
}

Error ReadList(const Json& obj, std::string_view name, bool& present, const std::function<Error(const Json&)>& fn) {
  present = false;
  const Json* v = FindMember(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return TypeErr(name, *v, "list");
  present = true;
  for (const Json& e : *v)
    if (Error err = fn(e)) return Wrapf(err, "member {}", name);
  return {};
}

}  // namespace tessolink::base
