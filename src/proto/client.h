#pragma once
// The client half of the control protocol: one fresh unix stream connection per request, one request
// line out, one reply line back, every failure an error value that callers test with base::Is.
//
// Errors a call can give (base::Is targets):
// - Dial failures: ErrDaemonNotReachable or ErrPermissionDenied (proto/errors.h), whose text is the
//   system error's; the system error itself is in the chain too.
// - The caller's context ending: "<command>: " + the context's error (base::ErrCanceled or
//   base::ErrDeadlineExceeded); an already ended context gives its error unprefixed.
// - The command's own reply deadline (CallTimeout): base::ErrTimeout unchanged.
// - ErrLineTooLong, ErrEndOfStream, ErrMalformedResponse, ErrNoStatus, ErrNoData.
// - A reply with ok false: a remote error (IsRemoteError), text = the reply's error text, matching
//   the proto sentinel of that wire text when there is one (WireError).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/result.h"
#include "proto/codec.h"
#include "proto/errors.h"
#include "proto/records.h"

namespace tessolink::proto {

// Category of every error made from a reply whose ok flag is false; also the error itself (and its
// text) when the reply carried no error text.
inline const base::Error ErrRemote = base::Sentinel("daemon reported failure");
// The daemon closed the connection before a whole reply line.
inline const base::Error ErrEndOfStream = base::Sentinel("EOF");
inline const base::Error ErrMalformedResponse = base::Sentinel("malformed response");
inline const base::Error ErrNoStatus = base::Sentinel("daemon returned no status");
inline const base::Error ErrNoData = base::Sentinel("daemon returned no data");

inline constexpr std::chrono::seconds kDialTimeout{5};
inline constexpr size_t kMaxReplyLine = 8 * 1024 * 1024;

// The reply deadline of a command: 150 s for "login", "logout", "connect", "content", "profile",
// "login-sso", "notifications" and "change-password"; 30 s for every other name.
std::chrono::seconds CallTimeout(std::string_view command);

// The proto sentinel whose wire text is text (the five codes and six daemon texts), or null.
const base::Error* WireError(std::string_view text);

// The error of a reply with ok false and the given error text.
base::Error RemoteError(std::string_view text);
bool IsRemoteError(const base::Error& err);

// The error of a failed connection attempt: ErrPermissionDenied for EACCES/EPERM, else
// ErrDaemonNotReachable; the text is sysErr's.
base::Error DialError(const base::Error& sysErr);

// A copy of the view under the owner redaction rule (owner "other": state, health and owner only,
// empty present peer and gateway lists).
StatusView Redacted(const StatusView& view);

using ClientClock = std::chrono::steady_clock;

struct ClientOptions {
  // The clock the reply deadline is reckoned from; absent means the steady clock.
  std::function<ClientClock::time_point()> now;
  // Opens a connection to the socket, bounded only by the context; absent means a non-blocking unix
  // stream connection to the Client's socket path.
  std::function<base::Result<base::UniqueFd>(const base::Context&)> dial;
  // Reply deadline per command; absent means CallTimeout. (Tests shorten it.)
  std::function<ClientClock::duration(std::string_view)> callTimeout;
};

// What Call gives: the decoded reply and the error. With a remote error the response is the reply
// (its status view included); with any other error it is empty.
struct CallResult {
  Response response;
  base::Error err;
};

// Holds no connection and no mutable state: one Client serves any number of concurrent calls.
class Client {
 public:
  explicit Client(std::string socket, ClientOptions opts = {});

  const std::string& socket() const { return socket_; }
  // Nothing to release; kept for callers that close what they dial.
  base::Error Close() const { return {}; }

  // One request without data.
  CallResult Call(const base::Context& ctx, std::string_view command) const;
  // One request whose data is the given JSON text (re-encoded compactly; it must be one JSON value).
  CallResult Call(const base::Context& ctx, std::string_view command, const RawJson& data) const;
  // One request with a protocol record as data.
  template <typename T>
  CallResult Call(const base::Context& ctx, std::string_view command, const T& data) const {
    auto raw = EncodeData(data);
    if (!raw) return {{}, base::Wrap(raw.error(), "encode request data")};
    return callEncoded(ctx, command, *raw);
  }

  base::Result<LoginOutcome> Login(const base::Context& ctx, std::string_view domain, std::string_view username,
                                   std::string_view password) const;
  base::Result<LoginOutcome> LoginSSO(const base::Context& ctx, std::string_view domain, std::string_view provider,
                                      std::string_view idToken) const;
  base::Error ChangePassword(const base::Context& ctx, std::string_view oldPassword,
                             std::string_view newPassword) const;
  base::Error Connect(const base::Context& ctx) const;
  base::Error Up(const base::Context& ctx) const;
  base::Error Down(const base::Context& ctx) const;
  base::Error Logout(const base::Context& ctx) const;
  // The caller's status view, redacted again by the owner rule.
  base::Result<StatusView> Status(const base::Context& ctx) const;
  base::Result<proto::Profile> Profile(const base::Context& ctx) const;
  base::Result<ContentPage> Content(const base::Context& ctx, int64_t page) const;
  base::Result<NotificationPage> Notifications(const base::Context& ctx, int64_t page) const;
  base::Result<std::vector<Daily>> Usage(const base::Context& ctx) const;
  base::Result<SessionInfo> Session(const base::Context& ctx) const;

 private:
  CallResult callEncoded(const base::Context& ctx, std::string_view command, const RawJson& data) const;
  template <typename Out>
  base::Error callData(const base::Context& ctx, std::string_view command, const CallResult& r, Out& out) const;

  std::string socket_;
  ClientOptions opts_;
};

// Proves that the socket accepts connections (the probe is closed without a byte written) and
// returns a Client for it. Errors are DialError's.
base::Result<Client> Dial(const std::string& path);

// Opens a non-blocking unix stream connection to path, giving up when ctx ends.
base::Result<base::UniqueFd> DialUnix(const base::Context& ctx, const std::string& path);

}  // namespace tessolink::proto
