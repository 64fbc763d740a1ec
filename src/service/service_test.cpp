// The service against the management-server double (the real tl-mgmt-server program on loopback,
// reached over HTTPS through the real client) and a tunnel manager that the tests drive by hand.
// State lives in fresh temporary directories; every check looks at the files the service leaves.

#include "service/service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "awgcfg/awgcfg.h"
#include "base/strings.h"
#include "keys/keys.h"
#include "proto/errors.h"
#include "store/store.h"
#include "base/testutil.h"
#include "testmgmt.h"
#include "users/users.h"

namespace tessolink::service {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using base::testutil::Exists;
using base::testutil::Mode;
using base::testutil::ReadFile;
using base::testutil::TempDir;
using namespace std::chrono_literals;

// These ids appear as plain text in the expected log lines, such as "uid 1000 login ok" and "uid
// 1001 backend logout skipped ...", so a change here breaks those checks. Root's 0 is a real owner
// id as well: it may stop another user's tunnel, and its directory is where ImportConfig puts the
// configuration.
constexpr int64_t kAlice = 1000;
constexpr int64_t kBob = 1001;
constexpr int64_t kRoot = 0;
// Start hands this to the service, and the tests work out users::DeviceUUID(kMachineID, uid)
// themselves to compare it with the device id that the server received.
constexpr const char* kMachineID = "0123456789abcdef0123456789abcdef";
// A gateway key of the bytes 1..32.
constexpr const char* kGwKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
// The same 32 bytes as kGwKey in hex. The status view reports both forms for one gateway, so the
// two constants have to change together.
constexpr const char* kGwKeyHex = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

json gatewaysFor(const std::string& ip) {
  return json{{"device_internal_ip", ip},
              {"DNS", "10.0.0.1"},
              {"awg", {{"s1", 0}, {"s2", 0}, {"h1", 1}, {"h2", 2}, {"h3", 3}, {"h4", 4}}},
              {"vpn_gateways",
               json::array({{{"server_name", "gw1"},
                             {"server_public_key", kGwKey},
                             {"server_uri", "192.0.2.1:51820"},
                             {"allowed_ips", "10.0.0.0/8"}}})}};
}

// Most accounts stand for a case: alice and bob are plain users, carol must change her password,
// dave has no gateways, mallory is refused with the right password, and erin has no password, just
// one identity per sign-in provider. Tests alter these accounts through control calls, and the
// reset in SetUp comes before each test.
json scenario() {
  return json{
      {"content", json::array({{{"id", 1}, {"created_at", "2026-01-01T00:00:00Z"}, {"file_name", "a.pdf"},
                                {"attachment", "media/a.pdf"}, {"file_size", "1 KB"}}})},
      {"notifications", json::array({{{"id", 7}, {"announcement_id", 70}, {"announcement_type", "info"},
                                      {"title", "t"}, {"message", "m"}, {"created_at", "2026-01-01T00:00:00Z"}}})},
      {"users",
       json::array({
           {{"username", "alice"}, {"password", "alice-pw"}, {"gateways", gatewaysFor("10.0.0.5/32")},
            {"profile", {{"email", "alice@example.org"}}}},
           {{"username", "bob"}, {"password", "bob-pw"}, {"gateways", gatewaysFor("10.0.0.6/32")}},
           {{"username", "carol"}, {"password", "carol-pw"}, {"reset_password_required", true},
            {"gateways", gatewaysFor("10.0.0.7/32")}},
           {{"username", "dave"}, {"password", "dave-pw"}},
           {{"username", "mallory"}, {"password", "mallory-pw"}, {"refused", true}},
           {{"username", "erin"},
            {"sso", json::array({{{"provider", "google"}, {"subject", "erin-sub"}},
                                 {{"provider", "entra"}, {"subject", "erin-oid"}}})},
            {"gateways", gatewaysFor("10.0.0.8/32")}},
       })}};
}

// ---- the management-server double, one process for the whole binary

class MgmtServer {
 public:
  // ASSERT_TRUE returns from the enclosing function, which gtest allows only in a void one, so a
  // failed start is reported as a test failure instead of a return value.
  void Start() {
    dir_ = std::make_unique<TempDir>();
    ASSERT_TRUE(double_.Start(dir_->path(), scenario().dump()));
  }
  void Stop() { double_.Stop(); }

  std::string CA() const { return double_.CA(); }
  int HTTPSPort() const { return double_.HTTPSPort(); }
  int HTTPPort() const { return double_.HTTPPort(); }

  // Sends one request to the double's plain HTTP port. A transport failure records a test failure
  // and gives null; a status of 300 or more records one too, but the body is still parsed. A null
  // body is sent as "{}".
  json Control(const std::string& method, const std::string& path, const json& body = nullptr) {
    httplib::Client c("127.0.0.1", HTTPPort());
    c.set_read_timeout(10, 0);
    httplib::Headers h{{"X-Mgmt-Control", "1"}};
    httplib::Result r = method == "GET"      ? c.Get(path.c_str(), h)
                        : method == "DELETE" ? c.Delete(path.c_str(), h)
                                             : c.Post(path.c_str(), h, body.is_null() ? "{}" : body.dump(),
                                                      "application/json");
    if (!r) {
      ADD_FAILURE() << "control " << path << " failed";
      return nullptr;
    }
    EXPECT_LT(r->status, 300) << path << ": " << r->body;
    // With exceptions switched off, a reply that is not JSON gives a discarded value here instead
    // of throwing.
    return json::parse(r->body, nullptr, false);
  }
  void Reset() { Control("POST", "/__control/reset"); }
  void Fault(const json& f) { Control("POST", "/__control/faults", f); }
  // The element is copied out of the temporary reply before that goes away. After a failed Control
  // the reply is null and so is the result; a loop over it runs zero times, and the failure is
  // already recorded by then.
  json Requests() { return Control("GET", "/__control/requests")["requests"]; }
  // Compares the whole path and keeps the server's order, so tests may take the first entry or
  // back() as well as count.
  std::vector<json> RequestsTo(const std::string& path) {
    std::vector<json> out;
    for (auto& r : Requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // The server's own record of an account, fetched anew at each call, or null for an unknown name.
  // Tests use it to see what a request changed on the server and not just what the service
  // reported.
  json User(const std::string& name) {
    json state = Control("GET", "/__control/state");
    for (auto& u : state["users"])
      if (u["username"] == name) return u;
    return nullptr;
  }

 private:
  // Declared before double_ and so destroyed after it: the directory stays in place for as long as
  // the double that was started in it.
  std::unique_ptr<TempDir> dir_;
  testmgmt::Double double_;
};

// Null until ServerEnv::SetUp runs, which gtest does before the first test. Code that runs during
// static initialization must not use it.
MgmtServer* g_server = nullptr;

class ServerEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // The pointer is set before Start, because a failed ASSERT inside Start returns from Start
    // alone and TearDown calls Stop through this pointer either way.
    g_server = new MgmtServer;
    g_server->Start();
  }
  void TearDown() override {
    g_server->Stop();
    delete g_server;
    g_server = nullptr;
  }
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// gtest takes ownership of the object, so nothing here deletes it; the variable exists for that
// side effect alone.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new ServerEnv);

// ---- the connection manager stand-in

class FakeManager final : public TunnelManager {
 public:
  // Settings the tests change.
  std::mutex mu;
  // The record that Status hands out, in the field order state, health, message, since, peers,
  // error. Down puts back these same values, which also drops the error and the peers of an
  // earlier run.
  proto::Status st{"STOPPED", "NOT_STARTED", "", {}, std::nullopt, ""};
  // Makes SetProfile refuse although nothing is live, a case that the state alone cannot produce.
  bool refuseSwitch = false;
  base::Error upErr;                   // Up fails with this ...
  std::string upErrState = "FAILED";   // ... and leaves this state
  std::string upOkState = "STARTED";   // state after an Up without error
  std::function<void()> onStatus;      // runs inside Status, after the record was read

  // What happened.
  int ups = 0, downs = 0, restores = 0, closes = 0, switches = 0;
  // Directory of the last accepted switch. A refused SetProfile leaves it as it was, so it tells
  // whose profile the manager really holds.
  std::string profileDir;
  // The public half of the pair that the key loader delivered at the last start. Comparing it with
  // a user's public.key shows whose key the tunnel was started with.
  std::string loadedPublicKey;

  // Unlike Down, this leaves the stored desired state alone. RestoreBringsBackTheRecordedOwner
  // needs that: after a close the file still says "up", and a new manager acts on it.
  void Close() override {
    std::scoped_lock l(mu);
    closes++;
    st.state = "STOPPED";
  }
  // Counts the call even when no profile was set, and then succeeds without writing anything. With
  // a profile it stores the desired state, which the tests read back as "down\n".
  base::Error Down() override {
    std::scoped_lock l(mu);
    downs++;
    st = proto::Status{"STOPPED", "NOT_STARTED", "", {}, std::nullopt, ""};
    if (store_) return store_->SetDesired(false);
    return {};
  }
  // Without a profile, or with a desired state of down, this succeeds and starts nothing.
  // Otherwise it takes the same path as Up but leaves ups alone, so a test can tell a restore from
  // a start.
  base::Error Restore() override {
    std::scoped_lock l(mu);
    restores++;
    if (!store_ || !store_->Desired()) return {};
    return upLocked();
  }
  // The counter goes up before the check, so switches includes refused calls. A live state refuses
  // any profile, even the one already set; FAILED and STOPPED accept a new one.
  bool SetProfile(store::Store s, manager::KeyLoader k) override {
    std::scoped_lock l(mu);
    switches++;
    if (refuseSwitch || st.state == "STARTING" || st.state == "STARTED") return false;
    profileDir = s.Dir;
    store_ = std::move(s);
    keys_ = std::move(k);
    return true;
  }
  // The record is copied under mu, and the hook runs after mu is released, because it may call
  // Service::Up, which comes back into this object and locks mu again. The caller then gets the
  // record from before the hook, which is how a test produces an outdated reading.
  proto::Status Status() override {
    proto::Status out;
    std::function<void()> hook;
    {
      std::scoped_lock l(mu);
      out = st;
      // Taking the hook out makes it run once: a Status call made from inside the hook finds it
      // empty and does not recurse.
      hook = std::exchange(onStatus, nullptr);
    }
    if (hook) hook();
    return out;
  }
  base::Error Up() override {
    std::scoped_lock l(mu);
    ups++;
    return upLocked();
  }
  void SetState(const std::string& state) {
    std::scoped_lock l(mu);
    st.state = state;
  }

 private:
  // Expects mu to be held. The order matters to the tests: a missing profile or configuration and
  // a key failure are reported before upErr is looked at. Without a usable configuration the state
  // becomes STOPPED, and the store's error goes back to the service, which turns it into
  // "reconfigure_needed".
  base::Error upLocked() {
    if (!store_) return base::New("no profile");
    auto cfg = store_->LoadConfig();
    if (!cfg) {
      st.state = "STOPPED";
      return cfg.error();
    }
    keys::Pair p;
    if (base::Error e = keys_(p)) return e;
    loadedPublicKey = p.Public;
    if (upErr) {
      // An error does not have to mean a dead tunnel. With upErrState "STARTED" the run is live,
      // the desired state is stored as up and the error is still returned; with "FAILED" the
      // desired file is not touched.
      st.state = upErrState;
      if (st.state == "STARTED") store_->SetDesired(true);
      return upErr;
    }
    // With upOkState "STOPPED" a start reports success although nothing is live afterwards, which
    // OwnerRecordFailureNeverLeavesAnUnownedTunnel uses.
    st.state = upOkState;
    st.health = "NEVER_CONNECTED";
    st.message = "tunnel up";
    st.since = base::FromUnix(1770000000, 0);
    // One peer is enough to tell the views apart: the owner's status keeps a list of one, while
    // others get a list that is present but empty.
    st.peers = std::vector<proto::Peer>{{kGwKeyHex, {}, 10, 20}};
    return store_->SetDesired(true);
  }
  // Empty until the first accepted SetProfile; until then Up fails with "no profile".
  std::optional<store::Store> store_;
  manager::KeyLoader keys_;
};

// ---- the clocks that the usage ticks read

// Each tick takes the next step when it reads the boot clock, which it does first; the wall clock
// answers that step's time from then on.
class ScriptedClock {
 public:
  // One usage tick's worth of time. Both clock values belong to the same moment, and they are set
  // apart from each other when a test steps the wall clock or plays a suspend.
  struct Step {
    base::Time wall;
    std::chrono::nanoseconds boot;    // time since boot
    std::function<void()> before;     // runs inside the boot clock's reading, before the tick reads anything else
  };
  // Takes one step for each reading. When the steps run out it keeps answering the last boot time,
  // so further ticks measure no elapsed time and book nothing while the test finishes.
  std::chrono::nanoseconds SinceBoot() {
    std::function<void()> f;
    std::chrono::nanoseconds at;
    {
      std::scoped_lock l(mu_);
      if (!steps_.empty()) {
        last_ = steps_.front().wall;
        boot_ = steps_.front().boot;
        f = std::move(steps_.front().before);
        steps_.pop_front();
      }
      at = boot_;
      calls_++;
    }
    // Runs with the lock released, so the hook may take its time or use other locks while Now and
    // Push stay usable. The tick has not yet looked at the tunnel state or the owner, so what the
    // hook changes counts for this same tick.
    if (f) f();
    cv_.notify_all();
    return at;
  }
  base::Time Now() {
    std::scoped_lock l(mu_);
    return last_;
  }
  void Push(base::Time wall, std::chrono::nanoseconds boot, std::function<void()> before = nullptr) {
    std::scoped_lock l(mu_);
    steps_.push_back({wall, boot, std::move(before)});
  }
  // Waits until every step was taken and one more reading followed (so the last tick has finished).
  bool WaitDrained(std::chrono::seconds limit) {
    // The last step is taken at the start of its tick, while the booking is still to come. One
    // more reading can come only from the next tick, and a single sampler thread runs them in
    // turn, so the last scripted tick is done by then. The limit applies to each of the two waits,
    // so the call can take up to twice as long.
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return steps_.empty(); })) return false;
    int after = calls_ + 1;
    return cv_.wait_for(l, limit, [&] { return calls_ >= after; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  // Noon UTC on Wednesday 2026-03-11, the answer of Now before any step was taken.
  base::Time last_ = base::FromUnix(1773230400, 0);
  std::chrono::nanoseconds boot_{0};
  int calls_ = 0;
};

// ---- the fixture

struct Options {
  bool insecure = false;
  // Time limit for one whole server call. It has to be shorter than a scripted delay for a test to
  // see a timeout, and longer when the delay is meant to be waited out: the 1500 ms delays fit
  // into these 10 s.
  std::chrono::milliseconds total{10000};
  // An hour between ticks keeps the sampler from booking time in tests that are not about usage;
  // the usage tests set one second.
  std::chrono::nanoseconds usageEvery = std::chrono::hours(1);
  std::function<base::Time()> now;
  std::function<std::chrono::nanoseconds()> sinceBoot;
};

// Gives each test an empty state root, its own fake manager and a freshly reset server double. The
// tests act through Service and then check three things behind its back: the files under root_,
// the requests the double recorded and the captured log lines.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_server->Reset();
    // Two missing levels below the temporary directory: the service makes them.
    root_ = tmp_ / "var/state";
  }
  // The service has to go first. Its log callback writes to logs_ under logMu_, and both are
  // declared after svc_, so plain member destruction would end them while the service still
  // existed.
  void TearDown() override { svc_.reset(); }

  // Ends the running service and builds a new one on the same root and the current mgr_, so a
  // second call in a test acts as a daemon restart: the files stay and what was in memory is lost.
  // A reference from an earlier Start is dead afterwards. For a fresh manager, replace mgr_ before
  // the call.
  Service& Start(Options o = {}) {
    svc_.reset();
    Deps d;
    d.Root = root_;
    d.Manager = mgr_;
    std::string ca = g_server->CA();
    auto total = o.total;
    // The service keeps this function and calls it after Start has returned, so the CA path and
    // the limit are captured by value. The double's CA file is passed as an extra one so that
    // HTTPS to the loopback server can be verified.
    d.NewAPI = [ca, total](const std::string& base) {
      api::Deps ad;
      ad.extraCAFile = ca;
      ad.limits.total = total;
      ad.limits.connect = std::chrono::milliseconds(2000);
      ad.limits.tls = std::chrono::milliseconds(2000);
      return WrapClient(api::NewWithProxy(base, "", ad));
    };
    d.AllowInsecureHTTP = o.insecure;
    d.MachineID = kMachineID;
    d.HostName = "testhost";
    d.OSName = "Test OS 1";
    d.Now = o.now;
    d.SinceBoot = o.sinceBoot;
    // The sampler thread may log too, which is why the list has a mutex of its own.
    d.Logf = [this](const std::string& line) {
      std::scoped_lock l(logMu_);
      logs_.push_back(line);
    };
    d.UsageEvery = o.usageEvery;
    svc_ = std::make_unique<Service>(std::move(d));
    return *svc_;
  }

  std::string Domain() const { return fmt::format("https://127.0.0.1:{}", g_server->HTTPSPort()); }
  std::string Dir(int64_t uid) const { return users::Dir(root_, uid); }
  std::string File(int64_t uid, const std::string& name) const { return Dir(uid) + "/" + name; }
  std::string SessionBytes(int64_t uid) const { return ReadFile(File(uid, "session.json")); }
  // Reads the file directly, not through Service::Session, so a test sees the tokens themselves. A
  // load error records a test failure and gives an empty session.
  users::Session StoredSession(int64_t uid) const {
    auto s = users::SessionStore(Dir(uid)).Load();
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? *s : users::Session{};
  }
  // An empty optional means no owner record. Root's id 0 is a value like any other, so
  // EXPECT_FALSE(Owner()) fails when root owns the tunnel.
  std::optional<int64_t> Owner() const { return users::ReadOwner(root_); }
  // A user directory made the way the daemon makes them.
  void MakeUser(int64_t uid) {
    // create_directories leaves the mode to the process umask, so the chmod after it sets 0700,
    // the mode that the service gives the root when it creates it.
    fs::create_directories(root_);
    ::chmod(root_.c_str(), 0700);
    auto d = users::Ensure(root_, uid);
    ASSERT_TRUE(d) << d.error().text();
  }

  // A failed ASSERT leaves this helper but not the test that called it, so the test goes on and
  // may report follow-up failures. The first message is the one to read.
  void SignIn(int64_t uid, const std::string& user, const std::string& pw) {
    auto r = svc_->Login(uid, Domain(), user, pw);
    ASSERT_TRUE(r) << r.error().text();
  }
  void Connected(int64_t uid, const std::string& user, const std::string& pw) {
    SignIn(uid, user, pw);
    base::Error e = svc_->Connect(uid);
    ASSERT_FALSE(e) << e.text();
  }

  // Matches the whole line, not a part of it. The list is not cleared when a service is restarted,
  // so a line from an earlier service in the same test counts as well.
  bool Logged(const std::string& line) {
    std::scoped_lock l(logMu_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }
  std::string AllLogs() {
    std::scoped_lock l(logMu_);
    std::string out;
    for (auto& s : logs_) out += s + "\n";
    return out;
  }

  // A valid configuration text as a connect would store it.
  static std::string ConfigText(const std::string& ip = "10.0.0.5/32") {
    // Goes through the same decode and normalize steps as a gateway reply, but with fixed junk
    // values, so the same address gives the same text. EXPECT is used because gtest's ASSERT
    // cannot leave a function that returns a value.
    auto data = awgcfg::DecodeGatewaysData(gatewaysFor(ip));
    EXPECT_TRUE(data);
    auto text = awgcfg::Normalize(*data, awgcfg::Junk{4, 40, 70});
    EXPECT_TRUE(text) << text.error().text();
    return *text;
  }

  TempDir tmp_;
  std::string root_;
  std::shared_ptr<FakeManager> mgr_ = std::make_shared<FakeManager>();
  std::unique_ptr<Service> svc_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

// Success gets a text of its own, so a comparison with an expected error message fails readably
// when a call unexpectedly succeeds.
std::string ErrText(const base::Error& e) { return e ? e.text() : "<no error>"; }
template <typename T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "<no error>" : r.error().text();
}

// ---- sign-in

TEST_F(ServiceTest, LoginStoresSessionHashesPasswordAndMakesStateDirs) {
  auto& svc = Start();
  auto out = svc.Login(kAlice, Domain(), "alice", "alice-pw");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->username, "alice");
  EXPECT_FALSE(out->resetRequired);

  // Both missing levels of the state root are checked, since a parent directory created with a
  // wider mode would be easy to overlook.
  EXPECT_EQ(Mode(root_), 0700);
  EXPECT_EQ(Mode(tmp_ / "var"), 0700);
  EXPECT_EQ(Mode(Dir(kAlice)), 0700);
  EXPECT_EQ(Mode(File(kAlice, "session.json")), 0600);
  users::Session s = StoredSession(kAlice);
  EXPECT_EQ(s.Domain, Domain());
  EXPECT_EQ(s.Username, "alice");
  EXPECT_TRUE(s.AuthToken.starts_with("at_"));
  EXPECT_TRUE(s.RefreshToken.starts_with("rt_"));
  EXPECT_EQ(s.Provider, "");
  EXPECT_TRUE(Exists(File(kAlice, "public.key")));
  EXPECT_TRUE(Logged("uid 1000 login ok"));

  auto reqs = g_server->RequestsTo("/api/users/mobile/login/");
  ASSERT_EQ(reqs.size(), 1u);
  json body = json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body["password"], testmgmt::Sha512Hex("alice-pw"));
  EXPECT_EQ(body["client_ip"], "0.0.0.0");
  EXPECT_EQ(reqs[0]["body"].get<std::string>().find("alice-pw"), std::string::npos);

  proto::SessionInfo info = svc.Session(kAlice);
  EXPECT_TRUE(info.signedIn);
  EXPECT_EQ(info.username, "alice");
  EXPECT_EQ(info.domain, Domain());
  EXPECT_FALSE(svc.Session(kBob).signedIn);
}

TEST_F(ServiceTest, FailedLoginKeepsThePreviousSession) {
  auto& svc = Start();
  SignIn(kAlice, "alice", "alice-pw");
  std::string before = SessionBytes(kAlice);
  // A successful sign-in replaces the key pair of a user without a live tunnel. Comparing the key
  // file as well as the session shows that this waits until the server has accepted the account.
  std::string keyBefore = ReadFile(File(kAlice, "public.key"));
  struct Case {
    std::string user, pw, want;
  } cases[] = {
      {"alice", "wrong", "invalid username or password"},
      {"nobody", "x", "invalid username or password"},
      {"mallory", "mallory-pw", "invalid username or password"},  // refused account (403)
  };
  // A wrong password, an unknown name and a refused account end in the same text, so the reply
  // does not tell the caller which account names exist.
  for (const auto& c : cases) {
    auto r = svc.Login(kAlice, Domain(), c.user, c.pw);
    EXPECT_EQ(ErrText(r), c.want) << c.user;
  }
  EXPECT_TRUE(Logged("uid 1000 login failed"));
  EXPECT_EQ(SessionBytes(kAlice), before);
  EXPECT_EQ(ReadFile(File(kAlice, "public.key")), keyBefore);
}

TEST_F(ServiceTest, LoginReplyWithoutUserNameStoresTheTypedOne) {
  auto& svc = Start();
  g_server->Fault({{"path", "/api/users/mobile/login/"},
                   {"json",
                    {{"success", true},
                     {"message", ""},
                     {"data", {{"user", nullptr}, {"auth_token", "at_fixed"}, {"refresh_token", "rt_fixed"}}}}}});
  auto r = svc.Login(kAlice, Domain(), "Typed.Name", "whatever");
  ASSERT_TRUE(r) << r.error().text();
  // The typed name is kept letter for letter, capitals and dot included, because this reply offers
  // nothing to replace it with.
  EXPECT_EQ(r->username, "Typed.Name");
  EXPECT_EQ(StoredSession(kAlice).Username, "Typed.Name");
}

TEST_F(ServiceTest, SignInToAnotherServerNeedsLogoutUnlessTheTokenWasRejected) {
  auto& svc = Start();
  SignIn(kAlice, "alice", "alice-pw");
  // Same machine and port under another name, so the double would accept this sign-in. The refusal
  // therefore comes from comparing the stored address with the new one.
  std::string other = fmt::format("https://localhost:{}", g_server->HTTPSPort());
  EXPECT_EQ(ErrText(svc.Login(kAlice, other, "alice", "alice-pw")),
            "already signed in to another server: run \"tessolink logout\" first");
  EXPECT_EQ(ErrText(svc.LoginSSO(kAlice, other, "google", testmgmt::UnsignedIDToken("erin-sub"))),
            "already signed in to another server: run \"tessolink logout\" first");
  // Same server again replaces the session.
  SignIn(kAlice, "alice", "alice-pw");
  // The first sign-in and the repeated one. The refused password sign-in in between did not reach
  // the server.
  EXPECT_EQ(g_server->RequestsTo("/api/users/mobile/login/").size(), 2u);

  // The server ends the token: the next call clears it, and the other server is allowed.
  g_server->Control("POST", "/__control/users/alice", {{"revoke_tokens", true}});
  EXPECT_EQ(ErrText(svc.Profile(kAlice)), "login_required");
  users::Session s = StoredSession(kAlice);
  EXPECT_EQ(s.AuthToken, "");
  EXPECT_EQ(s.RefreshToken, "");
  EXPECT_EQ(s.Username, "alice");
  EXPECT_TRUE(Logged("uid 1000 profile: session rejected, login required"));
  // Name and address outlive the rejected token, so a client can still show who was signed in and
  // where. Signed in is false because the tokens are empty, and that is also what lets the sign-in
  // to the other server through below.
  proto::SessionInfo info = svc.Session(kAlice);
  EXPECT_FALSE(info.signedIn);
  EXPECT_EQ(info.username, "alice");
  EXPECT_EQ(info.domain, Domain());

  auto r = svc.Login(kAlice, other, "alice", "alice-pw");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(StoredSession(kAlice).Domain, other);
}

TEST_F(ServiceTest, BadServerAddressIsRefusedBeforeAnyCall) {
  auto& svc = Start();
  // An unsupported scheme, and plain HTTP to a port that does answer. The second is refused
  // because the service was started without AllowInsecureHTTP, and no request may reach the
  // double.
  for (std::string d : {std::string("ftp://example.org"), fmt::format("http://127.0.0.1:{}", g_server->HTTPPort())}) {
    auto r = svc.Login(kAlice, d, "alice", "alice-pw");
    EXPECT_FALSE(r) << d;
  }
  EXPECT_TRUE(g_server->Requests().empty());
  EXPECT_FALSE(Exists(File(kAlice, "session.json")));
}

TEST_F(ServiceTest, SignInRotatesTheKeyExceptForTheLiveOwner) {
  Start();
  Connected(kAlice, "alice", "alice-pw");
  SignIn(kBob, "bob", "bob-pw");
  // Alice is now the recorded owner with a STARTED tunnel, while bob is signed in but runs
  // nothing. The server registered alice's public key when she connected, so replacing it under
  // the running tunnel would part the two sides.
  std::string aliceKey = ReadFile(File(kAlice, "public.key"));
  std::string bobKey = ReadFile(File(kBob, "public.key"));
  ASSERT_FALSE(aliceKey.empty());
  ASSERT_FALSE(bobKey.empty());

  // The owner of the running tunnel keeps the key it runs with; anyone else gets a new one.
  SignIn(kAlice, "alice", "alice-pw");
  EXPECT_EQ(ReadFile(File(kAlice, "public.key")), aliceKey);
  SignIn(kBob, "bob", "bob-pw");
  EXPECT_NE(ReadFile(File(kBob, "public.key")), bobKey);

  // Not live any more (the tunnel failed): the owner's next sign-in rotates too.
  mgr_->SetState("FAILED");
  SignIn(kAlice, "alice", "alice-pw");
  EXPECT_NE(ReadFile(File(kAlice, "public.key")), aliceKey);
  EXPECT_TRUE(keys::LoadOrCreate(Dir(kAlice)));  // still a consistent pair
}

// ---- browser sign-in

TEST_F(ServiceTest, LoginSSOChecksComeFirstAndNeverReachTheServer) {
  auto& svc = Start();
  // 4000 + 1 + 4000 + 1 + 193 = 8195 bytes, three above kMaxIDToken. The text has a valid shape,
  // as the jwtShaped check at the end shows, so its length is the only reason to refuse it.
  std::string big = std::string(4000, 'a') + "." + std::string(4000, 'b') + "." + std::string(193, 'c');
  ASSERT_EQ(big.size(), 8195u);
  // Provider names are matched with case, so "Google" is unknown. The shape cases cover a padding
  // sign, an empty part, four parts, two parts, a plus sign, non-ASCII bytes and an empty text.
  struct Case {
    std::string provider, token, want;
  } cases[] = {
      {"github", testmgmt::UnsignedIDToken("erin-sub"), "unknown sign-in provider"},
      {"Google", testmgmt::UnsignedIDToken("erin-sub"), "unknown sign-in provider"},
      {"google", big, "id token too large"},
      {"google", "aGVhZA.cGF5bG9hZA=.c2ln", "invalid id token"},
      {"google", "a..c", "invalid id token"},
      {"google", "a.b.c.d", "invalid id token"},
      {"google", "a.b", "invalid id token"},
      {"entra", "a.b.c+", "invalid id token"},
      {"entra", "a.b.\xc3\xa9", "invalid id token"},
      {"entra", "", "invalid id token"},
  };
  // A slow call holds the service lock meanwhile: the checks must not wait for it.
  g_server->Fault({{"path", "/api/users/mobile/profile-info/"}, {"delay_ms", 1500}});
  SignIn(kBob, "bob", "bob-pw");
  // Drops the record of bob's sign-in, so the loop below waits for the profile request itself.
  // Once the double has recorded that, the slow call is certain to hold the service lock.
  g_server->Control("DELETE", "/__control/requests");
  auto slow = std::async(std::launch::async, [&] { return svc.Profile(kBob); });
  while (g_server->RequestsTo("/api/users/mobile/profile-info/").empty()) std::this_thread::sleep_for(5ms);
  for (const auto& c : cases) EXPECT_EQ(ErrText(svc.LoginSSO(kAlice, Domain(), c.provider, c.token)), c.want) << c.token;
  // Had the checks queued for the service lock, they could not have ended before the 1500 ms
  // profile call did, and that call would be ready by now.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the checks waited for the service lock";
  EXPECT_TRUE(slow.get());
  EXPECT_EQ(g_server->Requests().size(), 1u);  // the profile call only
  EXPECT_FALSE(Exists(File(kAlice, "session.json")));
  EXPECT_TRUE(jwtShaped(big));
  EXPECT_TRUE(jwtShaped("A-z_0.9.x"));
}

TEST_F(ServiceTest, LoginSSOStoresProviderAndNeverTheToken) {
  auto& svc = Start();
  // Two daemon users sign in to the same account, erin, through different providers. Each provider
  // has its own identity and its own path on the server.
  struct Case {
    int64_t uid;
    std::string provider, sub, path;
  } cases[] = {{kAlice, "google", "erin-sub", "/api/users/gsuite/login/"},
               {kBob, "entra", "erin-oid", "/api/users/entra/login/"}};
  for (const auto& c : cases) {
    std::string token = testmgmt::UnsignedIDToken(c.sub);
    auto r = svc.LoginSSO(c.uid, Domain(), c.provider, token);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->username, "erin");
    EXPECT_FALSE(r->resetRequired);
    users::Session s = StoredSession(c.uid);
    EXPECT_EQ(s.Provider, c.provider);
    EXPECT_EQ(s.Username, "erin");
    EXPECT_EQ(svc.Session(c.uid).provider, c.provider);
    // The id token is needed for the one request only, so neither the session file nor any log
    // line may contain it.
    EXPECT_EQ(SessionBytes(c.uid).find(token), std::string::npos);
    EXPECT_EQ(AllLogs().find(token), std::string::npos);
    EXPECT_TRUE(Logged(fmt::format("uid {} login ({}) ok", c.uid, c.provider)));
    EXPECT_EQ(g_server->RequestsTo(c.path).size(), 1u);
  }
}

TEST_F(ServiceTest, LoginSSOFailuresLeaveThePreviousSession) {
  auto& svc = Start();
  ASSERT_TRUE(svc.LoginSSO(kAlice, Domain(), "google", testmgmt::UnsignedIDToken("erin-sub")));
  std::string before = SessionBytes(kAlice);

  // Unknown identity: 401.
  EXPECT_EQ(ErrText(svc.LoginSSO(kAlice, Domain(), "google", testmgmt::UnsignedIDToken("nobody"))),
            "the server did not accept this account");
  EXPECT_TRUE(Logged("uid 1000 login (google) failed"));
  // The server wants a password change: refused, nothing stored.
  g_server->Control("POST", "/__control/users/erin", {{"reset_password_required", true}});
  EXPECT_EQ(ErrText(svc.LoginSSO(kAlice, Domain(), "google", testmgmt::UnsignedIDToken("erin-sub"))),
            "the server requires a password change for this account: sign in with your password");
  EXPECT_TRUE(Logged("uid 1000 login (google) refused: server asks for a password change"));
  // Neither the rejected identity nor the refused password change touched the file; bytes are
  // compared so that a rewrite with changed content would show.
  EXPECT_EQ(SessionBytes(kAlice), before);
  // Nothing stored for a user without a session either.
  EXPECT_FALSE(svc.LoginSSO(kBob, Domain(), "entra", testmgmt::UnsignedIDToken("erin-oid")));
  EXPECT_FALSE(Exists(File(kBob, "session.json")));
}

TEST_F(ServiceTest, LoginSSOReplyWithoutUserNameStoresAnEmptyOne) {
  auto& svc = Start();
  g_server->Fault({{"path", "/api/users/entra/login/"},
                   {"json", {{"success", true}, {"data", {{"auth_token", "at_x"}, {"refresh_token", "rt_x"}}}}}});
  auto r = svc.LoginSSO(kAlice, Domain(), "entra", "a.b.c");
  ASSERT_TRUE(r) << r.error().text();
  // Browser sign-in has no typed name to fall back on, unlike the password sign-in above. The name
  // stays empty and the user still counts as signed in, because that depends on the tokens.
  EXPECT_EQ(r->username, "");
  EXPECT_EQ(StoredSession(kAlice).Username, "");
  EXPECT_TRUE(svc.Session(kAlice).signedIn);
}

// ---- account requests

TEST_F(ServiceTest, AccountRequestsUseTheStoredToken) {
  auto& svc = Start();
  SignIn(kAlice, "alice", "alice-pw");
  std::string token = StoredSession(kAlice).AuthToken;

  auto p = svc.Profile(kAlice);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->username, "alice");
  EXPECT_EQ(p->email, "alice@example.org");

  auto c = svc.Content(kAlice, 1);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->count, 1);
  ASSERT_EQ(c->items.size(), 1u);
  EXPECT_EQ(c->items[0].fileName, "a.pdf");

  auto n = svc.Notifications(kAlice, 1);
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(n->items.size(), 1u);
  EXPECT_EQ(n->items[0].announcementId, 70);
  auto reqs = g_server->RequestsTo("/api/notifications-and-alerts/mobile/get-notifications/");
  ASSERT_EQ(reqs.size(), 1u);
  // The device id belongs to machine and user together, so two users of one computer are two
  // devices to the server. The double records each query parameter as a list, hence the index.
  EXPECT_EQ(reqs[0]["params"]["device_uuid"][0], users::DeviceUUID(kMachineID, kAlice));
  // Headers are recorded as pairs of name and value. The flag stays false when the header is
  // missing, so a request without a token fails the check as well.
  bool bearer = false;
  for (auto& h : reqs[0]["headers"])
    if (h[0] == "Authorization") bearer = h[1] == "Bearer " + token;
  EXPECT_TRUE(bearer);

  // A page past the end is the server's error, passed on.
  EXPECT_EQ(ErrText(svc.Content(kAlice, 5)), "server returned HTTP 404");
}

TEST_F(ServiceTest, PageOutOfRangeComesBeforeTheSessionAndTheLock) {
  auto& svc = Start();
  // The accepted range is 1 to 10000, tried here just outside both ends. Nobody is signed in, so
  // getting the range error and not "login_required" shows which check comes first.
  for (int64_t page : {int64_t{0}, int64_t{-1}, int64_t{10001}}) {
    EXPECT_EQ(ErrText(svc.Content(kAlice, page)), "page out of range");
    EXPECT_EQ(ErrText(svc.Notifications(kAlice, page)), "page out of range");
  }
  // The upper limit itself passes the range check, and the call then stops at the missing session.
  EXPECT_EQ(ErrText(svc.Content(kAlice, 10000)), "login_required");
  EXPECT_TRUE(g_server->Requests().empty());
}

TEST_F(ServiceTest, WithoutSessionEveryAccountRequestNeedsLogin) {
  auto& svc = Start();
  EXPECT_EQ(ErrText(svc.Profile(kAlice)), "login_required");
  EXPECT_EQ(ErrText(svc.Content(kAlice, 1)), "login_required");
  EXPECT_EQ(ErrText(svc.Notifications(kAlice, 1)), "login_required");
  EXPECT_EQ(ErrText(svc.ChangePassword(kAlice, "a", "b")), "login_required");
  EXPECT_EQ(ErrText(svc.Connect(kAlice)), "login_required");
  // A corrupt session file is passed on as it is, and Session reports "not signed in".
  MakeUser(kAlice);
  base::testutil::WriteFile(File(kAlice, "session.json"), "{not json");
  EXPECT_NE(ErrText(svc.Profile(kAlice)).find("session.json is corrupt"), std::string::npos);
  EXPECT_FALSE(svc.Session(kAlice).signedIn);
  EXPECT_TRUE(Logged("uid 1000 session: stored session file is unreadable, corrupt or has insecure permissions; "
                     "reporting not signed in"));
  // An insecure one too.
  base::testutil::WriteFile(File(kAlice, "session.json"), users::EncodeSession({Domain(), "a", "t", "r", false, ""}), 0644);
  // The content is a complete session with tokens, but the file can be read by others, so its mode
  // alone makes Session report not signed in. Session returns no error value; the log is where the
  // reason goes.
  EXPECT_FALSE(svc.Session(kAlice).signedIn);
  EXPECT_TRUE(svc.Profile(kAlice).error());
  EXPECT_TRUE(g_server->Requests().empty());
}

TEST_F(ServiceTest, RejectedTokenClearsOnlyTheTokens) {
  auto& svc = Start();
  // The op is the name used in the log line. Connect appears as "register" because registering the
  // device is the first request it sends, so that is where a dead token is noticed.
  struct Case {
    std::string op;
    std::function<base::Error()> call;
  } cases[] = {
      {"profile", [&] { return svc.Profile(kAlice).error(); }},
      {"content", [&] { return svc.Content(kAlice, 1).error(); }},
      {"notifications", [&] { return svc.Notifications(kAlice, 1).error(); }},
      {"change password", [&] { return svc.ChangePassword(kAlice, "alice-pw", "new-pw"); }},
      {"register", [&] { return svc.Connect(kAlice); }},
  };
  for (auto& c : cases) {
    SignIn(kAlice, "alice", "alice-pw");
    g_server->Control("POST", "/__control/users/alice", {{"revoke_tokens", true}});
    EXPECT_EQ(ErrText(c.call()), "login_required") << c.op;
    users::Session s = StoredSession(kAlice);
    EXPECT_EQ(s.AuthToken, "") << c.op;
    EXPECT_EQ(s.Username, "alice") << c.op;
    EXPECT_EQ(s.Domain, Domain()) << c.op;
    EXPECT_TRUE(Logged(fmt::format("uid 1000 {}: session rejected, login required", c.op))) << c.op;
    // The second call has no token left to send and answers the same way from the stored session.
    EXPECT_EQ(ErrText(c.call()), "login_required") << c.op;
  }
  EXPECT_FALSE(Exists(File(kAlice, "config.json")));
  EXPECT_FALSE(Owner());
}

TEST_F(ServiceTest, ChangePasswordClearsTheResetFlag) {
  auto& svc = Start();
  auto r = svc.Login(kAlice, Domain(), "carol", "carol-pw");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->resetRequired);
  EXPECT_TRUE(svc.Session(kAlice).resetRequired);
  g_server->Control("DELETE", "/__control/requests");
  // The reset flag in the stored session blocks the connect locally; the empty request list shows
  // that the server was not asked.
  EXPECT_EQ(ErrText(svc.Connect(kAlice)), "password_change_required");
  EXPECT_TRUE(g_server->Requests().empty());

  base::Error e = svc.ChangePassword(kAlice, "wrong", "new-pw");
  EXPECT_NE(ErrText(e).find("Old password is incorrect."), std::string::npos) << ErrText(e);
  EXPECT_TRUE(Logged("uid 1000 change password failed"));
  // The server refused the old password, so the flag has to stay. Clearing it here would open
  // Connect although the password was not changed.
  EXPECT_TRUE(StoredSession(kAlice).ResetRequired);

  e = svc.ChangePassword(kAlice, "carol-pw", "new-pw");
  ASSERT_FALSE(e) << e.text();
  EXPECT_FALSE(StoredSession(kAlice).ResetRequired);
  EXPECT_TRUE(Logged("uid 1000 password changed"));
  // back() picks the accepted attempt, as the request with the wrong old password was recorded
  // before it.
  json body = json::parse(g_server->RequestsTo("/api/users/mobile/reset-password/").back()["body"].get<std::string>());
  EXPECT_EQ(body["old_password"], testmgmt::Sha512Hex("carol-pw"));
  EXPECT_EQ(body["new_password"], testmgmt::Sha512Hex("new-pw"));
  EXPECT_EQ(g_server->User("carol")["reset_password_required"], false);
  EXPECT_FALSE(svc.Connect(kAlice));
}

// ---- sign-out

TEST_F(ServiceTest, LogoutEndsTheServerSessionAndRemovesTheFile) {
  auto& svc = Start();
  SignIn(kAlice, "alice", "alice-pw");
  // Read before the call, since Logout removes the file that holds it.
  std::string refresh = StoredSession(kAlice).RefreshToken;
  ASSERT_FALSE(svc.Logout(kAlice));
  auto reqs = g_server->RequestsTo("/api/users/logout/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>())["refresh_token"], refresh);
  EXPECT_TRUE(g_server->User("alice")["sessions"].empty());
  EXPECT_FALSE(Exists(File(kAlice, "session.json")));
  EXPECT_TRUE(Logged("uid 1000 logged out"));
  // Alice has no tunnel here, so signing out must leave the connection manager alone.
  EXPECT_EQ(mgr_->downs, 0);

  // Again without a session, and with a failing server: still fine.
  EXPECT_FALSE(svc.Logout(kAlice));
  SignIn(kAlice, "alice", "alice-pw");
  g_server->Fault({{"path", "/api/users/logout/"}, {"status", 500}});
  // Sign-out is a local promise: the server's HTTP 500 is logged and ignored, and the session file
  // goes anyway.
  EXPECT_FALSE(svc.Logout(kAlice));
  EXPECT_TRUE(Logged("uid 1000 backend logout failed (ignored)"));
  EXPECT_FALSE(Exists(File(kAlice, "session.json")));
}

TEST_F(ServiceTest, LogoutByTheOwnerStopsTheTunnel) {
  auto& svc = Start();
  Connected(kAlice, "alice", "alice-pw");
  ASSERT_EQ(Owner(), kAlice);
  // Without a session too: the tunnel still stops.
  ASSERT_FALSE(users::SessionStore(Dir(kAlice)).Clear());
  ASSERT_FALSE(svc.Logout(kAlice));
  EXPECT_EQ(mgr_->downs, 1);
  EXPECT_FALSE(Owner());
  EXPECT_EQ(ReadFile(File(kAlice, "desired")), "down\n");
  EXPECT_TRUE(Logged("uid 1000 tunnel down"));
}

TEST_F(ServiceTest, TurningTheInsecureSwitchOffEndsHTTPSessions) {
  std::string http = fmt::format("http://127.0.0.1:{}", g_server->HTTPPort());
  Options on;
  on.insecure = true;
  Start(on);
  ASSERT_TRUE(svc_->Login(kAlice, http, "alice", "alice-pw"));
  ASSERT_TRUE(svc_->Login(kBob, http, "bob", "bob-pw"));
  EXPECT_TRUE(svc_->Session(kAlice).signedIn);

  // A restart on the same files with the switch at its default, off. Both users still have
  // complete sessions stored, with a plain HTTP address.
  auto& svc = Start();
  g_server->Control("DELETE", "/__control/requests");
  // Asked before Profile, while the tokens are still in the file: Session judges by the stored
  // address and changes nothing. The Profile call after it is what clears the tokens.
  proto::SessionInfo info = svc.Session(kAlice);
  EXPECT_FALSE(info.signedIn);
  EXPECT_EQ(info.domain, http);
  EXPECT_EQ(ErrText(svc.Profile(kAlice)), "login_required");
  EXPECT_EQ(StoredSession(kAlice).AuthToken, "");
  EXPECT_EQ(StoredSession(kAlice).Username, "alice");
  EXPECT_TRUE(Logged("uid 1000: stored server address is not allowed now (insecure); login required"));
  // Sign-out skips the server call.
  ASSERT_FALSE(svc.Logout(kBob));
  EXPECT_TRUE(Logged("uid 1001 backend logout skipped (insecure server address)"));
  EXPECT_TRUE(g_server->Requests().empty());
  EXPECT_FALSE(Exists(File(kBob, "session.json")));
}

// ---- connect, up, down

TEST_F(ServiceTest, ConnectRegistersFetchesStoresAndStarts) {
  auto& svc = Start();
  SignIn(kAlice, "alice", "alice-pw");
  ASSERT_FALSE(svc.Connect(kAlice));
  std::string uuid = users::DeviceUUID(kMachineID, kAlice);

  auto reg = g_server->RequestsTo("/api/devices/dump-device-info/");
  ASSERT_EQ(reg.size(), 1u);
  json info = json::parse(reg[0]["body"].get<std::string>());
  EXPECT_EQ(info["device_model"], "testhost");
  EXPECT_EQ(info["device_name"], "testhost");
  EXPECT_EQ(info["device_type"], "Linux");
  EXPECT_EQ(info["os"], "Test OS 1");
  EXPECT_EQ(info["ownership"], "tesso_link");
  EXPECT_EQ(info["uuid"], uuid);
  std::string pub(base::TrimSpace(ReadFile(File(kAlice, "public.key"))));
  auto alice = g_server->User("alice");
  // Ties the ends together: the key the server registered is the one in the user's key file, and
  // below also the one the tunnel was started with.
  ASSERT_EQ(alice["devices"].size(), 1u);
  EXPECT_EQ(alice["devices"][0]["device_public_key"], pub);

  EXPECT_EQ(mgr_->profileDir, Dir(kAlice));
  EXPECT_EQ(mgr_->loadedPublicKey, pub);  // the key loader reads the user's own pair
  EXPECT_EQ(Owner(), kAlice);
  EXPECT_EQ(Mode(root_ + "/owner"), 0600);
  EXPECT_EQ(Mode(File(kAlice, "config.json")), 0600);
  EXPECT_TRUE(Exists(File(kAlice, "junk.json")));
  EXPECT_EQ(ReadFile(File(kAlice, "desired")), "up\n");
  EXPECT_TRUE(Logged("uid 1000 connect ok"));
  auto cfg = store::Store{Dir(kAlice)}.LoadConfig();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->VpnGateways.size(), 1u);
  EXPECT_EQ(cfg->VpnGateways[0].ServerURI, "192.0.2.1:51820");

  View v = svc.Status(kAlice);
  EXPECT_EQ(v.owner, "you");
  EXPECT_EQ(v.status.state, "STARTED");
  EXPECT_EQ(v.myPublicKey, pub);
  EXPECT_EQ(v.deviceIp, "10.0.0.5");
  ASSERT_TRUE(v.gateways);
  ASSERT_EQ(v.gateways->size(), 1u);
  EXPECT_EQ((*v.gateways)[0].name, "gw1");
  EXPECT_EQ((*v.gateways)[0].publicKeyHex, kGwKeyHex);
  EXPECT_EQ((*v.gateways)[0].serverPublicKey, kGwKey);
  EXPECT_EQ((*v.gateways)[0].serverUri, "192.0.2.1:51820");

  // The junk values stay from one connect to the next.
  std::string junk = ReadFile(File(kAlice, "junk.json"));
  ASSERT_FALSE(svc.Down(kAlice));
  ASSERT_FALSE(svc.Connect(kAlice));
  // The second connect fetches and stores a new configuration but reuses the junk values drawn at
  // the first, so the bytes must match.
  EXPECT_EQ(ReadFile(File(kAlice, "junk.json")), junk);
}

TEST_F(ServiceTest, OneOwnerAtATime) {
  auto& svc = Start();
  Connected(kAlice, "alice", "alice-pw");
  SignIn(kBob, "bob", "bob-pw");
  g_server->Control("DELETE", "/__control/requests");

  EXPECT_EQ(ErrText(svc.Connect(kBob)), "in_use_by_other_user");
  EXPECT_EQ(ErrText(svc.Up(kBob)), "in_use_by_other_user");
  // The ownership check comes before any request, so a refused user's device is not registered and
  // no gateways are fetched for it.
  EXPECT_TRUE(g_server->Requests().empty());
  EXPECT_EQ(ErrText(svc.Down(kBob)), "not_owner");
  EXPECT_EQ(Owner(), kAlice);
  EXPECT_EQ(mgr_->downs, 0);

  // Root is treated like any other non-owner in the view: it may stop the tunnel but sees just
  // state and health. The lists are present and empty, not missing, so a client can walk them
  // without a special case.
  for (int64_t uid : {kBob, kRoot}) {
    View v = svc.Status(uid);
    EXPECT_EQ(v.owner, "other");
    EXPECT_EQ(v.status.state, "STARTED");
    EXPECT_EQ(v.status.health, "NEVER_CONNECTED");
    EXPECT_EQ(v.status.message, "");
    EXPECT_TRUE(v.status.since.IsZero());
    ASSERT_TRUE(v.status.peers);
    EXPECT_TRUE(v.status.peers->empty());
    ASSERT_TRUE(v.gateways);
    EXPECT_TRUE(v.gateways->empty());
    EXPECT_EQ(v.myPublicKey, "");
    EXPECT_EQ(v.deviceIp, "");
  }
  View a = svc.Status(kAlice);
  EXPECT_EQ(a.owner, "you");
  ASSERT_TRUE(a.status.peers);
  EXPECT_EQ(a.status.peers->size(), 1u);

  // Root may stop it.
  ASSERT_FALSE(svc.Down(kRoot));
  EXPECT_FALSE(Owner());
  EXPECT_EQ(mgr_->downs, 1);
  EXPECT_EQ(ReadFile(File(kAlice, "desired")), "down\n");
  // The line names the user whose tunnel was stopped, not root, who asked for it.
  EXPECT_TRUE(Logged("uid 1000 tunnel down"));
  EXPECT_EQ(svc.Status(kAlice).owner, "none");

  // Now bob may start; the profile switches to him.
  ASSERT_FALSE(svc.Connect(kBob));
  EXPECT_EQ(Owner(), kBob);
  EXPECT_EQ(mgr_->profileDir, Dir(kBob));
  EXPECT_EQ(svc.Status(kAlice).owner, "other");
}

TEST_F(ServiceTest, DownByOthersWhileNothingRunsChangesNothing) {
  auto& svc = Start();
  Connected(kAlice, "alice", "alice-pw");
  mgr_->SetState("FAILED");
  // The same call that gets "not_owner" while the tunnel is live succeeds here and does nothing.
  // Alice's owner record stays until she or a new start replaces it.
  ASSERT_FALSE(svc.Down(kBob));
  EXPECT_EQ(mgr_->downs, 0);
  EXPECT_EQ(Owner(), kAlice);
  // A start by bob is not refused by the owner check while alice's run is not live.
  SignIn(kBob, "bob", "bob-pw");
  ASSERT_FALSE(svc.Connect(kBob));
  EXPECT_EQ(Owner(), kBob);
}

TEST_F(ServiceTest, DownByRootWithoutOwnerStopsTheActiveProfile) {
  {
    auto& svc = Start();
    ASSERT_FALSE(svc.Down(kRoot));  // nothing ever active: root's own profile
    EXPECT_EQ(mgr_->downs, 1);
    EXPECT_EQ(mgr_->profileDir, Dir(kRoot));
    EXPECT_TRUE(Logged("uid 0 tunnel down"));
    EXPECT_EQ(ReadFile(File(kRoot, "desired")), "down\n");
  }
  auto& svc = Start();
  Connected(kAlice, "alice", "alice-pw");
  ASSERT_FALSE(users::ClearOwner(root_));
  ASSERT_FALSE(svc.Down(kRoot));
  // The manager is the one from the block above, so this is its second stop. With the owner record
  // gone the service falls back on the profile it switched to last, alice's, instead of root's
  // own.
  EXPECT_EQ(mgr_->downs, 2);
  EXPECT_EQ(mgr_->profileDir, Dir(kAlice));
  EXPECT_TRUE(Logged("uid 1000 tunnel down"));
}

TEST_F(ServiceTest, GatewayRefusalsAndServerFaultsStoreNothing) {
  auto& svc = Start();
  struct Case {
    std::string name;
    json fault;  // null: the user has no gateways
    std::string want;
    bool junk;  // the junk values are drawn once the gateway reply was accepted
  } cases[] = {
      {"no gateways", nullptr, "No gateway is available for this user.", false},
      {"empty message",
       {{"path", "/api/vpn/mobile/optimal-connect-user-gateways/"}, {"json", {{"success", false}, {"message", ""}}}},
       "request failed", false},
      {"register 500", {{"path", "/api/devices/dump-device-info/"}, {"status", 500}}, "server returned HTTP 500",
       false},
      {"garbage",
       {{"path", "/api/vpn/mobile/optimal-connect-user-gateways/"}, {"body", "<html>oops</html>"},
        {"content_type", "text/html"}},
       "invalid response from server", false},
      {"bad data",
       {{"path", "/api/vpn/mobile/optimal-connect-user-gateways/"},
        {"json", {{"success", true}, {"data", {{"device_internal_ip", "nope"}, {"vpn_gateways", json::array()}}}}}},
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null fault stands for dave, whose account has no gateways, so the refusal is the server's
    // ordinary answer and not a scripted one.
    if (c.fault.is_null()) {
      SignIn(kAlice, "dave", "dave-pw");
    } else {
      SignIn(kAlice, "alice", "alice-pw");
      g_server->Fault(c.fault);
    }
    std::string session = SessionBytes(kAlice);
    base::Error e = svc.Connect(kAlice);
    ASSERT_TRUE(e);
    // The text for unusable gateway data is left open; the case just demands that some error comes
    // back.
    if (!c.want.empty()) {
      EXPECT_EQ(e.text(), c.want);
    }
    EXPECT_FALSE(Exists(File(kAlice, "config.json")));
    EXPECT_FALSE(Owner());
    EXPECT_FALSE(Exists(File(kAlice, "desired")));
    // "bad data" is the one case with junk values: its reply is a success, so they are drawn, and
    // then the address "nope" makes the configuration unusable. The other cases fail before that
    // point.
    EXPECT_EQ(Exists(File(kAlice, "junk.json")), c.junk);
    EXPECT_EQ(mgr_->ups, 0);
    EXPECT_EQ(SessionBytes(kAlice), session);
    ASSERT_FALSE(svc.Logout(kAlice));
    // Takes away what the "bad data" case may leave, so that each case starts without junk values.
    // Removing a missing file is no error.
    fs::remove(File(kAlice, "junk.json"));
  }
  EXPECT_TRUE(Logged("uid 1000 gateways refused by server"));
  EXPECT_TRUE(Logged("uid 1000 register failed"));
  EXPECT_TRUE(Logged("uid 1000 gateways failed"));
}

TEST_F(ServiceTest, FailedStartRecordsNoOwner) {
  auto& svc = Start();
  Connected(kBob, "bob", "bob-pw");
  ASSERT_FALSE(svc.Down(kBob));
  ASSERT_FALSE(users::WriteOwner(root_, kBob));  // a stale record that a failed start must not touch
  mgr_->upErr = base::New("device setup failed");
  SignIn(kAlice, "alice", "alice-pw");
  EXPECT_EQ(ErrText(svc.Connect(kAlice)), "device setup failed");
  EXPECT_TRUE(Logged("uid 1000 connect: tunnel start failed"));
  // The start failed, so the record still names bob. A new owner is written only once the tunnel
  // is up.
  EXPECT_EQ(Owner(), kBob);
  EXPECT_TRUE(Exists(File(kAlice, "config.json")));  // the configuration was stored before the start
  View v = svc.Status(kAlice);
  // The record names bob and nothing is live, so alice is no owner, yet she sees the FAILED state
  // of her own attempt.
  EXPECT_EQ(v.owner, "none");
  EXPECT_EQ(v.status.state, "FAILED");

  // Live but with an error: the owner is recorded and the error returned.
  mgr_->upErrState = "STARTED";
  mgr_->upErr = base::New("dns setup failed");
  EXPECT_EQ(ErrText(svc.Up(kAlice)), "dns setup failed");
  EXPECT_TRUE(Logged("uid 1000 up: tunnel up with an error"));
  EXPECT_EQ(Owner(), kAlice);
}

TEST_F(ServiceTest, ProfileSwitchRefusedIsInUse) {
  auto& svc = Start();
  ASSERT_FALSE(svc.ImportConfig(ConfigText()));
  mgr_->refuseSwitch = true;
  // The manager's refusal reaches the caller as the same error that the owner check gives, and the
  // start is not even tried, as the count of zero shows.
  EXPECT_EQ(ErrText(svc.Up(kRoot)), "in_use_by_other_user");
  EXPECT_FALSE(Owner());
  EXPECT_EQ(mgr_->ups, 0);
}

TEST_F(ServiceTest, OwnerRecordFailureNeverLeavesAnUnownedTunnel) {
  struct Case {
    std::string state;  // after Up
    std::string want;
    std::string log;
  } cases[] = {
      {"STARTED", "could not save the owner record; tunnel stopped: ", ""},
      {"STOPPED", "could not save the owner record: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // A new manager for each case keeps the counters and the state apart; Start picks up whatever
    // mgr_ points to.
    mgr_ = std::make_shared<FakeManager>();
    mgr_->upOkState = c.state;
    auto& svc = Start();
    ASSERT_FALSE(svc.ImportConfig(ConfigText()));
    // A directory in place of the owner file: the rename onto it fails.
    fs::create_directories(root_ + "/owner/x");
    base::Error e = svc.Up(kRoot);
    // Only the beginning is compared, because the rest of the message comes from the failed write.
    EXPECT_TRUE(ErrText(e).starts_with(c.want)) << ErrText(e);
    EXPECT_TRUE(Logged("uid 0 up: recording owner failed"));
    // Down is called in the STOPPED case too. The start had already stored a desired state of up,
    // and without this stop a later restore would bring back a tunnel that nobody owns.
    EXPECT_EQ(mgr_->downs, 1);
    EXPECT_EQ(mgr_->st.state, "STOPPED");
    EXPECT_EQ(ReadFile(File(kRoot, "desired")), "down\n");
    fs::remove_all(root_ + "/owner");
  }
}

TEST_F(ServiceTest, UpStartsWhateverIsStored) {
  auto& svc = Start();
  // Nothing stored.
  EXPECT_EQ(ErrText(svc.Up(kAlice)), "reconfigure_needed");
  EXPECT_TRUE(Logged("uid 1000 up: stored configuration unusable: no cached config"));
  EXPECT_FALSE(Owner());
  // Even the failed start created the user's directory, with the private mode.
  EXPECT_EQ(Mode(Dir(kAlice)), 0700);

  // Invalid import changes nothing; a valid one starts without any session or server.
  EXPECT_TRUE(svc.ImportConfig(R"({"device_internal_ip":"x"})"));
  EXPECT_FALSE(Exists(File(kRoot, "config.json")));
  ASSERT_FALSE(svc.ImportConfig(ConfigText()));
  EXPECT_EQ(mgr_->ups, 1);  // the failed start above only
  EXPECT_FALSE(Owner());
  ASSERT_FALSE(svc.Up(kRoot));
  EXPECT_EQ(Owner(), kRoot);
  EXPECT_TRUE(Logged("uid 0 up ok"));
  // Import and start need neither a session nor the server; both work from files alone.
  EXPECT_TRUE(g_server->Requests().empty());
  ASSERT_FALSE(svc.Down(kRoot));

  // A stored text that no longer parses.
  base::testutil::WriteFile(File(kRoot, "config.json"), R"({"device_internal_ip":"bad"})");
  EXPECT_EQ(ErrText(svc.Up(kRoot)), "reconfigure_needed");
  EXPECT_FALSE(Owner());
}

TEST_F(ServiceTest, RestoreBringsBackTheRecordedOwner) {
  {
    auto& svc = Start();
    ASSERT_FALSE(svc.Restore());  // no owner: nothing
    EXPECT_EQ(mgr_->switches, 0);
    EXPECT_EQ(mgr_->restores, 0);
    Connected(kAlice, "alice", "alice-pw");
    svc.Close();
    EXPECT_EQ(mgr_->closes, 1);
  }
  // The close left owner and desired state: a new daemon restores them.
  EXPECT_EQ(Owner(), kAlice);
  EXPECT_EQ(ReadFile(File(kAlice, "desired")), "up\n");
  // A fresh manager with no profile set, as after a daemon restart. It learns alice's directory
  // when Restore switches to the recorded owner.
  mgr_ = std::make_shared<FakeManager>();
  auto& svc = Start();
  EXPECT_EQ(svc.Status(kAlice).owner, "you");  // recorded owner, not live yet
  EXPECT_EQ(svc.Status(kBob).owner, "none");
  ASSERT_FALSE(svc.Restore());
  EXPECT_EQ(mgr_->profileDir, Dir(kAlice));
  EXPECT_EQ(mgr_->st.state, "STARTED");
  EXPECT_TRUE(Logged("uid 1000 restore done"));
  EXPECT_EQ(svc.Status(kAlice).owner, "you");
  EXPECT_EQ(svc.Status(kBob).owner, "other");

  // Restore with the configuration gone.
  mgr_ = std::make_shared<FakeManager>();
  auto& svc2 = Start();
  fs::remove(File(kAlice, "config.json"));
  EXPECT_EQ(ErrText(svc2.Restore()), "reconfigure_needed");
  EXPECT_TRUE(Logged("uid 1000 restore failed"));
  EXPECT_TRUE(Logged("uid 1000 restore: stored configuration unusable: no cached config"));
}

// ---- status view

TEST_F(ServiceTest, StatusOwnerRules) {
  auto& svc = Start();
  ASSERT_FALSE(svc.ImportConfig(ConfigText()));
  // Not live, nobody active, no owner.
  EXPECT_EQ(svc.Status(kAlice).owner, "none");

  // Live without a profile set (the manager runs, this service never switched): the owner file decides.
  mgr_->SetState("STARTED");
  // With a live tunnel and neither a profile nor an owner record, the caller is told "other": the
  // service knows that something runs but not that it belongs to alice.
  EXPECT_EQ(svc.Status(kAlice).owner, "other");
  ASSERT_FALSE(users::WriteOwner(root_, kAlice));
  EXPECT_EQ(svc.Status(kAlice).owner, "you");
  EXPECT_EQ(svc.Status(kBob).owner, "other");
  mgr_->SetState("STOPPED");
  ASSERT_FALSE(users::ClearOwner(root_));

  // A failed run of root's profile: root sees the details, others see "none" and nothing else.
  mgr_->upErr = base::New("handshake setup failed");
  EXPECT_TRUE(svc.Up(kRoot));
  {
    std::scoped_lock l(mgr_->mu);
    mgr_->st.message = "failed";
    mgr_->st.error = "handshake setup failed";
    mgr_->st.since = base::FromUnix(1770000000, 0);
    mgr_->st.peers = std::vector<proto::Peer>{{kGwKeyHex, {}, 1, 2}};
  }
  // The failed start recorded no owner, so the test writes the record itself to make root both the
  // recorded owner and the user of the profile.
  ASSERT_FALSE(users::WriteOwner(root_, kRoot));
  View r = svc.Status(kRoot);
  EXPECT_EQ(r.owner, "you");
  EXPECT_EQ(r.status.state, "FAILED");
  EXPECT_EQ(r.status.error, "handshake setup failed");
  EXPECT_EQ(r.status.message, "failed");
  ASSERT_TRUE(r.status.peers);
  EXPECT_EQ(r.status.peers->size(), 1u);
  ASSERT_TRUE(r.gateways);
  EXPECT_EQ(r.gateways->size(), 1u);
  View b = svc.Status(kBob);
  EXPECT_EQ(b.owner, "none");
  EXPECT_EQ(b.status.state, "FAILED");
  EXPECT_EQ(b.status.message, "");
  EXPECT_EQ(b.status.error, "");
  EXPECT_TRUE(b.status.since.IsZero());
  ASSERT_TRUE(b.status.peers);
  EXPECT_TRUE(b.status.peers->empty());
  ASSERT_TRUE(b.gateways);
  EXPECT_TRUE(b.gateways->empty());
  // The recorded owner who is not the profile's user: "you", but without the run's details.
  ASSERT_FALSE(users::WriteOwner(root_, kBob));
  View b2 = svc.Status(kBob);
  EXPECT_EQ(b2.owner, "you");
  // Being the recorded owner is not enough for the details. The failed run was root's, so its
  // error text and peers stay hidden from bob.
  EXPECT_EQ(b2.status.error, "");
  ASSERT_TRUE(b2.status.peers);
  EXPECT_TRUE(b2.status.peers->empty());
}

TEST_F(ServiceTest, StatusDetailsComeFromTheStoredConfiguration) {
  auto& svc = Start();
  ASSERT_FALSE(svc.ImportConfig(ConfigText()));
  ASSERT_FALSE(users::WriteOwner(root_, kRoot));
  std::string other = "ERERERERERERERERERERERERERERERERERERERERERE=";  // 0x11 x 32
  // Two gateways share the first key (the later URI wins), an entry without a gateway, an entry with
  // bad hex, and an address that is no prefix.
  json cfg = json::parse(ConfigText());
  cfg["device_internal_ip"] = "  10.9.0.3/24 ";
  cfg["vpn_gateways"].push_back(cfg["vpn_gateways"][0]);
  cfg["vpn_gateways"][1]["server_uri"] = "192.0.2.9:51820";
  cfg["entries"] = json::array({{{"name", "first"}, {"public_key_hex", kGwKeyHex}},
                                {{"name", "lonely"}, {"public_key_hex", std::string(64, '1')}},
                                {{"name", "broken"}, {"public_key_hex", "zz"}}});
  base::Error saved = store::Store{Dir(kRoot)}.SaveConfig(cfg.dump());
  ASSERT_FALSE(saved) << saved.text() << "\n" << cfg.dump();
  base::testutil::WriteFile(File(kRoot, "public.key"), "  PUBKEY\n\n");
  View v = svc.Status(kRoot);
  EXPECT_EQ(v.owner, "you");
  EXPECT_EQ(v.deviceIp, "10.9.0.3");
  EXPECT_EQ(v.myPublicKey, "PUBKEY");
  ASSERT_TRUE(v.gateways);
  // The list follows the entries, not vpn_gateways: three entries give three rows in their order,
  // although there are two gateways. Matching goes by key. "lonely" still gets its key converted
  // to base64 but no address, and "broken" keeps its text with an empty base64 key.
  ASSERT_EQ(v.gateways->size(), 3u);
  EXPECT_EQ((*v.gateways)[0].name, "first");
  EXPECT_EQ((*v.gateways)[0].serverPublicKey, kGwKey);
  EXPECT_EQ((*v.gateways)[0].serverUri, "192.0.2.9:51820");
  EXPECT_EQ((*v.gateways)[1].name, "lonely");
  EXPECT_EQ((*v.gateways)[1].serverPublicKey, other);
  EXPECT_EQ((*v.gateways)[1].serverUri, "");
  EXPECT_EQ((*v.gateways)[2].name, "broken");
  EXPECT_EQ((*v.gateways)[2].publicKeyHex, "zz");
  EXPECT_EQ((*v.gateways)[2].serverPublicKey, "");
  EXPECT_EQ((*v.gateways)[2].serverUri, "");

  cfg["device_internal_ip"] = " fd00::7/128 ";
  cfg["entries"] = json::array();
  ASSERT_FALSE(store::Store{Dir(kRoot)}.SaveConfig(cfg.dump()));
  v = svc.Status(kRoot);
  EXPECT_EQ(v.deviceIp, "fd00::7");
  ASSERT_TRUE(v.gateways);
  // The two gateways are still stored, but without entries there is nothing to list.
  EXPECT_TRUE(v.gateways->empty());

  // Broken configuration and key: empty details, no failure.
  base::testutil::WriteFile(File(kRoot, "config.json"), "garbage");
  fs::remove(File(kRoot, "public.key"));
  // Each detail is read on its own, so an unreadable configuration and a missing key file leave
  // their fields empty while the owner is still answered.
  v = svc.Status(kRoot);
  EXPECT_EQ(v.owner, "you");
  ASSERT_TRUE(v.gateways);
  EXPECT_TRUE(v.gateways->empty());
  EXPECT_EQ(v.myPublicKey, "");
  EXPECT_EQ(v.deviceIp, "");
}

// The device gets one peer per key, so for gateways that share a key the view must name the endpoint
// that peer was given, not another gateway's.
TEST_F(ServiceTest, StatusNamesTheEndpointTheDeviceUsesForASharedKey) {
  auto& svc = Start();
  const std::string other = "ERERERERERERERERERERERERERERERERERERERERERE=";  // 0x11 x 32
  const std::string otherHex(32 * 2, '1');
  auto gateway = [](const std::string& key, const std::string& uri, const std::string& allowed) {
    return json{{"server_name", uri}, {"server_public_key", key}, {"server_uri", uri}, {"allowed_ips", allowed}};
  };
  // The endpoint line of the peer with the given key in a device configuration text.
  auto endpointOf = [](const std::string& text, const std::string& keyHex) {
    size_t at = text.find("public_key=" + keyHex + "\n");
    if (at == std::string::npos) return std::string("<no peer>");
    at = text.find("\nendpoint=", at);
    if (at == std::string::npos) return std::string("<no endpoint>");
    // Ten characters is the length of the line break plus "endpoint=", so the text returned begins
    // at the address.
    at += 10;
    return text.substr(at, text.find('\n', at) - at);
  };
  struct Case {
    const char* name;
    json gateways;
    std::string want;  // the endpoint of kGwKey's peer
  };
  const Case cases[] = {
      {"two gateways", json::array({gateway(kGwKey, "192.0.2.1:51820", "10.1.0.0/16"),
                                    gateway(kGwKey, "192.0.2.2:51821", "10.2.0.0/16")}),
       "192.0.2.2:51821"},
      {"three, another key between",
       json::array({gateway(kGwKey, "192.0.2.1:1", "10.1.0.0/16"), gateway(other, "192.0.2.5:1", "10.5.0.0/16"),
                    gateway(kGwKey, "[2001:db8::3]:2", "10.3.0.0/16"), gateway(kGwKey, " 192.0.2.4:3 ", "10.4.0.0/16")}),
       "192.0.2.4:3"},
      {"last one on IPv6", json::array({gateway(kGwKey, "192.0.2.1:1", "10.1.0.0/16"),
                                        gateway(kGwKey, "[2001:db8::3]:2", "10.3.0.0/16")}),
       "[2001:db8::3]:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json cfg = {{"device_internal_ip", "10.9.0.3/24"},
                {"vpn_gateways", c.gateways},
                {"entries", json::array({{{"name", "shared"}, {"public_key_hex", kGwKeyHex}},
                                         {{"name", "other"}, {"public_key_hex", otherHex}}})}};
    base::Error imported = svc.ImportConfig(cfg.dump());
    ASSERT_FALSE(imported) << imported.text();
    ASSERT_FALSE(users::WriteOwner(root_, kRoot));
    auto stored = store::Store{Dir(kRoot)}.LoadConfig();
    ASSERT_TRUE(stored) << stored.error().text();
    auto device = stored->UAPI(kGwKey, nullptr);
    // The device text serves as the reference: it is built from the same stored configuration, so
    // the test compares the view with what the device is told instead of trusting the table alone.
    ASSERT_TRUE(device) << device.error().text();
    EXPECT_EQ(endpointOf(device->Text, kGwKeyHex), c.want) << device->Text;

    View v = svc.Status(kRoot);
    ASSERT_TRUE(v.gateways);
    ASSERT_EQ(v.gateways->size(), 2u);
    EXPECT_EQ((*v.gateways)[0].serverUri, c.want);
    // A key with a gateway of its own names that gateway's endpoint in both.
    const std::string otherWant = endpointOf(device->Text, otherHex);
    // In two of the three cases no gateway has this key. The device text then has no such peer,
    // and the view must show an empty address rather than borrow one from the shared key.
    EXPECT_EQ((*v.gateways)[1].serverUri, otherWant == "<no peer>" ? "" : otherWant);
  }
}

TEST_F(ServiceTest, StatusReReadsWhenTheProfileSwitchesUnderIt) {
  auto& svc = Start();
  ASSERT_FALSE(svc.ImportConfig(ConfigText()));
  MakeUser(kBob);
  ASSERT_FALSE(store::Store{Dir(kBob)}.SaveConfig(ConfigText("10.0.0.6/32")));
  ASSERT_FALSE(svc.Up(kRoot));
  ASSERT_FALSE(svc.Down(kRoot));
  {
    std::scoped_lock l(mgr_->mu);
    // A marker in root's finished run. If it turned up in the final view, the service would have
    // paired the old record with the new profile.
    mgr_->st.error = "root's last run";
  }
  // While root's status is read, bob's start switches the profile and runs.
  std::atomic<bool> inHook{false};
  {
    std::scoped_lock l(mgr_->mu);
    mgr_->onStatus = [&] {
      inHook = true;
      EXPECT_FALSE(svc.Up(kBob));
    };
  }
  // The first reading returns root's stopped record, but bob's start has switched the profile in
  // the meantime. The service has to notice that and read again, which gives STARTED with root as
  // "other". The call would hang if Status held the service lock while it asks the manager.
  View v = svc.Status(kRoot);
  EXPECT_TRUE(inHook);
  EXPECT_EQ(Owner(), kBob);
  EXPECT_EQ(v.status.state, "STARTED");
  EXPECT_EQ(v.owner, "other");
  EXPECT_EQ(v.status.error, "");
}

// ---- usage

TEST_F(ServiceTest, UsageTicksCountCappedIntervalsForTheOwner) {
  ScriptedClock clock;
  base::Time t0 = base::FromUnix(1773230400, 0);  // a Wednesday, noon UTC
  // The wall clock runs alongside the boot clock here; the next test steps it.
  auto push = [&](double s, std::function<void()> before = nullptr) {
    // Seconds become whole nanoseconds, and the same offset goes to both clocks.
    auto d = std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9));
    clock.Push(t0.Add(d), d, std::move(before));
  };
  MakeUser(kAlice);
  MakeUser(kBob);
  ASSERT_FALSE(users::WriteOwner(root_, kAlice));
  mgr_->SetState("STARTED");
  auto setState = [&](const std::string& s) { return [this, s] { mgr_->SetState(s); }; };

  push(0);                                // first tick: nothing
  push(2.7);                              // 2 s
  push(97.7);                             // 95 s gap: 3 intervals, 3 s
  push(99.7, setState("STARTING"));       // not counted
  push(101.7, [this] {                    // counted from the last tick, but no owner
    mgr_->SetState("STARTED");
    users::ClearOwner(root_);
  });
  push(101.7, [this] { users::WriteOwner(root_, kBob); });  // no time passed: nothing
  push(103.2);                            // 1.5 s since the last tick: 1 s for bob
  Options o;
  o.usageEvery = 1s;
  o.now = [&] { return clock.Now(); };
  o.sinceBoot = [&] { return clock.SinceBoot(); };
  Start(o);
  ASSERT_TRUE(clock.WaitDrained(20s));
  // Stops the sampler before the files are read. The clock is a local variable that the service's
  // callbacks refer to, so no tick may run once the test returns.
  svc_->Close();

  auto total = [&](int64_t uid) {
    std::string text = ReadFile(File(uid, "usage.json"));
    int64_t sum = 0;
    if (text.empty()) return sum;
    json hist = json::parse(text);
    for (auto& [k, v] : hist.items()) sum += v.get<int64_t>();
    return sum;
  };
  // Alice gets 2 s from the 2.7 s tick and the cap of 3 x 1 s from the 95 s gap, 5 in all. The
  // STARTING tick and the one without an owner book nothing but still move the starting point, so
  // bob's 1.5 s count from 101.7 and give 1.
  EXPECT_EQ(total(kAlice), 5);
  EXPECT_EQ(total(kBob), 1);

  auto week = svc_->Usage(kAlice);
  ASSERT_TRUE(week) << week.error().text();
  // A whole week comes back starting on Monday, though the clock stands on a Wednesday and usage
  // exists for one day.
  ASSERT_EQ(week->size(), 7u);
  EXPECT_EQ((*week)[0].day, "MONDAY");
}

// The wall clock is set forward and back between ticks that are one second apart on the boot clock:
// each tick books that one second, to the day the wall clock shows at the tick. A suspend stops the
// steady clock but not the boot clock: the tick after it books the cap of three intervals.
TEST_F(ServiceTest, UsageIntervalsFollowTheBootClockAndDaysTheWallClock) {
  ScriptedClock clock;
  // Counts from 1773100800, midnight UTC on Tuesday 2026-03-10. wedEarly is half a minute into the
  // day after, so a small step of the wall clock is enough to change the day.
  auto tue = [](int h, int m, int s) { return base::FromUnix(1773100800 + h * 3600 + m * 60 + s, 0).UTC(); };
  const base::Time wedEarly = base::FromUnix(1773187200 + 30, 0).UTC();  // 2026-03-11 00:00:30 UTC
  struct Tick {
    const char* what;
    base::Time wall;
    std::chrono::seconds boot;
    // Totals per day, not the tick's share. The suspend row is 3605 - 5 = 3600 s on the boot
    // clock, which is capped to 3 s and takes 2026-03-11 from 1 to 4.
    std::map<std::string, int64_t> after;  // the history once the tick is booked
  };
  const std::vector<Tick> ticks = {
      {"first tick", tue(12, 0, 0), 0s, {}},
      {"wall clock an hour ahead", tue(13, 0, 0), 1s, {{"2026-03-10", 1}}},
      {"wall clock two hours back", tue(11, 0, 0), 2s, {{"2026-03-10", 2}}},
      {"wall clock ahead into the next day", wedEarly, 3s, {{"2026-03-10", 2}, {"2026-03-11", 1}}},
      {"wall clock back into the day before", tue(23, 59, 0), 4s, {{"2026-03-10", 3}, {"2026-03-11", 1}}},
      {"wall clock running again", tue(23, 59, 1), 5s, {{"2026-03-10", 4}, {"2026-03-11", 1}}},
      {"an hour's suspend: three intervals", wedEarly.Add(std::chrono::hours(1)), 3605s,
       {{"2026-03-10", 4}, {"2026-03-11", 4}}},
  };
  MakeUser(kAlice);
  ASSERT_FALSE(users::WriteOwner(root_, kAlice));
  mgr_->SetState("STARTED");
  // What the history holds as each tick begins, that is after the tick before it.
  std::mutex seenMu;
  std::vector<std::map<std::string, int64_t>> seen;
  // Used as a step's hook it runs on the sampler thread before that tick books anything, so it
  // records the result of the tick before. That is why seen is guarded by a mutex.
  auto snapshot = [&] {
    std::map<std::string, int64_t> hist;
    std::string text = ReadFile(File(kAlice, "usage.json"));
    if (!text.empty()) {
      json doc = json::parse(text);
      for (auto& [k, v] : doc.items()) hist[k] = v.get<int64_t>();
    }
    std::scoped_lock l(seenMu);
    seen.push_back(std::move(hist));
  };
  for (size_t i = 0; i < ticks.size(); ++i)
    clock.Push(ticks[i].wall, ticks[i].boot, i == 0 ? std::function<void()>() : snapshot);
  Options o;
  o.usageEvery = 1s;  // a cap of 3 s, which a wall-clock step forward would book
  o.now = [&] { return clock.Now(); };
  o.sinceBoot = [&] { return clock.SinceBoot(); };
  Start(o);
  ASSERT_TRUE(clock.WaitDrained(30s));
  svc_->Close();
  // The last tick has no later step to look back on it, so the test takes this reading itself. Six
  // hooks and this one give seven entries for seven ticks.
  snapshot();

  std::scoped_lock l(seenMu);
  ASSERT_EQ(seen.size(), ticks.size());
  for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(seen[i], ticks[i].after) << ticks[i].what;
}

TEST_F(ServiceTest, UsageOfABrokenHistoryIsAnError) {
  auto& svc = Start();
  MakeUser(kAlice);
  base::testutil::WriteFile(File(kAlice, "usage.json"), "{}", 0644);
  // The content is valid and empty; the mode 0644 is what makes the history unusable. A missing
  // history is different: bob has no directory at all and gets seven days.
  EXPECT_TRUE(svc.Usage(kAlice).error());
  auto empty = svc.Usage(kBob);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->size(), 7u);
}

TEST_F(ServiceTest, ReadsGoAroundTheServiceLockAndChangesWaitForIt) {
  auto& svc = Start();
  Connected(kAlice, "alice", "alice-pw");
  SignIn(kBob, "bob", "bob-pw");
  g_server->Control("DELETE", "/__control/requests");
  g_server->Fault({{"path", "/api/users/mobile/profile-info/"}, {"delay_ms", 1500}});
  auto slow = std::async(std::launch::async, [&] { return svc.Profile(kBob); });
  while (g_server->RequestsTo("/api/users/mobile/profile-info/").empty()) std::this_thread::sleep_for(5ms);
  // Another user's stop has to wait for bob's call ...
  auto down = std::async(std::launch::async, [&] { return svc.Down(kAlice); });
  // ... while the reads answer at once.
  EXPECT_EQ(svc.Status(kAlice).owner, "you");
  EXPECT_TRUE(svc.Session(kAlice).signedIn);
  EXPECT_TRUE(svc.Usage(kAlice));
  EXPECT_EQ(down.wait_for(300ms), std::future_status::timeout);
  // The profile call is still delayed, so the three reads above were answered while it held the
  // service lock. The stop is waiting for that same lock.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(slow.get());
  EXPECT_FALSE(down.get());
  EXPECT_FALSE(Owner());
}

// ---- closing and cancellation

TEST_F(ServiceTest, CloseRunsOnceAndEndsServerCalls) {
  auto& svc = Start();
  SignIn(kAlice, "alice", "alice-pw");
  std::string session = SessionBytes(kAlice);
  svc.Close();
  svc.Close();
  EXPECT_EQ(mgr_->closes, 1);
  // A cancelled call is not a rejected token: the error is passed on and the stored session stays
  // as it was, so the user is still signed in after a restart.
  EXPECT_EQ(ErrText(svc.Profile(kAlice)), "context canceled");
  EXPECT_EQ(ErrText(svc.Login(kAlice, Domain(), "alice", "alice-pw")), "context canceled");
  EXPECT_EQ(SessionBytes(kAlice), session);
  svc_.reset();  // the destructor closes again: still once
  EXPECT_EQ(mgr_->closes, 1);
}

TEST_F(ServiceTest, CancelAPIEndsAnOutstandingCallAtOnce) {
  auto& svc = Start();
  SignIn(kAlice, "alice", "alice-pw");
  std::string session = SessionBytes(kAlice);
  g_server->Control("DELETE", "/__control/requests");
  g_server->Fault({{"path", "/api/users/mobile/profile-info/"}, {"delay_ms", 30000}});
  auto call = std::async(std::launch::async, [&] { return svc.Profile(kAlice); });
  while (g_server->RequestsTo("/api/users/mobile/profile-info/").empty()) std::this_thread::sleep_for(5ms);
  svc.CancelAPI();
  // Five seconds is below both the 30 s delay and the client's own 10 s limit, so the call can end
  // this early only because it was cancelled.
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "the call outlived CancelAPI";
  EXPECT_EQ(ErrText(call.get()), "context canceled");
  EXPECT_EQ(ErrText(svc.Content(kAlice, 1)), "context canceled");
  EXPECT_EQ(ErrText(svc.Connect(kAlice)), "context canceled");
  EXPECT_EQ(SessionBytes(kAlice), session);
  EXPECT_FALSE(Exists(File(kAlice, "config.json")));
  // Status and session still answer.
  EXPECT_TRUE(svc.Session(kAlice).signedIn);
  EXPECT_EQ(svc.Status(kAlice).owner, "none");
  g_server->Control("DELETE", "/__control/faults");
}

TEST_F(ServiceTest, ServerDownSlowOrGarbageKeepsSessionAndConfiguration) {
  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is zero, which asks the system for a free one, and getsockname then tells which it
  // was. The socket never listens and is closed again, so a connection to that port is refused at
  // once.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int closedPort = ntohs(a.sin_port);
  ::close(fd);

  struct Case {
    std::string name;
    json fault;
    bool down;
    std::string want;
  } cases[] = {
      {"down", nullptr, true, "could not reach server"},
      {"slow", {{"path", "/api/devices/dump-device-info/"}, {"delay_ms", 4000}}, false, "request to server timed out"},
      {"slow gateways",
       {{"path", "/api/vpn/mobile/optimal-connect-user-gateways/"}, {"delay_ms", 4000}},
       false,
       "request to server timed out"},
      {"garbage",
       {{"path", "/api/vpn/mobile/optimal-connect-user-gateways/"}, {"body", "\x01\x02garbage"}},
       false,
       "invalid response from server"},
      {"bad gateway", {{"path", "/api/devices/dump-device-info/"}, {"status", 502}, {"body", "<html/>"}}, false,
       "server returned HTTP 502"},
  };
  Options o;
  // One second is well under the 4 s delays in the table, so those cases end in a timeout, while
  // ordinary local calls still fit.
  o.total = 1000ms;
  auto& svc = Start(o);
  Connected(kAlice, "alice", "alice-pw");
  ASSERT_FALSE(svc.Down(kAlice));
  std::string config = ReadFile(File(kAlice, "config.json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.down) {
      // Points the stored session at the closed port and keeps its tokens. A real sign-in could
      // not produce this, as it needs a server that answers.
      users::Session s = StoredSession(kAlice);
      s.Domain = fmt::format("https://127.0.0.1:{}", closedPort);
      ASSERT_FALSE(users::SessionStore(Dir(kAlice)).Save(s));
    } else {
      SignIn(kAlice, "alice", "alice-pw");
      g_server->Fault(c.fault);
    }
    std::string session = SessionBytes(kAlice);
    base::Error e = svc.Connect(kAlice);
    EXPECT_EQ(ErrText(e), c.want);
    EXPECT_EQ(SessionBytes(kAlice), session);
    // A failed fetch must not damage the configuration from the earlier connect, since Up relies
    // on it when the server cannot be reached.
    EXPECT_EQ(ReadFile(File(kAlice, "config.json")), config);
    EXPECT_FALSE(Owner());
    if (c.down) {
      EXPECT_EQ(ErrText(svc.Profile(kAlice)), c.want);
      // The address equals the stored one, so this counts as signing in to the same server again
      // and gets as far as the network error.
      EXPECT_EQ(ErrText(svc.Login(kAlice, StoredSession(kAlice).Domain, "alice", "alice-pw")), c.want);
      EXPECT_EQ(SessionBytes(kAlice), session);
      ASSERT_FALSE(svc.Logout(kAlice));  // the failed server sign-out is ignored
      EXPECT_TRUE(Logged("uid 1000 backend logout failed (ignored)"));
    }
    g_server->Control("DELETE", "/__control/faults");
  }
  // The stored configuration still starts without the server.
  ASSERT_FALSE(svc.Up(kAlice));
  EXPECT_EQ(Owner(), kAlice);
}

TEST(JwtShaped, Shapes) {
  EXPECT_TRUE(jwtShaped("a.b.c"));
  EXPECT_TRUE(jwtShaped("eyJ-_x.eyJ9.sig_-"));
  // Covers too few and too many parts, an empty first or last part, and characters outside the
  // base64url set: padding, a blank, a trailing line break and a slash.
  for (std::string bad : {"", "a.b", "a.b.c.d", ".b.c", "a.b.", "a.b=.c", "a b.c", "a.b.c\n", "a/b.c"})
    EXPECT_FALSE(jwtShaped(bad)) << bad;
}

}  // namespace
}  // namespace tessolink::service
