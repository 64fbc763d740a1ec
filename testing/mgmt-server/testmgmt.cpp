#include "testmgmt.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

testnetns::Process StartProgram(std::vector<std::string> args, const std::string& out, const std::string& err) {
  args.insert(args.begin(), Program());
  return testnetns::Process::Logged(args, out, err);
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
  testnetns::Process ca = StartProgram({"--make-ca", dir + "/ca"}, caLog, caLog);
  if (ca.pid() < 0) {
    ADD_FAILURE() << "cannot start " << Program();
    return false;
  }
  if (int rc = ca.Wait(kExitLimit); rc != 0) {
    ADD_FAILURE() << Program() << " --make-ca: status " << rc << "\n" << readFile(caLog);
    return false;
  }
  if (!(std::ofstream(dir + "/scenario.json") << scenario)) {
    ADD_FAILURE() << "cannot write " << dir << "/scenario.json";
    return false;
  }
  const std::string log = dir + "/server.log", portFile = dir + "/ports";
  proc_ = StartProgram({"--tls-dir", dir + "/ca", "--scenario", dir + "/scenario.json", "--listen",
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
