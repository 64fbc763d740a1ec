/*
 * Turns the JSON text of server replies into typed results in two stages. DecodeEnvelope parses
 * the whole body but leaves data and error as raw JSON text, which the login, profile and page
 * decoders then parse for themselves; DecodeGateways takes a whole body directly. Parsed objects
 * travel with the raw text of their members, so a number can be handed on digit for digit. The
 * data decoders replace the detailed cause with one fixed error per kind of reply, or wrap it in
 * that error. No state is kept between calls.
 */
#include "api/decode.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "api/url.h"
#include "base/json.h"
#include "base/strings.h"

namespace tessolink::api::decode {
namespace {

using base::Json;

// A parsed object together with the raw text of its members, for the members whose number literals
// are passed on exactly as written.
struct Obj {
  // An empty object when the text was null, so member lookups simply find nothing and need no null
  // check of their own.
  Json j;
  std::vector<base::RawMember> raw;
  // Tells a JSON null from {}, which look the same in j. DecodeProfile, for one, returns an empty
  // profile at once when it is set.
  bool null = false;
};

// Fails unless text is an object or null.
base::Result<Obj> ParseObj(std::string_view text, bool allowTrailing = false) {
  // Trailing text is allowed just for whole reply bodies; nested values keep the strict default,
  // so leftovers after them are an error.
  base::JsonParseOptions opts;
  opts.allowTrailing = allowTrailing;
  auto j = base::ParseJson(text, opts);
  if (!j) return base::Unexpected(j.error());
  Obj o;
  if (j->is_null()) {
    o.null = true;
    o.j = Json::object();
    return o;
  }
  if (!j->is_object()) return base::Unexpected(base::New("not an object"));
  auto raw = base::RawObjectMembers(text);
  if (!raw) return base::Unexpected(raw.error());
  o.j = std::move(*j);
  o.raw = std::move(*raw);
  return o;
}

// The raw member FindMember would pick: the last exact match, else the last match without case.
std::optional<std::string_view> FindRaw(const std::vector<base::RawMember>& ms, std::string_view name) {
  // Two candidates are tracked because an exact match wins wherever it stands. Looking for "id"
  // among "id", "ID" gives the first; among "Id", "ID" it gives the second. The choice has to
  // agree with FindMember, or TextOf would check the type of one member and return the text of
  // another.
  std::optional<std::string_view> exact, fold;
  for (const auto& m : ms) {
    if (m.name == name)
      exact = m.raw;
    else if (base::EqualFold(m.name, name))
      fold = m.raw;
  }
  return exact ? exact : fold;
}

// Text: a string, a number's literal, or a boolean; anything else is empty and never an error.
std::string TextOf(const Obj& o, std::string_view name) {
  // Used for members whose type may vary: "file_size": 12 and "file_size": "12" both give 12. A
  // list, an object, null or a missing member gives an empty string, so the caller cannot tell
  // these apart.
  const Json* v = base::FindMember(o.j, name);
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) {
    // The literal is copied instead of printing the parsed number, so 1.50 stays 1.50 and a long
    // integer loses no digits.
    if (auto raw = FindRaw(o.raw, name)) return std::string(*raw);
  }
  return {};
}

// The raw texts of a list's elements.
base::Result<std::vector<std::string_view>> RawElements(std::string_view s) {
  // The result holds views into s, so the text behind s must outlive it. ScanJsonValue steps over
  // one whole value at a time, so commas inside nested lists or objects do not split an element:
  // [{"a":[1,2]}, null] gives two views.
  std::vector<std::string_view> out;
  size_t p = s.find_first_not_of(" \t\r\n");
  if (p == std::string_view::npos || s[p] != '[') return base::Unexpected(base::New("not a list"));
  ++p;
  size_t q = s.find_first_not_of(" \t\r\n", p);
  // The empty list is settled here because the loop below starts by expecting a value.
  if (q != std::string_view::npos && s[q] == ']') return out;
  while (true) {
    size_t b = 0, e = 0;
    if (!base::ScanJsonValue(s, p, &b, &e)) return base::Unexpected(base::New("bad list"));
    out.push_back(s.substr(b, e - b));
    p = s.find_first_not_of(" \t\r\n", e);
    if (p == std::string_view::npos) return base::Unexpected(base::New("bad list"));
    if (s[p] == ',') {
      ++p;
      continue;
    }
    // Whatever follows the closing bracket is not looked at; both callers pass text that has
    // already been through the JSON parser.
    if (s[p] == ']') return out;
    return base::Unexpected(base::New("bad list"));
  }
}

// Calls fn for each element of the member's list (elements are objects or null). Absent or null: no
// call, present=false.
base::Error EachObject(const Obj& o, std::string_view name, bool& present,
                       const std::function<base::Error(const Obj&)>& fn) {
  // Lets a caller tell an empty list from a missing one: [] ends with present=true and no call,
  // null with present=false. The first error, from parsing an element or from fn, stops the walk,
  // and present is already true by then.
  present = false;
  const Json* v = base::FindMember(o.j, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return base::Errorf("member {} is not a list", name);
  auto raw = FindRaw(o.raw, name);
  if (!raw) return base::New("member not found");
  auto elems = RawElements(*raw);
  if (!elems) return elems.error();
  present = true;
  for (std::string_view e : *elems) {
    // Elements are parsed again from their raw text, not taken from the tree, because fn needs
    // their raw members for TextOf.
    auto item = ParseObj(e);
    if (!item) return item.error();
    if (base::Error err = fn(*item)) return err;
  }
  return {};
}

// The raw text of a member that is kept raw: absent -> nullopt.
std::optional<std::string> RawOf(const Obj& o, std::string_view name) {
  if (!base::FindMember(o.j, name)) return std::nullopt;
  auto raw = FindRaw(o.raw, name);
  if (!raw) return std::nullopt;
  // Copied into a string of its own, so the result does not depend on the lifetime of the reply
  // body or of o.
  return std::string(*raw);
}

base::Error ReadStrings(const Json& j, std::initializer_list<std::pair<const char*, std::string*>> members) {
  // Stops at the first failure, with earlier members already written; callers drop the half-filled
  // struct. The output pointers must not be null.
  for (const auto& [name, out] : members)
    if (base::Error e = base::ReadString(j, name, *out)) return e;
  return {};
}

base::Result<ProfileDevice> DecodeDevice(const Obj& o) {
  ProfileDevice d;
  // An error from ReadInt, ReadStrings or ReadBool rejects the device, and through EachObject the
  // whole profile. The two TextOf members at the end cannot fail.
  if (base::Error e = base::ReadInt(o.j, "id", d.id)) return base::Unexpected(e);
  if (base::Error e = ReadStrings(o.j, {{"name", &d.name},
                                         {"device_name", &d.deviceName},
                                         {"device_model", &d.deviceModel},
                                         {"os", &d.os},
                                         {"uuid", &d.uuid},
                                         {"device_type", &d.deviceType},
                                         {"device_ip", &d.deviceIp},
                                         {"internal_ip", &d.internalIp},
                                         {"device_public_key", &d.devicePublicKey},
                                         {"ownership", &d.ownership}}))
    return base::Unexpected(e);
  if (base::Error e = base::ReadBool(o.j, "is_active", d.isActive)) return base::Unexpected(e);
  d.createdAt = TextOf(o, "created_at");
  d.enrollmentType = TextOf(o, "enrollment_type");
  return d;
}

base::Result<ProfileData> DecodeProfileFields(const Obj& o) {
  // Runs twice for one reply when there is a nested user object: on the outer data and on that
  // object.
  ProfileData p;
  if (base::Error e = ReadStrings(o.j, {{"username", &p.username},
                                         {"email", &p.email},
                                         {"contact_number", &p.contactNumber},
                                         {"group_name", &p.groupName}}))
    return base::Unexpected(e);
  std::vector<ProfileDevice> devices;
  bool present = false;
  base::Error e = EachObject(o, "devices", present, [&](const Obj& item) -> base::Error {
    auto d = DecodeDevice(item);
    if (!d) return d.error();
    devices.push_back(std::move(*d));
    return {};
  });
  if (e) return base::Unexpected(e);
  // Set only when the list was there, so an unset devices means absent or null and an empty one
  // means the server sent []. DecodeProfile treats both as a reason to fall back.
  if (present) p.devices = std::move(devices);
  return p;
}

// The data of a page reply, its item list still raw.
struct pagedData {
  int64_t count = 0;
  // The link as the server sent it; nextPage turns it into a page number.
  std::string next;
  std::optional<std::string> contentObj;     // content_obj
  std::optional<std::string> announcements;  // announcements
};

// Absent, empty or null data is an empty page.
base::Result<pagedData> decodePagedData(const std::optional<std::string>& data) {
  pagedData d;
  // Empty text is not valid JSON, so it has to be caught before ParseObj would reject it.
  if (!data || data->empty()) return d;
  auto o = ParseObj(*data);
  if (!o) return base::Unexpected(ErrInvalidResponse);
  if (o->null) return d;
  if (base::ReadInt(o->j, "count", d.count)) return base::Unexpected(ErrInvalidResponse);
  // Read leniently: a null or missing next becomes empty text, which nextPage reports as 0.
  d.next = TextOf(*o, "next");
  d.contentObj = RawOf(*o, "content_obj");
  d.announcements = RawOf(*o, "announcements");
  return d;
}

// A raw item list: absent or null is empty; every item must decode, only the first kMaxItems are kept.
template <typename Item, typename DecodeItem>
base::Result<std::vector<Item>> decodeItems(const std::optional<std::string>& raw, DecodeItem decodeItem) {
  std::vector<Item> items;
  if (!raw || raw->empty()) return items;
  // Checks the syntax of the whole list first; the tree is used just for the null test, while the
  // elements come from the raw text below.
  auto j = base::ParseJson(*raw);
  if (!j) return base::Unexpected(ErrInvalidResponse);
  if (j->is_null()) return items;
  auto elems = RawElements(*raw);
  if (!elems) return base::Unexpected(ErrInvalidResponse);
  for (std::string_view e : *elems) {
    auto o = ParseObj(e);
    if (!o) return base::Unexpected(ErrInvalidResponse);
    auto it = decodeItem(*o);
    if (!it) return base::Unexpected(base::WrapAs(ErrInvalidResponse, it.error()));
    if (items.size() < kMaxItems) items.push_back(std::move(*it));
  }
  return items;
}

// A signed decimal integer that fits 64 bits; any number of leading zeros.
bool ParseAtoi(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') {  // from_chars takes only a minus sign
    s.remove_prefix(1);
    // Without this, "+-5" would lose its plus sign and then be read as -5.
    if (!s.empty() && s[0] == '-') return false;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "2x". Empty input and values beyond 64 bits are
  // reported through ec. In each of these cases out is left untouched.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

}  // namespace

// Unlike the data decoders, this passes the parser's own error on.
base::Result<envelope> DecodeEnvelope(std::string_view body) {
  auto o = ParseObj(body, /*allowTrailing=*/true);
  if (!o) return base::Unexpected(o.error());
  envelope env;
  if (o->null) return env;
  // A missing or null success stays unset, which callers can tell from an explicit false; another
  // type is an error.
  if (const Json* s = base::FindMember(o->j, "success"); s && !s->is_null()) {
    if (!s->is_boolean()) return base::Unexpected(base::New("member success is not a boolean"));
    env.success = s->get<bool>();
  }
  if (base::Error e = ReadStrings(o->j, {{"message", &env.message}, {"detail", &env.detail}}))
    return base::Unexpected(e);
  env.data = RawOf(*o, "data");
  env.error = RawOf(*o, "error");
  return env;
}

// An error of {"old_password": ["..."]} gives " (old_password)". The leading space lets the result
// be appended straight to a message, and the member values are left out. Unparsable text, a
// non-object and {} all give an empty string.
std::string ErrorMemberNames(const std::optional<std::string>& errorRaw) {
  if (!errorRaw) return {};
  auto j = base::ParseJson(*errorRaw);
  if (!j || !j->is_object() || j->empty()) return {};
  std::vector<std::string> names;
  for (auto it = j->begin(); it != j->end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out = " (";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + ")";
}

// A JSON null passes ParseObj as an empty object and is then refused by the token check at the
// end.
base::Result<LoginResult> DecodeLogin(const std::optional<std::string>& data) {
  if (!data) return base::Unexpected(ErrInvalidLoginResponse);
  auto o = ParseObj(*data);
  if (!o) return base::Unexpected(ErrInvalidLoginResponse);
  LoginResult r;
  // The user object may be absent or null, leaving username empty; when present it must be an
  // object with well-formed members.
  if (const Json* user = base::FindMember(o->j, "user"); user && !user->is_null()) {
    if (!user->is_object() || base::ReadString(*user, "username", r.username) ||
        base::ReadBool(*user, "reset_password_required", r.resetRequired))
      return base::Unexpected(ErrInvalidLoginResponse);
  }
  if (base::ReadString(o->j, "auth_token", r.authToken) || base::ReadString(o->j, "refresh_token", r.refreshToken))
    return base::Unexpected(ErrInvalidLoginResponse);
  if (r.authToken.empty()) return base::Unexpected(ErrInvalidLoginResponse);
  return r;
}

// Accepts the profile members either directly in data or inside a nested user object, which wins
// when present. The outer level is decoded in both cases, so a malformed member there fails the
// reply even if user is fine.
base::Result<ProfileData> DecodeProfile(const std::optional<std::string>& data) {
  if (!data) return base::Unexpected(ErrInvalidProfileResponse);
  auto o = ParseObj(*data);
  if (!o) return base::Unexpected(ErrInvalidProfileResponse);
  if (o->null) return ProfileData{};
  auto outer = DecodeProfileFields(*o);
  if (!outer) return base::Unexpected(ErrInvalidProfileResponse);
  const Json* user = base::FindMember(o->j, "user");
  if (!user || user->is_null()) return outer;
  auto raw = FindRaw(o->raw, "user");
  if (!raw) return base::Unexpected(ErrInvalidProfileResponse);
  // Parsed from raw text because DecodeProfileFields needs the raw members too. A user that is
  // neither an object nor null fails here.
  auto uo = ParseObj(*raw);
  if (!uo) return base::Unexpected(ErrInvalidProfileResponse);
  auto inner = DecodeProfileFields(*uo);
  if (!inner) return base::Unexpected(ErrInvalidProfileResponse);
  // Devices are the one member taken over from the outer level: a user with "devices": [] beside
  // an outer list of one gets that one. An outer email or username is not merged in. If the outer
  // list is unset, an empty inner list becomes unset as well.
  if (!inner->devices || inner->devices->empty()) inner->devices = outer->devices;
  return inner;
}

// Does not judge the outcome: a reply with success false still decodes, and the caller has to look
// at success and message.
base::Result<GatewaysResponse> DecodeGateways(std::string_view body) {
  auto o = ParseObj(body, /*allowTrailing=*/true);
  if (!o) return base::Unexpected(ErrInvalidResponse);
  GatewaysResponse r;
  const Json& j = o->j;
  if (base::ReadBool(j, "success", r.success) || base::ReadString(j, "message", r.message))
    return base::Unexpected(ErrInvalidResponse);
  // Missing data leaves r.data at its default, while a JSON null is handed to DecodeGatewaysData
  // like another value.
  if (const Json* data = base::FindMember(j, "data")) {
    auto d = awgcfg::DecodeGatewaysData(*data);
    if (!d) return base::Unexpected(base::WrapAs(ErrInvalidResponse, d.error()));
    r.data = std::move(*d);
  }
  return r;
}

base::Result<ContentPage> DecodeContentPage(const std::optional<std::string>& data, int64_t page,
                                            const std::string& baseURL) {
  auto d = decodePagedData(data);
  if (!d) return base::Unexpected(d.error());
  auto items = decodeItems<ContentItem>(d->contentObj, [](const Obj& o) -> base::Result<ContentItem> {
    ContentItem it;
    // The id is the strict member; the others go through TextOf, so a numeric file_size ends up as
    // text.
    if (base::Error e = base::ReadInt(o.j, "id", it.id)) return base::Unexpected(e);
    it.createdAt = TextOf(o, "created_at");
    it.fileName = TextOf(o, "file_name");
    it.attachment = TextOf(o, "attachment");
    it.fileSize = TextOf(o, "file_size");
    return it;
  });
  if (!items) return base::Unexpected(items.error());
  ContentPage out;
  // The server's own total, not the number of items on this page: three items at two per page give
  // 3 beside two items.
  out.count = d->count;
  out.nextPage = nextPage(d->next, page);
  out.items = std::move(*items);
  // Done after the cap, so dropped items cost nothing. An address that resolve refuses becomes
  // empty, but its item stays in the page.
  for (ContentItem& it : out.items) it.attachment = resolve(it.attachment, baseURL);
  return out;
}

base::Result<NotificationPage> DecodeNotificationPage(const std::optional<std::string>& data, int64_t page) {
  auto d = decodePagedData(data);
  if (!d) return base::Unexpected(d.error());
  // Follows the same path as the content page, but reads announcements and has no addresses to
  // resolve. A numeric title such as 5 becomes "5".
  auto items = decodeItems<Notification>(d->announcements, [](const Obj& o) -> base::Result<Notification> {
    Notification n;
    if (base::Error e = base::ReadInt(o.j, "id", n.id)) return base::Unexpected(e);
    if (base::Error e = base::ReadInt(o.j, "announcement_id", n.announcementId)) return base::Unexpected(e);
    n.announcementType = TextOf(o, "announcement_type");
    n.title = TextOf(o, "title");
    n.message = TextOf(o, "message");
    n.createdAt = TextOf(o, "created_at");
    return n;
  });
  if (!items) return base::Unexpected(items.error());
  NotificationPage out;
  out.count = d->count;
  out.nextPage = nextPage(d->next, page);
  out.items = std::move(*items);
  return out;
}

int64_t nextPage(std::string_view next, int64_t page) {
  if (next.empty()) return 0;
  auto u = url::Parse(next);
  if (!u) return 0;
  auto v = u->QueryValue("page");
  int64_t n = 0;
  if (!v || !ParseAtoi(*v, n)) return 0;
  // The result is past the current page or 0, so a caller that follows it from page to page cannot
  // loop. On page 2, page=3 gives 3 while page=2 gives 0. The host and path of the link play no
  // part.
  if (n > page && n <= kMaxPage) return n;
  return 0;
}

std::string resolve(std::string_view attachment, const std::string& baseURL) {
  std::string_view a = base::TrimSpace(attachment);
  if (a.empty()) return {};
  auto u = url::Parse(a);
  if (!u) return {};
  if (!u->scheme.empty() || !u->host.empty()) {
    if ((u->scheme == "http" || u->scheme == "https") && !u->host.empty()) return u->String();
    return {};
  }
  auto b = url::Parse(baseURL + "/");
  if (!b) return {};
  return b->ResolveReference(*u).String();
}

}  // namespace tessolink::api::decode
