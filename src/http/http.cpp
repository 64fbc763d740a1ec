// The transfer runs on a curl multi handle driven by our own loop, not by curl_easy_perform: the loop
// wakes when the caller's context ends (curl_multi_wakeup from the context hook) and when a phase limit
// is due, so that cancellation and the separate connect and TLS limits take effect at once.
#include "http/http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/strings.h"

namespace tessolink::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs curl's process-wide set-up before the first client makes a handle. Constructors racing on
// several threads wait here until the first has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An error that is the class sentinel (by identity) with a text of our own.
base::Error Classed(const base::Error& cls, std::string text) {
  return base::WithText(base::WrapAs(cls, base::Error()), std::move(text));
}

// Adds the general ErrTimeout category to the specific kind, which is the connect, TLS or
// whole-request sentinel.
base::Error Timeout(const base::Error& kind, std::string text) {
  return base::WithCategory(Classed(kind, std::move(text)), ErrTimeout);
}

base::Error BuildErr(std::string detail) { return Classed(ErrBuildRequest, "build request: " + detail); }

// curl's messages start with a capital letter; ours are lower case.
std::string Lower1(std::string s) {
  // A second capital marks an acronym, which keeps its case: "Could not resolve" becomes "could
  // not resolve", but "SSL connect error" stays as it is.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The characters HTTP permits in a method or header name. A blank, colon or line break is not
// among them, since it would end the name early.
bool IsTChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTChar); }

// The unsigned cast matters: bytes from 0x80 up would be negative as a signed char and count as
// control bytes.
bool HasCtlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  // A missing part and a failed call both come back as an empty string. The text is copied because
  // curl's own buffer must be released with curl_free.
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// scheme, host and port (default port filled in) of an absolute URL; false when it does not parse.
bool Origin(const std::string& url, std::string& scheme, std::string& host, std::string& port) {
  CurlUrl u;
  // Unknown schemes are let through the parser so that the callers can refuse them with an error
  // that names the scheme as the reason.
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  scheme = base::ToLower(u.get(CURLUPART_SCHEME));
  host = base::ToLower(u.get(CURLUPART_HOST));
  // With the default filled in, an https URL without a port gives 443 and compares equal to one
  // that spells out :443.
  port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return true;
}

// Applied to the caller's request and again to each redirect target before it is sent. An empty
// error means the request may go out.
base::Error CheckRequest(const Request& req) {
  if (!ValidToken(req.method)) return BuildErr("invalid method");
  if (HasCtlOrSpace(req.url)) return BuildErr("url holds a blank or control byte");
  std::string scheme, host, port;
  if (!Origin(req.url, scheme, host, port)) return BuildErr("invalid url");
  if (scheme != "http" && scheme != "https") return BuildErr("unsupported url scheme");
  if (host.empty()) return BuildErr("url has no host");
  for (const Header& h : req.headers) {
    if (!ValidToken(h.name)) return BuildErr("invalid header name");
    // The value is not quoted: it may be a token.
    if (!ValidHeaderValue(h.value)) return BuildErr(fmt::format("header {} holds a control byte", h.name));
  }
  return {};
}

// 300 and 304 are left out, so such replies go back to the caller as they are.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool HasHeader(const std::vector<Header>& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const Header& h) { return base::EqualFold(h.name, name); });
}

struct CurlSlist {
  curl_slist* l = nullptr;
  ~CurlSlist() { curl_slist_free_all(l); }
  void add(const std::string& s) { l = curl_slist_append(l, s.c_str()); }
};

// What the callbacks of one hop collect.
struct HopState {
  // 0 means no limit.
  size_t cap = 0;
  // Set by OnWrite, because curl itself reports only a general write error; Hop turns the flag
  // into ErrBodyTooLarge.
  bool tooLarge = false;
  bool prereq = false;      // connection (TLS, proxy tunnel) ready, request about to be sent
  bool headersDone = false;  // headers of a final (non-1xx) reply complete
  // Status of the reply whose headers are being read, 0 when its status line held no number.
  int lineStatus = 0;
  std::vector<Header> headers;
  std::string body;
  const std::string* caPem = nullptr;
  std::vector<curl_socket_t> socks;  // sockets curl opened for this hop
  std::optional<Clock::time_point> tcpUp;  // when we first saw one of them connected
};

// Sockets outlive the hop that opened them (the connection cache keeps them), and curl calls the close
// callback with the data of the hop that opened the socket. So the close callback gets this registry,
// which lives as long as the client, and hops sign their sockets in and out of it.
struct SockRegistry {
  // Concurrent calls run on separate multi handles but share this map.
  std::mutex mu;
  std::map<curl_socket_t, HopState*> owner;  // null once the opening hop has ended
};

struct OpenData {
  HopState* st;
  SockRegistry* reg;
};

// Opens the socket in curl's place so that the hop knows its descriptor and can watch for the TCP
// connection. SOCK_CLOEXEC keeps it from leaking into programs started by this process.
curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  auto* od = static_cast<OpenData*>(p);
  int fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  std::scoped_lock lock(od->reg->mu);
  od->reg->owner[fd] = od->st;
  od->st->socks.push_back(fd);
  return fd;
}

int OnCloseSocket(void* p, curl_socket_t fd) {
  auto* reg = static_cast<SockRegistry*>(p);
  {
    // The entry goes before the descriptor is closed. After close the kernel may give the same
    // number to another thread's OnOpenSocket, and a late erase would then remove that new entry.
    std::scoped_lock lock(reg->mu);
    auto it = reg->owner.find(fd);
    if (it != reg->owner.end()) {
      if (it->second) std::erase(it->second->socks, fd);
      reg->owner.erase(it);
    }
  }
  return close(fd);
}

// Cuts the link from the registry to a hop that is about to end. Its sockets may stay open in the
// connection cache, so the entries remain with a null owner; otherwise a later OnCloseSocket would
// write into a destroyed HopState.
void SignOut(SockRegistry* reg, HopState& st) {
  std::scoped_lock lock(reg->mu);
  for (curl_socket_t fd : st.socks) {
    auto it = reg->owner.find(fd);
    if (it != reg->owner.end() && it->second == &st) it->second = nullptr;
  }
  st.socks.clear();
}

// True once any socket of the hop has its TCP connection (getpeername succeeds only then).
bool AnyConnected(const HopState& st) {
  for (curl_socket_t fd : st.socks) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) return true;
  }
  return false;
}

size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* st = static_cast<HopState*>(p);
  size_t len = size * n;
  // Returning fewer bytes than were offered makes curl abort the transfer. With a cap of 100 and
  // 90 bytes held, a chunk of 10 is kept and one of 11 stops it.
  if (st->cap && st->body.size() + len > st->cap) {
    st->tooLarge = true;
    return 0;
  }
  st->body.append(data, len);
  return len;
}

// Called by curl once per header line, for interim replies and trailers too. It gathers only the
// headers of the latest reply and returns the full length even for lines it ignores, since a
// shorter count would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* st = static_cast<HopState*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Each status line starts afresh, so the headers of a 100 or 103 reply do not mix with those
    // of the final one.
    st->headers.clear();
    st->headersDone = false;
    st->lineStatus = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      st->lineStatus = code;
    }
    return len;
  }
  if (st->headersDone) return len;  // trailers
  if (line.empty()) {
    // After a 1xx reply another status line follows, so its blank line does not finish the
    // headers. An unreadable status (0) counts as final.
    if (st->lineStatus >= 200 || st->lineStatus == 0) st->headersDone = true;
    return len;
  }
  if (line[0] == ' ' || line[0] == '\t') {  // a folded continuation line
    size_t b = line.find_first_not_of(" \t");
    if (b != std::string_view::npos && !st->headers.empty()) {
      // The fold collapses to one space: "a" followed by a line "   b" becomes "a b".
      st->headers.back().value += " ";
      st->headers.back().value += line.substr(b);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  st->headers.push_back({std::string(name), std::string(value)});
  return len;
}

// Curl calls this on a reused connection as well. That ends the connect and TLS phases for a hop
// that opened no socket of its own and so could never set tcpUp.
int OnPrereq(void* p, char*, char*, int, int) {
  static_cast<HopState*>(p)->prereq = true;
  return CURL_PREREQFUNC_OK;
}

// Adds the extra certificates to the store curl has already prepared, so the usual roots keep
// working beside them.
CURLcode OnSSLCtx(CURL*, void* sslctx, void* p) {
  auto* st = static_cast<HopState*>(p);
  if (!st->caPem || st->caPem->empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  BIO* bio = BIO_new_mem_buf(st->caPem->data(), static_cast<int>(st->caPem->size()));
  if (!bio) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  int added = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so x is freed whether or not it was added.
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  // Reading past the last certificate leaves an error in OpenSSL's queue, which a later TLS call
  // on this thread could mistake for its own.
  ERR_clear_error();
  BIO_free(bio);
  // A text without one usable certificate fails the connection instead of quietly going on with
  // the default roots.
  if (added == 0) rc = CURLE_SSL_CACERT_BADFILE;
  return rc;
}

// Covers name lookup and proxy failures besides TCP ones: in each of these cases no request
// reached the server.
bool IsConnectCode(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_INTERFACE_FAILED:
      return true;
    default:
      return false;
  }
}

bool IsTLSCode(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// At least 1, because curl reads 0 as "no limit given" and would drop the limit.
long Ms(milliseconds d) { return static_cast<long>(std::max<milliseconds::rep>(d.count(), 1)); }

// Whole seconds read as seconds, the rest as milliseconds: 30000 gives "30 s", 1500 gives "1500
// ms".
std::string LimitText(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Lets the context's end-hook wake a transfer loop that may already have finished.
struct Waker {
  // Held during the wake-up call too, so detach cannot return while a hook is still using the
  // handle. After detach the handle may go back to the pool, and a late hook finds null.
  std::mutex mu;
  CURLM* m = nullptr;
  void wake() {
    std::scoped_lock lock(mu);
    if (m) curl_multi_wakeup(m);
  }
  void detach() {
    std::scoped_lock lock(mu);
    m = nullptr;
  }
};

}  // namespace

// Refuses line breaks, which would let a value start a header of its own, and also tabs. Spaces
// and bytes from 0x80 up pass.
bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The first match wins when a name repeats. The pointer refers into headers and is valid only as
// long as that list is unchanged.
const std::string* Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers)
    if (base::EqualFold(h.name, name)) return &h.value;
  return nullptr;
}

// Multi handles with their connection caches, reused by later calls.
struct Client::Pool {
  SockRegistry reg;  // outlives the multi handles: their cleanup closes sockets through it
  std::mutex mu;
  std::vector<CURLM*> idle;
  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
  // Hands out a handle for the caller's sole use until give, the most recently returned one first.
  // Null when curl cannot make a new one.
  CURLM* take() {
    {
      std::scoped_lock lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give(CURLM* m) {
    std::scoped_lock lock(mu);
    // At most four idle handles are kept; one more is destroyed together with its cached
    // connections.
    if (idle.size() < 4)
      idle.push_back(m);
    else
      curl_multi_cleanup(m);
  }
};

Client::Client(Options opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  GlobalInit();
  // The file is read once, so later changes to it do not reach this client. A constructor has no
  // result to return, so a failure is stored and each Do reports it before any transfer.
  if (!opts_.extraCAFile.empty()) {
    std::ifstream in(opts_.extraCAFile, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    if (!in || ss.str().empty())
      caErr_ = Classed(ErrTLS, "tls failure: cannot read the extra ca file");
    else
      extraCAPem_ = ss.str();
  }
}

Client::~Client() = default;

namespace {

struct HopArgs {
  SockRegistry* reg;
  const Options* opts;
  const std::string* caPem;
  std::optional<Clock::time_point> deadline;  // the whole-request limit
};

struct EasyHandle {
  CURL* e = curl_easy_init();
  ~EasyHandle() { curl_easy_cleanup(e); }
};

// Sends one request and reads one reply without following redirects. It sets up an easy handle,
// drives it on m until curl finishes, a limit passes or the context ends, then maps the outcome to
// a Response or a classed error. The order of the locals matters, as they are undone in reverse:
// first the hook, then the waker, the transfer's place in m, the socket sign-out and last the easy
// handle.
base::Result<Response> Hop(const base::Context& ctx, CURLM* m, const Request& req, const HopArgs& a) {
  const Options& o = *a.opts;
  EasyHandle eh;
  CURL* e = eh.e;
  if (!e) return base::Unexpected(Classed(ErrTransport, "request failed: out of memory"));
  HopState st;
  OpenData od{&st, a.reg};
  struct SignOutAtEnd {
    SockRegistry* reg;
    HopState& st;
    ~SignOutAtEnd() { SignOut(reg, st); }
  } signOut{a.reg, st};
  st.cap = o.maxBodyBytes;
  st.caPem = a.caPem;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  // Stops curl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);  // never wait for a stuck resolver thread on abort
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Do follows redirects itself, so that the policy sees each target before anything is sent
  // there.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (a.caPem && !a.caPem->empty()) {
    // Turns off curl's cached CA store, so that OnSSLCtx does not add its certificates to a store
    // shared with other connections.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSSLCtx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &st);
  }
  if (!o.proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, o.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // no_proxy of the environment does not apply either
  } else if (!o.proxyFromEnvironment) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  // Otherwise a proxy's reply to CONNECT would reach OnHeader, and its 200 would set headersDone
  // before the server had answered.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);  // our headers never go into a CONNECT
  if (!o.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.userAgent.c_str());

  // Curl keeps a pointer to the list and does not copy it, so it has to live until the transfer is
  // over. The same holds for hl below.
  CurlSlist resolve;
  for (const std::string& r : o.resolve) resolve.add(r);
  if (resolve.l) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.l);

  // Limits. curl's own connect limit covers lookup, TCP and TLS together; we watch the phases apart below.
  milliseconds setup = o.connectTimeout + o.tlsTimeout;
  // The joint limit needs both parts: 10 s and 5 s give 15 s. If one is 0, that phase has no limit
  // of ours, and the loop alone enforces the other.
  if (o.connectTimeout.count() > 0 && o.tlsTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Ms(setup));
  auto hopStart = Clock::now();
  if (a.deadline) {
    // Each hop gets only what earlier hops left over: of a 30 s limit with 12 s spent, 18000 ms
    // remain. Less than one millisecond counts as used up.
    auto left = std::chrono::duration_cast<milliseconds>(*a.deadline - hopStart);
    if (left.count() <= 0)
      return base::Unexpected(Timeout(ErrRequestTimeout, "request timed out after " + LimitText(o.totalTimeout)));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Ms(left));
  }
  // Lets curl refuse a reply by its declared length; OnWrite counts the bytes that really arrive.
  if (o.maxBodyBytes) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.maxBodyBytes));

  CurlSlist hl;
  // In curl's list syntax "Name;" sends a header with an empty value, while "Name:" with nothing
  // after it removes the header. The lines that suppress defaults below rely on the second form.
  for (const Header& h : req.headers)
    hl.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  // Only what the caller asked for: no default Accept, form type or 100-continue.
  if (!HasHeader(req.headers, "Accept")) hl.add("Accept:");
  if (!HasHeader(req.headers, "Expect")) hl.add("Expect:");
  // A POST takes the body path even when empty, so it announces a length of 0. Other methods do so
  // only when there is something to send.
  bool sendBody = !req.body.empty() || req.method == "POST";
  if (sendBody && !HasHeader(req.headers, "Content-Type")) hl.add("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hl.l);

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sendBody) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The explicit size lets a body contain zero bytes. Curl reads the data in place, so req must
    // not change during the hop.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    // Changes only the method word; a PUT still travels through curl's POST machinery, which
    // supplies the body.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &st);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &od);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, a.reg);

  if (curl_multi_add_handle(m, e) != CURLM_OK)
    return base::Unexpected(Classed(ErrTransport, "request failed: cannot start transfer"));
  // The easy handle must leave m before it is cleaned up and before m returns to the pool,
  // whichever way the function is left.
  struct Remove {
    CURLM* m;
    CURL* e;
    ~Remove() { curl_multi_remove_handle(m, e); }
  } remove{m, e};

  // Shared with the hook, which can thus still run when this function has moved on to its
  // clean-up.
  auto waker = std::make_shared<Waker>();
  waker->m = m;
  struct Detach {
    std::shared_ptr<Waker> w;
    ~Detach() { w->detach(); }
  } detach{waker};
  base::Context::Hook hook = ctx.OnDone([waker] { waker->wake(); });

  std::optional<CURLcode> result;
  base::Error abort;  // a phase limit of ours that passed
  while (true) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK)
      return base::Unexpected(Classed(ErrTransport, "request failed: transfer error"));
    int queued = 0;
    // Reads until the queue is empty; the result is taken only from the message about this
    // transfer.
    while (CURLMsg* msg = curl_multi_info_read(m, &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    if (result) break;
    if (base::Error ce = ctx.Err()) return base::Unexpected(ce);

    auto now = Clock::now();
    Clock::time_point wakeAt = now + milliseconds(1000);
    // Until OnPrereq fires, the hop is either connecting or, once tcpUp is set, in the TLS phase.
    // Each has its own clock: the first starts at hopStart and includes name lookup, the second
    // starts when the connection was first seen. Through a proxy the second also includes the
    // tunnel set-up.
    if (!st.prereq) {
      if (!st.tcpUp && AnyConnected(st)) st.tcpUp = now;
      if (!st.tcpUp) {
        if (o.connectTimeout.count() > 0) {
          auto due = hopStart + o.connectTimeout;
          if (now >= due) {
            abort = Timeout(ErrConnectTimeout, "connect timed out after " + LimitText(o.connectTimeout));
            break;
          }
          wakeAt = std::min(wakeAt, due);
        }
        // Connection set-up gives us no event of its own: look again soon.
        wakeAt = std::min(wakeAt, now + milliseconds(20));
      } else if (o.tlsTimeout.count() > 0) {
        auto due = *st.tcpUp + o.tlsTimeout;
        if (now >= due) {
          abort = Timeout(ErrTLSTimeout, "tls handshake timed out after " + LimitText(o.tlsTimeout));
          break;
        }
        wakeAt = std::min(wakeAt, due);
      }
    }
    if (a.deadline) {
      if (now >= *a.deadline) {
        abort = Timeout(ErrRequestTimeout, "request timed out after " + LimitText(o.totalTimeout));
        break;
      }
      wakeAt = std::min(wakeAt, *a.deadline);
    }
    // Only shortens the sleep; the end of the context is reported by ctx.Err() in the next round.
    if (auto dl = ctx.Deadline()) wakeAt = std::min(wakeAt, *dl);
    auto waitMs = std::chrono::duration_cast<milliseconds>(wakeAt - now).count();
    // The cast above rounds down, so a wait of 0.4 ms would become 0 and the loop would spin; 1 ms
    // is the least. Socket activity or a wake-up from the hook ends the wait sooner.
    curl_multi_poll(m, nullptr, 0, static_cast<int>(std::clamp<long long>(waitMs, 1, 1000)), nullptr);
  }
  // Checked again after the loop, so an ended context takes precedence over a phase limit and even
  // over a finished reply.
  if (base::Error ce = ctx.Err()) return base::Unexpected(ce);
  if (abort) return base::Unexpected(abort);

  // Without an abort the loop can only have been left with a result set.
  CURLcode rc = *result;
  // Success means a complete reply, whatever its status: a 404 or 500 is returned as a Response,
  // not as an error.
  if (rc == CURLE_OK) {
    Response r;
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    r.status = static_cast<int>(code);
    r.headers = std::move(st.headers);
    r.body = std::move(st.body);
    r.url = req.url;
    return r;
  }
  std::string detail = Lower1(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  // Comes first because a body stopped by OnWrite reaches us as a plain write error, which would
  // otherwise be reported as a failed read.
  if (st.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return base::Unexpected(
        Classed(ErrBodyTooLarge, fmt::format("response body too large (limit {} bytes)", o.maxBodyBytes)));
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // Curl has a single timeout code for its limits, so the phase is worked out from how far the
    // hop got. The sockets are looked at once more, since one may have connected after the last
    // round.
    if (!st.tcpUp && !st.prereq && !AnyConnected(st))
      return base::Unexpected(Timeout(ErrConnectTimeout, "connect timed out: " + detail));
    if (!st.prereq) return base::Unexpected(Timeout(ErrTLSTimeout, "tls handshake timed out: " + detail));
    return base::Unexpected(Timeout(ErrRequestTimeout, "request timed out: " + detail));
  }
  if (IsConnectCode(rc)) return base::Unexpected(Classed(ErrConnect, "could not connect: " + detail));
  if (IsTLSCode(rc)) return base::Unexpected(Classed(ErrTLS, "tls failure: " + detail));
  // With the reply's headers complete, what failed was the body; before that, the request as a
  // whole.
  if (st.headersDone) return base::Unexpected(Classed(ErrReadBody, "read response body: " + detail));
  return base::Unexpected(Classed(ErrTransport, "request failed: " + detail));
}

// Keeps the reason as the wrapped cause while marking it as a redirect that was not followed.
base::Error Refused(const base::Error& why) {
  return base::WithCategory(base::Wrap(why, "follow redirect"), ErrRedirectRefused);
}

}  // namespace

// Runs hops until a reply is not a redirect to follow. Errors in the context, the request or the
// CA file are returned before a handle is taken from the pool.
base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  if (base::Error ce = ctx.Err()) return base::Unexpected(ce);
  if (base::Error e = CheckRequest(req)) return base::Unexpected(e);
  if (caErr_) return base::Unexpected(caErr_);

  HopArgs args{&pool_->reg, &opts_, &extraCAPem_, std::nullopt};
  // Fixed once for the whole chain, so redirects do not extend the limit.
  if (opts_.totalTimeout.count() > 0) args.deadline = Clock::now() + opts_.totalTimeout;

  CURLM* m = pool_->take();
  if (!m) return base::Unexpected(Classed(ErrTransport, "request failed: out of memory"));
  // Returns the handle on every way out. By then Hop has already removed its transfer from it.
  struct Give {
    Pool* p;
    CURLM* m;
    ~Give() { p->give(m); }
  } give{pool_.get(), m};

  Request cur = req;
  // The requests already sent, oldest first, as the policy gets to see them.
  std::vector<Request> via;
  while (true) {
    auto r = Hop(ctx, m, cur, args);
    if (!r) return r;
    // Without a policy, redirect replies are handed to the caller unfollowed, as is one that lacks
    // a Location.
    if (!opts_.redirectPolicy || !IsRedirect(r->status)) return r;
    const std::string* loc = r->HeaderValue("Location");
    if (!loc) return r;

    Request next;
    {
      CurlUrl u;
      // Setting a second URL on the same handle resolves it against the first: "c" on a page at
      // /a/b gives /a/c.
      if (curl_url_set(u.h, CURLUPART_URL, cur.url.c_str(), 0) != CURLUE_OK ||
          curl_url_set(u.h, CURLUPART_URL, loc->c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
              CURLUE_OK)
        return base::Unexpected(Refused(base::New("unusable location")));
      next.url = u.get(CURLUPART_URL);
    }
    std::string s0, h0, p0, s1, h1, p1;
    if (next.url.empty() || !Origin(cur.url, s0, h0, p0) || !Origin(next.url, s1, h1, p1))
      return base::Unexpected(Refused(base::New("unusable location")));
    if (s1 != "http" && s1 != "https") return base::Unexpected(Refused(base::New("unsupported scheme")));

    // A POST answered with 301 or 302 becomes a GET, while a PUT stays a PUT. A 303 turns
    // everything but GET and HEAD into a GET. With 307 and 308 the method and body are kept.
    bool toGet = ((r->status == 301 || r->status == 302) && cur.method == "POST") ||
                 (r->status == 303 && cur.method != "HEAD" && cur.method != "GET");
    next.method = toGet ? "GET" : cur.method;
    next.body = toGet ? std::string() : cur.body;
    bool sameOrigin = s0 == s1 && h0 == h1 && p0 == p1;
    for (const Header& h : cur.headers) {
      std::string n = base::ToLower(h.name);
      // Credentials stay behind when scheme, host or port changes, so also on a step from https to
      // http on one host. Since next is built from cur, they do not return if the chain later
      // comes back.
      if (!sameOrigin && (n == "authorization" || n == "cookie")) continue;
      if (toGet && (n == "content-type" || n == "content-length")) continue;
      next.headers.push_back(h);
    }
    // Empties cur, so everything needed from it must have been copied into next by now.
    via.push_back(std::move(cur));
    // Counts the redirect at hand: were kMaxHops 2, two would be followed and the third, with
    // via.size() at 3, refused.
    if (static_cast<int>(via.size()) > kMaxHops)
      return base::Unexpected(Refused(base::Errorf("stopped after {} redirects", kMaxHops)));
    if (base::Error e = opts_.redirectPolicy(next, via)) return base::Unexpected(Refused(e));
    if (base::Error e = CheckRequest(next)) return base::Unexpected(Refused(e));
    cur = std::move(next);
  }
}

}  // namespace tessolink::http
