#include "base/json.h"

#include <charconv>
#include <cmath>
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

std::string_view WantName(JsonShape::Type t) {
  switch (t) {
    case JsonShape::Type::kString: return "string";
    case JsonShape::Type::kBool: return "bool";
    case JsonShape::Type::kNumber: return "number";
    case JsonShape::Type::kInt: return "integer";
    case JsonShape::Type::kUint: return "unsigned integer";
    case JsonShape::Type::kAny: break;
  }
  return "value";
}

bool FitsType(const Json& v, JsonShape::Type t) {
  switch (t) {
    case JsonShape::Type::kAny: return true;
    case JsonShape::Type::kString: return v.is_string();
    case JsonShape::Type::kBool: return v.is_boolean();
    case JsonShape::Type::kNumber: return v.is_number();
    case JsonShape::Type::kInt: {
      int64_t i = 0;
      return !AsInt(v, i);
    }
    case JsonShape::Type::kUint: {
      uint64_t u = 0;
      return !AsUint(v, u);
    }
  }
  return false;
}

// The member of an object shape that a member of this name is read by: the last one whose name
// matches without regard to case; nullptr when the shape has none.
const JsonShape::Member* ShapeMember(const JsonShape& shape, std::string_view name) {
  const JsonShape::Member* m = nullptr;
  for (const JsonShape::Member& c : shape.members)
    if (EqualFold(c.name, name)) m = &c;
  return m;
}

// Whether a value built by shape has the JSON types that shape asks for, all the way down (null fits
// anything). Readers check the value that counts; this checks the ones that they never see.
Error CheckShape(const Json& v, const JsonShape& shape, std::string_view name) {
  if (v.is_null()) return {};
  switch (shape.kind) {
    case JsonShape::Kind::kObject:
      if (!v.is_object()) return TypeErr(name, v, "object");
      for (auto it = v.begin(); it != v.end(); ++it)
        if (const JsonShape::Member* m = ShapeMember(shape, it.key()))
          if (Error e = CheckShape(it.value(), m->shape, m->name)) return e;
      return {};
    case JsonShape::Kind::kList:
      if (!v.is_array()) return TypeErr(name, v, "list");
      for (const Json& e : v)
        if (Error err = CheckShape(e, shape.element.front(), name)) return err;
      return {};
    case JsonShape::Kind::kScalar:
      if (!FitsType(v, shape.type)) {
        if (v.is_number() && (shape.type == JsonShape::Type::kInt || shape.type == JsonShape::Type::kUint))
          return Errorf("json: member {}: number out of range or not an integer", name);
        return TypeErr(name, v, WantName(shape.type));
      }
      return {};
  }
  return {};
}

// A reader of JSON text that builds only what a shape asks for. Skipped values, strings included, are
// checked as they stream past and never built; invalid UTF-8 is repaired only inside strings that are
// built, and a lone surrogate escape there reads as U+FFFD. Depth is capped, so no input can exhaust
// the stack. Of the members of one object whose names differ only in case, only the last survives.
class Reader {
 public:
  Reader(std::string_view s, int maxDepth) : s_(s), maxDepth_(maxDepth) {}

  Error err;
  size_t pos() const { return p_; }
  void ws() { p_ = SkipWs(s_, p_); }

  // out == nullptr skips the value; all builds all of it, else shape says what (nullptr: a scalar).
  bool value(Json* out, const JsonShape* shape, bool all, std::string_view name) {
    ws();
    if (p_ >= s_.size()) return syntax();
    switch (s_[p_]) {
      case '{': return object(out, shape, all, name);
      case '[': return array(out, shape, all, name);
      case '"': {
        if (!out) return skipString();
        std::string str;
        if (!readString(str)) return false;
        *out = std::move(str);
        return true;
      }
      case 't': return literal("true", out, Json(true));
      case 'f': return literal("false", out, Json(false));
      case 'n': return literal("null", out, Json(nullptr));
      default: return number(out);
    }
  }

 private:
  using Members = std::vector<std::pair<const std::string, Json>>;

  bool syntax() {
    if (!err) err = New("invalid JSON");
    return false;
  }
  bool fail(Error e) {
    if (!err) err = std::move(e);
    return false;
  }
  // After a member or an element: a ',' (more follow) or the closing byte; anything else fails.
  bool separator(char close, bool& more) {
    ws();
    if (p_ >= s_.size() || (s_[p_] != ',' && s_[p_] != close)) return syntax();
    more = s_[p_++] == ',';
    return true;
  }
  bool enter() {
    if (++depth_ > maxDepth_) return fail(New("json: nesting too deep"));
    ++p_;
    return true;
  }

  bool literal(std::string_view word, Json* out, Json v) {
    if (s_.substr(p_, word.size()) != word) return syntax();
    p_ += word.size();
    if (out) *out = std::move(v);
    return true;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  // Of a literal out of the range of a double: whether it is too large (else too small). Its decimal
  // magnitude is the place of its first nonzero digit plus its exponent.
  static bool Overflows(std::string_view lit) {
    size_t e = lit.find_first_of("eE");
    std::string_view mant = lit.substr(0, e);
    int64_t exp = 0;
    if (e != std::string_view::npos) {
      std::string_view x = lit.substr(e + 1);
      bool negExp = !x.empty() && x[0] == '-';
      if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
      for (char c : x) exp = std::min<int64_t>(exp * 10 + (c - '0'), int64_t{1} << 40);
      if (negExp) exp = -exp;
    }
    int64_t place = 0;
    bool point = false, seen = false;
    for (char c : mant) {
      if (c == '-') continue;
      if (c == '.') {
        point = true;
        continue;
      }
      if (!seen && c == '0') {
        if (point) --place;
        continue;
      }
      seen = true;
      if (!point) ++place;
      else break;
    }
    return seen && place + exp > 0;
  }
  bool number(Json* out) {
    size_t b = p_;
    bool neg = false, integral = true;
    if (p_ < s_.size() && s_[p_] == '-') {
      neg = true;
      ++p_;
    }
    if (p_ >= s_.size() || !Digit(s_[p_])) return syntax();
    if (s_[p_] == '0') ++p_;
    else
      while (p_ < s_.size() && Digit(s_[p_])) ++p_;
    if (p_ < s_.size() && s_[p_] == '.') {
      integral = false;
      ++p_;
      if (p_ >= s_.size() || !Digit(s_[p_])) return syntax();
      while (p_ < s_.size() && Digit(s_[p_])) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      integral = false;
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (p_ >= s_.size() || !Digit(s_[p_])) return syntax();
      while (p_ < s_.size() && Digit(s_[p_])) ++p_;
    }
    if (!out) return true;
    std::string_view lit = s_.substr(b, p_ - b);
    const char* first = lit.data();
    const char* last = lit.data() + lit.size();
    if (integral) {
      if (neg) {
        int64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          *out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          *out = v;
          return true;
        }
      }
    }
    // A value beyond the range of a double is kept as an infinity: it is still a number (whose literal
    // a text reader may take as it stands), and no integer reader accepts it.
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      d = Overflows(lit) ? std::numeric_limits<double>::infinity() : 0.0;
      if (neg) d = -d;
    } else if (r.ec != std::errc() || r.ptr != last) {
      return syntax();
    }
    *out = d;
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // The four hex digits at s_[q]; -1 when they are not there.
  int32_t hex4(size_t q) const {
    if (q + 4 > s_.size()) return -1;
    int32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = Hex(s_[q + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Skips a string literal at s_[p_] == '"', checking its escapes and that it holds no control byte.
  bool skipString() {
    ++p_;
    while (p_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return syntax();
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (p_ + 1 >= s_.size()) return syntax();
      char e = s_[p_ + 1];
      if (e == 'u') {
        if (hex4(p_ + 2) < 0) return syntax();
        p_ += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        p_ += 2;
      } else {
        return syntax();
      }
    }
    return syntax();
  }

  static void PutRune(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The end of the run from b of bytes that a string literal holds as they stand (no quote, escape,
  // control byte or byte above 0x7F).
  size_t plainEnd(size_t b) const {
    while (b < s_.size()) {
      auto c = static_cast<unsigned char>(s_[b]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++b;
    }
    return b;
  }

  // Reads the string literal at s_[p_] == '"' into out, decoded.
  bool readString(std::string& out) {
    size_t b = ++p_;
    // Most strings have neither escapes nor bytes above 0x7F: their text is taken in one piece.
    size_t q = plainEnd(b);
    if (q < s_.size() && s_[q] == '"') {
      out.assign(s_.substr(b, q - b));
      p_ = q + 1;
      return true;
    }
    // Room for all of it at once: each byte that is no UTF-8 grows to three, an escape never grows.
    size_t room = q - b;
    for (size_t k = q; k < s_.size() && s_[k] != '"'; ++k) {
      auto c = static_cast<unsigned char>(s_[k]);
      if (c == '\\') {
        ++k;
        ++room;
        continue;
      }
      if (c < 0x80) {
        ++room;
        continue;
      }
      size_t n = Utf8Len(s_, k);
      room += n ? n : 3;
      if (n) k += n - 1;
    }
    out.reserve(room);
    out.assign(s_.substr(b, q - b));
    p_ = q;
    while (p_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return syntax();
      if (c >= 0x80) {
        size_t n = Utf8Len(s_, p_);
        if (n) out.append(s_.substr(p_, n));
        else out += "\xEF\xBF\xBD";
        p_ += n ? n : 1;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++p_;
        continue;
      }
      if (p_ + 1 >= s_.size()) return syntax();
      char e = s_[p_ + 1];
      p_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int32_t u = hex4(p_);
          if (u < 0) return syntax();
          p_ += 4;
          uint32_t cp = static_cast<uint32_t>(u);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate counts only with a low one right after it; alone it is U+FFFD, and
            // whatever escape follows is read on its own.
            int32_t lo = p_ + 1 < s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u' ? hex4(p_ + 2) : -1;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
              p_ += 6;
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          PutRune(out, cp);
          break;
        }
        default: return syntax();
      }
    }
    return syntax();
  }

  // A member name: a view of the text when it needs no decoding, else decoded into scratch.
  bool memberName(std::string_view& name, std::string& scratch) {
    if (p_ >= s_.size() || s_[p_] != '"') return syntax();
    size_t q = plainEnd(p_ + 1);
    if (q < s_.size() && s_[q] == '"') {
      name = s_.substr(p_ + 1, q - p_ - 1);
      p_ = q + 1;
      return true;
    }
    if (!readString(scratch)) return false;
    name = scratch;
    return true;
  }

  struct Folded {
    std::unordered_map<std::string, size_t> index;  // folded name -> index of its live member
    std::vector<size_t> dead;
  };
  static std::string FoldKey(std::string_view k) {
    std::string out(k);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }

  bool object(Json* out, const JsonShape* shape, bool all, std::string_view name) {
    if (!enter()) return false;
    bool build = out && (all || (shape && shape->kind == JsonShape::Kind::kObject));
    // An object where the shape wants something else is kept empty: its kind is all that a reader
    // can ask about it.
    if (out) *out = Json::object();
    Members* members = build ? &static_cast<Members&>(out->get_ref<Json::object_t&>()) : nullptr;
    Folded folds;
    std::string scratch;
    ws();
    if (p_ < s_.size() && s_[p_] == '}') {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      ws();
      std::string_view key;
      if (build) {
        if (!memberName(key, scratch)) return false;
      } else if (p_ >= s_.size() || s_[p_] != '"' || !skipString()) {
        return syntax();
      }
      ws();
      if (p_ >= s_.size() || s_[p_] != ':') return syntax();
      ++p_;
      const JsonShape::Member* m = build && !all ? ShapeMember(*shape, key) : nullptr;
      if (build && (all || m)) {
        Json v;
        if (!value(&v, m ? &m->shape : nullptr, all, m ? std::string_view(m->name) : key)) return false;
        auto [it, fresh] = folds.index.try_emplace(FoldKey(key), members->size());
        if (!fresh) {
          // The last value counts, but one of the wrong type fails the whole text wherever it stands.
          if (m)
            if (Error e = CheckShape((*members)[it->second].second, m->shape, m->name)) return fail(e);
          folds.dead.push_back(it->second);
          it->second = members->size();
        }
        members->emplace_back(std::string(key), std::move(v));
      } else if (!value(nullptr, nullptr, false, name)) {
        return false;
      }
      bool more = false;
      if (!separator('}', more)) return false;
      if (!more) break;
    }
    --depth_;
    if (!folds.dead.empty()) {
      std::vector<bool> gone(members->size());
      for (size_t i : folds.dead) gone[i] = true;
      Members kept;
      kept.reserve(members->size() - folds.dead.size());
      for (size_t i = 0; i < members->size(); ++i)
        if (!gone[i]) kept.emplace_back((*members)[i].first, std::move((*members)[i].second));
      members->swap(kept);
    }
    return true;
  }

  bool array(Json* out, const JsonShape* shape, bool all, std::string_view name) {
    if (!enter()) return false;
    bool build = out && (all || (shape && shape->kind == JsonShape::Kind::kList));
    if (out) *out = Json::array();
    const JsonShape* es = build && !all ? &shape->element.front() : nullptr;
    // Checked only: each element is built by its shape, checked and dropped.
    bool checkOnly = build && !all && shape->checkOnly;
    size_t n = 0;
    ws();
    if (p_ < s_.size() && s_[p_] == ']') {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      if (build) {
        if (shape && shape->maxElements && n >= shape->maxElements)
          return fail(Errorf("json: member {}: list longer than {} elements", name, shape->maxElements));
        Json v;
        if (!value(&v, es, all, name)) return false;
        if (checkOnly) {
          if (Error e = CheckShape(v, *es, name)) return fail(e);
        } else {
          out->get_ref<Json::array_t&>().push_back(std::move(v));
        }
        ++n;
      } else if (!value(nullptr, nullptr, false, name)) {
        return false;
      }
      bool more = false;
      if (!separator(']', more)) return false;
      if (!more) break;
    }
    --depth_;
    return true;
  }

  std::string_view s_;
  size_t p_ = 0;
  int depth_ = 0;
  int maxDepth_;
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

JsonShape JsonShape::Of(Type type) {
  JsonShape s;
  s.type = type;
  return s;
}

JsonShape JsonShape::Typed(std::initializer_list<std::pair<std::string_view, Type>> members) {
  std::vector<Member> out;
  for (const auto& [n, t] : members) out.push_back({std::string(n), Of(t)});
  return Object(std::move(out));
}

JsonShape JsonShape::CheckedList(JsonShape element) {
  JsonShape s = List(std::move(element));
  s.checkOnly = true;
  return s;
}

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

// Finds the extent by counting brackets, not by checking grammar: [} passes, so success does not
// mean valid JSON. For ` [1,"]"] x` begin is 1 and end is 8, because the bracket inside the string
// is skipped with it. On failure begin may already be set, but end is not.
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
      // A number or literal runs up to the next space, quote or structural character; its spelling
      // is not checked.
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
  if (opts.byteOrderMark && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Reader r(text, opts.maxDepth);
  Json root;
  if (!r.value(&root, opts.keep, opts.keep == nullptr, "")) return Unexpected(r.err);
  // With allowTrailing only the first value counts and whatever follows it is never looked at.
  if (!opts.allowTrailing) {
    r.ws();
    if (r.pos() != text.size()) return Unexpected(New("invalid JSON"));
  }
  return root;
}

std::string DumpJson(const Json& j) {
  // The replace handler writes invalid UTF-8 in a string as U+FFFD, where the default handler
  // would throw.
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
        // Matches U+2028 and U+2029, which are E2 80 A8 and E2 80 A9. Other characters starting
        // with E2, such as the euro sign (E2 82 AC), are copied byte by byte.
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
  // An exact match wins over one that differs in case. Failing that, the loop below runs to the
  // end, so the last match counts. The pointer refers into obj and lasts only while obj is
  // unchanged.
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
  // Must be tested first: is_number_integer also holds for unsigned values, and
  // 9223372036854775808 would then turn negative instead of being refused.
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
  // 1.0 and 1e3 are stored as floats, so they are refused even though they are whole.
  return Errorf("json: cannot unmarshal {} into integer", v.is_number_float() ? "fractional number" : TypeName(v));
}

Error AsUint(const Json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  // The parser stores only negative numbers as signed, but a value built in code may hold a signed
  // number that is not negative, and that is accepted.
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
  // out is left alone here, so a default set by the caller survives a missing or null member.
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
  // Starting from out lets a missing member pass the range check and be written back unchanged.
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
  // 4294967295 is the largest value accepted; checking before the cast prevents a silent wrap to a
  // small number.
  if (v > std::numeric_limits<uint32_t>::max()) return Errorf("json: member {}: number out of range", name);
  out = static_cast<uint32_t>(v);
  return {};
}

Error ReadDouble(const Json& obj, std::string_view name, double& out) {
  const Json* v = FindMember(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return TypeErr(name, *v, "number");
  // A number beyond a double's range was read as an infinity: it does not fit this field either.
  const double d = v->get<double>();
  if (!std::isfinite(d)) return Errorf("json: member {}: number out of range", name);
  out = d;
  return {};
}

Error ReadOptInt(const Json& obj, std::string_view name, std::optional<int64_t>& out) {
  const Json* v = FindMember(obj, name);
  if (!v || v->is_null()) {
    // Clears any earlier value, where ReadInt would keep it.
    out.reset();
    return {};
  }
  // Read into a local first, so out keeps its old value when the conversion fails.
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
  // Tells an empty list from a missing one: [] gives true without a call to fn. The flag stays
  // true if fn fails, which stops the loop at that element with the earlier ones already handled.
  present = true;
  for (const Json& e : *v)
    if (Error err = fn(e)) return Wrapf(err, "member {}", name);
  return {};
}

}  // namespace tessolink::base
