// tl-fake-browser: a browser stand-in for the browser sign-in. Started in place of xdg-open with the
// authorization URL as its only argument, it requests that URL over HTTPS, and when the identity
// provider answers with a redirect to a loopback address it calls that address the way a browser
// does (localhost resolved to ::1 and 127.0.0.1, the Host header with the port).
//
// Environment:
//   TL_FAKE_BROWSER_CA   PEM file of the CA to trust for the provider (required for https)
//   TL_FAKE_BROWSER_LOG  file to which one line per step is appended:
//                          "authorize <status>", "callback <status> <body bytes>", "error <text>"
//   TL_FAKE_BROWSER_DELAY_MS  wait this long before following the redirect
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>

namespace {

void logLine(const std::string& line) {
  const char* path = std::getenv("TL_FAKE_BROWSER_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

struct URL {
  std::string scheme, host, target;
  int port = 0;
};

bool parse(const std::string& url, URL& u) {
  size_t s = url.find("://");
  if (s == std::string::npos) return false;
  u.scheme = url.substr(0, s);
  size_t hostStart = s + 3;
  size_t slash = url.find('/', hostStart);
  std::string authority = url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
  u.target = slash == std::string::npos ? "/" : url.substr(slash);
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos || authority.back() == ']') {
    u.host = authority;
    u.port = u.scheme == "https" ? 443 : 80;
  } else {
    u.host = authority.substr(0, colon);
    u.port = std::atoi(authority.substr(colon + 1).c_str());
  }
  if (u.host.size() > 2 && u.host.front() == '[') u.host = u.host.substr(1, u.host.size() - 2);
  return !u.host.empty() && u.port > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tl-fake-browser URL\n");
    return 2;
  }
  URL auth;
  if (!parse(argv[1], auth) || auth.scheme != "https") {
    logLine("error bad authorization url");
    return 1;
  }
  httplib::SSLClient provider(auth.host, auth.port);
  if (const char* ca = std::getenv("TL_FAKE_BROWSER_CA")) provider.set_ca_cert_path(ca);
  provider.enable_server_certificate_verification(true);
  provider.set_follow_location(false);
  auto res = provider.Get(auth.target.c_str());
  if (!res) {
    logLine("error authorize: " + httplib::to_string(res.error()));
    return 1;
  }
  logLine("authorize " + std::to_string(res->status));
  if (res->status < 300 || res->status > 399) return 0;  // the user stays on the sign-in page

  URL back;
  if (!parse(res->get_header_value("Location"), back) || back.scheme != "http") {
    logLine("error bad redirect");
    return 1;
  }
  if (const char* d = std::getenv("TL_FAKE_BROWSER_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(d)));

  // httplib resolves "localhost" itself and tries each address in turn, as browsers do.
  httplib::Client loopback(back.host, back.port);
  loopback.set_connection_timeout(5, 0);
  auto cb = loopback.Get(back.target.c_str());
  if (!cb) {
    logLine("error callback: " + httplib::to_string(cb.error()));
    return 1;
  }
  logLine("callback " + std::to_string(cb->status) + " " + std::to_string(cb->body.size()));
  return 0;
}
