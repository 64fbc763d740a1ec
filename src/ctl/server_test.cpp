/*
 * Runs Serve on a real unix socket in a temporary directory and checks it from the client's side,
 * mostly by comparing whole reply lines. ServerTest starts the server on its own thread with a
 * FakeHandler, whose behaviour depends on the caller's uid and which records the calls it gets, so
 * tests can check both the answer and what reached the handler. Identity comes either from an
 * injected WithPeerUID or from the socket's credentials, with RunAs supplying clients of other
 * users. Several tests expect the test process itself to be root.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/event.h"
#include "base/strings.h"
#include "ctl/ctl.h"
#include "ctl/test_util.h"
#include "proto/errors.h"

namespace tessolink::ctl {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::RunAs;

// Users with scripted behaviour.
constexpr int64_t kUser = 1000;
constexpr int64_t kFailsWithCode = 1001;  // every operation fails with a wrapped protocol error
constexpr int64_t kFailsPlain = 1002;     // every operation fails with an error of its own
constexpr int64_t kBadData = 1003;        // data that cannot be encoded
constexpr int64_t kFailsConfig = 1004;     // every operation fails with an error of the reconfigure category
constexpr int64_t kOtherOwner = 2000;     // sees another user's tunnel
constexpr int64_t kSlow = 3000;           // Up blocks until the gate opens

// The encoded form of what FakeHandler::Status returns for users other than kOtherOwner. The two
// must be changed together, as most tests compare against this text.
const char* const kView = R"({"state":"STARTED","health":"HEALTHY","peers":[],"owner":"you","gateways":[]})";

// Called from several connection threads at once, so the record is kept behind mu_ and the counter
// is atomic. An operation is recorded before its outcome is chosen, so failing calls appear in the
// record too.
class FakeHandler : public Handler {
 public:
  // Hands over the record and leaves it empty, so each row of a table sees only the calls it
  // caused itself.
  std::vector<std::string> TakeCalls() {
    std::scoped_lock l(mu_);
    return std::exchange(calls_, {});
  }
  size_t CallCount() {
    std::scoped_lock l(mu_);
    return calls_.size();
  }
  int Active() const { return active_.load(); }
  base::Event gate;     // opened by the test to release kSlow's Up
  base::Event entered;  // closed when kSlow's Up starts waiting

  base::Error ChangePassword(int64_t uid, const std::string& o, const std::string& n) override {
    return Op(uid, fmt::format("ChangePassword({},{},{})", uid, o, n));
  }
  base::Error Connect(int64_t uid) override { return Op(uid, fmt::format("Connect({})", uid)); }
  base::Result<proto::ContentPage> Content(int64_t uid, int64_t page) override {
    if (Error e = Op(uid, fmt::format("Content({},{})", uid, page))) return base::Unexpected(e);
    return proto::ContentPage{1, 0, {{5, "c", "f", "a", "s"}}};
  }
  base::Error Down(int64_t uid) override { return Op(uid, fmt::format("Down({})", uid)); }
  // The interface passes no uid here. The 0 only selects the successful path in Op and does not
  // appear in the record.
  base::Error ImportConfig(std::string_view data) override { return Op(0, fmt::format("ImportConfig({})", data)); }
  base::Result<proto::LoginOutcome> Login(int64_t uid, const std::string& d, const std::string& u,
                                          const std::string& p) override {
    if (Error e = Op(uid, fmt::format("Login({},{},{},{})", uid, d, u, p))) return base::Unexpected(e);
    return proto::LoginOutcome{u, true};
  }
  base::Result<proto::LoginOutcome> LoginSSO(int64_t uid, const std::string& d, const std::string& p,
                                             const std::string& t) override {
    // Records the size of the token instead of the token, so the row with 8192 bytes can be
    // compared by a short string.
    if (Error e = Op(uid, fmt::format("LoginSSO({},{},{},{} bytes)", uid, d, p, t.size()))) return base::Unexpected(e);
    return proto::LoginOutcome{"sso", false};
  }
  base::Error Logout(int64_t uid) override { return Op(uid, fmt::format("Logout({})", uid)); }
  base::Result<proto::NotificationPage> Notifications(int64_t uid, int64_t page) override {
    if (Error e = Op(uid, fmt::format("Notifications({},{})", uid, page))) return base::Unexpected(e);
    return proto::NotificationPage{};
  }
  base::Result<proto::ProfileData> Profile(int64_t uid) override {
    if (Error e = Op(uid, fmt::format("Profile({})", uid))) return base::Unexpected(e);
    return proto::ProfileData{"u", "e", "", "g", std::nullopt};
  }
  proto::SessionInfo Session(int64_t uid) override {
    Record(fmt::format("Session({})", uid));
    return {true, "u", "https://h", false, ""};
  }
  StatusView Status(int64_t uid) override {
    Record(fmt::format("Status({})", uid));
    StatusView v;
    v.status.state = "STARTED";
    v.status.health = "HEALTHY";
    v.status.peers = std::vector<proto::Peer>{};
    v.owner = "you";
    v.gateways = std::vector<proto::Gateway>{};
    // Fills in details that must not reach the client. The expected reply for this user in
    // RequestTable has no message, key or address and empty lists of peers and gateways, which
    // shows that the server reduced the view before encoding it.
    if (uid == kOtherOwner) {
      v.owner = "other";
      v.status.message = "handshake 3s ago";
      v.status.peers->push_back({"ab", {}, 1, 2});
      v.gateways->push_back({"gw", "cd", "", ""});
      v.myPublicKey = "k";
      v.deviceIp = "10.0.0.2";
    }
    return v;
  }
  base::Error Up(int64_t uid) override {
    // The counter rises before entered is closed, so a test that has waited for entered finds
    // Active() at 1. The call is recorded only after the gate opens. A test that never opens the
    // gate would block for ever when the server is joined.
    if (uid == kSlow) {
      ++active_;
      entered.Close();
      gate.Wait();
      --active_;
    }
    return Op(uid, fmt::format("Up({})", uid));
  }
  base::Result<std::vector<proto::Daily>> Usage(int64_t uid) override {
    if (Error e = Op(uid, fmt::format("Usage({})", uid))) return base::Unexpected(e);
    // NaN has no form in JSON, so the handler succeeds and it is the encoding of its result that
    // fails.
    if (uid == kBadData) return std::vector<proto::Daily>{{"MONDAY", std::nan(""), 0}};
    return std::vector<proto::Daily>{{"MONDAY", 100, 16.5}};
  }

 private:
  using Error = base::Error;
  void Record(std::string c) {
    std::scoped_lock l(mu_);
    calls_.push_back(std::move(c));
  }
  // Picks the scripted outcome from the uid alone. ErrNotOwner is wrapped in further text to check
  // that the reply still carries the bare code, and the configuration error is tied to
  // ErrReconfigureNeeded through its category only.
  Error Op(int64_t uid, std::string call) {
    Record(std::move(call));
    if (uid == kFailsWithCode) return base::Wrap(proto::ErrNotOwner, "stop tunnel");
    if (uid == kFailsPlain) return base::New("register: boom");
    if (uid == kFailsConfig)
      return base::Wrap(base::WithCategory(base::New("invalid device_internal_ip: want CIDR"), proto::ErrReconfigureNeeded),
                        "load config");
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<int> active_{0};
};

// Linux lists every thread of the process as an entry of this directory. Names that begin with a
// dot are skipped, which leaves out "." and "..".
int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// A served socket in a fresh directory that other users may reach.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ctl-server-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the directory with mode 0700, which would keep clients of other users from
    // reaching the socket inside it.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    path_ = dir_ + "/ctl.sock";
  }
  void TearDown() override {
    // The server thread uses the listener and the handler, so it is joined before the directory
    // and the fixture go away.
    Stop();
    std::filesystem::remove_all(dir_);
  }

  void Start(std::vector<Option> opts = {}) {
    // Listening starts on the test's thread, so the socket exists when Start returns and Dial can
    // connect at once without waiting for the server thread.
    auto l = Listen(path_, "");
    ASSERT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
    // Let the forked children of other users in.
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    // The options are captured by copy because the parameter is gone once Start returns, while
    // Serve may not have read them yet.
    server_ = std::jthread([this, opts] {
      serveErr_ = Serve(*listener_, h_, opts);
      // Set after serveErr_, as the sign that Serve has returned. While it is false, the accept
      // loop or the tasks it waits for are still running.
      served_ = true;
    });
  }
  void Stop() {
    // Runs a second time from TearDown when a test has closed the listener itself, so Close must
    // bear being repeated. The joinable check does the same for the thread.
    if (listener_) listener_->Close();
    if (server_.joinable()) server_.join();
  }
  Client Dial() {
    Client c;
    EXPECT_TRUE(c.Dial(path_)) << std::strerror(errno);
    return c;
  }

  std::string dir_, path_;
  FakeHandler h_;
  std::unique_ptr<Listener> listener_;
  std::jthread server_;
  base::Error serveErr_;
  std::atomic<bool> served_{false};
};

TEST_F(ServerTest, RequestTable) {
  // The caller's identity comes from the test for each connection.
  std::atomic<int64_t> uid{kUser};
  std::atomic<bool> unidentified{false};
  Start({WithPeerUID([&](int) -> base::Result<int64_t> {
    if (unidentified) return base::Unexpected(base::New("no credentials"));
    return uid.load();
  })});

  const std::string view = kView;
  const std::string token8192(8192, 't');
  // One request on a connection of its own. calls is the exact record expected from the handler,
  // and an empty list means the request was stopped before reaching it. An empty reply accepts any
  // successful answer that carries data.
  struct Row {
    int64_t uid;
    std::string line;
    std::string reply;
    std::vector<std::string> calls;
  } rows[] = {
      {kUser, R"({"cmd":"status"})", R"({"ok":true,"status":)" + view + "}", {"Status(1000)"}},
      {kUser, R"({"cmd":"status","data":null})", R"({"ok":true,"status":)" + view + "}", {"Status(1000)"}},
      {kUser, R"( {"CMD":"status","data":{"ignored":1}} )", R"({"ok":true,"status":)" + view + "}", {"Status(1000)"}},
      {kOtherOwner, R"({"cmd":"status"})",
       R"({"ok":true,"status":{"state":"STARTED","health":"HEALTHY","peers":[],"owner":"other","gateways":[]}})",
       {"Status(2000)"}},
      {kUser, R"({"cmd":"Status"})", R"({"ok":false,"error":"unknown command"})", {}},
      {kUser, R"({"cmd":""})", R"({"ok":false,"error":"unknown command"})", {}},
      {kUser, "not json", R"({"ok":false,"error":"malformed request"})", {}},
      {kUser, R"({"cmd":"status"} {})", R"({"ok":false,"error":"malformed request"})", {}},
      {kUser, R"({"cmd":7})", R"({"ok":false,"error":"malformed request"})", {}},
      {kUser, std::string(300, '[') + std::string(300, ']'), R"({"ok":false,"error":"malformed request"})", {}},
      {-5, R"({"cmd":"status"})", R"({"ok":false,"error":"cannot identify caller"})", {}},
      {kUser, R"({"cmd":"down","cmd":"up"})", R"({"ok":true,"status":)" + view + "}", {"Up(1000)", "Status(1000)"}},
      {kFailsWithCode, R"({"cmd":"down"})", R"({"ok":false,"error":"not_owner","status":)" + view + "}",
       {"Down(1001)", "Status(1001)"}},
      {kFailsPlain, R"({"cmd":"connect"})", R"({"ok":false,"error":"register: boom","status":)" + view + "}",
       {"Connect(1002)", "Status(1002)"}},
      // A configuration error travels as its category's code, not as its own text.
      {kFailsConfig, R"({"cmd":"up"})", R"({"ok":false,"error":"reconfigure_needed","status":)" + view + "}",
       {"Up(1004)", "Status(1004)"}},
      {kOtherOwner, R"({"cmd":"logout"})",
       R"({"ok":true,"status":{"state":"STARTED","health":"HEALTHY","peers":[],"owner":"other","gateways":[]}})",
       {"Logout(2000)", "Status(2000)"}},
      {kUser, R"({"cmd":"session"})",
       R"({"ok":true,"data":{"signed_in":true,"username":"u","domain":"https://h","reset_required":false}})",
       {"Session(1000)"}},
      {kUser, R"({"cmd":"profile"})",
       R"({"ok":true,"data":{"username":"u","email":"e","contact_number":"","group_name":"g","devices":null}})",
       {"Profile(1000)"}},
      {kFailsWithCode, R"({"cmd":"profile"})", R"({"ok":false,"error":"not_owner"})", {"Profile(1001)"}},
      {kUser, R"({"cmd":"usage"})",
       R"({"ok":true,"data":[{"day":"MONDAY","percent_of_busiest":100,"percent_of_day":16.5}]})", {"Usage(1000)"}},
      {kBadData, R"({"cmd":"usage"})", R"({"ok":false,"error":"internal error"})", {"Usage(1003)"}},
      {kUser, R"({"cmd":"content"})",
       R"({"ok":true,"data":{"count":1,"next_page":0,"items":[{"id":5,"created_at":"c","file_name":"f","attachment":"a","file_size":"s"}]}})",
       {"Content(1000,1)"}},
      {kUser, R"({"cmd":"content","data":null})", "", {"Content(1000,1)"}},
      {kUser, R"({"cmd":"content","data":{"page":10000}})", "", {"Content(1000,10000)"}},
      {kUser, R"({"cmd":"content","data":{}})", R"({"ok":false,"error":"page out of range"})", {}},
      {kUser, R"({"cmd":"content","data":{"page":10001}})", R"({"ok":false,"error":"page out of range"})", {}},
      {kUser, R"({"cmd":"content","data":{"page":0}})", R"({"ok":false,"error":"page out of range"})", {}},
      {kUser, R"({"cmd":"content","data":{"page":-3}})", R"({"ok":false,"error":"page out of range"})", {}},
      {kUser, R"({"cmd":"content","data":{"page":1.5}})", R"({"ok":false,"error":"malformed request"})", {}},
      {kUser, R"({"cmd":"content","data":{"page":"2"}})", R"({"ok":false,"error":"malformed request"})", {}},
      {kUser, R"({"cmd":"content","data":5})", R"({"ok":false,"error":"malformed request"})", {}},
      {kUser, R"({"cmd":"notifications","data":{"Page":2}})",
       R"({"ok":true,"data":{"count":0,"next_page":0,"items":[]}})", {"Notifications(1000,2)"}},
      {kUser, R"({"cmd":"login"})", R"({"ok":false,"error":"login requires data"})", {}},
      {kUser, R"({"cmd":"login","data":null})", R"({"ok":false,"error":"login requires data"})", {}},
      {kUser, R"({"cmd":"login","data":"x"})", R"({"ok":false,"error":"malformed request"})", {}},
      {kUser, R"({"cmd":"login","data":{"domain":"d","username":"u","password":"p<&>"}})",
       R"({"ok":true,"data":{"username":"u","reset_required":true}})", {"Login(1000,d,u,p<&>)"}},
      {kUser, "{\"cmd\":\"login\",\"data\":{\"domain\":\"d\",\"username\":\"u\",\"password\":\"p\xE9\"}}",
       R"({"ok":true,"data":{"username":"u","reset_required":true}})", {"Login(1000,d,u,p\xEF\xBF\xBD)"}},
      {kFailsWithCode, R"({"cmd":"login","data":{"domain":"d","username":"u","password":"p"}})",
       R"({"ok":false,"error":"not_owner","status":)" + view + "}", {"Login(1001,d,u,p)", "Status(1001)"}},
      {kUser, R"({"cmd":"login-sso"})", R"({"ok":false,"error":"login-sso requires data"})", {}},
      {kUser, R"({"cmd":"login-sso","data":{"domain":"d","provider":"Google","id_token":"a.b.c"}})",
       R"({"ok":false,"error":"unknown sign-in provider"})", {}},
      {kUser, R"({"cmd":"login-sso","data":{"domain":"d","provider":"entra","id_token":")" + token8192 + "t\"}}",
       R"({"ok":false,"error":"id token too large"})", {}},
      {kUser, R"({"cmd":"login-sso","data":{"domain":"d","provider":"entra","id_token":")" + token8192 + "\"}}",
       R"({"ok":true,"data":{"username":"sso","reset_required":false}})", {"LoginSSO(1000,d,entra,8192 bytes)"}},
      {kUser, R"({"cmd":"change-password","data":null})", R"({"ok":false,"error":"change-password requires data"})", {}},
      {kUser, R"({"cmd":"change-password","data":{"old":"o","new":"n"}})",
       R"({"ok":true,"status":)" + view + "}", {"ChangePassword(1000,o,n)", "Status(1000)"}},
      {kUser, R"({"cmd":"import-config","data":{"a":1}})", R"({"ok":false,"error":"config import requires root"})", {}},
      {kUser, R"({"cmd":"import-config"})", R"({"ok":false,"error":"config import requires root"})", {}},
      {0, R"({"cmd":"import-config"})", R"({"ok":false,"error":"import-config requires data"})", {}},
      {0, R"({"cmd":"import-config","data":null})", R"({"ok":false,"error":"import-config requires data"})", {}},
      {0, R"({"cmd":"import-config","data": { "a" : [1, 2.50] } })", R"({"ok":true,"status":)" + view + "}",
       {R"(ImportConfig({ "a" : [1, 2.50] }))", "Status(0)"}},
  };
  for (const Row& r : rows) {
    // Must be set before Dial, because the server asks for the uid as soon as it accepts the
    // connection.
    uid = r.uid;
    Client c = Dial();
    std::string got = c.Ask(r.line);
    if (!r.reply.empty()) EXPECT_EQ(got, r.reply) << r.line.substr(0, 200);
    else EXPECT_NE(got.find(R"({"ok":true,"data":)"), std::string::npos) << r.line;
    // Read after the reply has arrived, when the handler has finished recording for this request.
    EXPECT_EQ(h_.TakeCalls(), r.calls) << r.line.substr(0, 200);
  }

  // A peer whose credentials cannot be read is served, but only a line that is not JSON gets past the
  // identity check, with "malformed request".
  unidentified = true;
  Client c = Dial();
  EXPECT_EQ(c.Ask(R"({"cmd":"status"})"), R"({"ok":false,"error":"cannot identify caller"})");
  EXPECT_EQ(c.Ask("junk"), R"({"ok":false,"error":"malformed request"})");
  EXPECT_TRUE(h_.TakeCalls().empty());
}

// Request lines read by the protocol's rules: nothing but white space after the value (a NUL
// included), a member of the wrong type fails the line even when a later one of its name is right,
// what is ignored is only checked for its grammar, and a byte-order mark is no JSON whatever follows.
TEST_F(ServerTest, ReadingRulesTable) {
  using namespace std::string_literals;
  Start({WithPeerUID([](int) -> base::Result<int64_t> { return kUser; })});
  const std::string status = R"({"ok":true,"status":)" + std::string(kView) + "}";
  const std::string malformed = R"({"ok":false,"error":"malformed request"})";
  const std::string page2 = R"({"ok":true,"data":{"count":0,"next_page":0,"items":[]}})";
  // Lines with an embedded NUL carry the s suffix, which keeps their full length. A plain literal
  // turned into std::string would end at the NUL, and the row would then test an ordinary request.
  struct Row {
    std::string line;
    std::string reply;
    std::vector<std::string> calls;
  } rows[] = {
      {"{\"cmd\":\"status\"}\0garbage"s, malformed, {}},
      {"{\"cmd\":\"status\"}\0{\"cmd\":\"up\"}"s, malformed, {}},
      {"{\"cmd\":\"status\"} \0"s, malformed, {}},
      {"{\"cmd\":\"stat\0us\"}"s, malformed, {}},
      {R"({"cmd":1,"cmd":"status"})", malformed, {}},
      {R"({"cmd":"notifications","data":{"page":"x","page":2}})", malformed, {}},
      {R"({"cmd":"notifications","data":{"page":1.5,"PAGE":2}})", malformed, {}},
      {R"({"cmd":"login","data":{"domain":"d","username":5,"USERNAME":"u","password":"p"}})", malformed, {}},
      {R"({"cmd":"status","x":"\ud800"})", status, {"Status(1000)"}},
      {R"({"cmd":"status","x":1e400,"y":[-1e400,{"z":"\udfff"}]})", status, {"Status(1000)"}},
      {R"({"cmd":"notifications","data":{"page":2,"title":"cut \ud83d"}})", page2, {"Notifications(1000,2)"}},
      {R"({"cmd":"notifications","data":{"page":1e400}})", malformed, {}},
      {R"({"cmd":"login","data":{"domain":"d","username":"u\ud83d","password":"\udc00p"}})",
       "{\"ok\":true,\"data\":{\"username\":\"u\xEF\xBF\xBD\",\"reset_required\":true}}",
       {"Login(1000,d,u\xEF\xBF\xBD,\xEF\xBF\xBDp)"}},
      {"\xEF\xBB\xBFnull", malformed, {}},
      {"\xEF\xBB\xBF{\"cmd\":\"status\"}", malformed, {}},
      // Unchanged: the last value counts, white space may follow, null is no command.
      {R"({"cmd":"down","cmd":"up"})", status, {"Up(1000)", "Status(1000)"}},
      {R"({"cmd":null,"cmd":"status"})", status, {"Status(1000)"}},
      {"{\"cmd\":\"status\"} \t\r", status, {"Status(1000)"}},
      {R"({"cmd":"status"} x)", malformed, {}},
      {"null", R"({"ok":false,"error":"unknown command"})", {}},
      {R"({"cmd":"notifications","data":{"page":"2"}})", malformed, {}},
  };
  for (const Row& r : rows) {
    Client c = Dial();
    EXPECT_EQ(c.Ask(r.line), r.reply) << base::Quote(r.line);
    EXPECT_EQ(h_.TakeCalls(), r.calls) << base::Quote(r.line);
  }
}

TEST_F(ServerTest, OneConnectionManyRequestsInOrder) {
  Start();
  Client c = Dial();
  // Four requests among blank lines, sent in one go. Blank lines get no reply, and the malformed
  // line gets one without ending the connection, so exactly four replies are read below.
  ASSERT_TRUE(c.Send("\n\n{\"cmd\":\"up\"}\n\njunk\n\n{\"cmd\":\"session\"}\n{\"cmd\":\"down\"}\n"));
  EXPECT_EQ(*c.Line(), R"({"ok":true,"status":)" + std::string(kView) + "}");
  EXPECT_EQ(*c.Line(), R"({"ok":false,"error":"malformed request"})");
  // 18 is the length of {"ok":true,"data":, so only the kind of reply is compared here.
  EXPECT_EQ(c.Line()->substr(0, 18), R"({"ok":true,"data":)");
  EXPECT_EQ(*c.Line(), R"({"ok":true,"status":)" + std::string(kView) + "}");
  // Root over a real socket: identified by its credentials.
  EXPECT_EQ(h_.TakeCalls(), (std::vector<std::string>{"Up(0)", "Status(0)", "Session(0)", "Down(0)", "Status(0)"}));
}

TEST_F(ServerTest, PeerIdentityFromCredentials) {
  constexpr uid_t kUnknown = 4321;
  // Uses the real credentials, except that one uid is turned into an error to stand for a peer
  // that cannot be identified.
  Start({WithPeerUID([](int fd) -> base::Result<int64_t> {
    auto uid = PeerUID(fd);
    if (uid && *uid == kUnknown) return base::Unexpected(base::New("no credentials"));
    return uid;
  })});
  std::string path = path_;
  // Each failing step returns a number of its own, so the value compared below tells which one
  // went wrong.
  int rc = RunAs(1234, [&] {
    Client c;
    if (!c.Dial(path)) return 1;
    if (c.Ask(R"({"cmd":"status"})") != R"({"ok":true,"status":)" + std::string(kView) + "}") return 2;
    // Refused for the uid before the handler is called, which is why the record further down holds
    // the status call alone.
    if (c.Ask(R"({"cmd":"import-config","data":{}})") != R"({"ok":false,"error":"config import requires root"})")
      return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  rc = RunAs(kUnknown, [&] {
    Client c;
    if (!c.Dial(path)) return 1;
    return c.Ask(R"({"cmd":"status"})") == R"({"ok":false,"error":"cannot identify caller"})" ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(h_.TakeCalls(), std::vector<std::string>{"Status(1234)"});
  // Nothing the client writes changes who it is.
  rc = RunAs(1234, [&] {
    Client c;
    if (!c.Dial(path)) return 1;
    // The request claims uid 0 in two places. The record below must still name 1234, the uid of
    // the connecting process.
    c.Ask(R"({"cmd":"up","uid":0,"data":{"uid":0}})");
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(h_.TakeCalls(), (std::vector<std::string>{"Up(1234)", "Status(1234)"}));
}

TEST_F(ServerTest, PerUserLimitAndRefusals) {
  std::mutex mu;
  std::vector<std::string> hooks;
  // The wait must be long enough for the seventh connection to arrive while the fifth and sixth
  // still hold both of this user's refusal places. It is also how long the silent sixth waits for
  // its answer.
  Start({WithRefuseWait(1500ms), WithRefuseHook([&](int64_t uid, int all, int mine) {
           std::scoped_lock l(mu);
           hooks.push_back(fmt::format("{}:{}:{}", uid, all, mine));
         })});
  std::string path = path_;
  std::string served = R"({"ok":true,"status":)" + std::string(kView) + "}";
  int rc = RunAs(1234, [&] {
    Client c[7];
    for (int i = 0; i < 4; ++i) {
      if (!c[i].Dial(path)) return 10 + i;
      // An answered request proves that the connection was admitted and counted before the next
      // one is opened.
      if (c[i].Ask(R"({"cmd":"status"})") != served) return 20 + i;
    }
    // The fifth and the sixth are refused politely; while both refusals last, a seventh is dropped.
    if (!c[4].Dial(path) || !c[5].Dial(path) || !c[6].Dial(path)) return 30;
    if (!c[6].ClosedSilently()) return 31;
    if (c[4].Ask(R"({"cmd":"status"})") != R"({"ok":false,"error":"too many connections"})") return 32;
    auto late = c[5].Line();  // sends nothing: answered when the read limit passes
    if (!late || *late != R"({"ok":false,"error":"too many connections"})") return 33;
    if (!c[4].ClosedSilently() || !c[5].ClosedSilently()) return 34;
    // The served four still work.
    for (int i = 0; i < 4; ++i)
      if (c[i].Ask(R"({"cmd":"status"})") != served) return 40 + i;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // Four requests before the refusals and four after them.
  EXPECT_EQ(h_.CallCount(), 8u);  // refused connections never reach the handler
  std::scoped_lock l(mu);
  // The numbers after the uid are the refusals in progress for all users and for this one. The
  // seventh connection leaves no entry, because the hook runs only when a refusal is started.
  EXPECT_EQ(hooks, (std::vector<std::string>{"1234:1:1", "1234:2:2"}));
}

TEST_F(ServerTest, ClosingServedConnectionsFreesTheUserLimit) {
  Start();
  std::string path = path_;
  std::string served = R"({"ok":true,"status":)" + std::string(kView) + "}";
  auto fourServed = [&] {
    return RunAs(1234, [&] {
      Client c[4];
      // All four are connected before the first request is sent, so they are open together and
      // fill the user's limit. If the server still counts one from the previous child, one of
      // these is refused and the child returns 2.
      for (auto& x : c)
        if (!x.Dial(path)) return 1;
      for (auto& x : c)
        if (x.Ask(R"({"cmd":"status"})") != served) return 2;
      return 0;
    });
  };
  // Each child's four connections end with it. The server sees those ends a moment later, so a later
  // child may have to try again, but it must get all four served eventually, every time.
  for (int round = 0; round < 3; ++round) {
    int rc = -1;
    // The pauses alone add up to about five seconds of grace. A count that was never given back
    // would keep every attempt failing.
    for (int attempt = 0; attempt < 500 && rc != 0; ++attempt) {
      rc = fourServed();
      if (rc != 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(rc, 0) << round;
  }
}

TEST_F(ServerTest, DaemonWideRefusalCap) {
  std::atomic<int64_t> uid{0};
  std::mutex mu;
  std::condition_variable cv;
  int refusals = 0;
  // None of the refused clients sends anything, so each refusal lasts the full ten seconds. That
  // leaves time to build up sixteen of them before the first one ends.
  Start({WithRefuseWait(10s), WithPeerUID([&](int) -> base::Result<int64_t> { return uid.load(); }),
         WithRefuseHook([&](int64_t, int all, int) {
           std::scoped_lock l(mu);
           refusals = all;
           cv.notify_all();
         })});
  std::string served = R"({"ok":true,"status":)" + std::string(kView) + "}";
  std::vector<Client> keep;
  // Eight users with four served and two refused connections each: sixteen refusals in progress.
  for (int user = 1; user <= 9; ++user) {
    // Changed only when the connections of the previous user are known to be accepted: each served
    // one has been answered, and each refused one has been reported by the hook.
    uid = 5000 + user;
    for (int i = 0; i < 4; ++i) {
      keep.push_back(Dial());
      ASSERT_EQ(keep.back().Ask(R"({"cmd":"status"})"), served) << user;
    }
    if (user == 9) break;
    for (int i = 0; i < 2; ++i) {
      keep.push_back(Dial());
      std::unique_lock l(mu);
      // The hook's total proves that this refusal has begun. For user 3 and i = 1 it is (3 - 1) *
      // 2 + 1 + 1 = 6.
      ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return refusals == (user - 1) * 2 + i + 1; }));
    }
  }
  // The ninth user's fifth connection would be a seventeenth refusal: dropped without a word.
  Client dropped = Dial();
  EXPECT_TRUE(dropped.ClosedSilently());
  std::scoped_lock l(mu);
  // Unchanged by the dropped connection, since the hook is not called for it.
  EXPECT_EQ(refusals, 16);
}

TEST_F(ServerTest, RunningOutOfDescriptorsOnlyDelaysAccepting) {
  Start();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Use up every descriptor but one, which the client takes: the server's accept then fails with
  // EMFILE until descriptors are free again.
  int highest = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(highest, 0);
  ::close(highest);
  rlimit low = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
  // afterwards.
  low.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hog;
  while (true) {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    hog.push_back(fd);
  }
  ::close(hog.back());
  hog.pop_back();
  Client c;
  // Connecting succeeds without an accept, because the kernel queues the connection on the
  // listening socket. The client's own socket takes the descriptor that was just given back.
  bool dialed = c.Dial(path_);
  // With pauses of 5, 10, 20 and 40 ms between attempts, accept can fail at about 0, 5, 15, 35 and
  // 75 ms in this time.
  std::this_thread::sleep_for(100ms);  // let the server meet EMFILE a few times
  // The descriptors and the limit are restored before anything is asserted, so a failed check does
  // not leave the process starved for the tests that follow.
  for (int fd : hog) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(dialed);
  EXPECT_EQ(c.Ask(R"({"cmd":"status"})"), R"({"ok":true,"status":)" + std::string(kView) + "}");
  // Serve has not returned: the shortage was waited out and did not end the accept loop.
  EXPECT_FALSE(served_.load());
}

TEST(PeerUID, OnlyUnixStreamSockets) {
  // Needs no connection, because the address family is checked before any credentials are read.
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  auto r = PeerUID(tcp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not a unix socket");
  ::close(tcp);
  int dg[2];
  // The right family but the wrong type, which exercises the second half of the check in PeerUID.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, dg), 0);
  EXPECT_FALSE(PeerUID(dg[0]));
  ::close(dg[0]);
  ::close(dg[1]);
  int st[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, st), 0);
  // Both ends of a socketpair belong to this process, so the peer's uid is its own.
  auto me = PeerUID(st[0]);
  ASSERT_TRUE(me);
  EXPECT_EQ(*me, static_cast<int64_t>(::getuid()));
  ::close(st[0]);
  ::close(st[1]);
}

TEST_F(ServerTest, TrackedLimitSparesRootOnly) {
  constexpr uid_t kUnknown = 4321;
  Start({WithPeerUID([](int fd) -> base::Result<int64_t> {
    auto uid = PeerUID(fd);
    if (uid && *uid == kUnknown) return base::Unexpected(base::New("no credentials"));
    return uid;
  })});
  std::string served = R"({"ok":true,"status":)" + std::string(kView) + "}";
  std::vector<Client> roots;
  // Root alone can fill the total, because it has no limit per user while its connections still
  // count. Each one is kept open and asked for an answer, so it is known to be admitted.
  for (size_t i = 0; i < kMaxTracked; ++i) {
    roots.push_back(Dial());
    ASSERT_EQ(roots.back().Ask(R"({"cmd":"status"})"), served) << i;
  }
  std::string path = path_;
  // One ordinary user and one unidentified peer. Neither has any other connection, so it is the
  // total that turns them away, and it does so without a reply.
  for (uid_t who : {uid_t(1234), kUnknown}) {
    int rc = RunAs(who, [&] {
      Client c;
      if (!c.Dial(path)) return 1;
      return c.ClosedSilently() ? 0 : 2;
    });
    EXPECT_EQ(rc, 0) << who;
  }
  // Root is admitted beyond the total, so the served connections can exceed kMaxTracked.
  for (int i = 0; i < 3; ++i) {
    roots.push_back(Dial());
    EXPECT_EQ(roots.back().Ask(R"({"cmd":"status"})"), served);
  }
}

TEST_F(ServerTest, LineLimits) {
  // The short last value is the drain time. It ends the refused connection soon, although its
  // client never stops sending.
  Start({WithTimeouts(30s, 30s, 300ms)});
  // Exactly the maximum is read.
  std::string head = R"({"cmd":"status","pad":")";
  // The padding makes up the rest: head.size() + (kMaxLine - head.size() - 2) + 2 for the closing
  // quote and brace is kMaxLine. The newline is not part of the limit.
  std::string line = head + std::string(kMaxLine - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(line.size(), kMaxLine);
  Client ok = Dial();
  EXPECT_EQ(ok.Ask(line), R"({"ok":true,"status":)" + std::string(kView) + "}");

  // One byte more is refused, and the connection ends soon although the client keeps sending.
  Client c = Dial();
  std::atomic<bool> stop{false};
  // Sending needs its own thread: once the server stops reading, Send can block, and the reply
  // must be read meanwhile. The loop normally ends because Send fails after the server has closed
  // the connection.
  std::jthread writer([&] {
    std::string big = line + "y\n";
    if (!c.Send(big)) return;
    std::string junk(65536, 'z');
    while (!stop && c.Send(junk)) {
    }
  });
  EXPECT_EQ(c.Line(), std::optional<std::string>(R"({"ok":false,"error":"request too large"})"));
  EXPECT_TRUE(c.ClosedSilently());
  stop = true;
  writer.join();
  // The single call belongs to the line of maximum length. The longer one was refused without
  // being parsed.
  EXPECT_EQ(h_.TakeCalls(), std::vector<std::string>{"Status(0)"});
}

TEST_F(ServerTest, ReadDeadlineOnlyWhileWaitingForALine) {
  // Only the read limit is short enough to matter here. The identity is kSlow, whose Up blocks
  // until the test opens the gate.
  Start({WithTimeouts(300ms, 30s, 1s), WithPeerUID([](int) -> base::Result<int64_t> { return kSlow; })});
  Client idle = Dial();
  Client partial = Dial();
  // An unfinished line does not extend the limit. When the limit passes, it is dropped and the
  // connection is closed without a reply, just like the idle one.
  ASSERT_TRUE(partial.Send(R"({"cmd":"sta)"));
  EXPECT_TRUE(idle.ClosedSilently());
  EXPECT_TRUE(partial.ClosedSilently());

  // A handler that outlasts the read limit still gets its reply written.
  Client slow = Dial();
  ASSERT_TRUE(slow.Send("{\"cmd\":\"up\"}\n"));
  h_.entered.Wait();
  // Twice the read limit passes inside the handler. If the limit ran during a call as well, the
  // connection would be gone before the reply.
  std::this_thread::sleep_for(600ms);
  h_.gate.Close();
  EXPECT_EQ(slow.Line(), std::optional<std::string>(R"({"ok":true,"status":)" + std::string(kView) + "}"));
}

TEST_F(ServerTest, ManyClientsAtOnce) {
  Start();
  // More connections than one user may have. They are root's, and root has no limit per user.
  constexpr int kClients = 40, kRequests = 25;
  std::atomic<int> good{0};
  {
    // The jthreads are joined when this block ends, so the counter is final when it is compared.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        Client c;
        if (!c.Dial(path_)) return;
        for (int j = 0; j < kRequests; ++j) {
          // The two kinds of request alternate, and neighbouring clients are out of step. A reply
          // that reached the wrong connection or came out of order would therefore often differ
          // from the one wanted.
          bool up = (i + j) % 2 == 0;
          std::string want = up ? R"({"ok":true,"status":)" + std::string(kView) + "}"
                                : R"({"ok":true,"data":{"count":0,"next_page":0,"items":[]}})";
          if (c.Ask(up ? R"({"cmd":"up"})" : R"({"cmd":"notifications","data":{"page":3}})") == want) ++good;
        }
      });
  }
  EXPECT_EQ(good.load(), kClients * kRequests);
}

TEST_F(ServerTest, ShutdownClosesConnectionsAndWaitsForHandlers) {
  // Taken before the server starts and compared at the end, to show that neither its own thread
  // nor a connection's is left over.
  int before = ThreadCount();
  std::atomic<int64_t> uid{0};
  Start({WithPeerUID([&](int) -> base::Result<int64_t> { return uid.load(); })});
  std::vector<Client> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(Dial());
    // The answer also proves that the connection was accepted as root before uid is changed below.
    ASSERT_EQ(idle.back().Ask(R"({"cmd":"status"})"), R"({"ok":true,"status":)" + std::string(kView) + "}");
  }
  uid = kSlow;
  Client busy = Dial();
  ASSERT_TRUE(busy.Send("{\"cmd\":\"up\"}\n"));
  h_.entered.Wait();

  listener_->Close();
  struct stat st {};
  // Closing the listener has to remove the socket file as well, so the late client finds nothing
  // to connect to.
  EXPECT_NE(::lstat(path_.c_str(), &st), 0) << "socket file left behind";
  Client late;
  EXPECT_FALSE(late.Dial(path_));
  // The threads of these connections were waiting for a line. They end because Run shuts the
  // sockets down, long before a read limit could pass.
  for (auto& c : idle) EXPECT_TRUE(c.ClosedSilently());
  // The running handler holds Serve until it returns.
  EXPECT_FALSE(served_.load());
  // Shutting a connection down does not interrupt a handler. Up is still waiting at the gate, and
  // Serve has to wait with it.
  EXPECT_EQ(h_.Active(), 1);
  h_.gate.Close();
  // Joining makes it certain that Serve has returned and that serveErr_ can be read without a
  // race.
  server_.join();
  EXPECT_TRUE(served_.load());
  EXPECT_FALSE(serveErr_) << serveErr_.text();
  EXPECT_EQ(h_.Active(), 0);
  // Its reply could not be written: the connection was shut.
  EXPECT_TRUE(busy.ClosedSilently());
  EXPECT_EQ(ThreadCount(), before);
}

TEST_F(ServerTest, ServeReturnsAtOnceForAClosedListener) {
  auto l = Listen(path_, "");
  ASSERT_TRUE(l);
  (*l)->Close();
  // Called on the test's own thread, so a Serve that failed to notice the earlier close would hang
  // the test. An empty error is expected, because a closed listener is the normal end.
  EXPECT_FALSE(Serve(**l, h_));
}

}  // namespace
}  // namespace tessolink::ctl
