#include "api/decode.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <set>

#include "api/url.h"
#include "base/json.h"
#include "base/strings.h"

namespace tessolink::api::decode {
namespace {

using base::Json;
using base::JsonShape;

// Every reply is parsed by the shape of what is read of it (base::JsonShape): members nobody reads are
// checked and skipped, lists of records are walked one element at a time, so a reply of the full 4 MiB
// costs little more than the reply itself, whatever its structure.

using T = JsonShape::Type;
// Each member names the JSON type that its reader takes (kAny for text members, which take several,
// and for raw ones), so that a member of the wrong type fails the reply also where a later member of
// its name would count.
const JsonShape kEnvelopeShape = JsonShape::Typed(
    {{"success", T::kBool}, {"message", T::kString}, {"detail", T::kString}, {"data", T::kAny}, {"error", T::kAny}});
const JsonShape kLoginShape =
    JsonShape::Object({{"user", JsonShape::Typed({{"username", T::kString}, {"reset_password_required", T::kBool}})},
                       {"auth_token", JsonShape::Of(T::kString)},
                       {"refresh_token", JsonShape::Of(T::kString)}});
// devices and user are read from their raw text.
const JsonShape kProfileShape = JsonShape::Typed({{"username", T::kString},
                                                  {"email", T::kString},
                                                  {"contact_number", T::kString},
                                                  {"group_name", T::kString},
                                                  {"devices", T::kAny},
                                                  {"user", T::kAny}});
const JsonShape kDeviceShape = JsonShape::Typed({{"id", T::kInt},
                                                 {"name", T::kString},
                                                 {"device_name", T::kString},
                                                 {"device_model", T::kString},
                                                 {"os", T::kString},
                                                 {"uuid", T::kString},
                                                 {"device_type", T::kString},
                                                 {"device_ip", T::kString},
                                                 {"internal_ip", T::kString},
                                                 {"device_public_key", T::kString},
                                                 {"ownership", T::kString},
                                                 {"is_active", T::kBool},
                                                 {"created_at", T::kAny},
                                                 {"enrollment_type", T::kAny}});
const JsonShape kPagedShape =
    JsonShape::Typed({{"count", T::kInt}, {"next", T::kAny}, {"content_obj", T::kAny}, {"announcements", T::kAny}});
const JsonShape kContentItemShape = JsonShape::Typed(
    {{"id", T::kInt}, {"created_at", T::kAny}, {"file_name", T::kAny}, {"attachment", T::kAny}, {"file_size", T::kAny}});
const JsonShape kNotificationShape = JsonShape::Typed({{"id", T::kInt},
                                                       {"announcement_id", T::kInt},
                                                       {"announcement_type", T::kAny},
                                                       {"title", T::kAny},
                                                       {"message", T::kAny},
                                                       {"created_at", T::kAny}});
// The outcome of a gateway reply, read before anything else of it: a failed one is the server's
// message, whatever its data holds.
const JsonShape kOutcomeShape = JsonShape::Typed({{"success", T::kBool}, {"message", T::kString}});
// The members that awgcfg::DecodeGatewaysData reads.
const JsonShape kGatewaysShape = JsonShape::Object({
    {"success", JsonShape::Of(T::kBool)},
    {"message", JsonShape::Of(T::kString)},
    {"data", JsonShape::Object({
                 {"device_internal_ip", JsonShape::Of(T::kString)},
                 {"DNS", JsonShape::Of(T::kString)},
                 {"awg", JsonShape::Typed({{"s1", T::kInt},
                                           {"s2", T::kInt},
                                           {"s3", T::kInt},
                                           {"s4", T::kInt},
                                           {"jc", T::kInt},
                                           {"jmin", T::kInt},
                                           {"jmax", T::kInt},
                                           {"h1", T::kUint},
                                           {"h2", T::kUint},
                                           {"h3", T::kUint},
                                           {"h4", T::kUint},
                                           {"public_key", T::kString},
                                           {"dns", T::kString}})},
                 {"vpn_gateways", JsonShape::List(JsonShape::Typed({{"server_name", T::kString},
                                                                    {"server_public_key", T::kString},
                                                                    {"server_uri", T::kString},
                                                                    {"allowed_ips", T::kString}}),
                                                  kMaxGateways)},
             })},
});
const JsonShape kKindOnly;

// A parsed object of which only the members of its shape were built, with its text, from which raw
// members and number literals are taken.
struct Obj {
  Json j;
  std::string_view text;
  // Tells a JSON null from {}, which look the same in j. DecodeProfile, for one, returns an empty
  // profile at once when it is set.
  bool null = false;
};

// Fails unless text is an object or null.
base::Result<Obj> ParseObj(std::string_view text, const JsonShape& shape, bool allowTrailing = false) {
  base::JsonParseOptions opts;
  opts.allowTrailing = allowTrailing;
  opts.keep = &shape;
  auto j = base::ParseJson(text, opts);
  if (!j) return base::Unexpected(j.error());
  Obj o;
  o.text = text;
  if (j->is_null()) {
    o.null = true;
    o.j = Json::object();
    return o;
  }
  if (!j->is_object()) return base::Unexpected(base::New("not an object"));
  // The raw members are found by scanning the text itself, which must start with the object (the
  // parser would also take a byte-order mark before it).
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return base::Unexpected(base::New("not an object"));
  o.j = std::move(*j);
  return o;
}

// The raw text of the member that FindMember picks.
std::optional<std::string_view> FindRaw(const Obj& o, std::string_view name) {
  auto raw = base::FindRawMember(o.text, name);
  if (!raw) return std::nullopt;
  return *raw;
}

// Text: a string, a number's literal, or a boolean; anything else is empty and never an error.
std::string TextOf(const Obj& o, std::string_view name) {
  const Json* v = base::FindMember(o.j, name);
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) {
    if (auto raw = FindRaw(o, name)) return std::string(*raw);
  }
  return {};
}

// Calls fn for each element of a raw list, parsed by shape (elements are objects or null).
base::Error EachElement(std::string_view list, const JsonShape& shape,
                        const std::function<base::Error(const Obj&)>& fn) {
  return base::ForEachRawElement(list, [&](std::string_view e) -> base::Error {
    auto item = ParseObj(e, shape);
    if (!item) return item.error();
    return fn(*item);
  });
}

// Calls fn for each element of the member's list. Absent or null: no call, present=false.
base::Error EachObject(const Obj& o, std::string_view name, const JsonShape& shape, bool& present,
                       const std::function<base::Error(const Obj&)>& fn) {
  present = false;
  const Json* v = base::FindMember(o.j, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return base::Errorf("member {} is not a list", name);
  auto raw = FindRaw(o, name);
  if (!raw) return base::New("member not found");
  present = true;
  return EachElement(*raw, shape, fn);
}

// The raw text of a member that is kept raw: absent -> nullopt.
std::optional<std::string> RawOf(const Obj& o, std::string_view name) {
  if (!base::FindMember(o.j, name)) return std::nullopt;
  auto raw = FindRaw(o, name);
  if (!raw) return std::nullopt;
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

// Every device must decode; as with the items of a page, only the first kMaxItems are kept, so that a
// reply of a million empty records cannot become a million records here and in the reply to a client.
base::Result<ProfileData> DecodeProfileFields(const Obj& o) {
  ProfileData p;
  if (base::Error e = ReadStrings(o.j, {{"username", &p.username},
                                         {"email", &p.email},
                                         {"contact_number", &p.contactNumber},
                                         {"group_name", &p.groupName}}))
    return base::Unexpected(e);
  std::vector<ProfileDevice> devices;
  bool present = false;
  base::Error e = EachObject(o, "devices", kDeviceShape, present, [&](const Obj& item) -> base::Error {
    auto d = DecodeDevice(item);
    if (!d) return d.error();
    if (devices.size() < kMaxItems) devices.push_back(std::move(*d));
    return {};
  });
  if (e) return base::Unexpected(e);
  if (present) p.devices = std::move(devices);
  return p;
}

// The data of a page reply, its item list still raw (in the text of the data).
struct pagedData {
  int64_t count = 0;
  std::string next;
  std::optional<std::string_view> contentObj;     // content_obj
  std::optional<std::string_view> announcements;  // announcements
};

// Absent, empty or null data is an empty page.
base::Result<pagedData> decodePagedData(const std::optional<std::string>& data) {
  pagedData d;
  if (!data || data->empty()) return d;
  auto o = ParseObj(*data, kPagedShape);
  if (!o) return base::Unexpected(ErrInvalidResponse);
  if (o->null) return d;
  if (base::ReadInt(o->j, "count", d.count)) return base::Unexpected(ErrInvalidResponse);
  d.next = TextOf(*o, "next");
  if (base::FindMember(o->j, "content_obj")) d.contentObj = FindRaw(*o, "content_obj");
  if (base::FindMember(o->j, "announcements")) d.announcements = FindRaw(*o, "announcements");
  return d;
}

// A raw item list: absent or null is empty; every item must decode, only the first kMaxItems are kept.
template <typename Item, typename DecodeItem>
base::Result<std::vector<Item>> decodeItems(const std::optional<std::string_view>& raw, const JsonShape& shape,
                                            DecodeItem decodeItem) {
  std::vector<Item> items;
  if (!raw || raw->empty()) return items;
  base::JsonParseOptions kind;
  kind.keep = &kKindOnly;
  auto j = base::ParseJson(*raw, kind);
  if (!j) return base::Unexpected(ErrInvalidResponse);
  if (j->is_null()) return items;
  base::Error itemErr;
  base::Error e = EachElement(*raw, shape, [&](const Obj& o) -> base::Error {
    auto it = decodeItem(o);
    if (!it) {
      itemErr = it.error();
      return itemErr;
    }
    if (items.size() < kMaxItems) items.push_back(std::move(*it));
    return {};
  });
  if (itemErr) return base::Unexpected(base::WrapAs(ErrInvalidResponse, itemErr));
  if (e) return base::Unexpected(ErrInvalidResponse);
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

base::Result<envelope> DecodeEnvelope(std::string_view body) {
  auto o = ParseObj(body, kEnvelopeShape, /*allowTrailing=*/true);
  if (!o) return base::Unexpected(o.error());
  envelope env;
  if (o->null) return env;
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

std::string ErrorMemberNames(const std::optional<std::string>& errorRaw) {
  if (!errorRaw) return {};
  base::JsonParseOptions kind;
  kind.keep = &kKindOnly;
  auto j = base::ParseJson(*errorRaw, kind);
  if (!j || !j->is_object()) return {};
  // Only the smallest names are kept: the i-th name starts at least 2 + 2i bytes into the text that
  // follows the message, so no later one can show in a message cut to kMaxMessage bytes.
  constexpr size_t kMaxShown = kMaxMessage / 2 + 1;
  std::set<std::string, std::less<>> names;
  base::Error e = base::ForEachRawMember(*errorRaw, [&](std::string_view n, std::string_view) -> base::Error {
    if (names.size() == kMaxShown && n >= *names.rbegin()) return {};
    names.emplace(n);
    if (names.size() > kMaxShown) names.erase(std::prev(names.end()));
    return {};
  });
  if (e || names.empty()) return {};
  std::string out = " (";
  for (auto it = names.begin(); it != names.end(); ++it) out += (it == names.begin() ? "" : ", ") + *it;
  return out + ")";
}

base::Result<LoginResult> DecodeLogin(const std::optional<std::string>& data) {
  if (!data) return base::Unexpected(ErrInvalidLoginResponse);
  auto o = ParseObj(*data, kLoginShape);
  if (!o) return base::Unexpected(ErrInvalidLoginResponse);
  LoginResult r;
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

base::Result<ProfileData> DecodeProfile(const std::optional<std::string>& data) {
  if (!data) return base::Unexpected(ErrInvalidProfileResponse);
  auto o = ParseObj(*data, kProfileShape);
  if (!o) return base::Unexpected(ErrInvalidProfileResponse);
  if (o->null) return ProfileData{};
  auto outer = DecodeProfileFields(*o);
  if (!outer) return base::Unexpected(ErrInvalidProfileResponse);
  const Json* user = base::FindMember(o->j, "user");
  if (!user || user->is_null()) return outer;
  auto raw = FindRaw(*o, "user");
  if (!raw) return base::Unexpected(ErrInvalidProfileResponse);
  auto uo = ParseObj(*raw, kProfileShape);
  if (!uo) return base::Unexpected(ErrInvalidProfileResponse);
  auto inner = DecodeProfileFields(*uo);
  if (!inner) return base::Unexpected(ErrInvalidProfileResponse);
  if (!inner->devices || inner->devices->empty()) inner->devices = outer->devices;
  return inner;
}

base::Result<GatewaysResponse> DecodeGateways(std::string_view body) {
  GatewaysResponse r;
  {
    auto outcome = ParseObj(body, kOutcomeShape, /*allowTrailing=*/true);
    if (!outcome) return base::Unexpected(base::WrapAs(ErrInvalidResponse, outcome.error()));
    const Json* success = base::FindMember(outcome->j, "success");
    if (base::ReadBool(outcome->j, "success", r.success) || base::ReadString(outcome->j, "message", r.message))
      return base::Unexpected(ErrInvalidResponse);
    // A refusal is the server's message, as in any other reply; its data is never looked at.
    if (success && success->is_boolean() && !r.success) return r;
  }
  auto o = ParseObj(body, kGatewaysShape, /*allowTrailing=*/true);
  if (!o) return base::Unexpected(base::WrapAs(ErrInvalidResponse, o.error()));
  const Json& j = o->j;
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
  auto item = [](const Obj& o) -> base::Result<ContentItem> {
    ContentItem it;
    if (base::Error e = base::ReadInt(o.j, "id", it.id)) return base::Unexpected(e);
    it.createdAt = TextOf(o, "created_at");
    it.fileName = TextOf(o, "file_name");
    it.attachment = TextOf(o, "attachment");
    it.fileSize = TextOf(o, "file_size");
    return it;
  };
  auto items = decodeItems<ContentItem>(d->contentObj, kContentItemShape, item);
  if (!items) return base::Unexpected(items.error());
  ContentPage out;
  out.count = d->count;
  out.nextPage = nextPage(d->next, page);
  out.items = std::move(*items);
  for (ContentItem& it : out.items) it.attachment = resolve(it.attachment, baseURL);
  return out;
}

base::Result<NotificationPage> DecodeNotificationPage(const std::optional<std::string>& data, int64_t page) {
  auto d = decodePagedData(data);
  if (!d) return base::Unexpected(d.error());
  auto item = [](const Obj& o) -> base::Result<Notification> {
    Notification n;
    if (base::Error e = base::ReadInt(o.j, "id", n.id)) return base::Unexpected(e);
    if (base::Error e = base::ReadInt(o.j, "announcement_id", n.announcementId)) return base::Unexpected(e);
    n.announcementType = TextOf(o, "announcement_type");
    n.title = TextOf(o, "title");
    n.message = TextOf(o, "message");
    n.createdAt = TextOf(o, "created_at");
    return n;
  };
  auto items = decodeItems<Notification>(d->announcements, kNotificationShape, item);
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
