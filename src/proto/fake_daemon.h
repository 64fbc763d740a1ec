#pragma once
// For tests of control-protocol clients: a daemon stand-in on a unix socket that reads one request
// line from each connection and hands it to a script, which answers (or not) on the connection.
// Header only, so that test binaries of any module can include it.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/event.h"

namespace tessolink::proto {

inline bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class FakeDaemon {
 public:
  // Runs on the connection's own thread; stop is closed when the daemon goes.
  using Script = std::function<void(int fd, const std::string& line, const base::Event& stop)>;

  // On "ctl.sock" in a temporary directory of its own, removed at the end.
  explicit FakeDaemon(Script script) : script_(std::move(script)) {
    char t[] = "/tmp/tl-fake-daemon-XXXXXX";
    EXPECT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    path_ = dir_ + "/ctl.sock";
    start();
  }
  // On the given path, unlinked at the end (a test can start and stop daemons at one path).
  FakeDaemon(std::string path, Script script) : script_(std::move(script)), path_(std::move(path)) { start(); }

  ~FakeDaemon() {
    stop_.Close();
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(listen_);
    ::close(wake_);
    if (dir_.empty())
      ::unlink(path_.c_str());
    else
      std::filesystem::remove_all(dir_);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::string& path() const { return path_; }
  // The temporary directory (empty for a daemon on a given path).
  const std::string& dir() const { return dir_; }
  int connections() const { return accepted_.load(); }
  // Every connection's line in arrival order; one that ended before a line feed as "<eof>" and
  // what it sent.
  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }
  // Only the whole request lines.
  std::vector<std::string> requests() {
    std::scoped_lock lock(mu_);
    return requests_;
  }
  // Connections closed without a byte: a client's probe.
  int probes() const { return probes_.load(); }

 private:
  void start() {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 64), 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    accept_ = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    while (true) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      accepted_++;
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string line;
    char c;
    bool gotLine = false;
    while (true) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) break;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') {
        gotLine = true;
        break;
      }
      line.push_back(c);
    }
    {
      std::scoped_lock lock(mu_);
      lines_.push_back(gotLine ? line : "<eof>" + line);
      if (gotLine) requests_.push_back(line);
    }
    if (!gotLine && line.empty()) probes_++;
    if (gotLine) script_(fd, line, stop_);
    ::close(fd);
  }

  Script script_;
  std::string dir_, path_;
  int listen_ = -1, wake_ = -1;
  std::thread accept_;
  std::vector<std::thread> conns_;
  std::atomic<int> accepted_{0}, probes_{0};
  std::mutex mu_;
  std::vector<std::string> lines_, requests_;
  base::Event stop_;
};

}  // namespace tessolink::proto
