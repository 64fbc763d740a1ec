#pragma once
// JSON codec of the control protocol, shared by the daemon and both front ends.
//
// Wire rules (both ends rely on them):
// - Writing is compact, members in the order of records.h, with "<", ">", "&", U+2028 and U+2029
//   escaped inside strings. omitempty members (empty string, false, 0, empty raw) and zero times are
//   left out; an absent list (std::nullopt) is written as null, an empty one as []. Times are RFC 3339
//   with up to nine fraction digits and the time's own offset.
// - Reading matches member names without regard to ASCII case; when a name occurs more than once (in
//   any case) the last one counts. Unknown members are ignored, null leaves a member at its default. A
//   value of the wrong type, a fractional or out-of-range number for an integer, a time that is not
//   RFC 3339, or anything but white space after the top-level value fails the whole decode.
// - Raw members (Request.data, Response.data) keep the received text of the value byte for byte
//   (including the literal null); on output they are re-encoded compactly under the escaping rules.
//
// Encoding returns an error only for values JSON cannot carry: a non-finite number, a time outside
// the years 0..9999, or a raw member that is not exactly one valid JSON value.
//
// Typical use:
//   daemon:  auto req = DecodeRequest(line);  ...  auto line = EncodeResponse(resp);
//   client:  auto data = EncodeData(LoginData{...});  EncodeRequest({kCmdLogin, *data});
//            auto resp = DecodeResponse(line);  SessionInfo s;  DecodeData(resp->data, s);
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "proto/records.h"

namespace tessolink::proto {

// The fourteen command names; compared byte for byte.
inline constexpr std::string_view kCmdUp = "up";
inline constexpr std::string_view kCmdDown = "down";
inline constexpr std::string_view kCmdConnect = "connect";
inline constexpr std::string_view kCmdLogout = "logout";
inline constexpr std::string_view kCmdStatus = "status";
inline constexpr std::string_view kCmdSession = "session";
inline constexpr std::string_view kCmdProfile = "profile";
inline constexpr std::string_view kCmdUsage = "usage";
inline constexpr std::string_view kCmdContent = "content";
inline constexpr std::string_view kCmdNotifications = "notifications";
inline constexpr std::string_view kCmdLogin = "login";
inline constexpr std::string_view kCmdLoginSSO = "login-sso";
inline constexpr std::string_view kCmdChangePassword = "change-password";
inline constexpr std::string_view kCmdImportConfig = "import-config";

// Owner values of a status view.
inline constexpr std::string_view kOwnerYou = "you";
inline constexpr std::string_view kOwnerOther = "other";
inline constexpr std::string_view kOwnerNone = "none";

// Tunnel states and health values.
inline constexpr std::string_view kStateStopped = "STOPPED";
inline constexpr std::string_view kStateStarting = "STARTING";
inline constexpr std::string_view kStateStarted = "STARTED";
inline constexpr std::string_view kStateFailed = "FAILED";
inline constexpr std::string_view kHealthNotStarted = "NOT_STARTED";
inline constexpr std::string_view kHealthHealthy = "HEALTHY";
inline constexpr std::string_view kHealthStale = "STALE";
inline constexpr std::string_view kHealthNeverConnected = "NEVER_CONNECTED";

// Owner redaction: when view.owner is "other", keeps state, health and owner only, with empty (not
// absent) peer and gateway lists. Any other view is left as it is. Daemon and clients apply the same rule.
void Reduce(StatusView& view);

// Whole lines (without the newline).
base::Result<std::string> EncodeRequest(const Request& req);
base::Result<Request> DecodeRequest(std::string_view line);
// As DecodeRequest, but the data is left in line's own buffer (moved there, not copied), so that a
// megabyte of data costs the line and nothing more.
base::Result<Request> TakeRequest(std::string&& line);
base::Result<std::string> EncodeResponse(const Response& resp);
base::Result<Response> DecodeResponse(std::string_view line);

// Data records to and from the raw data member.
base::Result<RawJson> EncodeData(const SessionInfo& v);
base::Result<RawJson> EncodeData(const LoginOutcome& v);
base::Result<RawJson> EncodeData(const PageRequest& v);
base::Result<RawJson> EncodeData(const LoginData& v);
base::Result<RawJson> EncodeData(const LoginSSOData& v);
base::Result<RawJson> EncodeData(const ChangePasswordData& v);
base::Result<RawJson> EncodeData(const std::vector<Daily>& v);
base::Result<RawJson> EncodeData(const ContentPage& v);
base::Result<RawJson> EncodeData(const NotificationPage& v);
base::Result<RawJson> EncodeData(const Profile& v);

// Decodes one JSON value (white space around it allowed) into out. Members absent from the text keep
// out's values, so pass a default-constructed record. An empty text fails; the text "null" leaves out
// unchanged (a null list of Daily stays as it is).
base::Error DecodeData(std::string_view text, SessionInfo& out);
base::Error DecodeData(std::string_view text, LoginOutcome& out);
base::Error DecodeData(std::string_view text, PageRequest& out);
base::Error DecodeData(std::string_view text, LoginData& out);
base::Error DecodeData(std::string_view text, LoginSSOData& out);
base::Error DecodeData(std::string_view text, ChangePasswordData& out);
base::Error DecodeData(std::string_view text, std::vector<Daily>& out);
base::Error DecodeData(std::string_view text, ContentPage& out);
base::Error DecodeData(std::string_view text, NotificationPage& out);
base::Error DecodeData(std::string_view text, Profile& out);
template <typename T>
base::Error DecodeData(const RawJson& raw, T& out) {
  return DecodeData(std::string_view(raw.text), out);
}

// Per-record conversions over parsed JSON, for callers that embed records in JSON of their own. ToJson
// fails as the encoders above do; FromJson accepts an object (or null: nothing changes) and fails on
// any other type.
base::Result<base::Json> ToJson(const Peer& v);
base::Result<base::Json> ToJson(const Gateway& v);
base::Result<base::Json> ToJson(const StatusView& v);
base::Result<base::Json> ToJson(const SessionInfo& v);
base::Result<base::Json> ToJson(const LoginOutcome& v);
base::Result<base::Json> ToJson(const PageRequest& v);
base::Result<base::Json> ToJson(const LoginData& v);
base::Result<base::Json> ToJson(const LoginSSOData& v);
base::Result<base::Json> ToJson(const ChangePasswordData& v);
base::Result<base::Json> ToJson(const Daily& v);
base::Result<base::Json> ToJson(const ContentItem& v);
base::Result<base::Json> ToJson(const ContentPage& v);
base::Result<base::Json> ToJson(const Notification& v);
base::Result<base::Json> ToJson(const NotificationPage& v);
base::Result<base::Json> ToJson(const ProfileDevice& v);
base::Result<base::Json> ToJson(const Profile& v);

base::Error FromJson(const base::Json& j, Peer& out);
base::Error FromJson(const base::Json& j, Gateway& out);
base::Error FromJson(const base::Json& j, StatusView& out);
base::Error FromJson(const base::Json& j, SessionInfo& out);
base::Error FromJson(const base::Json& j, LoginOutcome& out);
base::Error FromJson(const base::Json& j, PageRequest& out);
base::Error FromJson(const base::Json& j, LoginData& out);
base::Error FromJson(const base::Json& j, LoginSSOData& out);
base::Error FromJson(const base::Json& j, ChangePasswordData& out);
base::Error FromJson(const base::Json& j, Daily& out);
base::Error FromJson(const base::Json& j, ContentItem& out);
base::Error FromJson(const base::Json& j, ContentPage& out);
base::Error FromJson(const base::Json& j, Notification& out);
base::Error FromJson(const base::Json& j, NotificationPage& out);
base::Error FromJson(const base::Json& j, ProfileDevice& out);
base::Error FromJson(const base::Json& j, Profile& out);

// Raw JSON text re-encoded compactly with the string escapes above; fails unless text is exactly one
// valid JSON value (white space around it allowed).
base::Result<std::string> CompactJson(std::string_view text);

}  // namespace tessolink::proto
