/*
 * Checks the function returned by SystemLookup, first against the host's own resolver and then
 * against a fake DNS server in a child process. SystemLookup.NamespacedChild prepares the
 * configuration files, forks and waits; the child reaches Namespaced.AgainstOwnNameServer through
 * exec. Two environment variables connect them: one tells the test that it is in the new
 * namespaces, the other names a mark file it writes at its end. The parent judges by exit status
 * and mark together, with status 77 meaning that the namespaces could not be set up.
 */
#include "vpnconfig/lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace tessolink::vpnconfig {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The address text is dereferenced without a check, so it has to be a valid literal.
bool contains(const std::vector<base::Addr>& v, const char* a) {
  return std::find(v.begin(), v.end(), *base::ParseAddr(a)) != v.end();
}

TEST(SystemLookup, HostsFile) {
  auto lookup = SystemLookup(base::Context::Background());
  auto r = lookup("localhost");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Tests for membership only, since localhost may resolve to ::1 as well.
  EXPECT_TRUE(contains(*r, "127.0.0.1"));
}

TEST(SystemLookup, Literal) {
  auto r = SystemLookup(base::Context::Background())("2001:db8::1");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Comparing the whole list also shows that the address is not repeated once per socket type.
  EXPECT_EQ(*r, std::vector<base::Addr>{*base::ParseAddr("2001:db8::1")});
}

TEST(SystemLookup, RefusesBadNames) {
  auto lookup = SystemLookup(base::Context::Background());
  EXPECT_EQ(lookup("").error().text(), "invalid host name");
  // The explicit length of 15 (9 + 1 + 5) keeps the NUL and the text after it. Passed on as a C
  // string, the name would end at the NUL and resolve as plain localhost.
  EXPECT_EQ(lookup(std::string("localhost\0.evil", 15)).error().text(), "invalid host name");
}

TEST(SystemLookup, EndedContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the lookup returns from its context check without starting a
  // worker.
  cancel();
  auto r = SystemLookup(ctx)("localhost");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().text();
}

// ---- Against a name server of our own, in a network and mount namespace of their own ----
//
// The parent test forks; the child enters new namespaces, puts a resolver configuration that names
// 127.0.0.1 over the system's one and runs this binary again with only the Namespaced tests selected,
// so that the C library reads the new configuration and starts its lookup workers afresh.

constexpr const char* kChildEnv = "TL_VPNCONFIG_LOOKUP_NS";
// Path of the file that proves the test ran. The exit status alone cannot, since a skipped test
// also ends with 0.
constexpr const char* kMarkEnv = "TL_VPNCONFIG_LOOKUP_MARK";

// Answers "answer.test" with 192.0.2.53 (no IPv6 address), "nx.test" with NXDOMAIN and never answers
// "hang.test".
class FakeNameServer {
 public:
  // Port 53 is fixed because a nameserver line in resolv.conf has no room for a port.
  bool Start() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    // Wakes recvfrom every 100 ms so that serve sees a stop request; without it the join in the
    // destructor could wait forever.
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
    return true;
  }
  // The thread is joined before the socket is closed, so serve never uses a closed descriptor.
  // When Start failed there is no thread to join.
  ~FakeNameServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }

 private:
  void serve(std::stop_token st) {
    uint8_t buf[512];
    while (!st.stop_requested()) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // Covers the time-out (-1) and datagrams shorter than the 12-byte DNS header.
      if (n < 12) continue;
      std::string name;
      // The question follows the header as labels, each a length byte and its text, ended by a
      // zero byte. For "answer.test" p goes from 12 to 19 to 24, where the zero stands. A label
      // that would run past the datagram ends the loop.
      size_t p = 12;
      while (p < static_cast<size_t>(n) && buf[p] != 0) {
        size_t len = buf[p];
        if (p + 1 + len > static_cast<size_t>(n)) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(buf + p + 1), len);
        p += 1 + len;
      }
      if (p + 5 > static_cast<size_t>(n)) continue;
      size_t qend = p + 5;  // the zero label, type and class
      // Big-endian: 0 and 1 give 1, an IPv4 address query; an IPv6 one is 28.
      uint16_t qtype = static_cast<uint16_t>(buf[p + 1] << 8 | buf[p + 2]);
      if (name == "hang.test") continue;
      // Starting from a copy of the query keeps its id and question, which the resolver compares
      // with what it sent. Records after the question are cut off, which is why their counts are
      // zeroed below.
      std::vector<uint8_t> out(buf, buf + qend);
      out[2] = 0x81 | (buf[2] & 0x01);  // response, recursion desired copied
      // The low four bits are the response code: 3 says that the name does not exist, 0 is
      // success.
      out[3] = name == "nx.test" ? 0x83 : 0x80;
      out[4] = 0, out[5] = 1;   // one question
      out[6] = 0, out[7] = 0;   // answers, set below
      std::fill(out.begin() + 8, out.begin() + 12, 0);
      // An IPv6 query for the same name gets a success reply without answers, so the result holds
      // the IPv4 address alone.
      if (name == "answer.test" && qtype == 1) {
        out[7] = 1;
        // In order: a pointer to the name at offset 12, type 1, class 1, a lifetime of 60 s,
        // length 4 and the address 192.0.2.53.
        const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 53};
        out.insert(out.end(), rr, rr + sizeof rr);
      }
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  int fd_ = -1;
  std::jthread thread_;
};

// A new network namespace starts with its loopback interface down. The flags are read first so
// that only IFF_UP is added to them.
bool loopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

TEST(Namespaced, AgainstOwnNameServer) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs inside SystemLookup.NamespacedChild";
  ASSERT_TRUE(loopbackUp());
  FakeNameServer ns;
  ASSERT_TRUE(ns.Start());

  auto lookup = SystemLookup(base::Context::Background(), 3s);
  {
    auto r = lookup("answer.test");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, std::vector<base::Addr>{*base::ParseAddr("192.0.2.53")});
  }
  {
    auto r = lookup("nx.test");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "name or service not known");
  }
  {
    // The resolver configuration allows 4 s for an answer; the limit ends the wait long before.
    auto bounded = SystemLookup(base::Context::Background(), 300ms);
    // Time is taken inside the block because leaving it destroys the function, which joins the
    // worker still waiting for hang.test.
    auto start = Clock::now();
    auto r = bounded("hang.test");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().text();
    // 3 s lies between the 300 ms limit and the resolver's own 4 s, so passing shows that the
    // limit ended the wait.
    EXPECT_LT(Clock::now() - start, 3s);
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    // With a limit of 60 s, only the cancellation after 200 ms can end the call in time.
    auto cancelable = SystemLookup(ctx, 60s);
    auto start = Clock::now();
    auto r = cancelable("hang.test");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().text();
    EXPECT_LT(Clock::now() - start, 3s);
  }
  {
    // A lookup given up on leaves later ones of the same function working.
    auto bounded = SystemLookup(base::Context::Background(), 300ms);
    EXPECT_TRUE(base::Is(bounded("hang.test").error(), base::ErrDeadlineExceeded));
    auto r = bounded("answer.test");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, std::vector<base::Addr>{*base::ParseAddr("192.0.2.53")});
  }
  // Written last and only without failures; a failed ASSERT returns before this line.
  if (!HasFailure()) std::ofstream(std::getenv(kMarkEnv)) << "ran";
}

// Uses _exit so that the forked copy neither flushes the parent's buffered output a second time
// nor runs its exit handlers.
[[noreturn]] void fail(const char* what) {
  std::perror(what);
  _exit(77);
}

[[noreturn]] void childMain(const std::string& dir) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) fail("unshare");
  // Has to come before the bind mounts: on a shared mount tree they would spread to the host's
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
  const std::string resolv = dir + "/resolv.conf", nss = dir + "/nsswitch.conf";
  if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) fail("bind resolv.conf");
  if (mount(nss.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) fail("bind nsswitch.conf");
  setenv(kChildEnv, "1", 1);
  setenv(kMarkEnv, (dir + "/mark").c_str(), 1);
  // Returns only on failure, hence the unconditional fail after it.
  execl("/proc/self/exe", "vpnconfig_lookup_test", "--gtest_filter=Namespaced.*", static_cast<char*>(nullptr));
  fail("exec");
}

TEST(SystemLookup, NamespacedChild) {
  if (std::getenv(kChildEnv)) GTEST_SKIP();
  const std::string dir = std::filesystem::temp_directory_path() / ("tl-lookup-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // the fork.
  std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:4 attempts:1\n";
  std::ofstream(dir + "/nsswitch.conf") << "hosts: files dns\n";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) childMain(dir);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Looked up before remove_all deletes the mark along with the directory.
  const bool ran = std::filesystem::exists(dir + "/mark");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "namespaces not available";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(ran) << "the namespaced test did not run to its end";
}

}  // namespace
}  // namespace tessolink::vpnconfig
