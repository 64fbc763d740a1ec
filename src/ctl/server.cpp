// The accept loop, connection limits, per-connection request loop and command dispatch.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "base/json.h"
#include "ctl/ctl.h"
#include "proto/codec.h"
#include "proto/errors.h"

namespace tessolink::ctl {
namespace {

using base::Error;
using proto::Response;
using Clock = std::chrono::steady_clock;

inline const Error errLineTooLong = base::Sentinel("line too long");
inline const Error errEOF = base::Sentinel("EOF");

constexpr std::string_view kMalformed = "malformed request";
// A ready-made line, so that WriteWithin still has JSON to send when a response cannot be encoded.
constexpr std::string_view kInternalLine = R"({"ok":false,"error":"internal error"})";
constexpr int64_t kMaxPage = 10000;
constexpr size_t kMaxIDToken = 8192;

Response Fail(std::string_view text) {
  Response r;
  r.error = std::string(text);
  return r;
}

// Holds what one read brought beyond the current line, so requests sent back to back are served
// from memory. The unread bytes are buf[start, end); start == end makes ReadLine read again. The
// descriptor is borrowed and not closed here.
struct BufReader {
  BufReader(int f, size_t size) : fd(f), buf(size) {}
  int fd;
  std::vector<char> buf;
  size_t start = 0, end = 0;
};

// One line without its newline. More than max+1 bytes collected (the newline counted) is
// errLineTooLong; a read error or the end of the stream drops what was collected.
base::Result<std::string> ReadLine(BufReader& r, size_t max, base::SteadyTime deadline) {
  std::string line;
  while (true) {
    if (r.start == r.end) {
      // The deadline is one point in time for all reads of a line, so a client that trickles bytes
      // gains no time.
      auto n = base::ReadSome(r.fd, r.buf.data(), r.buf.size(), deadline);
      if (!n) return base::Unexpected(n.error());
      if (*n == 0) return base::Unexpected(errEOF);
      r.start = 0;
      r.end = *n;
    }
    const char* b = r.buf.data() + r.start;
    size_t avail = r.end - r.start;
    const char* nl = static_cast<const char*>(std::memchr(b, '\n', avail));
    // The newline counts in take. With max = 10, ten bytes and a newline give 11, which passes the
    // size check below; eleven bytes and a newline give 12 and fail it.
    size_t take = nl ? static_cast<size_t>(nl - b) + 1 : avail;
    // Bytes beyond max + 2 make the line too long whatever they are.
    take = std::min(take, max + 2 - line.size());
    // A line that does not end within one read gets all its room at once: growing by doubling would
    // hold up to three times the limit while it copies, in blocks that the allocator keeps once freed.
    if (!(nl && line.empty()) && line.capacity() < line.size() + take) line.reserve(max + 2);
    line.append(b, take);
    r.start += take;
    if (line.size() > max + 1) return base::Unexpected(errLineTooLong);
    if (nl) {
      line.pop_back();
      return line;
    }
  }
}

Error WriteWithin(int fd, const Response& resp, std::chrono::milliseconds limit) {
  auto enc = proto::EncodeResponse(resp);
  std::string line = enc ? std::move(*enc) : std::string(kInternalLine);
  line += '\n';
  return base::WriteAll(fd, line.data(), line.size(), Clock::now() + limit);
}

// The wire text of an operation's failure.
std::string ErrText(const Error& err) {
  // The first match in this order wins. ErrNotOwner wrapped in "stop tunnel" is sent as the bare
  // text of ErrNotOwner; an error that matches none is sent with its own text.
  static const Error* const known[] = {
      &proto::ErrLoginRequired,      &proto::ErrInUseByOtherUser,      &proto::ErrNotOwner,
      &proto::ErrPasswordChangeRequired, &proto::ErrReconfigureNeeded, &proto::ErrInvalidCredentials,
      &proto::ErrAlreadySignedIn,    &proto::ErrUnknownSignInProvider, &proto::ErrIDTokenTooLarge,
      &proto::ErrInvalidIDToken,     &proto::ErrAccountRejected,       &proto::ErrPasswordSignInRequired,
      &proto::ErrPageOutOfRange,
  };
  for (const Error* k : known)
    if (base::Is(err, *k)) return k->text();
  return err.text();
}

// Run and the functions it calls to accept, limit and reap stay on the thread that called Run.
// ServeConn and Refuse run on one thread per connection, so handler calls for different
// connections can overlap. A task takes mu_ only when it ends, to undo its counts and leave its id
// for Reap. Run joins the remaining tasks before it returns, which keeps the this pointer they
// captured valid.
class Server {
 public:
  Server(Listener& l, Handler& h, ServerConfig cfg)
      : l_(l), h_(h), cfg_(std::move(cfg)), reapEv_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  Error Run();

 private:
  void Admit(int fd);
  void ServeConn(int fd, int64_t uid, const Error& idErr);
  void Refuse(int fd);
  Response Dispatch(int64_t uid, const Error& idErr, std::string&& line);
  Response Result(int64_t uid, const Error& err);
  template <typename T>
  Response DataResult(const base::Result<T>& v);
  // Under mu_: records a finished task for the accept loop to join.
  void FinishedLocked(uint64_t id);
  // Under mu_: starts a task and registers it; false when no thread could be started.
  bool Spawn(uint64_t id, std::function<void()> fn);
  void Wake();
  void Reap();
  // Sleeps d unless the listener closes first; false when it closed.
  bool Backoff(std::chrono::milliseconds d);

  Listener& l_;
  Handler& h_;
  ServerConfig cfg_;
  base::UniqueFd reapEv_;

  std::mutex mu_;
  std::set<int> conns_;
  std::map<int64_t, int> perUID_;
  int refusing_ = 0;
  std::map<int64_t, int> refusingUID_;
  std::map<uint64_t, std::jthread> tasks_;  // the wait group: every task started and not yet joined
  std::vector<uint64_t> finished_;
  uint64_t nextID_ = 0;
};

void Server::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(reapEv_.get(), &one, sizeof one);
}

void Server::FinishedLocked(uint64_t id) { finished_.push_back(id); }

void Server::Reap() {
  std::vector<std::jthread> done;
  {
    std::scoped_lock lock(mu_);
    for (uint64_t id : finished_) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      done.push_back(std::move(it->second));
      tasks_.erase(it);
    }
    finished_.clear();
  }
  // Joining waits at most for the few instructions after the task recorded itself.
  for (auto& t : done) t.join();
}

bool Server::Backoff(std::chrono::milliseconds d) {
  pollfd p{l_.CloseFd(), POLLIN, 0};
  auto until = Clock::now() + d;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Less than a millisecond truncates to 0 and counts as slept. That also keeps a negative
    // timeout, which means no limit, out of poll.
    if (left <= 0) return true;
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return false;
  }
}

Error Server::Run() {
  Error result;
  std::chrono::milliseconds backoff{0};
  while (true) {
    Reap();
    pollfd p[3] = {{l_.Fd(), POLLIN, 0}, {l_.CloseFd(), POLLIN, 0}, {reapEv_.get(), POLLIN, 0}};
    int r = ::poll(p, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = base::Errno("poll");
      break;
    }
    if (p[1].revents) break;
    if (p[2].revents) {
      uint64_t v;
      // Drained before the next Reap, in that order: a task that ends after this read makes the
      // descriptor readable again, so no finished thread is overlooked.
      [[maybe_unused]] auto n = ::read(reapEv_.get(), &v, sizeof v);
    }
    if (!p[0].revents) continue;
    int fd = ::accept4(l_.Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // Asked before errno is judged: a listener closed between poll and accept must end the loop
      // normally, whatever error accept reports.
      if (l_.IsClosed()) break;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      // These conditions may pass. The waiting connection can keep the socket readable, so without
      // a pause the loop would spin. The pause goes 5, 10, 20 and so on to 640 ms, then stays at
      // 1000 until an accept succeeds.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ETIMEDOUT || e == ECONNRESET) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        if (!Backoff(backoff)) break;
        continue;
      }
      result = base::SysError("accept", e);
      break;
    }
    backoff = std::chrono::milliseconds(0);
    Admit(fd);
  }

  // Shutting the served connections (rather than closing them) wakes their tasks without letting a
  // descriptor number be reused under them; each task closes its own.
  std::map<uint64_t, std::jthread> all;
  {
    std::scoped_lock lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  {
    std::scoped_lock lock(mu_);
    all = std::move(tasks_);
    tasks_.clear();
    finished_.clear();
  }
  // mu_ must be free here, because each task needs it to finish. Connections being refused are not
  // in conns_ and were not shut down, so they can hold this up until their own limits pass.
  for (auto& [id, t] : all) t.join();
  return result;
}

// Takes over fd: either a task is started that closes it, or it is closed here. The lock is held
// from the limit checks to the end, so a new task cannot undo its counts before Spawn has
// registered it.
void Server::Admit(int fd) {
  auto who = cfg_.peerUID(fd);
  bool identified = who.has_value();
  int64_t uid = identified ? *who : -1;
  Error idErr = identified ? Error{} : who.error();
  // Root is outside both limits, yet its connections count towards the total that others are held
  // to. An unidentified peer is held to that total but has no count of its own.
  bool root = identified && uid == 0;

  std::scoped_lock lock(mu_);
  if (!root && conns_.size() >= kMaxTracked) {
    ::close(fd);
    return;
  }
  if (identified && !root) {
    auto pu = perUID_.find(uid);
    if (pu != perUID_.end() && pu->second >= kMaxPerUID) {
      auto ru = refusingUID_.find(uid);
      int mine = ru == refusingUID_.end() ? 0 : ru->second;
      if (refusing_ >= kMaxRefusing || mine >= kMaxRefusingPerUID) {
        ::close(fd);
        return;
      }
      ++refusing_;
      int n = ++refusingUID_[uid];
      // Called with mu_ held and with counts that include this connection. A hook that blocks
      // stalls accepting and every task that wants to finish.
      if (cfg_.refuseHook) cfg_.refuseHook(uid, refusing_, n);
      uint64_t id = nextID_++;
      auto drop = [this, uid] {
        --refusing_;
        if (auto it = refusingUID_.find(uid); it != refusingUID_.end() && --it->second < 1) refusingUID_.erase(it);
      };
      if (!Spawn(id, [this, fd, id, drop] {
            Refuse(fd);
            std::scoped_lock l(mu_);
            drop();
            FinishedLocked(id);
            Wake();
          })) {
        drop();
        ::close(fd);
      }
      return;
    }
    ++perUID_[uid];
  }
  conns_.insert(fd);
  uint64_t id = nextID_++;
  bool counted = identified && !root;
  auto drop = [this, fd, uid, counted] {
    conns_.erase(fd);
    if (counted)
      if (auto it = perUID_.find(uid); it != perUID_.end() && --it->second < 1) perUID_.erase(it);
  };
  if (!Spawn(id, [this, fd, uid, idErr, id, drop] {
        ServeConn(fd, uid, idErr);
        {
          // Erasing and closing under one lock keeps conns_ true to the open descriptors. If fd
          // were closed before the lock was taken, its number could be accepted again and
          // inserted, and drop would then erase the newer connection.
          std::scoped_lock l(mu_);
          drop();
          ::close(fd);
          FinishedLocked(id);
        }
        Wake();
      })) {
    drop();
    ::close(fd);
  }
}

bool Server::Spawn(uint64_t id, std::function<void()> fn) {
  // Out of threads the connection is dropped like one over the limits, rather than the daemon ending.
  try {
    tasks_.emplace(id, std::jthread(std::move(fn)));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Waits for one line and ignores it, then answers, so a client that sends nothing gets its reply
// when refuseWait has passed. The write has the same limit again, which bounds the task to about
// two of them.
void Server::Refuse(int fd) {
  BufReader r(fd, kRefuseBuffer);
  (void)ReadLine(r, kMaxLine, Clock::now() + cfg_.refuseWait);
  (void)WriteWithin(fd, Fail(proto::ErrTooManyConnections.text()), cfg_.refuseWait);
  ::close(fd);
}

// Handles one request at a time, so replies keep the order of the requests. It returns without
// closing fd; the task that Admit started does that.
void Server::ServeConn(int fd, int64_t uid, const Error& idErr) {
  BufReader r(fd, kReadBuffer);
  while (true) {
    // Each line gets a fresh limit, begun after the previous reply is written. Time spent in the
    // handler does not count, and an empty line starts the limit anew.
    auto line = ReadLine(r, kMaxLine, Clock::now() + cfg_.readTimeout);
    if (!line) {
      if (base::Is(line.error(), errLineTooLong)) break;
      return;
    }
    if (line->empty()) continue;
    Response resp = Dispatch(uid, idErr, std::move(*line));
    if (WriteWithin(fd, resp, cfg_.writeTimeout)) return;
  }
  if (WriteWithin(fd, Fail("request too large"), cfg_.writeTimeout)) return;
  // Reading on for a moment lets the reply reach a client that is still sending.
  auto deadline = Clock::now() + cfg_.drainWait;
  size_t total = 0;
  std::vector<char> sink(kReadBuffer);
  while (total < kMaxDiscard) {
    auto n = base::ReadSome(fd, sink.data(), std::min(sink.size(), kMaxDiscard - total), deadline);
    if (!n || *n == 0) return;
    total += *n;
  }
}

// The operation has already run when its outcome arrives here as err, so Status reports the state
// it left behind. A failure carries both error and status.
Response Server::Result(int64_t uid, const Error& err) {
  StatusView view = h_.Status(uid);
  proto::Reduce(view);
  Response r;
  r.ok = !err;
  if (err) r.error = ErrText(err);
  r.status = Wire(view);
  return r;
}

// A failure sent from here has no status, unlike one from Result. Data that cannot be encoded
// turns a successful call into "internal error".
template <typename T>
Response Server::DataResult(const base::Result<T>& v) {
  if (!v) return Fail(ErrText(v.error()));
  auto data = proto::EncodeData(*v);
  if (!data) return Fail("internal error");
  Response r;
  r.ok = true;
  r.data = std::move(*data);
  return r;
}

Response Server::Dispatch(int64_t uid, const Error& idErr, std::string&& line) {
  // The data stays in the line's buffer: a megabyte of it is not copied.
  auto req = proto::TakeRequest(std::move(line));
  if (!req) return Fail(kMalformed);
  // Comes after parsing, so a malformed line is called malformed even from an unidentified peer,
  // and before every handler call, so such a peer reaches none.
  if (idErr || uid < 0) return Fail(proto::ErrCannotIdentifyCaller.text());
  const std::string& cmd = req->cmd;
  if (cmd == proto::kCmdImportConfig && uid != 0) return Fail("config import requires root");
  const std::string& data = req->data.text;
  bool hasData = !data.empty() && data != "null";

  if (cmd == proto::kCmdUp) return Result(uid, h_.Up(uid));
  if (cmd == proto::kCmdDown) return Result(uid, h_.Down(uid));
  if (cmd == proto::kCmdConnect) return Result(uid, h_.Connect(uid));
  if (cmd == proto::kCmdLogout) return Result(uid, h_.Logout(uid));
  if (cmd == proto::kCmdStatus) {
    StatusView view = h_.Status(uid);
    proto::Reduce(view);
    Response r;
    r.ok = true;
    r.status = Wire(view);
    return r;
  }
  if (cmd == proto::kCmdSession) return DataResult(base::Result<proto::SessionInfo>(h_.Session(uid)));
  if (cmd == proto::kCmdProfile) return DataResult(h_.Profile(uid));
  if (cmd == proto::kCmdUsage) return DataResult(h_.Usage(uid));
  if (cmd == proto::kCmdContent || cmd == proto::kCmdNotifications) {
    int64_t page = 1;
    if (hasData) {
      proto::PageRequest pr;
      if (proto::DecodeData(req->data, pr)) return Fail(kMalformed);
      page = pr.page;
    }
    if (page < 1 || page > kMaxPage) return Fail(proto::ErrPageOutOfRange.text());
    if (cmd == proto::kCmdContent) return DataResult(h_.Content(uid, page));
    return DataResult(h_.Notifications(uid, page));
  }
  if (cmd == proto::kCmdLogin) {
    if (!hasData) return Fail("login requires data");
    proto::LoginData d;
    if (proto::DecodeData(req->data, d)) return Fail(kMalformed);
    auto out = h_.Login(uid, d.domain, d.username, d.password);
    // A failed login goes through Result and so reports the status too; a successful one returns
    // only data.
    if (!out) return Result(uid, out.error());
    return DataResult(out);
  }
  if (cmd == proto::kCmdLoginSSO) {
    if (!hasData) return Fail("login-sso requires data");
    proto::LoginSSOData d;
    if (proto::DecodeData(req->data, d)) return Fail(kMalformed);
    if (d.provider != "google" && d.provider != "entra") return Fail(proto::ErrUnknownSignInProvider.text());
    if (d.idToken.size() > kMaxIDToken) return Fail(proto::ErrIDTokenTooLarge.text());
    auto out = h_.LoginSSO(uid, d.domain, d.provider, d.idToken);
    if (!out) return Result(uid, out.error());
    return DataResult(out);
  }
  if (cmd == proto::kCmdChangePassword) {
    if (!hasData) return Fail("change-password requires data");
    proto::ChangePasswordData d;
    if (proto::DecodeData(req->data, d)) return Fail(kMalformed);
    return Result(uid, h_.ChangePassword(uid, d.oldPassword, d.newPassword));
  }
  if (cmd == proto::kCmdImportConfig) {
    if (!hasData) return Fail("import-config requires data");
    return Result(uid, h_.ImportConfig(data));
  }
  return Fail("unknown command");
}

}  // namespace

base::Result<int64_t> PeerUID(int fd) {
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return base::Unexpected(base::Errno("getsockopt"));
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return base::Unexpected(base::Errno("getsockopt"));
  if (domain != AF_UNIX || type != SOCK_STREAM) return base::Unexpected(base::New("not a unix socket"));
  ucred cred{};
  len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::Unexpected(base::Errno("getsockopt SO_PEERCRED"));
  // Widened to 64 bits so that the largest 32-bit uid stays positive and cannot meet the -1 that
  // Admit uses for an unidentified peer.
  return static_cast<int64_t>(cred.uid);
}

Option WithPeerUID(std::function<base::Result<int64_t>(int fd)> fn) {
  return [fn = std::move(fn)](ServerConfig& c) { c.peerUID = fn; };
}
Option WithRefuseWait(std::chrono::milliseconds d) {
  return [d](ServerConfig& c) { c.refuseWait = d; };
}
Option WithRefuseHook(std::function<void(int64_t, int, int)> fn) {
  return [fn = std::move(fn)](ServerConfig& c) { c.refuseHook = fn; };
}
Option WithTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write, std::chrono::milliseconds drain) {
  return [=](ServerConfig& c) {
    c.readTimeout = read;
    c.writeTimeout = write;
    c.drainWait = drain;
  };
}

// Blocks until the listener is closed or the loop meets a lasting error, and returns with every
// connection's thread ended. The listener and the handler are held by reference and must outlive
// the call.
Error Serve(Listener& listener, Handler& handler, const std::vector<Option>& options) {
  ServerConfig cfg;
  cfg.peerUID = PeerUID;
  for (const Option& o : options) o(cfg);
  Server s(listener, handler, std::move(cfg));
  return s.Run();
}

}  // namespace tessolink::ctl
