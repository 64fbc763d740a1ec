// The configuration socket with real unix sockets and threads: silent clients hold nobody else, the
// handlers are bounded, and closing the server ends and joins every one of them.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "awgdevice/memory.h"
#include "awgdevice/uapi.h"

namespace tessolink::awgdevice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

class UapiSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkdtemp(dir_));
    net_ = MemoryNetwork::Create();
    Endpoint host;
    host.family = 4;
    host.addr[0] = 10;
    host.addr[3] = 1;
    dev_ = NewDevice(std::make_unique<MemoryTun>("t", 1420), net_->NewBind(host), nullptr);
    threadsBefore_ = ThreadCount();
    std::string err;
    server_ = UapiServer::Start(dev_.get(), dir_, "uapi0", &err);
    ASSERT_TRUE(server_) << err;
    path_ = server_->Path();
  }
  void TearDown() override {
    for (int fd : open_) close(fd);
    server_.reset();
    if (dev_) dev_->Close();
    rmdir(dir_);
  }

  // A connected client, closed by TearDown unless the test closes it first (Close).
  int Connect() {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    // Non-blocking, so that a listen queue that stays full fails the test instead of hanging it; the
    // queue is full for a moment when clients arrive faster than the server accepts them.
    int r = -1;
    WaitUntil([&] {
      r = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      return r == 0 || errno != EAGAIN;
    }, 5s);
    EXPECT_EQ(r, 0) << std::strerror(errno);
    open_.push_back(s);
    return s;
  }
  void Close(int s) {
    close(s);
    std::erase(open_, s);
  }

  static void Send(int s, const std::string& text) {
    ASSERT_EQ(send(s, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

  // What arrives on s until a reply's closing empty line, the end of the stream or the time limit.
  static std::string Reply(int s, std::chrono::milliseconds limit) {
    std::string r;
    auto deadline = Clock::now() + limit;
    while (r.find("\n\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t n = read(s, buf, sizeof buf);
      if (n <= 0) break;
      r.append(buf, static_cast<size_t>(n));
    }
    return r;
  }

  // True while the server keeps s open and has sent nothing on it.
  static bool OpenAndSilent(int s) {
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

  // True once the server has closed its end of s: the end of the stream, or a reset when it closed
  // with bytes of ours still unread.
  static bool ClosedByServer(int s) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char c;
    ssize_t n = read(s, &c, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  char dir_[32] = "/tmp/awguapiXXXXXX";
  std::shared_ptr<MemoryNetwork> net_;
  std::unique_ptr<Device> dev_;
  std::unique_ptr<UapiServer> server_;
  std::string path_;
  std::vector<int> open_;
  size_t threadsBefore_ = 0;
};

TEST_F(UapiSocket, SilentClientsHoldNobodyElse) {
  int silent = Connect();
  int halfway = Connect();
  Send(halfway, "get=1\n");  // a request that never gets its empty line

  // Well inside the time a silent client is allowed, the others are answered on connections of
  // their own, while both silent ones are still held open.
  int getter = Connect();
  Send(getter, "get=1\n\n");
  std::string got = Reply(getter, 4s);
  EXPECT_TRUE(got.starts_with("listen_port=")) << got;
  EXPECT_TRUE(got.ends_with("\nerrno=0\n\n")) << got;
  int setter = Connect();
  Send(setter, "set=1\nlisten_port=4321\n\n");
  EXPECT_EQ(Reply(setter, 4s), "errno=0\n\n");
  EXPECT_TRUE(OpenAndSilent(silent));
  EXPECT_TRUE(OpenAndSilent(halfway));

  // The request begun on the half-way connection still completes there.
  Send(halfway, "\n");
  got = Reply(halfway, 4s);
  EXPECT_TRUE(got.starts_with("listen_port=4321\n")) << got;
}

TEST_F(UapiSocket, HandlersAreBoundedAndAFreedSlotServesTheNextClient) {
  ASSERT_TRUE(WaitUntil([&] { return ThreadCount() == threadsBefore_ + 1; }, 5s)) << "the accept thread";
  std::vector<int> idle;
  for (size_t i = 0; i < kUapiMaxConnections; ++i) idle.push_back(Connect());
  ASSERT_TRUE(WaitUntil([&] { return ThreadCount() == threadsBefore_ + 1 + kUapiMaxConnections; }, 5s))
      << ThreadCount();

  // One more client waits in the listen queue: no handler is started for it, and it gets no answer
  // while every slot is taken.
  int waiting = Connect();
  Send(waiting, "get=1\n\n");
  EXPECT_EQ(Reply(waiting, 300ms), "");
  EXPECT_EQ(ThreadCount(), threadsBefore_ + 1 + kUapiMaxConnections);

  // A client that leaves frees its slot at once, well before the silent ones would be dropped.
  Close(idle.back());
  idle.pop_back();
  std::string got = Reply(waiting, 4s);
  EXPECT_TRUE(got.ends_with("\nerrno=0\n\n")) << got;
  for (int s : idle) EXPECT_TRUE(OpenAndSilent(s));
  EXPECT_LE(ThreadCount(), threadsBefore_ + 1 + kUapiMaxConnections);
}

TEST_F(UapiSocket, CloseEndsAndJoinsEveryHandler) {
  std::vector<int> idle;
  for (size_t i = 0; i < kUapiMaxConnections + 4; ++i) idle.push_back(Connect());
  Send(idle[0], "set=1\nlisten_port=");
  ASSERT_TRUE(WaitUntil([&] { return ThreadCount() == threadsBefore_ + 1 + kUapiMaxConnections; }, 5s));

  // With every handler waiting on a silent client, closing the server returns without waiting for
  // them to time out, and no thread of it is left behind.
  auto start = Clock::now();
  server_.reset();
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threadsBefore_; }, 5s)) << ThreadCount();
  for (size_t i = 0; i < kUapiMaxConnections; ++i) EXPECT_TRUE(ClosedByServer(idle[i])) << i;
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(UapiSocket, ClientTricklingARequestIsDroppedAtTheDeadline) {
  // A byte at a time keeps every single read short; the whole request still has a deadline, so such a
  // client cannot keep its slot for ever.
  int s = Connect();
  Send(s, "set=1\n");
  bool dropped = false;
  for (auto giveUp = Clock::now() + 20s; !dropped && Clock::now() < giveUp;) {
    std::this_thread::sleep_for(100ms);
    // A send that fails means the server has closed its end.
    dropped = send(s, "x", 1, MSG_NOSIGNAL) != 1 || ClosedByServer(s);
  }
  EXPECT_TRUE(dropped) << "the trickling client was never dropped";
}

}  // namespace
}  // namespace tessolink::awgdevice
