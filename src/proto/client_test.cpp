// The control client against a scripted daemon on a temporary unix socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/event.h"
#include "proto/client.h"
#include "proto/fake_daemon.h"

namespace tessolink::proto {
namespace {

using namespace std::chrono_literals;

// A FakeDaemon that answers every request with the line last set.
class ScriptedDaemon {
 public:
  // The script captures this and may run as soon as d_ exists, so mu_ and next_ are declared
  // before d_ and are ready by then.
  ScriptedDaemon()
      : d_([this](int fd, const std::string&, const base::Event&) {
          std::string line;
          {
            // The line is copied under the lock and written after it is released, so a peer that
            // reads slowly does not block set().
            std::scoped_lock lock(mu_);
            line = next_;
          }
          WriteAll(fd, line + "\n");
        }) {}
  // Takes effect for requests whose script has not yet copied next_. Give the line without its
  // newline, which the script adds. Until the first call a request is answered with an empty line.
  void set(std::string line) {
    std::scoped_lock lock(mu_);
    next_ = std::move(line);
  }
  FakeDaemon& daemon() { return d_; }
  const std::string& path() const { return d_.path(); }

 private:
  // Guards next_, which the test's thread writes while the daemon's script reads it.
  std::mutex mu_;
  std::string next_;
  FakeDaemon d_;  // last: its connections stop before the line goes
};

// A script with one fixed answer for every connection. The line is captured by value because the
// script outlives this function's parameter.
FakeDaemon::Script reply(std::string line) {
  return [line](int fd, const std::string&, const base::Event&) { WriteAll(fd, line + "\n"); };
}

// A script that reads the request and then holds the connection open without a reply until the
// daemon stops. Returning early would close the connection, and the client would see
// ErrEndOfStream instead of waiting.
FakeDaemon::Script hang() {
  return [](int, const std::string&, const base::Event& stop) { stop.Wait(); };
}

// Has no deadline and is never cancelled, so a call given this context can only be ended by its
// own reply deadline, a reply or a failure.
const base::Context bg = base::Context::Background();

TEST(CallTimeout, PerCommand) {
  for (auto c : {"login", "logout", "connect", "content", "profile", "login-sso", "notifications", "change-password"})
    EXPECT_EQ(CallTimeout(c), 150s) << c;
  // Names are compared exactly: "Login" with a capital, an unknown name and the empty name all
  // fall to the 30 s default.
  for (auto c : {"status", "session", "usage", "up", "down", "import-config", "Login", "nope", ""})
    EXPECT_EQ(CallTimeout(c), 30s) << c;
}

TEST(Client, TypedOperationsSendTheirRequests) {
  FakeDaemon d([](int fd, const std::string& line, const base::Event&) {
    std::string data = R"({"ok":true})";
    // The pattern has no closing quote, so it matches both "login" and "login-sso" but not
    // "logout". Those two operations need data in the reply; the others accept a bare ok.
    if (line.find(R"("cmd":"login)") != std::string::npos)
      data = R"({"ok":true,"data":{"username":"ann","reset_required":true}})";
    WriteAll(fd, data + "\n");
  });
  Client c(d.path());
  // One operation and the exact bytes of the request line it must send, without the newline.
  struct Case {
    std::function<base::Error()> op;
    std::string line;
  };
  std::vector<Case> cases = {
      {[&] { return c.Connect(bg); }, R"({"cmd":"connect"})"},
      {[&] { return c.Up(bg); }, R"({"cmd":"up"})"},
      {[&] { return c.Down(bg); }, R"({"cmd":"down"})"},
      {[&] { return c.Logout(bg); }, R"({"cmd":"logout"})"},
      {[&] { return c.ChangePassword(bg, "o<ld", "n&ew"); },
       R"({"cmd":"change-password","data":{"old":"o\u003cld","new":"n\u0026ew"}})"},
      {[&] {
         auto r = c.Login(bg, "https://vpn.example.test", "ann", "pw");
         EXPECT_TRUE(r && r->username == "ann" && r->resetRequired);
         return r ? base::Error{} : r.error();
       },
       R"({"cmd":"login","data":{"domain":"https://vpn.example.test","username":"ann","password":"pw"}})"},
      {[&] {
         auto r = c.LoginSSO(bg, "vpn.example.test", "entra", "a.b.c");
         return r ? base::Error{} : r.error();
       },
       R"({"cmd":"login-sso","data":{"domain":"vpn.example.test","provider":"entra","id_token":"a.b.c"}})"},
      {[&] { return c.Call(bg, "import-config", RawJson{R"( { "a" : [1, 2] } )"}).err; },
       R"({"cmd":"import-config","data":{"a":[1,2]}})"},
      {[&] { return c.Call(bg, "import-config", RawJson{"\xEF\xBB\xBF{\"a\" : 1}\n"}).err; },
       R"({"cmd":"import-config","data":{"a":1}})"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    // An Error tests true when it holds a failure, so EXPECT_FALSE means that the operation
    // succeeded.
    EXPECT_FALSE(cases[i].op()) << cases[i].line;
    auto lines = d.lines();
    // One operation sends exactly one line, so after case i there are i + 1. This is an ASSERT
    // because the next check reads the last line.
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_EQ(lines.back(), cases[i].line);
  }
  // Data that is no JSON value is refused before anything is opened.
  auto bad = c.Call(bg, "import-config", RawJson{"{nope"});
  // rfind with position 0 looks only at the start, so this tests for the prefix.
  EXPECT_EQ(bad.err.text().rfind("encode request data: ", 0), 0u) << bad.err.text();
  // Each of the nine cases opened one connection; the refused call added none.
  EXPECT_EQ(d.connections(), static_cast<int>(cases.size()));
}

TEST(Client, DataReplies) {
  ScriptedDaemon sd;
  FakeDaemon& d = sd.daemon();
  Client c(sd.path());
  auto script = [&](std::string s) { sd.set(std::move(s)); };

  // The key "USERNAME" is in capitals on purpose: record keys are matched without regard to case,
  // as the username check below shows.
  script(R"({"ok":true,"data":{"signed_in":true,"USERNAME":"ann","domain":"https://vpn.example.test","provider":"google"}})");
  auto s = c.Session(bg);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->signedIn);
  EXPECT_EQ(s->username, "ann");
  EXPECT_EQ(s->provider, "google");

  // The data of a usage reply is a bare array, not an object with a list inside.
  script(R"({"ok":true,"data":[{"day":"Mon","percent_of_busiest":100,"percent_of_day":12.5}]})");
  auto u = c.Usage(bg);
  ASSERT_TRUE(u) << u.error().text();
  ASSERT_EQ(u->size(), 1u);
  EXPECT_EQ((*u)[0].percentOfDay, 12.5);

  script(R"({"ok":true,"data":{"count":1,"next_page":0,"items":[{"id":7,"file_name":"a.pdf"}]}})");
  auto page = c.Content(bg, 2);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->items.at(0).fileName, "a.pdf");
  EXPECT_EQ(d.lines().back(), R"({"cmd":"content","data":{"page":2}})");

  script(R"({"ok":true,"data":{"count":0,"next_page":0,"items":[]}})");
  EXPECT_TRUE(c.Notifications(bg, 1));
  EXPECT_EQ(d.lines().back(), R"({"cmd":"notifications","data":{"page":1}})");

  script(R"({"ok":true,"data":{"username":"ann","devices":[{"id":1,"name":"laptop","is_active":true}]}})");
  auto p = c.Profile(bg);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(p->devices);
  EXPECT_TRUE(p->devices->at(0).isActive);

  // A reply that must make the operation fail, and how the error text must begin. A text ending in
  // a space is a prefix that the decoder's own reason has to follow.
  struct Bad {
    std::string replyLine;
    std::function<base::Error()> op;
    std::string text;
  };
  std::vector<Bad> bad = {
      {R"({"ok":true,"data":null})", [&] { return c.Session(bg).error(); }, "daemon returned no data"},
      {R"({"ok":true})", [&] { return c.Profile(bg).error(); }, "daemon returned no data"},
      {R"({"ok":true,"data":{"day":"Mon"}})", [&] { return c.Usage(bg).error(); }, "bad usage reply: "},
      {R"({"ok":true,"data":{"count":"1"}})", [&] { return c.Content(bg, 1).error(); }, "bad content reply: "},
      {R"({"ok":true})", [&] { return c.Status(bg).error(); }, "daemon returned no status"},
      {R"(not json)", [&] { return c.Session(bg).error(); }, "malformed response"},
      {R"({"ok":true} trailing)", [&] { return c.Connect(bg); }, "malformed response"},
      {R"({"ok":"yes"})", [&] { return c.Connect(bg); }, "malformed response"},
  };
  for (const auto& b : bad) {
    script(b.replyLine);
    base::Error e = b.op();
    ASSERT_TRUE(e) << b.replyLine;
    // Compares only the first b.text.size() characters; a shorter error text gives a shorter
    // substring and so fails too.
    EXPECT_EQ(e.text().substr(0, b.text.size()), b.text) << b.replyLine << " -> " << e.text();
    // For "bad usage reply: " (17 characters) the text must be at least 18 long. For the complete
    // messages it only has to be non-empty.
    EXPECT_GT(e.text().size(), b.text.back() == ' ' ? b.text.size() : 0u) << "the decoder's reason is kept";
  }
  // An error text on a reply whose ok is true is not looked at.
  script(R"({"ok":true,"error":"not_owner"})");
  EXPECT_FALSE(c.Down(bg));
}

TEST(Client, RemoteErrors) {
  ScriptedDaemon sd;
  Client c(sd.path());
  // Wire text and the sentinel it must match: five codes, then six full daemon texts.
  std::vector<std::pair<std::string, const base::Error*>> mapped = {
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
  // Texts that must stay plain remote errors. "Not_Owner" and "login_required " differ from a
  // mapped code only by case or a trailing space, so the lookup has to be exact.
  std::vector<std::string> unmapped = {"unknown sign-in provider", "id token too large", "invalid id token",
                                       "malformed request", "unknown command", "request too large",
                                       "page out of range", "Not_Owner", "login_required ", "gateway says no"};
  // Starts with four sentinels that no wire text is mapped to; the loop below adds the eleven
  // mapped ones, so an unmapped text is checked against all fifteen.
  std::vector<const base::Error*> all = {&ErrUnknownSignInProvider, &ErrIDTokenTooLarge, &ErrInvalidIDToken,
                                         &ErrPageOutOfRange};
  for (auto& [t, s] : mapped) all.push_back(s);

  // Built through the JSON writer rather than by joining strings, because one mapped text contains
  // double quotes that need escaping.
  auto failWith = [&](const std::string& text) { sd.set(base::DumpJson(base::Json{{"ok", false}, {"error", text}})); };
  for (auto& [text, sentinel] : mapped) {
    failWith(text);
    auto r = c.Call(bg, "up");
    EXPECT_TRUE(IsRemoteError(r.err)) << text;
    EXPECT_TRUE(base::Is(r.err, *sentinel)) << text;
    EXPECT_EQ(r.err.text(), text);
    // With a remote error the decoded reply is still handed back, so both its ok flag and its
    // error text can be read.
    EXPECT_FALSE(r.response.ok);
    EXPECT_EQ(r.response.error, text);
    // The typed operations give the same error.
    EXPECT_TRUE(base::Is(c.Connect(bg), *sentinel)) << text;
    EXPECT_TRUE(base::Is(c.Session(bg).error(), *sentinel)) << text;
  }
  for (auto& text : unmapped) {
    failWith(text);
    base::Error e = c.Up(bg);
    EXPECT_TRUE(IsRemoteError(e)) << text;
    EXPECT_EQ(e.text(), text);
    for (auto* s : all) EXPECT_FALSE(base::Is(e, *s)) << text << " matched " << s->text();
  }
  // With no error text in the reply, the error takes the text of ErrRemote itself.
  sd.set(R"({"ok":false})");
  base::Error e = c.Down(bg);
  EXPECT_TRUE(IsRemoteError(e));
  EXPECT_EQ(e.text(), "daemon reported failure");
  for (auto* s : all) EXPECT_FALSE(base::Is(e, *s));

  // A failed status reply carries its view in the response; Status itself gives only the error.
  sd.set(R"({"ok":false,"error":"not_owner","status":{"state":"STARTED","health":"HEALTHY","peers":null,"owner":"you","gateways":[]}})");
  // Call is used here because its result has room for both the error and the reply's status view.
  // Status returns one or the other.
  auto r = c.Call(bg, "down");
  EXPECT_TRUE(base::Is(r.err, ErrNotOwner));
  ASSERT_TRUE(r.response.status);
  EXPECT_EQ(r.response.status->status.state, "STARTED");
  auto st = c.Status(bg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotOwner));
}

TEST(Client, StatusIsRedactedForOtherOwners) {
  ScriptedDaemon sd;
  Client c(sd.path());
  // The inside of a status object without its braces or owner, so that both halves of the test
  // send the same fields and differ in the owner alone.
  std::string full = R"("state":"STARTED","health":"HEALTHY","message":"ok","since":"2026-12-21T10:00:00Z",)"
                     R"("peers":[{"public_key_hex":"aa","rx_bytes":5,"tx_bytes":6}],"error":"e",)"
                     R"("gateways":[{"name":"gw","public_key_hex":"bb"}],"my_public_key":"k","device_ip":"10.0.0.2")";
  sd.set(R"({"ok":true,"status":{)" + full + R"(,"owner":"other"}})");
  auto v = c.Status(bg);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->owner, "other");
  EXPECT_EQ(v->status.state, "STARTED");
  EXPECT_EQ(v->status.health, "HEALTHY");
  // The lists must be present and empty, not absent: the one peer and one gateway sent are gone,
  // but the optional still holds a list.
  ASSERT_TRUE(v->status.peers);
  EXPECT_TRUE(v->status.peers->empty());
  ASSERT_TRUE(v->gateways);
  EXPECT_TRUE(v->gateways->empty());
  EXPECT_EQ(v->status.message, "");
  EXPECT_TRUE(v->status.since.IsZero());
  EXPECT_EQ(v->status.error, "");
  EXPECT_EQ(v->myPublicKey, "");
  EXPECT_EQ(v->deviceIp, "");

  // The same fields with owner "you" come through unredacted, which shows that the owner value
  // alone decides.
  sd.set(R"({"ok":true,"status":{)" + full + R"(,"owner":"you"}})");
  v = c.Status(bg);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status.message, "ok");
  EXPECT_EQ(v->status.peers->size(), 1u);
  EXPECT_EQ(v->deviceIp, "10.0.0.2");
}

// Precondition: n is at least 21, the 19 bytes of head plus the 2 of tail. A smaller n would wrap
// around in the unsigned subtraction.
std::string replyOfSize(size_t n) {
  // {"ok":true,"data":"xxx"} with exactly n bytes.
  std::string head = R"({"ok":true,"data":")", tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(Client, ReplyLineCap) {
  // The newline the script adds does not count towards the limit: a line of exactly kMaxReplyLine
  // bytes is accepted, and one byte more is refused.
  FakeDaemon exact(reply(replyOfSize(kMaxReplyLine)));
  auto r = Client(exact.path()).Call(bg, "status");
  EXPECT_FALSE(r.err) << r.err.text();
  // data.text is the raw JSON value with both its quotes. Of the whole line it lacks the 18 bytes
  // before the opening quote and the final brace, 19 in all.
  EXPECT_EQ(r.response.data.text.size(), kMaxReplyLine - 19);

  FakeDaemon over(reply(replyOfSize(kMaxReplyLine + 1)));
  r = Client(over.path()).Call(bg, "status");
  EXPECT_TRUE(base::Is(r.err, ErrLineTooLong)) << r.err.text();
  EXPECT_EQ(r.err.text(), "line too long");

  // A daemon that never ends its line is cut off once the limit is passed, not at the end of the stream.
  FakeDaemon endless([](int fd, const std::string&, const base::Event& stop) {
    // 128 chunks of 65536 bytes make exactly the 8 MiB limit, so the 129th passes it.
    std::string chunk(65536, 'x');
    while (!stop.IsClosed() && WriteAll(fd, chunk)) {
    }
  });
  r = Client(endless.path()).Call(bg, "status");
  EXPECT_TRUE(base::Is(r.err, ErrLineTooLong)) << r.err.text();
}

TEST(Client, DaemonThatClosesEarly) {
  // First nothing at all, then a line cut off in the middle. The fragment gives ErrEndOfStream and
  // not ErrMalformedResponse, because a line without its newline is not decoded.
  for (std::string partial : {"", R"({"ok":tr)"}) {
    FakeDaemon d([partial](int fd, const std::string&, const base::Event&) { WriteAll(fd, partial); });
    auto r = Client(d.path()).Call(bg, "status");
    EXPECT_TRUE(base::Is(r.err, ErrEndOfStream)) << r.err.text();
    EXPECT_FALSE(r.response.ok);
  }
}

TEST(Client, TimeOuts) {
  FakeDaemon d(hang());
  ClientOptions o;
  // Replaces the 30 s of "status" and the 150 s of "connect", so the test need not wait that long.
  o.callTimeout = [](std::string_view) -> ClientClock::duration { return 300ms; };
  Client c(d.path(), o);

  // The command's own deadline: the connection's raw time-out, unchanged.
  auto r = c.Call(bg, "status");
  EXPECT_TRUE(base::Is(r.err, base::ErrTimeout)) << r.err.text();
  // The text is compared whole to show that no "status: " prefix is put before it, unlike an error
  // from the caller's context.
  EXPECT_EQ(r.err.text(), base::ErrTimeout.text());
  // A later caller deadline does not extend it.
  {
    auto [ctx, cancel] = base::WithTimeout(bg, 20s);
    auto t0 = std::chrono::steady_clock::now();
    r = c.Call(ctx, "connect");
    cancel();
    EXPECT_TRUE(base::Is(r.err, base::ErrTimeout)) << r.err.text();
    EXPECT_FALSE(base::Is(r.err, base::ErrDeadlineExceeded));
    // 15 s lies between the 300 ms reply deadline and the caller's 20 s, so passing shows that the
    // earlier one ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  }
  // An earlier caller deadline replaces the command's.
  {
    Client longer(d.path());  // 150 s for connect
    auto [ctx, cancel] = base::WithTimeout(bg, 300ms);
    r = longer.Call(ctx, "connect");
    cancel();
    EXPECT_TRUE(base::Is(r.err, base::ErrDeadlineExceeded)) << r.err.text();
    EXPECT_EQ(r.err.text(), "connect: context deadline exceeded");
  }
}

TEST(Client, Cancellation) {
  FakeDaemon d(hang());
  Client c(d.path());

  // Already ended: the context's own error, and nothing is opened.
  {
    auto [ctx, cancel] = base::WithCancel(bg);
    cancel();
    auto r = c.Call(ctx, "status");
    EXPECT_TRUE(base::Is(r.err, base::ErrCanceled));
    EXPECT_EQ(r.err.text(), "context canceled");
    // This block has to come first: the count covers the daemon's whole life, and the next block
    // opens a connection.
    EXPECT_EQ(d.connections(), 0);
  }
  // Cancelled while the reply is awaited: at once, behind the command's name.
  {
    auto [ctx, cancel] = base::WithCancel(bg);
    // ctx is a structured binding, so it is copied into the lambda under its own name. The client
    // is captured by reference and outlives the future.
    auto fut = std::async(std::launch::async, [&, ctx = ctx] { return c.Call(ctx, "connect"); });
    while (d.lines().empty()) std::this_thread::sleep_for(5ms);
    // By now the daemon has recorded the request line, so the cancel meets the wait for the reply
    // and not the dial or the write.
    cancel();
    // The reply deadline of "connect" is 150 s, so only the cancel can make the result ready
    // within 5 s.
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto r = fut.get();
    EXPECT_TRUE(base::Is(r.err, base::ErrCanceled)) << r.err.text();
    EXPECT_EQ(r.err.text(), "connect: context canceled");
  }
  // Cancelled while dialling.
  {
    ClientOptions o;
    // Stands for a connection attempt that does not finish: it blocks until the context ends and
    // returns the context's error, which the call must then prefix with the command name.
    o.dial = [](const base::Context& ctx) -> base::Result<base::UniqueFd> {
      ctx.Done().Wait();
      return base::Unexpected(ctx.Err());
    };
    Client slow(d.path(), o);
    auto [ctx, cancel] = base::WithTimeout(bg, 100ms);
    auto r = slow.Call(ctx, "status");
    cancel();
    EXPECT_EQ(r.err.text(), "status: context deadline exceeded");
  }
}

TEST(Client, ConcurrentCallsOnOneClient) {
  FakeDaemon d([](int fd, const std::string& line, const base::Event&) {
    // Echo the page back as the count, after a short pause that makes the calls overlap.
    std::this_thread::sleep_for(20ms);
    // If the request does not decode, p keeps its default page and the count check in the test
    // fails.
    auto req = DecodeRequest(line);
    PageRequest p;
    if (req) DecodeData(req->data, p);
    WriteAll(fd, R"({"ok":true,"data":{"count":)" + std::to_string(p.page) + R"(,"next_page":0,"items":[]}})" + "\n");
  });
  Client c(d.path());
  std::vector<std::future<base::Result<ContentPage>>> futs;
  for (int i = 1; i <= 16; i++)
    futs.push_back(std::async(std::launch::async, [&c, i] { return c.Content(bg, i); }));
  for (int i = 1; i <= 16; i++) {
    auto r = futs[i - 1].get();
    ASSERT_TRUE(r) << r.error().text();
    // Page i was asked for by future i - 1, so an equal count shows that no call received another
    // call's reply.
    EXPECT_EQ(r->count, i);
  }
  // One connection per call, none shared or reused.
  EXPECT_EQ(d.connections(), 16);
}

TEST(Dial, Errors) {
  FakeDaemon d(reply(R"({"ok":true})"));
  auto ok = Dial(d.path());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->socket(), d.path());
  // The daemon notes the closed probe on its own time, so this polls for up to 200 times 5 ms,
  // about one second.
  for (int i = 0; i < 200 && d.lines().empty(); i++) std::this_thread::sleep_for(5ms);
  // "<eof>" is what the fake daemon records for a connection that closed without sending a line.
  EXPECT_EQ(d.lines(), std::vector<std::string>{"<eof>"}) << "the probe must not write";

  auto missing = Dial(d.dir() + "/missing.sock");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrDaemonNotReachable));
  EXPECT_FALSE(base::Is(missing.error(), ErrPermissionDenied));
  // The system error number stays readable behind the sentinel, so callers can still tell a
  // missing socket from a refused one.
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos) << missing.error().text();

  // An ordinary file at the socket path exists and can be opened, yet takes no connection; that
  // counts as not reachable, not as a permission failure.
  std::string plain = d.dir() + "/plain";
  ::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0666));
  auto notSocket = Dial(plain);
  ASSERT_FALSE(notSocket);
  EXPECT_TRUE(base::Is(notSocket.error(), ErrDaemonNotReachable)) << notSocket.error().text();

  // A Call through a Client whose socket is gone gives the same kind of error.
  auto r = Client(d.dir() + "/missing.sock").Call(bg, "status");
  EXPECT_TRUE(base::Is(r.err, ErrDaemonNotReachable)) << r.err.text();
}

TEST(Dial, PermissionDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  FakeDaemon d(reply(R"({"ok":true})"));
  ASSERT_EQ(::chmod(d.dir().c_str(), 0700), 0);  // nobody may not search the directory
  // The raw system calls change the ids of the calling thread only (the C library's wrappers would
  // change every thread's), so the client runs as nobody on a thread of its own, without a fork of
  // this many-threaded process.
  int outcome = -1;
  // outcome is captured by reference and read only after join(), so it needs no lock.
  std::thread([&] {
    // The group goes first: once the user id is no longer root, the thread may not change its
    // group ids.
    if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 || ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      outcome = 10;
      return;
    }
    auto r = Dial(d.path());
    if (r) outcome = 11;
    else if (!base::Is(r.error(), ErrPermissionDenied)) outcome = 12;
    else if (base::Is(r.error(), ErrDaemonNotReachable)) outcome = 13;
    else if (r.error().sysErrno() != EACCES) outcome = 14;
    else outcome = base::Is(Client(d.path()).Call(bg, "status").err, ErrPermissionDenied) ? 0 : 15;
  }).join();
  // A non-zero value names the step that failed: 10 ids not changed, 11 dial succeeded, 12 not
  // ErrPermissionDenied, 13 also ErrDaemonNotReachable, 14 errno other than EACCES, 15 Call gave a
  // different error than Dial.
  EXPECT_EQ(outcome, 0);
  // The directory search is refused before the socket is reached, so the daemon sees no connection
  // from either attempt.
  EXPECT_EQ(d.connections(), 0);
}

}  // namespace
}  // namespace tessolink::proto
