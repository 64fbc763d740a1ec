// The socket backend against a scripted daemon on a real unix socket.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "gui/backend/backend.h"
#include "proto/client.h"
#include "proto/errors.h"
#include "proto/fake_daemon.h"

namespace tessolink::gui::backend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A success with no checks on its fields needed for the mutations: the table below answers
// connect, up, down, logout and change-password with it as well as status.
constexpr std::string_view kStatusReply =
    R"({"ok":true,"status":{"state":"STARTED","health":"HEALTHY","peers":[],"owner":"you","gateways":[]}})";
// The one daemon-reported failure that makes a read try again, because the backend tests for it
// before it turns away remote errors in general.
constexpr std::string_view kTooMany = R"({"ok":false,"error":"too many connections"})";
constexpr std::string_view kSessionReply =
    R"({"ok":true,"data":{"signed_in":true,"username":"alice","domain":"https://vpn.example.com","reset_required":false}})";
constexpr std::string_view kUsageReply =
    R"({"ok":true,"data":[{"day":"MONDAY","percent_of_busiest":100,"percent_of_day":16}]})";
// The script's word for "close the connection without a reply".
constexpr std::string_view kClose = "<close>";

// A daemon stand-in on a unix socket at a path of the test's: each request line gets the script's
// answer for it (a reply line, or kClose). Connections that close without a line are the client's
// probe and are counted apart.
class ScriptedDaemon {
 public:
  // Gets the request's index (from 0) and line; gives the reply line or kClose.
  using Script = std::function<std::string(int index, const std::string& line)>;

  // The handler runs once per request line and captures this for the counter. For kClose it writes
  // nothing, so the client meets the end of the stream where a reply should be. Otherwise it adds
  // the newline that the script's reply leaves out.
  ScriptedDaemon(std::string path, Script script)
      : d_(std::move(path), [this, script = std::move(script)](int fd, const std::string& line, const base::Event&) {
          // The index counts requests over the life of the daemon, not per connection, so a retry
          // that arrives on a new connection gets index 1 and with it the second scripted reply.
          std::string reply = script(next_++, line);
          if (reply != kClose) proto::WriteAll(fd, reply + "\n");
        }) {}
  // Replies from a fixed list; requests beyond it get kClose.
  ScriptedDaemon(std::string path, std::vector<std::string> replies)
      : ScriptedDaemon(std::move(path), [replies](int i, const std::string&) {
          // With one reply in the list, a second request has index 1, fails 1 < 1 and is closed
          // on. An unexpected extra request is therefore not answered with a repeated success.
          return i < static_cast<int>(replies.size()) ? replies[i] : std::string(kClose);
        }) {}

  // The whole request lines received, without probes. Their number is how the tests count
  // attempts.
  std::vector<std::string> requests() { return d_.requests(); }
  int probes() const { return d_.probes(); }

 private:
  // Declared before d_ so that it is already zero when a first connection can call the handler. It
  // is atomic because handlers for different connections can run at the same time, as the
  // concurrency test at the end needs.
  std::atomic<int> next_{0};
  proto::FakeDaemon d_;  // last: its connections end before the counter goes
};

// Gives each test a new directory, so that its socket path meets no leftover from another test. A
// test may bind the path several times in turn, and the backend under test finds the daemon by
// nothing but this path.
class SocketBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters. The path is short, as the address of a unix socket holds only about a hundred
    // bytes.
    char t[] = "/tmp/backend-socket-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    path_ = dir_ + "/ctl.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, path_;
  // Never cancelled and without a deadline, so an error seen under it comes from the exchange with
  // the daemon and not from the context.
  base::Context bg_ = base::Context::Background();
};

// Runs each operation once against a daemon that has a single reply. An op turns a wrongly decoded
// field into an error of its own, so the one check on err covers transport, reply and decoding
// together.
TEST_F(SocketBackendTest, EachOperationSendsItsCommandAndDecodesTheReply) {
  struct Case {
    std::string name;
    std::function<base::Error(Backend&, const base::Context&)> op;
    std::string reply;
    std::string request;  // the whole request line the daemon must see
  };
  // Folds the differing Result types into a plain Error, where an empty Error means success, so
  // that reads and logins fit the same table as operations that return an Error.
  auto errOf = [](const auto& r) { return r ? base::Error{} : r.error(); };
  const std::vector<Case> cases = {
      {"status",
       [&](Backend& b, const base::Context& c) {
         auto r = b.Status(c);
         // The field is compared only when there is a result; on a failure errOf hands on the
         // backend's own error.
         if (r && r->status.state != "STARTED") return base::New("wrong state " + r->status.state);
         return errOf(r);
       },
       std::string(kStatusReply), R"({"cmd":"status"})"},
      {"session",
       [&](Backend& b, const base::Context& c) {
         auto r = b.Session(c);
         if (r && (!r->signedIn || r->username != "alice")) return base::New("wrong session");
         return errOf(r);
       },
       std::string(kSessionReply), R"({"cmd":"session"})"},
      {"usage",
       [&](Backend& b, const base::Context& c) {
         auto r = b.Usage(c);
         if (r && (r->size() != 1 || r->front().percentOfBusiest != 100)) return base::New("wrong usage");
         return errOf(r);
       },
       std::string(kUsageReply), R"({"cmd":"usage"})"},
      {"profile",
       [&](Backend& b, const base::Context& c) {
         auto r = b.Profile(c);
         if (r && r->email != "alice@example.com") return base::New("wrong profile");
         return errOf(r);
       },
       R"({"ok":true,"data":{"username":"alice","email":"alice@example.com"}})", R"({"cmd":"profile"})"},
      {"content",
       [&](Backend& b, const base::Context& c) {
         auto r = b.Content(c, 2);
         if (r && (r->count != 5 || r->items.size() != 1 || r->items[0].id != 27)) return base::New("wrong page");
         return errOf(r);
       },
       R"({"ok":true,"data":{"count":5,"next_page":0,"items":[{"id":27}]}})",
       R"({"cmd":"content","data":{"page":2}})"},
      {"notifications",
       [&](Backend& b, const base::Context& c) {
         auto r = b.Notifications(c, 3);
         if (r && (r->count != 1 || r->items.size() != 1 || r->items[0].title != "t")) return base::New("wrong page");
         return errOf(r);
       },
       R"({"ok":true,"data":{"count":1,"next_page":0,"items":[{"id":1,"title":"t"}]}})",
       R"({"cmd":"notifications","data":{"page":3}})"},
      {"login",
       [&](Backend& b, const base::Context& c) {
         auto r = b.Login(c, "https://vpn.example.com", "alice", "secret");
         if (r && (r->username != "alice" || !r->resetRequired)) return base::New("wrong outcome");
         return errOf(r);
       },
       R"({"ok":true,"data":{"username":"alice","reset_required":true}})",
       R"({"cmd":"login","data":{"domain":"https://vpn.example.com","username":"alice","password":"secret"}})"},
      {"login-sso",
       [&](Backend& b, const base::Context& c) {
         auto r = b.LoginSSO(c, "https://vpn.example.com", "entra", "a.b.c");
         if (r && r->username != "bob@example.com") return base::New("wrong outcome");
         return errOf(r);
       },
       R"({"ok":true,"data":{"username":"bob@example.com","reset_required":false}})",
       R"({"cmd":"login-sso","data":{"domain":"https://vpn.example.com","provider":"entra","id_token":"a.b.c"}})"},
      {"change-password", [](Backend& b, const base::Context& c) { return b.ChangePassword(c, "old1", "new2"); },
       std::string(kStatusReply), R"({"cmd":"change-password","data":{"old":"old1","new":"new2"}})"},
      {"connect", [](Backend& b, const base::Context& c) { return b.Connect(c); }, std::string(kStatusReply),
       R"({"cmd":"connect"})"},
      {"up", [](Backend& b, const base::Context& c) { return b.Up(c); }, std::string(kStatusReply),
       R"({"cmd":"up"})"},
      {"down", [](Backend& b, const base::Context& c) { return b.Down(c); }, std::string(kStatusReply),
       R"({"cmd":"down"})"},
      {"logout", [](Backend& b, const base::Context& c) { return b.Logout(c); }, std::string(kStatusReply),
       R"({"cmd":"logout"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case binds the same path, so the daemon must live inside the loop body: the previous
    // one has to be gone before the next can listen. The backend is declared after it and is
    // destroyed first.
    ScriptedDaemon d(path_, std::vector<std::string>{tc.reply});
    auto b = NewSocket(path_);
    base::Error err = tc.op(*b, bg_);
    EXPECT_FALSE(err) << err.text();
    // Comparing the whole list checks the command's exact text and also that there was one request
    // and no more.
    EXPECT_EQ(d.requests(), std::vector<std::string>{tc.request});
  }
}

// A read gets one more attempt when the first failed in a way a second may cure, never a third.
TEST_F(SocketBackendTest, ReadsRetryOnceAfterTransientFailures) {
  // One script of replies with the outcome it must lead to. The requests field counts attempts: 2
  // where the first failure is worth a retry, 1 where it is final.
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::function<base::Error(Backend&)> op;
    size_t requests;
    std::optional<base::Error> want;  // absent: success
  };
  auto status = [this](Backend& b) {
    auto r = b.Status(bg_);
    return r ? base::Error{} : r.error();
  };
  auto session = [this](Backend& b) {
    auto r = b.Session(bg_);
    return r ? base::Error{} : r.error();
  };
  auto usage = [this](Backend& b) {
    auto r = b.Usage(bg_);
    return r ? base::Error{} : r.error();
  };
  auto profile = [this](Backend& b) {
    auto r = b.Profile(bg_);
    return r ? base::Error{} : r.error();
  };
  const std::string tooMany(kTooMany), close(kClose), statusReply(kStatusReply);
  // The lists carry a usable reply beyond the expected attempts. In "too many connections twice" a
  // third attempt would get statusReply, turning the wanted error into a success and the count
  // into 3. The row with close and then "not json" wants the malformed-response error, which shows
  // that the second failure is the one returned. The last two rows have a success waiting that
  // must not be fetched.
  const std::vector<Case> cases = {
      {"too many connections, then a status", {tooMany, statusReply}, status, 2, std::nullopt},
      {"too many connections twice", {tooMany, tooMany, statusReply}, status, 2, proto::ErrTooManyConnections},
      {"broken twice gives the second failure", {close, "not json"}, status, 2, proto::ErrMalformedResponse},
      {"broken twice, no third attempt", {close, close, statusReply}, profile, 2, proto::ErrEndOfStream},
      {"no status, then a status", {R"({"ok":true})", statusReply}, status, 2, std::nullopt},
      {"no data, then a session", {R"({"ok":true,"data":null})", std::string(kSessionReply)}, session, 2,
       std::nullopt},
      {"undecodable data, then usage", {R"({"ok":true,"data":{"day":1}})", std::string(kUsageReply)}, usage, 2,
       std::nullopt},
      {"a daemon-reported failure stays", {R"({"ok":false,"error":"login_required"})", statusReply}, profile, 1,
       proto::ErrLoginRequired},
      {"an unmapped daemon text stays", {R"({"ok":false,"error":"page out of range"})", statusReply}, profile, 1,
       proto::ErrRemote},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedDaemon d(path_, tc.replies);
    // The wait is set here so that the elapsed time below can be held against a known value.
    auto b = NewSocket(path_, 50ms);
    auto start = Clock::now();
    base::Error err = tc.op(*b);
    if (tc.want) {
      // Matched with Is, so that an error carrying the daemon's own text can still count as
      // ErrRemote.
      EXPECT_TRUE(base::Is(err, *tc.want)) << err.text();
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    EXPECT_EQ(d.requests().size(), tc.requests);
    // Only a lower bound is checked, since a slow machine can take longer than 50 ms but the pause
    // must not end sooner. Rows with one request have no pause to measure.
    if (tc.requests == 2) {
      EXPECT_GE(Clock::now() - start, 50ms) << "the retry did not wait";
    }
  }
}

// Each failure here is one that a read would retry: a refusal, a closed connection, an undecodable
// reply. The difference in behaviour therefore comes from the operation going through call and not
// through read.
TEST_F(SocketBackendTest, MutationsAreNeverRetried) {
  struct Case {
    std::string name;
    std::string reply;
    std::function<base::Error(Backend&)> op;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"connect refused", std::string(kTooMany), [this](Backend& b) { return b.Connect(bg_); },
       proto::ErrTooManyConnections},
      {"down broken", std::string(kClose), [this](Backend& b) { return b.Down(bg_); }, proto::ErrEndOfStream},
      {"login malformed", "{", [this](Backend& b) {
         // Login returns a value as the reads do, so this row shows that having a Result does not
         // by itself bring a retry.
         auto r = b.Login(bg_, "https://vpn.example.com", "alice", "pw");
         return r ? base::Error{} : r.error();
       },
       proto::ErrMalformedResponse},
      {"change-password refused", std::string(kTooMany),
       [this](Backend& b) { return b.ChangePassword(bg_, "a", "b"); }, proto::ErrTooManyConnections},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The second reply is a success on purpose: a repeated request would be answered with it,
    // hiding the wanted error and raising the count to 2.
    ScriptedDaemon d(path_, std::vector<std::string>{tc.reply, std::string(kStatusReply)});
    // Shorter than the 50 ms sleep below, so a wrong retry would fall due before the requests are
    // counted.
    auto b = NewSocket(path_, 10ms);
    base::Error err = tc.op(*b);
    EXPECT_TRUE(base::Is(err, tc.want)) << err.text();
    // Give a wrongly repeated request the time to arrive before counting.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(d.requests().size(), 1u);
  }
}

// The daemon refuses the first request, which sends read into its pause, and then the context ends
// by cancellation or by deadline. Status must come back with the context's error and without a
// second request.
TEST_F(SocketBackendTest, ContextEndingDuringTheRetryWaitGivesItsError) {
  struct Case {
    std::string name;
    bool deadline;
  };
  for (const Case& tc : {Case{"cancelled", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(tc.name);
    // The mutex, the condition and the flag are declared before the daemon and the thread that use
    // them, so they are destroyed after both.
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    // Raises the flag before the refusal is written, so the canceller knows that the request has
    // arrived but not yet that the reply has been read.
    ScriptedDaemon d(path_, [&](int, const std::string&) {
      std::scoped_lock lock(mu);
      answered = true;
      cv.notify_all();
      return std::string(kTooMany);
    });
    // A wait long enough that only the context can end it.
    auto b = NewSocket(path_, std::chrono::milliseconds(60s));
    // The 300 ms run from here, before Status is called. The refusal has to be back within that
    // time for the deadline to fall into the pause.
    auto [ctx, cancel] = tc.deadline ? base::WithTimeout(bg_, 300ms) : base::WithCancel(bg_);
    // Takes its own copy of cancel, as the main thread calls it too. In the deadline case the
    // thread has nothing to do and returns at once.
    std::jthread canceller([&, cancel = cancel] {
      if (tc.deadline) return;
      std::unique_lock lock(mu);
      // The predicate covers a request that came in before this thread began to wait, whose
      // notification would otherwise be missed.
      cv.wait(lock, [&] { return answered; });
      // Released before the sleep, because the daemon's script takes the same mutex and a wrong
      // second request would hang on it instead of being answered.
      lock.unlock();
      // Let the reply reach the backend so that the cancellation falls into its wait.
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = Clock::now();
    auto r = b->Status(ctx);
    // Well before the minute's wait is over.
    EXPECT_LT(Clock::now() - start, 30s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), tc.deadline ? base::ErrDeadlineExceeded : base::ErrCanceled))
        << r.error().text();
    // read returns the error of the pause, so the refusal that started the pause must not show
    // through.
    EXPECT_FALSE(base::Is(r.error(), proto::ErrTooManyConnections));
    EXPECT_EQ(d.requests().size(), 1u);
    // In the deadline case this is the only call of cancel, since the thread returned without
    // making one.
    cancel();
  }
}

TEST_F(SocketBackendTest, AbsentDaemonFailsAtOnceThenTheClientIsDialledOnceAndKept) {
  // With a minute's retry wait, a read that returns at all was not retried.
  auto b = NewSocket(path_, std::chrono::milliseconds(60s));
  auto start = Clock::now();
  auto r = b->Status(bg_);
  ASSERT_FALSE(r);
  // A socket that cannot be reached is not transient, so the backend gives up without its pause.
  EXPECT_TRUE(base::Is(r.error(), proto::ErrDaemonNotReachable)) << r.error().text();
  EXPECT_LT(Clock::now() - start, 30s);
  // The failed dial kept no Client, so this call dials anew and fails in the same way. That it
  // left nothing behind is what lets the same backend succeed in the block below.
  EXPECT_TRUE(base::Is(b->Connect(bg_), proto::ErrDaemonNotReachable));

  {
    // Listens at the path that has just failed, while b stays the same backend. The daemon ends
    // with the block, which sets up the next step.
    ScriptedDaemon d(path_, std::vector<std::string>{std::string(kStatusReply), std::string(kSessionReply)});
    auto s = b->Status(bg_);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->owner, "you");
    auto sess = b->Session(bg_);
    ASSERT_TRUE(sess) << sess.error().text();
    EXPECT_EQ(d.probes(), 1) << "the Client is dialled once and kept";
    EXPECT_EQ(d.requests().size(), 2u);
  }

  // The daemon went away: calls fail with the dial error of their own connection, and once a new
  // daemon listens they reach it on the kept Client, without a new probe.
  auto gone = b->Status(bg_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), proto::ErrDaemonNotReachable)) << gone.error().text();
  // A new listener on the same path with counters of its own, so the zero probes expected below do
  // not include the first daemon's one.
  ScriptedDaemon again(path_, std::vector<std::string>{std::string(kStatusReply)});
  auto s = b->Status(bg_);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(again.probes(), 0);
}

// Calls run side by side, each on its own connection: the lock only guards getting the Client.
TEST_F(SocketBackendTest, ConcurrentCallsDoNotWaitForEachOther) {
  // Shared by the handlers, which run on the daemon's side, and declared before d so as to outlive
  // them.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Counts handlers that saw both requests. It is atomic because the test reads it at the end
  // without taking mu.
  std::atomic<int> together{0};
  // Were the calls run one after the other, the first handler would wait out its 10 s uncounted,
  // and the second would find arrived at 2 and count, leaving together at 1. Only overlapping
  // calls give 2.
  ScriptedDaemon d(path_, [&](int, const std::string&) {
    // A unique_lock, because wait_for has to release the mutex while it waits; otherwise the
    // second handler could not get in to raise arrived.
    std::unique_lock lock(mu);
    arrived++;
    cv.notify_all();
    // Each reply waits until both requests are in, which only calls running at once can achieve.
    if (cv.wait_for(lock, 10s, [&] { return arrived >= 2; })) together++;
    return std::string(kStatusReply);
  });
  auto b = NewSocket(path_);
  std::jthread other([&] { EXPECT_TRUE(b->Status(bg_)); });
  EXPECT_TRUE(b->Status(bg_));
  // Both calls must have ended before the counters are read.
  other.join();
  EXPECT_EQ(together.load(), 2);
  // Both callers may find no Client at first, but the dial runs under the backend's mutex, so the
  // later one picks up the Client that the earlier one kept.
  EXPECT_EQ(d.probes(), 1);
}

}  // namespace
}  // namespace tessolink::gui::backend
