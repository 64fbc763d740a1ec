// The socket backend: every operation is one control command on a Client that is dialled on first use
// and kept for the life of the backend. Reads get one more attempt after a short pause when the first
// one failed in a way that a second may cure; mutations never do, since the daemon may have acted.
#include <mutex>
#include <optional>

#include "gui/backend/backend.h"
#include "proto/client.h"
#include "proto/errors.h"

namespace tessolink::gui::backend {

namespace {

// Whether a failed read is worth one more attempt.
bool transient(const base::Context& ctx, const base::Error& err) {
  if (!err) return false;
  if (ctx.Err()) return false;
  // The daemon refused the connection politely, before it read the command.
  if (base::Is(err, proto::ErrTooManyConnections)) return true;
  // Anything else the daemon reported, or a socket that cannot be reached, stays as it is.
  if (proto::IsRemoteError(err)) return false;
  if (base::Is(err, proto::ErrDaemonNotReachable) || base::Is(err, proto::ErrPermissionDenied)) return false;
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return false;
  // A broken connection, a short or oversized or undecodable reply.
  return true;
}

class socketBackend final : public Backend {
 public:
  socketBackend(std::string path, std::chrono::milliseconds wait) : path_(std::move(path)), wait_(wait) {}

  base::Error ChangePassword(const base::Context& ctx, std::string_view oldPassword,
                             std::string_view newPassword) override {
    return call([&](const proto::Client& c) { return c.ChangePassword(ctx, oldPassword, newPassword); });
  }
  base::Error Connect(const base::Context& ctx) override {
    return call([&](const proto::Client& c) { return c.Connect(ctx); });
  }
  base::Error Up(const base::Context& ctx) override {
    return call([&](const proto::Client& c) { return c.Up(ctx); });
  }
  base::Error Down(const base::Context& ctx) override {
    return call([&](const proto::Client& c) { return c.Down(ctx); });
  }
  base::Error Logout(const base::Context& ctx) override {
    return call([&](const proto::Client& c) { return c.Logout(ctx); });
  }
  base::Result<proto::LoginOutcome> Login(const base::Context& ctx, std::string_view domain,
                                          std::string_view username, std::string_view password) override {
    return call([&](const proto::Client& c) { return c.Login(ctx, domain, username, password); });
  }
  base::Result<proto::LoginOutcome> LoginSSO(const base::Context& ctx, std::string_view domain,
                                             std::string_view provider, std::string_view idToken) override {
    return call([&](const proto::Client& c) { return c.LoginSSO(ctx, domain, provider, idToken); });
  }

  base::Result<proto::SessionInfo> Session(const base::Context& ctx) override {
    return read(ctx, [&](const proto::Client& c) { return c.Session(ctx); });
  }
  base::Result<proto::StatusView> Status(const base::Context& ctx) override {
    return read(ctx, [&](const proto::Client& c) { return c.Status(ctx); });
  }
  base::Result<proto::Profile> Profile(const base::Context& ctx) override {
    return read(ctx, [&](const proto::Client& c) { return c.Profile(ctx); });
  }
  base::Result<std::vector<proto::Daily>> Usage(const base::Context& ctx) override {
    return read(ctx, [&](const proto::Client& c) { return c.Usage(ctx); });
  }
  base::Result<proto::ContentPage> Content(const base::Context& ctx, int64_t page) override {
    return read(ctx, [&](const proto::Client& c) { return c.Content(ctx, page); });
  }
  base::Result<proto::NotificationPage> Notifications(const base::Context& ctx, int64_t page) override {
    return read(ctx, [&](const proto::Client& c) { return c.Notifications(ctx, page); });
  }

 private:
  // The kept Client, dialling it first when there is none. Dial runs under mu_ so that callers that
  // arrive while there is no Client wait for one dial instead of dialling side by side; a failed dial
  // keeps nothing, so the next attempt dials again.
  base::Result<const proto::Client*> client() {
    std::scoped_lock lock(mu_);
    if (c_) return &*c_;
    auto c = proto::Dial(path_);
    if (!c) return base::Unexpected(c.error());
    c_.emplace(std::move(*c));
    return &*c_;
  }

  // One attempt. The Client is never replaced once kept, so the pointer outlives the lock.
  template <typename Op>
  auto call(Op&& op) -> decltype(op(std::declval<const proto::Client&>())) {
    using R = decltype(op(std::declval<const proto::Client&>()));
    auto c = client();
    if (!c) {
      if constexpr (std::is_same_v<R, base::Error>)
        return c.error();
      else
        return base::Unexpected(c.error());
    }
    return op(**c);
  }

  template <typename Op>
  auto read(const base::Context& ctx, Op&& op) -> decltype(op(std::declval<const proto::Client&>())) {
    auto r = call(op);
    if (r || !transient(ctx, r.error())) return r;
    // The first attempt's error is dropped when the caller gives up during the pause.
    if (base::Error e = base::SleepFor(ctx, wait_)) return base::Unexpected(e);
    return call(op);
  }

  const std::string path_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;  // guards c_
  std::optional<proto::Client> c_;
};

}  // namespace

std::shared_ptr<Backend> NewSocket(std::string path, std::chrono::milliseconds wait) {
  return std::make_shared<socketBackend>(std::move(path), wait);
}

}  // namespace tessolink::gui::backend
