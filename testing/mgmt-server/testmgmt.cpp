#include "testmgmt.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace tessolink::testmgmt {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string base64URL(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

}  // namespace

const std::string& Program() {
  static const std::string path = TL_MGMT_SERVER_BIN;
  return path;
}

Process Process::Start(std::vector<std::string> args, const std::string& out, const std::string& err) {
  args.insert(args.begin(), Program());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Appending, so that one file can take both streams without either writing over the other.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), kFlags, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), kFlags, 0600);
  Process p;
  if (posix_spawn(&p.pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) p.pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  return p;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

int Process::Wait(std::chrono::milliseconds limit) {
  if (pid_ < 0) return -1;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Process::Stop() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int rc = Wait();
  if (rc == -1) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  return rc;
}

std::vector<int> WaitForPorts(const std::string& file, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      std::vector<int> ports;
      std::istringstream in(readFile(file));
      for (int p; in >> p;) ports.push_back(p);
      return ports;
    }
    if (std::chrono::steady_clock::now() >= end) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Double::Start(const std::string& dir, const std::string& scenario) {
  dir_ = dir;
  const std::string caLog = dir + "/make-ca.log";
  Process ca = Process::Start({"--make-ca", dir + "/ca"}, caLog, caLog);
  if (ca.pid() < 0) {
    ADD_FAILURE() << "cannot start " << Program();
    return false;
  }
  if (int rc = ca.Wait(); rc != 0) {
    ADD_FAILURE() << Program() << " --make-ca: status " << rc << "\n" << readFile(caLog);
    return false;
  }
  if (!(std::ofstream(dir + "/scenario.json") << scenario)) {
    ADD_FAILURE() << "cannot write " << dir << "/scenario.json";
    return false;
  }
  const std::string log = dir + "/server.log", portFile = dir + "/ports";
  proc_ = Process::Start({"--tls-dir", dir + "/ca", "--scenario", dir + "/scenario.json", "--listen",
                          "https://127.0.0.1:0", "--listen", "http://127.0.0.1:0", "--port-file", portFile, "--quiet"},
                         log, log);
  if (proc_.pid() < 0) {
    ADD_FAILURE() << "cannot start " << Program();
    return false;
  }
  std::vector<int> ports = WaitForPorts(portFile);
  if (ports.size() != 2 || ports[0] <= 0 || ports[1] <= 0) {
    ADD_FAILURE() << "the double did not report an HTTPS and an HTTP port:\n" << readFile(log);
    return false;
  }
  httpsPort_ = ports[0];
  httpPort_ = ports[1];
  return true;
}

std::string Sha512Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha512(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string UnsignedIDToken(const std::string& subject) {
  return base64URL(R"({"alg":"none"})") + "." + base64URL(nlohmann::json{{"sub", subject}}.dump()) + ".c2ln";
}

}  // namespace tessolink::testmgmt
