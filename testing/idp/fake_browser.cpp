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

#include <curl/curl.h>

namespace {

void logLine(const std::string& line) {
  const char* path = std::getenv("TL_FAKE_BROWSER_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct Page {
  long status = 0;
  std::string body, location, error;
};

// One GET, no redirect followed, no proxy. The URL is sent as given.
Page fetch(const std::string& url, const char* ca) {
  Page p;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &p.body);
  if (ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    p.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &p.status);
    char* loc = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
    if (loc) p.location = loc;
  }
  curl_easy_cleanup(h);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tl-fake-browser URL\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string url = argv[1];
  if (url.rfind("https://", 0) != 0) {
    logLine("error bad authorization url");
    return 1;
  }
  Page auth = fetch(url, std::getenv("TL_FAKE_BROWSER_CA"));
  if (!auth.error.empty()) {
    logLine("error authorize: " + auth.error);
    return 1;
  }
  logLine("authorize " + std::to_string(auth.status));
  if (auth.status < 300 || auth.status > 399) return 0;  // the user stays on the sign-in page
  if (auth.location.rfind("http://localhost:", 0) != 0 && auth.location.rfind("http://127.0.0.1:", 0) != 0) {
    logLine("error redirect away from loopback: " + auth.location);
    return 1;
  }
  if (const char* d = std::getenv("TL_FAKE_BROWSER_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(d)));

  // libcurl resolves localhost to ::1 and 127.0.0.1 and tries both, as browsers do.
  Page back = fetch(auth.location, nullptr);
  if (!back.error.empty()) {
    logLine("error callback: " + back.error);
    return 1;
  }
  logLine("callback " + std::to_string(back.status) + " " + std::to_string(back.body.size()));
  return 0;
}
