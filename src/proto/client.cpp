/*
 * Sends commands to the daemon over a Unix socket, with a new connection for each call: one
 * request line out, one reply line back, then close. The typed methods go through Call into
 * callEncoded, which dials, applies the deadlines and decodes the reply; callData then turns the
 * payload into the caller's type. Errors are sorted on the way, so that callers can tell a daemon
 * that cannot be reached, a refusal sent by the daemon and the end of their own context apart.
 */
#include "proto/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessolink::proto {

namespace {

// Holds the address of the shared error value and not a copy, so the table does not depend on
// those values being constructed before it.
struct WireEntry {
  std::string_view text;
  const base::Error* err;
};

// The wire texts a client maps back to their values.
const WireEntry kWireTable[] = {
    {"login_required", &ErrLoginRequired},
    {"in_use_by_other_user", &ErrInUseByOtherUser},
    {"not_owner", &ErrNotOwner},
    {"password_change_required", &ErrPasswordChangeRequired},
    {"reconfigure_needed", &ErrReconfigureNeeded},
    {"invalid username or password", &ErrInvalidCredentials},
    {"already signed in to another server: run \"tessolink logout\" first", &ErrAlreadySignedIn},
    {"cannot identify caller", &ErrCannotIdentifyCaller},
    {"too many connections", &ErrTooManyConnections},
    {"the server did not accept this account", &ErrAccountRejected},
    {"the server requires a password change for this account: sign in with your password",
     &ErrPasswordSignInRequired},
};

// Puts the command in front of the context's error, which base::Is can still find underneath.
base::Error ctxWrap(std::string_view command, const base::Error& ctxErr) {
  return base::Wrap(ctxErr, std::string(command));
}

// Reads one line of at most limit bytes before its newline, through a 4096-byte buffer.
base::Result<std::string> readLine(int fd, size_t limit, base::SteadyTime deadline, int wakeFd) {
  std::string line;
  char buf[4096];
  while (true) {
    auto n = base::ReadSome(fd, buf, sizeof buf, deadline, wakeFd);
    if (!n) return base::Unexpected(n.error());
    // The stream ended before a newline came. Whatever was collected so far is an incomplete reply
    // and is dropped.
    if (*n == 0) return base::Unexpected(ErrEndOfStream);
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', *n));
    // Bytes that follow the newline in the same read are ignored, since a connection carries a
    // single reply.
    size_t take = nl ? static_cast<size_t>(nl - buf) + 1 : *n;
    line.append(buf, take);
    // The extra 1 is the newline, which is still in the string here. With a limit of 10, ten bytes
    // and a newline make 11 and pass; 12 fail. Checking after each read also bounds the memory
    // used when no newline ever comes.
    if (line.size() > limit + 1) return base::Unexpected(ErrLineTooLong);
    if (nl) {
      line.pop_back();
      return line;
    }
  }
}

// A missing payload and a literal JSON null are treated alike.
bool ended(const std::string& data) { return data.empty() || data == "null"; }

}  // namespace

// A command that is not in this list gets 30 seconds, so a new slow command has to be added here.
std::chrono::seconds CallTimeout(std::string_view command) {
  for (std::string_view c : {kCmdLogin, kCmdLogout, kCmdConnect, kCmdContent, kCmdProfile, kCmdLoginSSO,
                             kCmdNotifications, kCmdChangePassword})
    if (command == c) return std::chrono::seconds(150);
  return std::chrono::seconds(30);
}

// The text has to match exactly. The result points to the shared error value, or is null for a
// text the table does not know.
const base::Error* WireError(std::string_view text) {
  for (const auto& e : kWireTable)
    if (e.text == text) return e.err;
  return nullptr;
}

// A known text becomes its own error value and an unknown one an error with that message. Both
// also get the ErrRemote category, which is what IsRemoteError looks for.
base::Error RemoteError(std::string_view text) {
  if (text.empty()) return ErrRemote;
  if (const base::Error* s = WireError(text)) return base::WithCategory(*s, ErrRemote);
  return base::WithCategory(base::New(std::string(text)), ErrRemote);
}

bool IsRemoteError(const base::Error& err) { return base::Is(err, ErrRemote); }

// Only EACCES and EPERM count as lack of permission; other causes, such as a missing socket file
// or a refused connection, mean that the daemon is not reachable. The message stays that of the
// system error.
base::Error DialError(const base::Error& sysErr) {
  int e = sysErr.sysErrno();
  const base::Error& kind = (e == EACCES || e == EPERM) ? ErrPermissionDenied : ErrDaemonNotReachable;
  return base::WithText(base::WrapAs(kind, sysErr), sysErr.text());
}

StatusView Redacted(const StatusView& view) {
  StatusView copy = view;
  Reduce(copy);
  return copy;
}

base::Result<base::UniqueFd> DialUnix(const base::Context& ctx, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string op = "dial unix " + path;
  // Using >= keeps one byte for the terminating zero, which the zeroed struct supplies. On Linux
  // sun_path has 108 bytes, so 107 is the longest path that fits.
  if (path.size() >= sizeof addr.sun_path) return base::Unexpected(base::SysError(op, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Unexpected(base::Errno(op));
  base::ContextWaker watch(ctx);
  while (true) {
    // Checked on each round, so the retries after EINTR and EAGAIN also end with the context.
    if (base::Error e = ctx.Err()) return base::Unexpected(e);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // Saved at once, because later calls may overwrite errno.
    int e = errno;
    if (e == EINTR) continue;
    if (e == EINPROGRESS) {
      if (base::Error w = base::WaitFd(fd.get(), POLLOUT, base::SteadyTime::max(), watch.fd()))
        return base::Unexpected(ctx.Err() ? ctx.Err() : w);
      // A writable socket only means that the attempt is over. SO_ERROR tells whether it
      // succeeded.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr == 0) return fd;
      return base::Unexpected(base::SysError(op, soErr));
    }
    if (e != EAGAIN) return base::Unexpected(base::SysError(op, e));
    // The listener's backlog is full: a blocking connect would wait for room, so wait a little and
    // try again until the context ends.
    if (base::Error s = base::SleepFor(ctx, std::chrono::milliseconds(10))) return base::Unexpected(s);
  }
}

// Options left empty get the real clock, socket and timeouts. The dial function captures a copy of
// the path and not this object, so it stays valid when the Client is moved or copied.
Client::Client(std::string socket, ClientOptions opts) : socket_(std::move(socket)), opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return ClientClock::now(); };
  if (!opts_.dial) opts_.dial = [path = socket_](const base::Context& ctx) { return DialUnix(ctx, path); };
  if (!opts_.callTimeout) opts_.callTimeout = [](std::string_view c) -> ClientClock::duration { return CallTimeout(c); };
}

// The connection made here only proves that something is listening, and it is closed on return.
// The Client dials again for each call, so a later call can still fail to connect.
base::Result<Client> Dial(const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDialTimeout);
  auto fd = DialUnix(ctx, path);
  cancel();
  if (!fd) return base::Unexpected(DialError(fd.error()));
  return Client(path);
}

CallResult Client::Call(const base::Context& ctx, std::string_view command) const {
  return callEncoded(ctx, command, RawJson{});
}

// Requests are framed by newlines, so line breaks between JSON tokens would cut the request short;
// compacting removes them. Text that is not valid JSON fails here, before a connection is opened.
CallResult Client::Call(const base::Context& ctx, std::string_view command, const RawJson& data) const {
  auto compact = CompactJson(data.text);
  if (!compact) return {{}, base::Wrap(compact.error(), "encode request data")};
  return callEncoded(ctx, command, RawJson{*compact});
}

CallResult Client::callEncoded(const base::Context& ctx, std::string_view command, const RawJson& data) const {
  auto line = EncodeRequest(Request{std::string(command), data});
  if (!line) return {{}, line.error()};
  if (base::Error e = ctx.Err()) return {{}, e};

  base::Result<base::UniqueFd> conn;
  {
    // Derived from the caller's context, so dialing ends at the dial timeout or with the caller,
    // whichever comes first.
    auto [dctx, cancel] = base::WithTimeout(ctx, kDialTimeout);
    conn = opts_.dial(dctx);
    cancel();
  }
  if (!conn) {
    // If the caller's context ended, that is the reason given. If only the dial timeout ran out,
    // ctx has no error and the daemon is reported as not reachable.
    if (base::Error e = ctx.Err()) return {{}, ctxWrap(command, e)};
    return {{}, DialError(conn.error())};
  }
  base::UniqueFd fd = std::move(*conn);
  // An injected dial function may return a blocking descriptor, on which a read or write could
  // outlast the deadline.
  base::SetNonBlocking(fd.get(), true);

  // The command's own deadline, or the caller's when that comes first.
  auto callDeadline = opts_.now() + opts_.callTimeout(command);
  // Remembers whose deadline applies. With a 30-second command and a context that ends in 5
  // seconds, the 5 seconds win and this becomes true.
  bool fromContext = false;
  if (auto cd = ctx.Deadline(); cd && *cd < callDeadline) {
    callDeadline = *cd;
    fromContext = true;
  }
  // Our deadline is reckoned on the injected clock; the fd waits run on the steady clock.
  base::SteadyTime deadline = base::SteadyTime::clock::now() + (callDeadline - opts_.now());

  // Wakes the blocked write or read when the caller's context ends; dropping it waits for a wake-up
  // that is under way, so nothing is written to the descriptor after it is closed.
  base::ContextWaker watch(ctx);
  // The context's own error comes first. The wait can also time out at the caller's deadline just
  // before the context reports it, and fromContext turns that into ErrDeadlineExceeded. A timeout
  // of the command's own limit is passed on unchanged.
  auto ioErr = [&](const base::Error& e) -> base::Error {
    if (base::Error c = ctx.Err()) return ctxWrap(command, c);
    if (fromContext && base::Is(e, base::ErrTimeout)) return ctxWrap(command, base::ErrDeadlineExceeded);
    return e;
  };

  std::string out = *line + "\n";
  if (base::Error e = base::WriteAll(fd.get(), out.data(), out.size(), deadline, watch.fd())) return {{}, ioErr(e)};
  auto reply = readLine(fd.get(), kMaxReplyLine, deadline, watch.fd());
  if (!reply) return {{}, ioErr(reply.error())};

  auto resp = DecodeResponse(*reply);
  if (!resp) return {{}, ErrMalformedResponse};
  if (!resp->ok) {
    // Built before the response is moved into the result, because it reads the error text from it.
    // The caller gets the refused response along with the error.
    base::Error err = RemoteError(resp->error);
    return {std::move(*resp), err};
  }
  return {std::move(*resp), {}};
}

// The call's error is checked first, as a failed call may have no payload at all. A successful
// reply without data is ErrNoData, and one of the wrong shape is reported with the command's name.
template <typename Out>
base::Error Client::callData(const base::Context&, std::string_view command, const CallResult& r, Out& out) const {
  if (r.err) return r.err;
  if (ended(r.response.data.text)) return ErrNoData;
  if (base::Error e = DecodeData(r.response.data, out)) return base::Wrapf(e, "bad {} reply", command);
  return {};
}

base::Result<LoginOutcome> Client::Login(const base::Context& ctx, std::string_view domain,
                                         std::string_view username, std::string_view password) const {
  LoginOutcome out;
  auto r = Call(ctx, kCmdLogin, LoginData{std::string(domain), std::string(username), std::string(password)});
  if (base::Error e = callData(ctx, kCmdLogin, r, out)) return base::Unexpected(e);
  return out;
}

base::Result<LoginOutcome> Client::LoginSSO(const base::Context& ctx, std::string_view domain,
                                            std::string_view provider, std::string_view idToken) const {
  LoginOutcome out;
  auto r = Call(ctx, kCmdLoginSSO, LoginSSOData{std::string(domain), std::string(provider), std::string(idToken)});
  if (base::Error e = callData(ctx, kCmdLoginSSO, r, out)) return base::Unexpected(e);
  return out;
}

base::Error Client::ChangePassword(const base::Context& ctx, std::string_view oldPassword,
                                   std::string_view newPassword) const {
  // Only success or failure matters here; a payload in the reply is ignored.
  return Call(ctx, kCmdChangePassword, ChangePasswordData{std::string(oldPassword), std::string(newPassword)}).err;
}

base::Error Client::Connect(const base::Context& ctx) const { return Call(ctx, kCmdConnect).err; }
base::Error Client::Up(const base::Context& ctx) const { return Call(ctx, kCmdUp).err; }
base::Error Client::Down(const base::Context& ctx) const { return Call(ctx, kCmdDown).err; }
base::Error Client::Logout(const base::Context& ctx) const { return Call(ctx, kCmdLogout).err; }

// The status has its own field in the response, so this does not use callData, and a reply without
// it is ErrNoStatus. The view passes through Redacted before it is returned.
base::Result<StatusView> Client::Status(const base::Context& ctx) const {
  auto r = Call(ctx, kCmdStatus);
  if (r.err) return base::Unexpected(r.err);
  if (!r.response.status) return base::Unexpected(ErrNoStatus);
  return Redacted(*r.response.status);
}

// The return type is qualified because inside the class the plain name Profile means this method.
base::Result<proto::Profile> Client::Profile(const base::Context& ctx) const {
  proto::Profile out;
  if (base::Error e = callData(ctx, kCmdProfile, Call(ctx, kCmdProfile), out)) return base::Unexpected(e);
  return out;
}

// The page number is sent as given, with no range check on this side.
base::Result<ContentPage> Client::Content(const base::Context& ctx, int64_t page) const {
  ContentPage out;
  if (base::Error e = callData(ctx, kCmdContent, Call(ctx, kCmdContent, PageRequest{page}), out))
    return base::Unexpected(e);
  return out;
}

base::Result<NotificationPage> Client::Notifications(const base::Context& ctx, int64_t page) const {
  NotificationPage out;
  if (base::Error e = callData(ctx, kCmdNotifications, Call(ctx, kCmdNotifications, PageRequest{page}), out))
    return base::Unexpected(e);
  return out;
}

// An empty list sent as [] is decoded like other data, while null ends as ErrNoData.
base::Result<std::vector<Daily>> Client::Usage(const base::Context& ctx) const {
  std::vector<Daily> out;
  if (base::Error e = callData(ctx, kCmdUsage, Call(ctx, kCmdUsage), out)) return base::Unexpected(e);
  return out;
}

base::Result<SessionInfo> Client::Session(const base::Context& ctx) const {
  SessionInfo out;
  if (base::Error e = callData(ctx, kCmdSession, Call(ctx, kCmdSession), out)) return base::Unexpected(e);
  return out;
}

}  // namespace tessolink::proto
