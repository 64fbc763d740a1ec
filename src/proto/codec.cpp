#include "proto/codec.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "base/strings.h"
#include "base/timeutil.h"

namespace tessolink::proto {
namespace {

using base::Error;
using base::Json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// ---- Reading ---------------------------------------------------------------------------------------

base::Result<Json> Parse(std::string_view text) { return base::ParseJson(text); }

// what names the expected type in the message and need not be an object: the decoder for a list of
// Daily uses this for a value that is not an array.
Error NotObject(const Json& j, std::string_view what) {
  return base::Errorf("json: cannot unmarshal {} into {}", j.type_name(), what);
}

// Records decode from an object; null leaves them unchanged.
#define TL_REQUIRE_OBJECT(j, what)              \
  do {                                          \
    if ((j).is_null()) return {};               \
    if (!(j).is_object()) return NotObject(j, what); \
  } while (0)

// Missing and null both count as success and leave out alone, so the caller's default survives.
// out is assigned after the parse has succeeded, which keeps the old value when the text is bad.
Error ReadTime(const Json& obj, std::string_view name, base::Time& out) {
  const Json* v = base::FindMember(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Errorf("json: cannot unmarshal {} into member {} of type time", v->type_name(), name);
  auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return t.error();
  out = *t;
  return {};
}

// Fills an optional list with three outcomes: an array replaces it, null clears it to
// std::nullopt, and a missing member leaves it untouched.
template <typename T>
Error ReadRecordList(const Json& obj, std::string_view name, std::optional<std::vector<T>>& out) {
  // Elements are gathered in a local vector, so a bad third element returns its error with out
  // still holding its former list.
  bool present = false;
  std::vector<T> items;
  if (Error e = base::ReadList(obj, name, present, [&](const Json& el) {
        // A fresh record per element keeps members missing from one element from inheriting the
        // values of the one before.
        T item{};
        if (Error err = FromJson(el, item)) return err;
        items.push_back(std::move(item));
        return Error{};
      }))
    return e;
  // present alone does not tell null from a missing member; the second lookup does, and null is
  // what resets the list.
  if (present) out = std::move(items);
  else if (const Json* v = base::FindMember(obj, name); v && v->is_null()) out.reset();
  return {};
}

// A list that is never absent on our side: null or a missing member leave it as it is.
template <typename T>
Error ReadPlainList(const Json& obj, std::string_view name, std::vector<T>& out) {
  // tmp starts without a value, so null and a missing member end alike: tmp stays empty and out is
  // not touched. An array, even [], replaces out.
  std::optional<std::vector<T>> tmp;
  if (Error e = ReadRecordList(obj, name, tmp)) return e;
  if (tmp) out = std::move(*tmp);
  return {};
}

// Shared by the page records, whose item type picks the FromJson overload through ReadPlainList.
// count and next_page are stored as they are read, so an error in items returns with those two
// already changed.
template <typename Page>
Error PageFromJson(const Json& j, Page& out, std::string_view what) {
  TL_REQUIRE_OBJECT(j, what);
  if (Error e = base::ReadInt(j, "count", out.count)) return e;
  if (Error e = base::ReadInt(j, "next_page", out.nextPage)) return e;
  return ReadPlainList(j, "items", out.items);
}

// The raw text of the last member named name (in any case) of a top-level object, or empty.
base::Result<std::string> RawMember(std::string_view text, std::string_view name) {
  if (base::TrimSpace(text) == "null") return std::string();
  auto raw = base::FindRawMember(text, name);
  if (!raw) return base::Unexpected(raw.error());
  return *raw ? std::string(**raw) : std::string();
}

// What the daemon reads of a request line and of the data of its commands. Everything else on a line
// (data included, which is kept as its text) is checked and skipped without being built, so a line of
// a megabyte of small members costs next to nothing beyond the line itself.
const base::JsonShape& RequestShape() {
  static const base::JsonShape s = base::JsonShape::Typed({{"cmd", base::JsonShape::Type::kString}});
  return s;
}

// The request's command and the place of its data in line ([b, e); empty when there is none).
base::Result<Request> DecodeRequestAt(std::string_view line, size_t& b, size_t& e) {
  base::JsonParseOptions opts;
  opts.keep = &RequestShape();
  // A request line is the JSON value alone: a byte-order mark before it fails the line, whatever
  // follows.
  opts.byteOrderMark = false;
  auto j = base::ParseJson(line, opts);
  if (!j) return base::Unexpected(j.error());
  Request req;
  b = e = 0;
  if (j->is_null()) return req;
  if (!j->is_object()) return base::Unexpected(NotObject(*j, "request"));
  if (Error err = base::ReadString(*j, "cmd", req.cmd)) return base::Unexpected(err);
  auto raw = base::FindRawMember(line, "data");
  if (!raw) return base::Unexpected(raw.error());
  if (*raw) {
    b = static_cast<size_t>((*raw)->data() - line.data());
    e = b + (*raw)->size();
  }
  return req;
}

// ---- Writing ---------------------------------------------------------------------------------------

struct Enc {
  // Carries failures out of the builders, which return a Json and so have no other way to report
  // one. Whoever creates an Enc must test err before using the tree.
  Error err;
  void fail(Error e) {
    // Later failures are dropped, so the caller sees the first value that went wrong in writing
    // order.
    if (!err) err = std::move(e);
  }
};

// Returns text even after recording a failure; the functions that own the Enc discard the tree
// once they see err.
Json TimeJson(const base::Time& t, Enc& enc) {
  base::CivilTime c = base::Civil(t);
  if (c.year < 0 || c.year > 9999) enc.fail(base::New("json: time year outside of range [0,9999]"));
  // The offset is in seconds and may be negative, hence abs: 86399 passes, 86400 fails.
  if (std::abs(t.offset) >= 24 * 3600) enc.fail(base::New("json: timezone hour outside of range [0,23]"));
  return Json(base::FormatRFC3339Nano(t));
}

// Whole values go out as integers and the rest as doubles: 100.0 gives 100, 12.5 stays 12.5.
Json NumberJson(double v, Enc& enc) {
  if (!std::isfinite(v)) {
    enc.fail(base::Errorf("json: unsupported value: {}", v));
    // The 0 is a placeholder that does not reach the wire, because the recorded error makes the
    // encoder fail.
    return Json(0);
  }
  // Whole numbers are written without a fraction ("100", not "100.0"): the shortest exact form.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0 && std::signbit(v)))
    return Json(static_cast<int64_t>(v));
  // Reached by fractions, by whole values of magnitude 2^53 and above, where doubles no longer
  // cover every integer, and by negative zero, whose sign an int64_t would lose.
  return Json(v);
}

// The order of the assignments is the order on the wire, here and in the other builders, so moving
// a line changes the output. A zero handshake time is left out, while zero counters are written.
Json PeerJson(const Peer& v, Enc& enc) {
  Json j = Json::object();
  j["public_key_hex"] = v.publicKeyHex;
  if (!v.lastHandshake.IsZero()) j["last_handshake"] = TimeJson(v.lastHandshake, enc);
  j["rx_bytes"] = v.rxBytes;
  j["tx_bytes"] = v.txBytes;
  return j;
}

// The Enc goes unused but keeps the signature the builders share, so that Finish can call them all
// alike.
Json GatewayJson(const Gateway& v, Enc&) {
  Json j = Json::object();
  j["name"] = v.name;
  j["public_key_hex"] = v.publicKeyHex;
  if (!v.serverPublicKey.empty()) j["server_public_key"] = v.serverPublicKey;
  if (!v.serverUri.empty()) j["server_uri"] = v.serverUri;
  return j;
}

// Flattens the nested Status and the view into one object: state to error come from status, the
// rest from the view itself. The FromJson overload for StatusView reverses this and must use the
// same names.
Json StatusViewJson(const StatusView& v, Enc& enc) {
  Json j = Json::object();
  const Status& s = v.status;
  j["state"] = s.state;
  j["health"] = s.health;
  if (!s.message.empty()) j["message"] = s.message;
  if (!s.since.IsZero()) j["since"] = TimeJson(s.since, enc);
  // A list that exists but is empty takes this branch and gives []. Without a value the member is
  // still written, as null, so a reader can tell the two apart. gateways follows the same pattern.
  if (s.peers) {
    Json list = Json::array();
    for (const Peer& p : *s.peers) list.push_back(PeerJson(p, enc));
    j["peers"] = std::move(list);
  } else {
    j["peers"] = nullptr;
  }
  if (!s.error.empty()) j["error"] = s.error;
  j["owner"] = v.owner;
  if (v.gateways) {
    Json list = Json::array();
    for (const Gateway& g : *v.gateways) list.push_back(GatewayJson(g, enc));
    j["gateways"] = std::move(list);
  } else {
    j["gateways"] = nullptr;
  }
  if (!v.myPublicKey.empty()) j["my_public_key"] = v.myPublicKey;
  if (!v.deviceIp.empty()) j["device_ip"] = v.deviceIp;
  return j;
}

// Just provider is optional here; the flags are written even when false, and username and domain
// even when empty.
Json SessionInfoJson(const SessionInfo& v, Enc&) {
  Json j = Json::object();
  j["signed_in"] = v.signedIn;
  j["username"] = v.username;
  j["domain"] = v.domain;
  j["reset_required"] = v.resetRequired;
  if (!v.provider.empty()) j["provider"] = v.provider;
  return j;
}

Json LoginOutcomeJson(const LoginOutcome& v, Enc&) {
  Json j = Json::object();
  j["username"] = v.username;
  j["reset_required"] = v.resetRequired;
  return j;
}

Json PageRequestJson(const PageRequest& v, Enc&) {
  Json j = Json::object();
  j["page"] = v.page;
  return j;
}

Json LoginDataJson(const LoginData& v, Enc&) {
  Json j = Json::object();
  j["domain"] = v.domain;
  j["username"] = v.username;
  j["password"] = v.password;
  return j;
}

Json LoginSSODataJson(const LoginSSOData& v, Enc&) {
  Json j = Json::object();
  j["domain"] = v.domain;
  j["provider"] = v.provider;
  j["id_token"] = v.idToken;
  return j;
}

// The wire names old and new differ from the field names and must match those read by the FromJson
// overload for ChangePasswordData.
Json ChangePasswordDataJson(const ChangePasswordData& v, Enc&) {
  Json j = Json::object();
  j["old"] = v.oldPassword;
  j["new"] = v.newPassword;
  return j;
}

// Both percentages are converted even if the first one fails; enc then holds the error of the
// first.
Json DailyJson(const Daily& v, Enc& enc) {
  Json j = Json::object();
  j["day"] = v.day;
  j["percent_of_busiest"] = NumberJson(v.percentOfBusiest, enc);
  j["percent_of_day"] = NumberJson(v.percentOfDay, enc);
  return j;
}

// created_at and file_size are strings passed through as given, for instance "1 MB", with no time
// or number conversion.
Json ContentItemJson(const ContentItem& v, Enc&) {
  Json j = Json::object();
  j["id"] = v.id;
  j["created_at"] = v.createdAt;
  j["file_name"] = v.fileName;
  j["attachment"] = v.attachment;
  j["file_size"] = v.fileSize;
  return j;
}

// Content and notification pages: count, next_page and a list of items that is never null.
template <typename Page, typename ItemJson>
Json PageJson(const Page& v, Enc& enc, ItemJson itemJson) {
  Json j = Json::object();
  j["count"] = v.count;
  j["next_page"] = v.nextPage;
  // Starting from array() makes an empty page give []; a default Json would come out as null.
  Json list = Json::array();
  for (const auto& i : v.items) list.push_back(itemJson(i, enc));
  j["items"] = std::move(list);
  return j;
}

Json ContentPageJson(const ContentPage& v, Enc& enc) { return PageJson(v, enc, ContentItemJson); }

Json NotificationJson(const Notification& v, Enc&) {
  Json j = Json::object();
  j["id"] = v.id;
  j["announcement_id"] = v.announcementId;
  j["announcement_type"] = v.announcementType;
  j["title"] = v.title;
  j["message"] = v.message;
  j["created_at"] = v.createdAt;
  return j;
}

Json NotificationPageJson(const NotificationPage& v, Enc& enc) { return PageJson(v, enc, NotificationJson); }

Json ProfileDeviceJson(const ProfileDevice& v, Enc&) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["device_name"] = v.deviceName;
  j["device_model"] = v.deviceModel;
  j["os"] = v.os;
  j["uuid"] = v.uuid;
  j["device_type"] = v.deviceType;
  j["device_ip"] = v.deviceIp;
  j["internal_ip"] = v.internalIp;
  j["device_public_key"] = v.devicePublicKey;
  j["ownership"] = v.ownership;
  j["is_active"] = v.isActive;
  j["created_at"] = v.createdAt;
  j["enrollment_type"] = v.enrollmentType;
  return j;
}

Json ProfileJson(const Profile& v, Enc& enc) {
  Json j = Json::object();
  j["username"] = v.username;
  j["email"] = v.email;
  j["contact_number"] = v.contactNumber;
  j["group_name"] = v.groupName;
  // Keeps "no list" apart from "no devices": null against [].
  if (v.devices) {
    Json list = Json::array();
    for (const ProfileDevice& d : *v.devices) list.push_back(ProfileDeviceJson(d, enc));
    j["devices"] = std::move(list);
  } else {
    j["devices"] = nullptr;
  }
  return j;
}

// Runs a builder with an Enc of its own and hands out the tree if nothing failed. A builder goes
// on after a failure, so the check has to come after f has returned.
template <typename T, typename F>
base::Result<Json> Finish(const T& v, F f) {
  Enc enc;
  Json j = f(v, enc);
  if (enc.err) return base::Unexpected(enc.err);
  return j;
}

// Works as Finish does, but dumps the tree to text, ready to be placed in the data of a request or
// response.
template <typename T, typename F>
base::Result<RawJson> FinishRaw(const T& v, F f) {
  Enc enc;
  Json j = f(v, enc);
  if (enc.err) return base::Unexpected(enc.err);
  return RawJson{base::DumpJson(j)};
}

}  // namespace

// ---- Public ----------------------------------------------------------------------------------------

void Reduce(StatusView& view) {
  // The comparison is exact: "you", "none" and an empty owner leave here unchanged.
  if (view.owner != kOwnerOther) return;
  // Builds a new view from what may stay instead of clearing what must go. message, since, error,
  // myPublicKey and deviceIp thus fall back to their defaults, and so would a field added later.
  StatusView r;
  r.status.state = std::move(view.status.state);
  r.status.health = std::move(view.status.health);
  // An existing empty vector, not std::nullopt, because the list has to encode as [] and not as
  // null.
  r.status.peers = std::vector<Peer>{};
  r.owner = std::move(view.owner);
  r.gateways = std::vector<Gateway>{};
  view = std::move(r);
}

base::Result<std::string> CompactJson(std::string_view text) {
  std::string valid;
  if (!base::ValidUTF8(text)) {
    valid = base::ToValidUTF8(text);
    text = valid;
  }
  // Checked, not built: the scalar shape keeps no more than the kind of the top-level value.
  base::JsonParseOptions check;
  static const base::JsonShape kNothing;
  check.keep = &kNothing;
  auto parsed = base::ParseJson(text, check);
  if (!parsed) return base::Unexpected(parsed.error());
  // The reader skips one byte-order mark at the very start; it is no part of the value, and inside a
  // request line it would stand where a value must begin.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // The value is known to be well-formed, so dropping white space outside strings keeps every number
  // and escape exactly as the sender wrote it.
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\') out += text[++i];
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return base::EscapeCompact(out);
}

// Joins the line from pieces: cmd "up" with data { "page" : 1 } gives
// {"cmd":"up","data":{"page":1}}. cmd is written even when empty; empty data leaves the member
// out.
base::Result<std::string> EncodeRequest(const Request& req) {
  std::string out = "{\"cmd\":" + base::DumpJson(Json(req.cmd));
  if (!req.data.empty()) {
    // The raw text is checked before it is spliced in, so it cannot break the object around it.
    // Line breaks between tokens go too, and a valid JSON string holds none unescaped, so the
    // result stays on one line.
    auto data = CompactJson(req.data.text);
    if (!data) return base::Unexpected(base::Wrap(data.error(), "json: data"));
    out += ",\"data\":" + *data;
  }
  out += "}";
  return out;
}

base::Result<Request> DecodeRequest(std::string_view line) {
  size_t b = 0, e = 0;
  auto req = DecodeRequestAt(line, b, e);
  if (req) req->data.text.assign(line.substr(b, e - b));
  return req;
}

base::Result<Request> TakeRequest(std::string&& line) {
  size_t b = 0, e = 0;
  auto req = DecodeRequestAt(line, b, e);
  if (!req) return req;
  line.erase(e);
  line.erase(0, b);
  req->data.text = std::move(line);
  return req;
}

// Writes ok, error, status and data in that order, with ok present even when it is false.
base::Result<std::string> EncodeResponse(const Response& resp) {
  std::string out = resp.ok ? "{\"ok\":true" : "{\"ok\":false";
  if (!resp.error.empty()) out += ",\"error\":" + base::DumpJson(Json(resp.error));
  if (resp.status) {
    Enc enc;
    Json s = StatusViewJson(*resp.status, enc);
    // Must precede the dump, since a time outside the range has still left text in the tree.
    if (enc.err) return base::Unexpected(enc.err);
    out += ",\"status\":" + base::DumpJson(s);
  }
  // Tests for empty text, not for null: the text null is written as "data":null.
  if (!resp.data.empty()) {
    auto data = CompactJson(resp.data.text);
    if (!data) return base::Unexpected(base::Wrap(data.error(), "json: data"));
    out += ",\"data\":" + *data;
  }
  out += "}";
  return out;
}

// ok being false is still a successful decode; the Result fails when the line itself cannot be
// read as a response.
base::Result<Response> DecodeResponse(std::string_view line) {
  auto j = Parse(line);
  if (!j) return base::Unexpected(j.error());
  Response resp;
  if (j->is_null()) return resp;
  if (!j->is_object()) return base::Unexpected(NotObject(*j, "response"));
  if (Error e = base::ReadBool(*j, "ok", resp.ok)) return base::Unexpected(e);
  if (Error e = base::ReadString(*j, "error", resp.error)) return base::Unexpected(e);
  // null and a missing member both leave resp.status without a value, while {} yields a default
  // view.
  if (const Json* s = base::FindMember(*j, "status"); s && !s->is_null()) {
    StatusView view;
    if (Error e = FromJson(*s, view)) return base::Unexpected(base::Wrap(e, "status"));
    resp.status = std::move(view);
  }
  auto raw = RawMember(line, "data");
  if (!raw) return base::Unexpected(raw.error());
  resp.data.text = std::move(*raw);
  return resp;
}

// The ToJson overloads pair a record with its builder. A failure at any depth, such as a bad
// handshake time in a peer of a StatusView, fails the whole conversion.
base::Result<Json> ToJson(const Peer& v) { return Finish(v, PeerJson); }
base::Result<Json> ToJson(const Gateway& v) { return Finish(v, GatewayJson); }
base::Result<Json> ToJson(const StatusView& v) { return Finish(v, StatusViewJson); }
base::Result<Json> ToJson(const SessionInfo& v) { return Finish(v, SessionInfoJson); }
base::Result<Json> ToJson(const LoginOutcome& v) { return Finish(v, LoginOutcomeJson); }
base::Result<Json> ToJson(const PageRequest& v) { return Finish(v, PageRequestJson); }
base::Result<Json> ToJson(const LoginData& v) { return Finish(v, LoginDataJson); }
base::Result<Json> ToJson(const LoginSSOData& v) { return Finish(v, LoginSSODataJson); }
base::Result<Json> ToJson(const ChangePasswordData& v) { return Finish(v, ChangePasswordDataJson); }
base::Result<Json> ToJson(const Daily& v) { return Finish(v, DailyJson); }
base::Result<Json> ToJson(const ContentItem& v) { return Finish(v, ContentItemJson); }
base::Result<Json> ToJson(const ContentPage& v) { return Finish(v, ContentPageJson); }
base::Result<Json> ToJson(const Notification& v) { return Finish(v, NotificationJson); }
base::Result<Json> ToJson(const NotificationPage& v) { return Finish(v, NotificationPageJson); }
base::Result<Json> ToJson(const ProfileDevice& v) { return Finish(v, ProfileDeviceJson); }
base::Result<Json> ToJson(const Profile& v) { return Finish(v, ProfileJson); }

// EncodeData covers the records that travel as a data member; nested ones such as Peer or
// ContentItem are written inside their parents.
base::Result<RawJson> EncodeData(const SessionInfo& v) { return FinishRaw(v, SessionInfoJson); }
base::Result<RawJson> EncodeData(const LoginOutcome& v) { return FinishRaw(v, LoginOutcomeJson); }
base::Result<RawJson> EncodeData(const PageRequest& v) { return FinishRaw(v, PageRequestJson); }
base::Result<RawJson> EncodeData(const LoginData& v) { return FinishRaw(v, LoginDataJson); }
base::Result<RawJson> EncodeData(const LoginSSOData& v) { return FinishRaw(v, LoginSSODataJson); }
base::Result<RawJson> EncodeData(const ChangePasswordData& v) { return FinishRaw(v, ChangePasswordDataJson); }
base::Result<RawJson> EncodeData(const std::vector<Daily>& v) {
  // The rows form a bare array with no object around it. One Enc serves the whole list, so a
  // single NaN fails it all.
  return FinishRaw(v, [](const std::vector<Daily>& rows, Enc& enc) {
    Json list = Json::array();
    for (const Daily& d : rows) list.push_back(DailyJson(d, enc));
    return list;
  });
}
base::Result<RawJson> EncodeData(const ContentPage& v) { return FinishRaw(v, ContentPageJson); }
base::Result<RawJson> EncodeData(const NotificationPage& v) { return FinishRaw(v, NotificationPageJson); }
base::Result<RawJson> EncodeData(const Profile& v) { return FinishRaw(v, ProfileJson); }

// Like the other record overloads, this stores members one at a time and returns at the first
// error, so after a failure out may be partly filled. Decode into a scratch record if the old
// values matter.
Error FromJson(const Json& j, Peer& out) {
  TL_REQUIRE_OBJECT(j, "peer");
  if (Error e = base::ReadString(j, "public_key_hex", out.publicKeyHex)) return e;
  if (Error e = ReadTime(j, "last_handshake", out.lastHandshake)) return e;
  if (Error e = base::ReadUint(j, "rx_bytes", out.rxBytes)) return e;
  return base::ReadUint(j, "tx_bytes", out.txBytes);
}

Error FromJson(const Json& j, Gateway& out) {
  TL_REQUIRE_OBJECT(j, "gateway");
  if (Error e = base::ReadString(j, "name", out.name)) return e;
  if (Error e = base::ReadString(j, "public_key_hex", out.publicKeyHex)) return e;
  if (Error e = base::ReadString(j, "server_public_key", out.serverPublicKey)) return e;
  return base::ReadString(j, "server_uri", out.serverUri);
}

// Spreads one flat object over the view and its nested status. The reading order does not affect
// the result, just which of several errors is reported.
Error FromJson(const Json& j, StatusView& out) {
  TL_REQUIRE_OBJECT(j, "status view");
  Status& s = out.status;
  if (Error e = base::ReadString(j, "state", s.state)) return e;
  if (Error e = base::ReadString(j, "health", s.health)) return e;
  if (Error e = base::ReadString(j, "message", s.message)) return e;
  if (Error e = ReadTime(j, "since", s.since)) return e;
  if (Error e = ReadRecordList(j, "peers", s.peers)) return e;
  if (Error e = base::ReadString(j, "error", s.error)) return e;
  if (Error e = base::ReadString(j, "owner", out.owner)) return e;
  if (Error e = ReadRecordList(j, "gateways", out.gateways)) return e;
  if (Error e = base::ReadString(j, "my_public_key", out.myPublicKey)) return e;
  return base::ReadString(j, "device_ip", out.deviceIp);
}

Error FromJson(const Json& j, SessionInfo& out) {
  TL_REQUIRE_OBJECT(j, "session info");
  if (Error e = base::ReadBool(j, "signed_in", out.signedIn)) return e;
  if (Error e = base::ReadString(j, "username", out.username)) return e;
  if (Error e = base::ReadString(j, "domain", out.domain)) return e;
  if (Error e = base::ReadBool(j, "reset_required", out.resetRequired)) return e;
  return base::ReadString(j, "provider", out.provider);
}

Error FromJson(const Json& j, LoginOutcome& out) {
  TL_REQUIRE_OBJECT(j, "login outcome");
  if (Error e = base::ReadString(j, "username", out.username)) return e;
  return base::ReadBool(j, "reset_required", out.resetRequired);
}

Error FromJson(const Json& j, PageRequest& out) {
  TL_REQUIRE_OBJECT(j, "page request");
  return base::ReadInt(j, "page", out.page);
}

// A missing member is not an error, here or in the other records: {"domain":"d"} leaves username
// and password at what out held. Insisting on them is up to the caller.
Error FromJson(const Json& j, LoginData& out) {
  TL_REQUIRE_OBJECT(j, "login data");
  if (Error e = base::ReadString(j, "domain", out.domain)) return e;
  if (Error e = base::ReadString(j, "username", out.username)) return e;
  return base::ReadString(j, "password", out.password);
}

Error FromJson(const Json& j, LoginSSOData& out) {
  TL_REQUIRE_OBJECT(j, "login-sso data");
  if (Error e = base::ReadString(j, "domain", out.domain)) return e;
  if (Error e = base::ReadString(j, "provider", out.provider)) return e;
  return base::ReadString(j, "id_token", out.idToken);
}

Error FromJson(const Json& j, ChangePasswordData& out) {
  TL_REQUIRE_OBJECT(j, "change-password data");
  if (Error e = base::ReadString(j, "old", out.oldPassword)) return e;
  return base::ReadString(j, "new", out.newPassword);
}

Error FromJson(const Json& j, Daily& out) {
  TL_REQUIRE_OBJECT(j, "daily");
  if (Error e = base::ReadString(j, "day", out.day)) return e;
  if (Error e = base::ReadDouble(j, "percent_of_busiest", out.percentOfBusiest)) return e;
  if (Error e = base::ReadDouble(j, "percent_of_day", out.percentOfDay)) return e;
  // Matches the limit in NumberJson, so percentages that decode can also be encoded again.
  if (!std::isfinite(out.percentOfBusiest) || !std::isfinite(out.percentOfDay))
    return base::New("json: number out of range");
  return {};
}

Error FromJson(const Json& j, ContentItem& out) {
  TL_REQUIRE_OBJECT(j, "content item");
  if (Error e = base::ReadInt(j, "id", out.id)) return e;
  if (Error e = base::ReadString(j, "created_at", out.createdAt)) return e;
  if (Error e = base::ReadString(j, "file_name", out.fileName)) return e;
  if (Error e = base::ReadString(j, "attachment", out.attachment)) return e;
  return base::ReadString(j, "file_size", out.fileSize);
}

Error FromJson(const Json& j, ContentPage& out) { return PageFromJson(j, out, "content page"); }

Error FromJson(const Json& j, Notification& out) {
  TL_REQUIRE_OBJECT(j, "notification");
  if (Error e = base::ReadInt(j, "id", out.id)) return e;
  if (Error e = base::ReadInt(j, "announcement_id", out.announcementId)) return e;
  if (Error e = base::ReadString(j, "announcement_type", out.announcementType)) return e;
  if (Error e = base::ReadString(j, "title", out.title)) return e;
  if (Error e = base::ReadString(j, "message", out.message)) return e;
  return base::ReadString(j, "created_at", out.createdAt);
}

Error FromJson(const Json& j, NotificationPage& out) { return PageFromJson(j, out, "notification page"); }

Error FromJson(const Json& j, ProfileDevice& out) {
  TL_REQUIRE_OBJECT(j, "profile device");
  if (Error e = base::ReadInt(j, "id", out.id)) return e;
  // Pairs the text members with the fields they fill, so that one loop does the work of twelve
  // checks. The pointers lead into out and are used during this call alone. id and is_active are
  // no strings and are read apart.
  struct {
    const char* name;
    std::string* field;
  } texts[] = {{"name", &out.name},
               {"device_name", &out.deviceName},
               {"device_model", &out.deviceModel},
               {"os", &out.os},
               {"uuid", &out.uuid},
               {"device_type", &out.deviceType},
               {"device_ip", &out.deviceIp},
               {"internal_ip", &out.internalIp},
               {"device_public_key", &out.devicePublicKey},
               {"ownership", &out.ownership},
               {"created_at", &out.createdAt},
               {"enrollment_type", &out.enrollmentType}};
  for (auto& t : texts)
    if (Error e = base::ReadString(j, t.name, *t.field)) return e;
  return base::ReadBool(j, "is_active", out.isActive);
}

Error FromJson(const Json& j, Profile& out) {
  TL_REQUIRE_OBJECT(j, "profile");
  if (Error e = base::ReadString(j, "username", out.username)) return e;
  if (Error e = base::ReadString(j, "email", out.email)) return e;
  if (Error e = base::ReadString(j, "contact_number", out.contactNumber)) return e;
  if (Error e = base::ReadString(j, "group_name", out.groupName)) return e;
  // Read last, so a bad device fails the profile after its text fields have been stored.
  return ReadRecordList(j, "devices", out.devices);
}

namespace {
template <typename T>
Error DecodeText(std::string_view text, T& out, const base::JsonShape* keep = nullptr) {
  base::JsonParseOptions opts;
  opts.keep = keep;
  auto j = base::ParseJson(text, opts);
  if (!j) return j.error();
  return FromJson(*j, out);
}

// The data records that the daemon reads from any member of the socket group: only their own members
// are built.
using Type = base::JsonShape::Type;
const base::JsonShape kPageRequestShape = base::JsonShape::Typed({{"page", Type::kInt}});
const base::JsonShape kLoginDataShape =
    base::JsonShape::Typed({{"domain", Type::kString}, {"username", Type::kString}, {"password", Type::kString}});
const base::JsonShape kLoginSSODataShape =
    base::JsonShape::Typed({{"domain", Type::kString}, {"provider", Type::kString}, {"id_token", Type::kString}});
const base::JsonShape kChangePasswordDataShape =
    base::JsonShape::Typed({{"old", Type::kString}, {"new", Type::kString}});
}  // namespace

Error DecodeData(std::string_view text, SessionInfo& out) { return DecodeText(text, out); }
Error DecodeData(std::string_view text, LoginOutcome& out) { return DecodeText(text, out); }
Error DecodeData(std::string_view text, PageRequest& out) { return DecodeText(text, out, &kPageRequestShape); }
Error DecodeData(std::string_view text, LoginData& out) { return DecodeText(text, out, &kLoginDataShape); }
Error DecodeData(std::string_view text, LoginSSOData& out) { return DecodeText(text, out, &kLoginSSODataShape); }
Error DecodeData(std::string_view text, ChangePasswordData& out) {
  return DecodeText(text, out, &kChangePasswordDataShape);
}
Error DecodeData(std::string_view text, ContentPage& out) { return DecodeText(text, out); }
Error DecodeData(std::string_view text, NotificationPage& out) { return DecodeText(text, out); }
Error DecodeData(std::string_view text, Profile& out) { return DecodeText(text, out); }
Error DecodeData(std::string_view text, std::vector<Daily>& out) {
  auto j = Parse(text);
  if (!j) return j.error();
  if (j->is_null()) return {};
  if (!j->is_array()) return NotObject(*j, "list of daily");
  std::vector<Daily> rows;
  for (const Json& el : *j) {
    Daily d;
    if (Error e = FromJson(el, d)) return e;
    rows.push_back(std::move(d));
  }
  out = std::move(rows);
  return {};
}

}  // namespace tessolink::proto
