// awgd against awgd in two namespaces, configured through the configuration socket
// with wg: the AmneziaWG additions on, mismatches, and the process's own life cycle.
#include <poll.h>
#include <sys/un.h>

#include <cstring>

#include "awgdevice/crypto.h"
#include "awgdevice/netns_util.h"

namespace tessolink::awgdevice {
namespace {

using namespace std::chrono_literals;
using namespace testns;

// A client of the configuration socket; -1 when it cannot connect.
int Dial(const std::string& iface) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = "/var/run/wireguard/" + iface + ".sock";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    close(s);
    return -1;
  }
  return s;
}

// One raw request on the configuration socket.
std::string Uapi(const std::string& iface, const std::string& request) {
  int s = Dial(iface);
  if (s < 0) return "";
  (void)!write(s, request.data(), request.size());
  std::string reply;
  char buf[4096];
  long n;
  while (reply.find("\n\n") == std::string::npos && (n = read(s, buf, sizeof buf)) > 0) reply.append(buf, n);
  close(s);
  return reply;
}

// Fixture with one awgd per namespace, each the other's only peer. SetUp makes the keys, and a
// test calls Start for the sides it needs; TearDown stops whatever still runs.
class Awgd : public TwoNamespaces {
 protected:
  void SetUp() override {
    TwoNamespaces::SetUp();
    // A fatal failure or a skip in the base class does not end this function by itself. Returning
    // here leaves key_file empty, which TearDown checks before unlinking.
    if (IsSkipped() || HasFatalFailure()) return;
    crypto::Init();
    for (int i = 0; i < 2; ++i) {
      crypto::GeneratePrivate(priv[i]);
      crypto::PublicKey(pub[i], priv[i]);
      // wg takes a private key from a file and not as an argument.
      key_file[i] = TempFile(Base64(priv[i]) + "\n");
    }
  }
  void TearDown() override {
    // The processes go first, because they run inside the namespaces that the base class cleans
    // up.
    for (auto& p : proc) p.Stop();
    for (auto& f : key_file)
      if (!f.empty()) unlink(f.c_str());
    TwoNamespaces::TearDown();
  }

  // Starts awgd on side i (0 = namespace a) with extra flags and configures it with wg.
  void Start(int i, const std::vector<std::string>& flags) {
    const std::string& ns = i == 0 ? a : b;
    std::string iface = Iface(i == 0 ? "a" : "b");
    std::string sock = "/var/run/wireguard/" + iface + ".sock";
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, AWGD_PATH};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(iface);
    proc[i] = Process(argv);
    // The socket file is the sign that awgd can be configured; wg would fail before it exists. A
    // failed ASSERT leaves only Start, hence the ASSERT_NO_FATAL_FAILURE around the calls.
    ASSERT_TRUE(WaitFor([&] { return FileExists(sock); }, 5s)) << "awgd did not start";
    int other = 1 - i;
    std::string other_addr = other == 0 ? "172.31.0.1" : "172.31.0.2";
    MustRun(In(ns, {"wg", "set", iface, "private-key", key_file[i], "listen-port", std::to_string(51820 + i), "peer",
                    Base64(pub[other]), "allowed-ips", other == 0 ? "10.78.0.1/32" : "10.78.0.2/32", "endpoint",
                    other_addr + ":" + std::to_string(51820 + other)}));
    MustRun({"ip", "-n", ns, "addr", "add", i == 0 ? "10.78.0.1/24" : "10.78.0.2/24", "dev", iface});
    MustRun({"ip", "-n", ns, "link", "set", iface, "up"});
  }

  std::string LatestHandshake(int i) {
    std::string out;
    RunCmd(In(i == 0 ? a : b, {"wg", "show", Iface(i == 0 ? "a" : "b"), "latest-handshakes"}), &out);
    // wg prints the peer's key, a tab and the time in seconds, which is 0 as long as there was no
    // handshake. For "KEY\t0\n" this returns "0".
    size_t tab = out.find('\t');
    return tab == std::string::npos ? "" : out.substr(tab + 1, out.find('\n') - tab - 1);
  }

  // Index 0 is namespace a and 1 is namespace b, here and in the arrays below.
  uint8_t priv[2][32], pub[2][32];
  std::string key_file[2];
  Process proc[2];
};

// Names and values alternate, so the value of --jc is at index 1 and that of --jmin at 3. Tests
// replace them by position; keep the order.
const std::vector<std::string> kAwgFlags = {"--jc", "4", "--jmin", "40", "--jmax", "70", "--s1", "20", "--s2",
                                            "33", "--h1", "1020304", "--h2", "2030405", "--h3", "3040506",
                                            "--h4", "4050607"};

TEST_F(Awgd, AmneziaParametersConnectAndWgReadsState) {
  ASSERT_NO_FATAL_FAILURE(Start(0, kAwgFlags));
  std::vector<std::string> flags_b = kAwgFlags;
  flags_b[1] = "2";  // jc, jmin and jmax may differ between the ends
  flags_b[3] = "10";
  ASSERT_NO_FATAL_FAILURE(Start(1, flags_b));
  EXPECT_TRUE(PingWithin(a, "10.78.0.2", 10s));
  // The first ping was given time for the handshake. The tunnel now stands, so a plain one is
  // enough for the way back.
  EXPECT_TRUE(Ping(b, "10.78.0.1"));
  EXPECT_TRUE(TcpTransfer(b, a, "10.78.0.1", 5003, 1 << 20));
  EXPECT_NE(LatestHandshake(0), "0");
  EXPECT_NE(LatestHandshake(1), "0");
  std::string conf;
  ASSERT_EQ(RunCmd(In(a, {"wg", "showconf", Iface("a")}), &conf), 0);
  EXPECT_NE(conf.find("PrivateKey = " + Base64(priv[0])), std::string::npos) << conf;
  EXPECT_NE(conf.find("PublicKey = " + Base64(pub[1])), std::string::npos) << conf;
  EXPECT_NE(conf.find("Endpoint = 172.31.0.2:51821"), std::string::npos) << conf;
  std::string state = Uapi(Iface("a"), "get=1\n\n");
  EXPECT_NE(state.find("\ns1=20\n"), std::string::npos) << state;
  EXPECT_NE(state.find("\nh4=4050607\n"), std::string::npos);
  EXPECT_TRUE(state.ends_with("errno=0\n\n"));
  // A refused set answers with an errno and changes nothing.
  EXPECT_EQ(Uapi(Iface("a"), "set=1\nh1=2030405\n\n"), "errno=22\n\n");
  // The refused h1 equals the h2 in force, 2030405, and 22 is EINVAL. The old h1 must still be
  // answered.
  EXPECT_NE(Uapi(Iface("a"), "get=1\n\n").find("\nh1=1020304\n"), std::string::npos);
}

// Each case differs from side a in one value that both ends must share: h1 is 99, or s1 is 21
// where a has 20. Side b leaves out the j values, which need not match.
TEST_F(Awgd, MismatchedHeaderOrPaddingConnectsNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> b;
  } cases[] = {
      {"h1", {"--h1", "99", "--h2", "2030405", "--h3", "3040506", "--h4", "4050607", "--s1", "20", "--s2", "33"}},
      {"s1", {"--h1", "1020304", "--h2", "2030405", "--h3", "3040506", "--h4", "4050607", "--s1", "21", "--s2", "33"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start(0, kAwgFlags));
    ASSERT_NO_FATAL_FAILURE(Start(1, c.b));
    EXPECT_FALSE(PingWithin(a, "10.78.0.2", 3s));
    EXPECT_FALSE(PingWithin(b, "10.78.0.1", 2s));
    EXPECT_EQ(LatestHandshake(0), "0");
    EXPECT_EQ(LatestHandshake(1), "0");
    // Waiting 0 ms only polls, and -2 means that the process has not ended.
    EXPECT_EQ(proc[0].Wait(0ms), -2);  // both still running
    EXPECT_EQ(proc[1].Wait(0ms), -2);
    // Both must be gone before the next round, which starts them again under the same interface
    // names and socket paths.
    EXPECT_EQ(proc[0].Stop(), 0);
    EXPECT_EQ(proc[1].Stop(), 0);
  }
}

TEST_F(Awgd, IdleSocketClientDoesNotHoldWg) {
  ASSERT_NO_FATAL_FAILURE(Start(0, {}));
  int silent = Dial(Iface("a"));
  ASSERT_GE(silent, 0);
  int halfway = Dial(Iface("a"));
  ASSERT_GE(halfway, 0);
  ASSERT_EQ(write(halfway, "get=1\n", 6), 6);  // and never the empty line
  std::string out;
  ASSERT_EQ(RunCmd(In(a, {"wg", "show", Iface("a")}), &out), 0);
  EXPECT_NE(out.find("listening port: 51820"), std::string::npos) << out;
  ASSERT_EQ(RunCmd(In(a, {"wg", "set", Iface("a"), "listen-port", "51830"}), &out), 0);
  ASSERT_EQ(RunCmd(In(a, {"wg", "show", Iface("a"), "listen-port"}), &out), 0);
  EXPECT_EQ(out, "51830\n");
  // wg was answered while both clients were still held open, not after they were dropped.
  for (int s : {silent, halfway}) {
    pollfd p{s, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the server has given up on an idle client already";
    close(s);
  }
}

TEST_F(Awgd, ExitsWhenInterfaceIsDeleted) {
  ASSERT_NO_FATAL_FAILURE(Start(0, {}));
  MustRun({"ip", "-n", a, "link", "del", Iface("a")});
  // The exit code tells the causes apart: 2 for a deleted interface, 0 after Stop, 1 for bad
  // arguments or values.
  EXPECT_EQ(proc[0].Wait(5s), 2);
  EXPECT_FALSE(FileExists("/var/run/wireguard/" + Iface("a") + ".sock"));
}

TEST_F(Awgd, ConfigFileAndBadValues) {
  std::string good = TempFile("private_key=" + std::string(63, '0') + "1\njc=3\njmin=5\njmax=9\n");
  // jmin is above jmax here, 50 against 9, while each value alone is an acceptable number.
  std::string bad = TempFile("jc=3\njmin=50\njmax=9\n");
  std::string out;
  // A bad file is refused naming the value, before any interface stays behind.
  int rc = RunCmd(In(a, {AWGD_PATH, "--config", bad, Iface("a")}), &out, false, true);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("jmin"), std::string::npos) << out;
  // A failing "link show" means that the refused start left no interface.
  EXPECT_NE(RunCmd({"ip", "-n", a, "link", "show", Iface("a")}, nullptr, true), 0);
  ASSERT_NO_FATAL_FAILURE(Start(0, {"--config", good, "--jc", "7"}));
  std::string state = Uapi(Iface("a"), "get=1\n\n");
  EXPECT_NE(state.find("\njc=7\n"), std::string::npos) << state;  // the flag wins over the file
  EXPECT_NE(state.find("\njmax=9\n"), std::string::npos) << state;
  unlink(good.c_str());
  unlink(bad.c_str());
  EXPECT_EQ(RunCmd({AWGD_PATH, "--help"}, &out), 0);
  EXPECT_NE(out.find("usage: awgd"), std::string::npos);
  // An unknown flag ends with the same code 1 as a bad file.
  EXPECT_EQ(RunCmd({AWGD_PATH, "--bogus", "x"}, nullptr, true), 1);
}

}  // namespace
}  // namespace tessolink::awgdevice
