// Runs the real tl-mgmt-server program on loopback and talks to it over HTTPS (with the CA
// it made) and plain HTTP, the way the daemon's client and the system tests will.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testmgmt.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
namespace testmgmt = tessolink::testmgmt;
namespace testnetns = tessolink::testnetns;

// The stream state is not checked, so a file that is missing or cannot be opened reads as an empty
// string; a test then fails on its comparison, not here.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the whole text is on disk before
// the caller goes on to start a program that reads it.
void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

fs::path makeTempDir() {
  // mkdtemp replaces the six X characters in place, which is why it gets the string's own writable
  // buffer and why t holds the real path afterwards.
  std::string t = (fs::temp_directory_path() / "tl-mgmt-test-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return t;
}

// A run of the program with args; stdout and stderr go to files in dir.
struct Proc {
  // spawn() fills this struct by position, so run has to stay ahead of dir.
  testnetns::Process run;
  fs::path dir;

  // The two output files have fixed names, so programs started with the same dir share them. Read
  // err() or stdout of one run before starting the next.
  static Proc spawn(const fs::path& dir, std::vector<std::string> args) {
    return {testmgmt::StartProgram(std::move(args), dir / "stdout", dir / "stderr"), dir};
  }
  // Exit status, or -2 when it did not end within the limit.
  int wait() { return run.Wait(testmgmt::kExitLimit); }
  int stop() { return run.Stop(testmgmt::kExitLimit); }
  std::string err() const { return readFile(dir / "stderr"); }
};

// A running server with its bound ports (in --listen order).
struct Running {
  Proc proc;
  // Stays empty when the program could not be started, so callers check the size before they index
  // it.
  std::vector<int> ports;

  static Running start(const fs::path& dir, std::vector<std::string> args) {
    Running r;
    fs::path portFile = dir / "ports";
    // A port file left by an earlier run in the same directory would satisfy WaitForPorts with old
    // numbers before the new program has written its own.
    fs::remove(portFile);
    args.push_back("--port-file");
    args.push_back(portFile.string());
    args.push_back("--quiet");
    r.proc = Proc::spawn(dir, args);
    // Waiting for the ports also makes start() return only after the program has reported where it
    // listens, or after the wait has given up.
    if (r.proc.run.pid() > 0) r.ports = testmgmt::WaitForPorts(portFile);
    return r;
  }
};

// Not valid JSON as it stands: scenarioText() swaps the bare words CONTENT and BOBDIGEST for
// generated values. The users differ on purpose, so that tests can ask for a normal sign-in, a
// forced password change, a refused account and an account without gateways.
constexpr const char* kScenario = R"({
  "page_size": 10,
  "users": [
    {"username": "alice", "password": "alice-pw", "tokens": ["fixed-alice"],
     "profile": {"email": "alice@example.org", "group_name": "Ops"},
     "sso": [{"provider": "google", "token": "goo.gle.tok"}, {"provider": "entra", "subject": "alice-entra"}],
     "gateways": {"device_internal_ip": "10.0.0.5", "DNS": "10.0.0.1",
                  "awg": {"s1": 10, "s2": 20, "h1": 5, "h2": 6, "h3": 7, "h4": 8, "public_key": "", "dns": ""},
                  "vpn_gateways": [{"server_name": "gw1", "server_public_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                                    "server_uri": "192.0.2.1:51820", "allowed_ips": "0.0.0.0/0"}]}},
    {"username": "bob", "password_sha512": "BOBDIGEST", "reset_password_required": true,
     "notifications": [{"id": 9, "announcement_id": 90, "title": "only bob"}]},
    {"username": "mallory", "password": "m-pw", "refused": true,
     "sso": [{"provider": "google", "token": "mal.lory.tok"}]},
    {"username": "nogw", "password": "n-pw"}
  ],
  "content": CONTENT,
  "notifications": [{"id": 1, "announcement_id": 10, "title": "n1"}, {"id": 2, "announcement_id": 20, "title": "n2"}]
})";

// Builds the text that both fixtures write to disk. The two placeholders are found by plain
// search, so neither word may appear earlier in kScenario; the search minds case, so the "content"
// member name does not match CONTENT.
std::string scenarioText() {
  json content = json::array();
  // With a page size of 10, 25 entries give pages of 10, 10 and 5: page 3 starts at id 21 and is
  // the last, and page 4 is past the end. ContentAndNotificationPages depends on these numbers.
  for (int i = 1; i <= 25; ++i) content.push_back({{"id", i}, {"file_name", fmt::format("f{}.pdf", i)}});
  std::string s = kScenario;
  s.replace(s.find("CONTENT"), 7, content.dump());
  // Given in upper case on purpose: the server compares lower-case digests.
  std::string d = testmgmt::Sha512Hex("bob-pw");
  for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 9 is the length of BOBDIGEST, as 7 above is that of CONTENT; a renamed placeholder needs its
  // count changed too.
  s.replace(s.find("BOBDIGEST"), 9, d);
  return s;
}

// The trailing slash belongs to each of these paths: the login path without it is answered with
// 404.
const char* kLogin = "/api/users/mobile/login/";
const char* kGoogle = "/api/users/gsuite/login/";
const char* kEntra = "/api/users/entra/login/";
const char* kRegister = "/api/devices/dump-device-info/";
const char* kGateways = "/api/vpn/mobile/optimal-connect-user-gateways/";
const char* kProfile = "/api/users/mobile/profile-info/";
const char* kChange = "/api/users/mobile/reset-password/";
const char* kLogout = "/api/users/logout/";
const char* kContent = "/api/notifications-and-alerts/mobile/get-content/";
const char* kNotes = "/api/notifications-and-alerts/mobile/get-notifications/";

struct Reply {
  int status = -1;  // -1: no reply (transport error)
  std::string body;
  httplib::Headers headers;
  // With exceptions turned off, a body that is not JSON becomes a discarded value instead of a
  // parse exception.
  json j() const { return json::parse(body, nullptr, false); }
};

// One server process serves the whole suite, because starting it and making its CA is needed just
// once. Tests stay independent through SetUp(), which resets the server before each of them.
class MgmtServer : public ::testing::Test {
 protected:
  static inline fs::path dir_;
  static inline Running srv_;
  // The three indexes follow the order of the --listen arguments in SetUpTestSuite(), so the two
  // places must change together. at() throws if the port was not reported.
  static int httpsPort() { return srv_.ports.at(0); }
  static int httpPort() { return srv_.ports.at(1); }
  static int stallPort() { return srv_.ports.at(2); }

  // The order matters: the first run of the program writes the CA directory and exits, and the
  // second one, which keeps running, is given that directory and the scenario file.
  static void SetUpTestSuite() {
    dir_ = makeTempDir();
    Proc ca = Proc::spawn(dir_, {"--make-ca", (dir_ / "ca").string(), "--host", "mgmt.test"});
    ASSERT_EQ(ca.wait(), 0) << ca.err();
    writeFile(dir_ / "scenario.json", scenarioText());
    // Port 0 lets the system pick free ports, so runs side by side do not collide; the chosen
    // numbers come back through the port file.
    srv_ = Running::start(dir_, {"--tls-dir", (dir_ / "ca").string(), "--scenario", (dir_ / "scenario.json").string(),
                                 "--listen", "127.0.0.1:0", "--listen", "http://127.0.0.1:0", "--listen",
                                 "stall://127.0.0.1:0"});
    ASSERT_EQ(srv_.ports.size(), 3u) << srv_.proc.err();
  }

  static void TearDownTestSuite() {
    // The server has to end with status 0 when stopped. This comes before the directory is removed
    // because the failure message reads stderr from it.
    EXPECT_EQ(srv_.proc.stop(), 0) << srv_.proc.err();
    fs::remove_all(dir_);
  }

  void SetUp() override {
    // Checked before the reset, since control() needs httpPort(), which would throw if the suite's
    // setup had failed.
    ASSERT_EQ(srv_.ports.size(), 3u);
    ASSERT_EQ(control("POST", "reset").status, 200);
  }

  // Makes a new client for each call, so timeouts or redirect settings made on one do not leak
  // into another. The host changes the name that the certificate is checked against and the Host
  // header, while the port stays that of the same listener.
  static std::unique_ptr<httplib::Client> client(bool tls = true, const std::string& host = "127.0.0.1") {
    auto c = std::make_unique<httplib::Client>(
        fmt::format("{}://{}:{}", tls ? "https" : "http", host, tls ? httpsPort() : httpPort()));
    if (tls) {
      // Trusts the CA made in SetUpTestSuite(), so a TLS request succeeds only if the server's
      // certificate chains to it.
      c->set_ca_cert_path((dir_ / "ca" / "ca.pem").c_str());
      c->enable_server_certificate_verification(true);
    }
    return c;
  }

  // Flattens the result so that tests can compare one number: a connection that was dropped, cut
  // short or timed out leaves status at -1, which no HTTP reply can have.
  static Reply done(const httplib::Result& r) {
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.headers = r->headers;
    return out;
  }

  // An empty token means that no Authorization header is sent at all, which the server answers
  // differently from a wrong one. The temporary client lives until done() has copied the reply.
  static Reply post(const std::string& path, const json& body, const std::string& token = "", bool tls = true) {
    httplib::Headers h{{"Accept", "application/json"}};
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return done(client(tls)->Post(path.c_str(), h, body.dump(), "application/json"));
  }

  static Reply get(const std::string& path, const std::string& token = "", bool tls = true) {
    httplib::Headers h{{"Accept", "application/json"}};
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return done(client(tls)->Get(path.c_str(), h));
  }

  // Drives the test server itself over the plain listener. The X-Mgmt-Control header is required:
  // without it the same paths are answered with 404. A method other than GET or DELETE is sent as
  // a POST.
  static Reply control(const std::string& method, const std::string& what, const json& body = nullptr) {
    auto c = client(false);
    httplib::Headers h{{"X-Mgmt-Control", "1"}};
    std::string path = "/__control/" + what;
    // A null body is sent as no bytes, not as the JSON text null.
    std::string b = body.is_null() ? "" : body.dump();
    if (method == "GET") return done(c->Get(path.c_str(), h));
    if (method == "DELETE") return done(c->Delete(path.c_str(), h));
    return done(c->Post(path.c_str(), h, b, "application/json"));
  }

  // A failed ASSERT in a helper returns from the helper alone, so the calling test is marked as
  // failed but carries on.
  static void fault(const json& f) { ASSERT_EQ(control("POST", "faults", f).status, 200) << f.dump(); }

  // Records come oldest first, so tests use index 0 for the first request after a clear and back()
  // for the latest.
  static json requests() { return control("GET", "requests").j()["requests"]; }

  // Takes the plain password and sends its SHA-512 hex digest, the form in which the server
  // expects it; PasswordSignIn shows that the plain text is refused.
  static Reply login(const std::string& user, const std::string& password) {
    return post(kLogin, {{"client_ip", "0.0.0.0"}, {"password", testmgmt::Sha512Hex(password)}, {"username", user}});
  }

  static std::string token(const std::string& user, const std::string& password) {
    Reply r = login(user, password);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.j()["data"].value("auth_token", "");
  }

  // Sends raw bytes on a plain connection and reads until the server closes it.
  static std::string raw(const std::string& request) {
    // A bare socket is used because the HTTP client reports a cut reply just as an error, while
    // the truncation and drop checks need the exact bytes that arrived.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(httpPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each receive to ten seconds. When it expires recv returns -1, the loop below ends and
    // the bytes received so far are returned, so a silent server cannot hang the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    // MSG_NOSIGNAL turns a connection the server has already closed into an error return;
    // otherwise SIGPIPE would end the whole test program.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }
};

TEST_F(MgmtServer, CertificateVerifiesOnlyAgainstItsOwnCA) {
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "ca" / "server.key").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: a private key must be
  // readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((dir_ / "ca" / "ca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // 401 is the wanted result here: it shows that the TLS handshake and name check passed and the
  // request reached the API, which then missed a token.
  EXPECT_EQ(done(client(true, "127.0.0.1")->Get(kProfile)).status, 401);
  EXPECT_EQ(done(client(true, "localhost")->Get(kProfile)).status, 401);

  fs::path other = dir_ / "other-ca";
  // The second CA goes into a directory of its own, so the files the running server was started
  // with stay as they are.
  Proc ca = Proc::spawn(dir_, {"--make-ca", other.string()});
  ASSERT_EQ(ca.wait(), 0);
  httplib::Client c(fmt::format("https://127.0.0.1:{}", httpsPort()));
  c.set_ca_cert_path((other / "ca.pem").c_str());
  c.enable_server_certificate_verification(true);
  auto r = c.Get(kProfile);
  EXPECT_FALSE(r);
  // The kind of error is checked as well, because a refused connection would also give an empty
  // result without proving anything about certificates.
  EXPECT_EQ(r.error(), httplib::Error::SSLServerVerification);
}

TEST_F(MgmtServer, PasswordSignIn) {
  struct Case {
    std::string user, password;
    bool digest;
    int status;
  };
  // The third row sends the right password undigested and gets 401. mallory sends a correct digest
  // and gets 403, which keeps a refused account apart from wrong credentials; an unknown user gets
  // the same 401 as a wrong password.
  const Case cases[] = {
      {"alice", "alice-pw", true, 200}, {"alice", "wrong", true, 401},   {"alice", "alice-pw", false, 401},
      {"nobody", "alice-pw", true, 401}, {"mallory", "m-pw", true, 403}, {"bob", "bob-pw", true, 200},
  };
  for (const auto& c : cases) {
    std::string pw = c.digest ? testmgmt::Sha512Hex(c.password) : c.password;
    Reply r = post(kLogin, {{"client_ip", "0.0.0.0"}, {"password", pw}, {"username", c.user}});
    EXPECT_EQ(r.status, c.status) << c.user << " " << r.body;
    json j = r.j();
    if (c.status == 200) {
      EXPECT_EQ(j["success"], true);
      EXPECT_EQ(j["data"]["user"]["username"], c.user);
      // The right side is true for bob and false for alice, matching the flag that the scenario
      // sets for bob alone.
      EXPECT_EQ(j["data"]["user"]["reset_password_required"], c.user == "bob");
      EXPECT_FALSE(j["data"]["auth_token"].get<std::string>().empty());
      EXPECT_FALSE(j["data"]["refresh_token"].get<std::string>().empty());
    } else {
      EXPECT_EQ(j["success"], false) << r.body;
    }
  }
  // The scenario file may hold a digest in upper case, as bob's does, but a client that sends one
  // is refused. client_ip is left out as well, and the answer is still 401, not 400.
  std::string upper = testmgmt::Sha512Hex("alice-pw");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(post(kLogin, {{"password", upper}, {"username", "alice"}}).status, 401);

  // A member of the wrong type is a malformed request, so it gives 400 with an error entry under
  // that member's name instead of a failed sign-in.
  Reply missing = post(kLogin, {{"username", "alice"}, {"password", 5}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.j()["error"].contains("password")) << missing.body;
}

TEST_F(MgmtServer, ForcedPasswordChange) {
  Reply first = login("bob", "bob-pw");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.j()["data"]["user"]["reset_password_required"], true);
  std::string tok = first.j()["data"]["auth_token"];

  // A wrong old password is reported as a bad field, not as a lost session: the reply is 400, and
  // the same token is used for the successful change right after.
  Reply wrongOld = post(kChange, {{"new_password", testmgmt::Sha512Hex("new")}, {"old_password", testmgmt::Sha512Hex("nope")}}, tok);
  EXPECT_EQ(wrongOld.status, 400);
  EXPECT_TRUE(wrongOld.j()["error"].contains("old_password"));

  EXPECT_EQ(post(kChange, {{"new_password", testmgmt::Sha512Hex("new")}, {"old_password", testmgmt::Sha512Hex("bob-pw")}}, tok).status,
            200);
  // The change takes effect at once: the old password stops working, the new one signs in, and the
  // forced-change flag is gone.
  EXPECT_EQ(login("bob", "bob-pw").status, 401);
  Reply again = login("bob", "new");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.j()["data"]["user"]["reset_password_required"], false);

  // A reload brings back the file's users but keeps faults and records; a reset clears those too.
  fault({{"path", "/kept"}, {"status", 418}});
  ASSERT_EQ(control("POST", "reload").status, 200);
  // The reload has put bob's password back to that of the scenario file, so the changed one no
  // longer signs in.
  EXPECT_EQ(login("bob", "new").status, 401);
  EXPECT_EQ(get(kProfile, tok).status, 401);  // sessions went with the reload
  EXPECT_FALSE(requests().empty());
  EXPECT_EQ(get("/kept").status, 418);
  // A fault without a count is served once, and the request above used it up. It is set again so
  // that the reset below has something to clear; the 404 that follows is the normal answer for an
  // unknown path.
  fault({{"path", "/kept"}, {"status", 418}});
  ASSERT_EQ(control("POST", "reset").status, 200);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(get("/kept").status, 404);
  ASSERT_EQ(post(kChange, {{"new_password", testmgmt::Sha512Hex("new")}, {"old_password", testmgmt::Sha512Hex("bob-pw")}},
                 token("bob", "bob-pw")).status, 200);

  // A test can force the flag back on.
  ASSERT_EQ(control("POST", "users/bob", {{"reset_password_required", true}}).status, 200);
  // Signing in with "new" still works, which shows that the control call changed the flag and left
  // the password alone.
  EXPECT_EQ(login("bob", "new").j()["data"]["user"]["reset_password_required"], true);
  // And a reset brings back the scenario's password.
  ASSERT_EQ(control("POST", "reset").status, 200);
  EXPECT_EQ(login("bob", "bob-pw").status, 200);
}

TEST_F(MgmtServer, BearerTokenIsChecked) {
  struct Endpoint {
    const char* method;
    const char* path;
    json body;
  };
  // The POST bodies are empty objects, which some of these endpoints would refuse with 400 for a
  // valid user. Getting 401 therefore shows that the token is checked before the body. The
  // notifications path carries its device_uuid so that the token is the one thing wrong with it.
  const Endpoint eps[] = {
      {"POST", kRegister, json::object()}, {"POST", kGateways, json::object()},     {"GET", kProfile, nullptr},
      {"POST", kChange, json::object()},   {"POST", kLogout, json::object()},       {"GET", kContent, nullptr},
      {"GET", "/api/notifications-and-alerts/mobile/get-notifications/?device_uuid=u&page=1", nullptr},
  };
  std::string good = token("alice", "alice-pw");
  for (const auto& ep : eps) {
    // The four forms are no header, an unknown token, a valid token under another scheme, and a
    // valid token with the scheme in lower case; the last shows that "Bearer" is matched with its
    // case.
    for (std::string auth : {std::string(), std::string("Bearer nope"), "Token " + good, "bearer " + good}) {
      httplib::Headers h;
      if (!auth.empty()) h.emplace("Authorization", auth);
      auto c = client();
      Reply r = std::string(ep.method) == "GET" ? done(c->Get(ep.path, h))
                                                : done(c->Post(ep.path, h, ep.body.dump(), "application/json"));
      EXPECT_EQ(r.status, 401) << ep.path << " with [" << auth << "]";
      if (auth.empty()) {
        EXPECT_NE(r.body.find("credentials were not provided"), std::string::npos) << r.body;
      }
    }
  }
  // Shows that the token was good all along, so the refusals above came from the scheme in front
  // of it.
  EXPECT_EQ(get(kProfile, good).status, 200);
  // A token listed in the scenario works without any sign-in.
  EXPECT_EQ(get(kProfile, "fixed-alice").status, 200);
}

TEST_F(MgmtServer, LogoutEndsTheSessionOnlyWithItsRefreshToken) {
  Reply r = login("alice", "alice-pw");
  std::string tok = r.j()["data"]["auth_token"], refresh = r.j()["data"]["refresh_token"];
  // A refresh token that does not belong to the session gives 400 and leaves the session usable,
  // as the next line checks.
  EXPECT_EQ(post(kLogout, {{"refresh_token", "other"}}, tok).status, 400);
  EXPECT_EQ(get(kProfile, tok).status, 200);
  EXPECT_EQ(post(kLogout, {{"refresh_token", refresh}}, tok).status, 200);
  EXPECT_EQ(get(kProfile, tok).status, 401);

  std::string second = token("alice", "alice-pw");
  // Revoking ends sessions made by signing in and also the fixed tokens from the scenario, so both
  // are tried below.
  ASSERT_EQ(control("POST", "users/alice", {{"revoke_tokens", true}}).status, 200);
  EXPECT_EQ(get(kProfile, second).status, 401);
  EXPECT_EQ(get(kProfile, "fixed-alice").status, 401);
}

TEST_F(MgmtServer, IdentityProviderSignIn) {
  // The Entra identity is matched by the subject inside the token, here the "alice-entra" of the
  // scenario, whereas the Google identity is matched by the whole token string.
  std::string entraToken = testmgmt::UnsignedIDToken("alice-entra");
  std::string strangerToken = testmgmt::UnsignedIDToken("someone");
  struct Case {
    const char* path;
    json body;
    int status;
  };
  // The two endpoints name the token differently: Google's takes token_id and Entra's takes
  // id_token. A wrong name or source is a malformed request (400), an unknown identity is 401, and
  // a known but refused account is 403.
  const Case cases[] = {
      {kGoogle, {{"source", "linux"}, {"token_id", "goo.gle.tok"}}, 200},
      {kEntra, {{"id_token", entraToken}, {"source", "linux"}}, 200},
      {kEntra, {{"id_token", strangerToken}, {"source", "linux"}}, 401},
      {kEntra, {{"id_token", "goo.gle.tok"}, {"source", "linux"}}, 401},  // a google identity
      {kGoogle, {{"id_token", "goo.gle.tok"}, {"source", "linux"}}, 400},  // wrong member name
      {kGoogle, {{"source", "windows"}, {"token_id", "goo.gle.tok"}}, 400},
      {kGoogle, {{"source", "linux"}, {"token_id", "mal.lory.tok"}}, 403},
  };
  for (const auto& c : cases) {
    Reply r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.j()["data"]["user"]["username"], "alice");
      // The session from an identity provider must open the API just as one from a password does.
      EXPECT_EQ(get(kProfile, r.j()["data"]["auth_token"]).status, 200);
    }
  }
}

TEST_F(MgmtServer, RegistrationGatewaysAndProfile) {
  std::string tok = token("alice", "alice-pw");
  // device_name is absent and uuid is empty. Exactly two errors are expected, so the server has to
  // report all bad members together and treat an empty uuid like a missing one.
  Reply bad = post(kRegister, {{"device_model", "h"}, {"device_type", "Linux"}, {"os", "Debian"}, {"uuid", ""},
                               {"ownership", "tesso_link"}},
                   tok);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.j()["error"].size(), 2u) << bad.body;
  EXPECT_TRUE(bad.j()["error"].contains("device_name"));
  EXPECT_TRUE(bad.j()["error"].contains("uuid"));

  json device{{"device_model", "host1"}, {"device_name", "host1"}, {"device_type", "Linux"},
              {"os", "Debian GNU/Linux 12"}, {"ownership", "tesso_link"}, {"uuid", "dev-uuid-1"},
              {"apps_and_permission", json::array()}, {"misc_data", json::object()}};
  EXPECT_EQ(post(kRegister, device, tok).status, 200);
  EXPECT_EQ(post(kRegister, device, tok).status, 200);  // again: same device, not a second one

  // The key is stored with the device that has this uuid, which the profile check below reads
  // back. "PUBKEY=" is accepted because this server runs without --gateway-socket; with gateway
  // sockets the same text is refused with 400.
  Reply gw = post(kGateways, {{"device_public_key", "PUBKEY="}, {"device_ip", "0.0.0.0"}, {"device_uuid", "dev-uuid-1"}},
                  tok);
  ASSERT_EQ(gw.status, 200);
  json data = gw.j()["data"];
  EXPECT_EQ(gw.j()["success"], true);
  EXPECT_EQ(data["device_internal_ip"], "10.0.0.5");
  EXPECT_EQ(data["awg"]["h3"], 7);
  // A field the scenario does not set is left out of the reply instead of being filled with a
  // default.
  EXPECT_FALSE(data["awg"].contains("jc"));
  EXPECT_EQ(data["vpn_gateways"][0]["server_uri"], "192.0.2.1:51820");

  json prof = get(kProfile, tok).j()["data"];
  EXPECT_EQ(prof["username"], "alice");
  EXPECT_EQ(prof["email"], "alice@example.org");
  EXPECT_EQ(prof["group_name"], "Ops");
  // One entry after two registrations proves that the second updated the device with the same
  // uuid.
  ASSERT_EQ(prof["devices"].size(), 1u) << prof.dump();
  EXPECT_EQ(prof["devices"][0]["uuid"], "dev-uuid-1");
  EXPECT_EQ(prof["devices"][0]["device_public_key"], "PUBKEY=");
  EXPECT_TRUE(prof["devices"][0]["id"].is_number_integer());

  json st = control("GET", "state").j();
  // The state must hold the registration exactly as sent, empty list and object included. alice is
  // at index 0 because she comes first in the scenario.
  EXPECT_EQ(st["users"][0]["devices"][0]["info"], device);

  std::string other = token("nogw", "n-pw");
  Reply none = post(kGateways, {{"device_public_key", "K"}, {"device_ip", "0.0.0.0"}, {"device_uuid", "d"}}, other);
  // Having no gateways is not an HTTP error: the status is 200 and success is false. Malformed
  // input is still found first, since the request without a key below gets 400 for the same user.
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.j()["success"], false);
  EXPECT_EQ(post(kGateways, {{"device_ip", "0.0.0.0"}, {"device_uuid", "d"}}, other).status, 400);
}

TEST_F(MgmtServer, ContentAndNotificationPages) {
  std::string tok = token("alice", "alice-pw");
  struct Case {
    std::string query;
    int status;
    size_t items;
    json next;
  };
  std::string base = fmt::format("https://127.0.0.1:{}{}", httpsPort(), kContent);
  // No query means page 1. Page 3 holds the last 5 of 25 entries, so its next link is null; a page
  // past the end, page 0 and a page that is not a number are all 404.
  const Case cases[] = {
      {"?page=1", 200, 10, base + "?page=2"}, {"", 200, 10, base + "?page=2"}, {"?page=3", 200, 5, nullptr},
      {"?page=4", 404, 0, nullptr},           {"?page=0", 404, 0, nullptr},     {"?page=x", 404, 0, nullptr},
  };
  for (const auto& c : cases) {
    Reply r = get(kContent + c.query, tok);
    ASSERT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status != 200) continue;
    json d = r.j()["data"];
    EXPECT_EQ(d["count"], 25);
    EXPECT_EQ(d["content_obj"].size(), c.items) << c.query;
    EXPECT_EQ(d["next"], c.next) << c.query;
  }
  // Two full pages of 10 come before it, so page 3 begins with id 21.
  EXPECT_EQ(get(std::string(kContent) + "?page=3", tok).j()["data"]["content_obj"][0]["id"], 21);

  // device_uuid is required for notifications, unlike for the content list.
  EXPECT_EQ(get(std::string(kNotes) + "?page=1", tok).status, 400);
  Reply n = get(std::string(kNotes) + "?device_uuid=a%20b&page=1", tok);
  ASSERT_EQ(n.status, 200);
  EXPECT_EQ(n.j()["data"]["count"], 2);
  EXPECT_EQ(n.j()["data"]["announcements"][1]["title"], "n2");

  // A user with a list of their own sees only that; links keep the device and the Host header.
  std::string bob = token("bob", "bob-pw");
  Reply b = done(client(true, "localhost")->Get(std::string(kNotes) + "?device_uuid=d1&page=1",
                                                httplib::Headers{{"Authorization", "Bearer " + bob}}));
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(b.j()["data"]["announcements"].size(), 1u);
  EXPECT_EQ(b.j()["data"]["announcements"][0]["title"], "only bob");

  // Replaces the whole running scenario. A page size of 1 spreads two notifications over two
  // pages, so that the first page has a next link to look at. Later tests sign in as alice again
  // and so rely on the reset in SetUp() to undo this.
  ASSERT_EQ(control("POST", "scenario", json::parse(R"({"page_size": 1, "users": [{"username": "u", "tokens": ["t"]}],
      "notifications": [{"id": 1}, {"id": 2}]})")).status, 200);
  Reply l = done(client(true, "localhost")->Get(std::string(kNotes) + "?device_uuid=a%20b&page=1",
                                                httplib::Headers{{"Authorization", "Bearer t"}}));
  // The link uses the host name the client asked for, and the device id is percent-encoded again:
  // "a b" goes back out as a%20b.
  EXPECT_EQ(l.j()["data"]["next"],
            fmt::format("https://localhost:{}{}?device_uuid=a%20b&page=2", httpsPort(), kNotes));
}

TEST_F(MgmtServer, RequestsThatAServerRefuses) {
  auto c = client();
  // The body is valid JSON, so 415 comes from the content type alone.
  EXPECT_EQ(done(c->Post(kLogin, R"({"username":"alice"})", "text/plain")).status, 415);
  EXPECT_EQ(done(c->Post(kLogin, "{not json", "application/json")).status, 400);
  // Valid JSON that is not an object is refused like broken JSON.
  EXPECT_EQ(done(c->Post(kLogin, "[1]", "application/json")).status, 400);
  // A known path with the wrong method gives 405, while an unknown path gives 404.
  EXPECT_EQ(done(c->Get(kLogin)).status, 405);
  EXPECT_EQ(done(c->Get("/api/users/mobile/login")).status, 404);  // no trailing slash
  EXPECT_EQ(done(c->Get("/__control/requests")).status, 404);      // control without its header
}

TEST_F(MgmtServer, ScriptedStatusBodiesAndRedirects) {
  // A fault replaces the normal handling of matching requests. This one has a count of 2, so it
  // answers two sign-ins and lets the third through.
  fault({{"path", kLogin}, {"count", 2}, {"status", 502}, {"body", "<html>bad gateway</html>"},
         {"content_type", "text/html"}, {"headers", {{"X-Extra", "1"}}}});
  fault({{"path", kProfile}, {"method", "POST"}, {"status", 500}});
  // A redirect without a status is sent as 302; the second hop sets 307 itself.
  fault({{"path", "/hop/1"}, {"redirect", "/hop/2"}});
  fault({{"path", "/hop/2"}, {"status", 307},
         {"redirect", fmt::format("http://127.0.0.1:{}{}", httpPort(), kProfile)}});
  // A JSON body without a status is answered with 200, so a client sees a successful HTTP reply
  // whose content reports failure.
  fault({{"path", kContent}, {"json", {{"success", false}, {"message", "nope"}}}});

  for (int i = 0; i < 2; ++i) {
    Reply r = login("alice", "alice-pw");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "<html>bad gateway</html>");
    auto ct = r.headers.find("Content-Type");
    ASSERT_NE(ct, r.headers.end());
    EXPECT_EQ(ct->second, "text/html");
    EXPECT_EQ(r.headers.count("X-Extra"), 1u);
  }
  std::string tok = token("alice", "alice-pw");  // the third sign-in is served normally

  EXPECT_EQ(get(kProfile, tok).status, 200);  // the fault waits for a POST
  Reply j = get(kContent, tok);
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(j.j(), json::parse(R"({"success":false,"message":"nope"})"));

  // The client does not follow redirects unless told to, so this returns the first hop's own reply
  // and leaves the /hop/2 fault unused.
  Reply hop = get("/hop/1", tok);
  EXPECT_EQ(hop.status, 302);
  EXPECT_EQ(hop.headers.find("Location")->second, "/hop/2");

  // The same chain followed by a client: relative, then absolute onto the plain listener.
  ASSERT_EQ(control("DELETE", "requests").status, 200);
  // Clearing the requests leaves the faults in place. /hop/1 was used up above and is needed
  // again; the unused /hop/2 is still queued, so after the next call there are two of them, and
  // the client takes one.
  fault({{"path", "/hop/1"}, {"redirect", "/hop/2"}});
  fault({{"path", "/hop/2"}, {"status", 307},
         {"redirect", fmt::format("http://127.0.0.1:{}{}", httpPort(), kProfile)}});
  auto c = client();
  c->set_follow_location(true);
  Reply followed = done(c->Get("/hop/1", httplib::Headers{{"Authorization", "Bearer " + tok}}));
  // The profile needs a valid token, so 200 also shows that the client carried its Authorization
  // header through both redirects.
  EXPECT_EQ(followed.status, 200) << followed.body;
  json rec = requests();
  ASSERT_EQ(rec.size(), 3u) << rec.dump();
  EXPECT_EQ(rec[0]["listener"], fmt::format("https://127.0.0.1:{}", httpsPort()));
  EXPECT_EQ(rec[1]["path"], "/hop/2");
  EXPECT_EQ(rec[1]["fault"], true);
  EXPECT_EQ(rec[2]["listener"], fmt::format("http://127.0.0.1:{}", httpPort()));
  EXPECT_EQ(rec[2]["path"], kProfile);
  // The POST-only fault is still waiting on this path, but the request was a GET, so it got the
  // real reply.
  EXPECT_EQ(rec[2]["fault"], false);

  // Left over: the POST-only fault and the first chain's second hop, which nobody followed.
  json left = control("GET", "faults").j()["faults"];
  ASSERT_EQ(left.size(), 2u) << left.dump();
  EXPECT_EQ(left[0]["path"], kProfile);
  EXPECT_EQ(left[1]["path"], "/hop/2");
  EXPECT_EQ(left[1]["remaining"], 1);
  ASSERT_EQ(control("DELETE", "faults").status, 200);
  // A count of 0 means no limit: the fault answers each request until it is deleted.
  fault({{"path", kContent}, {"count", 0}, {"status", 503}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(kContent, tok).status, 503);
  ASSERT_EQ(control("DELETE", "faults").status, 200);
  EXPECT_EQ(get(kContent, tok).status, 200);

  // In turn: no path, a path without a leading slash, a negative count, an unknown member, and
  // body together with json. Each has to be refused when it is set, so that a mistyped fault does
  // not pass unnoticed.
  for (json badFault : {json{{"status", 200}}, json{{"path", "x"}}, json{{"path", "/a"}, {"count", -1}},
                        json{{"path", "/a"}, {"colour", "red"}}, json{{"path", "/a"}, {"body", "x"}, {"json", 1}}}) {
    EXPECT_EQ(control("POST", "faults", badFault).status, 400) << badFault.dump();
  }
}

TEST_F(MgmtServer, OversizedTruncatedAndDroppedReplies) {
  std::string tok = token("alice", "alice-pw");
  // 4194305 is 4 * 1024 * 1024 + 1, one byte over 4 MiB; the content reply below is padded to
  // exactly 4 MiB.
  fault({{"path", kProfile}, {"pad_to", 4194305}});
  Reply big = get(kProfile, tok);
  ASSERT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 4194305u);
  // The body still parses, so the padding must leave the reply valid JSON.
  EXPECT_EQ(big.j()["data"]["username"], "alice");  // still the real reply, padded

  fault({{"path", kContent}, {"json", {{"success", true}}}, {"pad_to", 4194304}});
  EXPECT_EQ(get(kContent, tok).body.size(), 4194304u);

  // Truncation: the announced length is the full body's, then the connection ends.
  fault({{"path", "/cut"}, {"body", "0123456789abcdef"}, {"truncate_at", 5}});
  std::string cut = raw("GET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
  // An ASSERT, because the substr below would start at a meaningless offset if the blank line were
  // not found.
  ASSERT_NE(cut.find("\r\n\r\n"), std::string::npos) << cut;
  EXPECT_NE(cut.find("Content-Length: 16\r\n"), std::string::npos) << cut;
  // Adding 4 skips the blank line itself. The header announces 16 bytes, but just the first 5,
  // "01234", are sent.
  EXPECT_EQ(cut.substr(cut.find("\r\n\r\n") + 4), "01234");

  fault({{"path", "/drop"}, {"drop", true}});
  // A dropped request gets nothing at all, not even a status line.
  EXPECT_EQ(raw("GET /drop HTTP/1.1\r\nHost: x\r\n\r\n"), "");

  fault({{"path", kLogin}, {"drop", true}});
  EXPECT_EQ(login("alice", "alice-pw").status, -1);  // over TLS as well
  // Without a body of its own the fault cuts the real reply after 10 bytes; the client sees fewer
  // bytes than announced and reports an error.
  fault({{"path", kProfile}, {"truncate_at", 10}});
  EXPECT_EQ(get(kProfile, tok).status, -1);
  EXPECT_EQ(get(kProfile, tok).status, 200);  // and the server carries on
}

TEST_F(MgmtServer, DelaysAndAStalledListener) {
  std::string tok = token("alice", "alice-pw");
  // 1500 ms is far beyond the 200 ms the client below waits, so the client gives up while the
  // server still holds the reply.
  fault({{"path", kProfile}, {"delay_ms", 1500}});
  auto impatient = client();
  impatient->set_read_timeout(std::chrono::milliseconds(200));
  EXPECT_EQ(done(impatient->Get(kProfile, httplib::Headers{{"Authorization", "Bearer " + tok}})).status, -1);
  json held = requests();  // the server is still holding the reply back, yet it is on record
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back()["path"], kProfile);
  EXPECT_EQ(held.back()["fault"], true);

  // The earlier reply may still be held back at this point, so this also needs the server to
  // handle a new request meanwhile.
  fault({{"path", kProfile}, {"delay_ms", 300}, {"status", 504}});
  EXPECT_EQ(get(kProfile, tok).status, 504);  // a patient client gets the reply after the delay

  httplib::Client stalled(fmt::format("https://127.0.0.1:{}", stallPort()));
  stalled.set_ca_cert_path((dir_ / "ca" / "ca.pem").c_str());
  // All three limits are set so that the test ends quickly whether the client hangs while
  // connecting, in the handshake or waiting for the reply. Any kind of failure counts.
  stalled.set_connection_timeout(std::chrono::milliseconds(300));
  stalled.set_read_timeout(std::chrono::milliseconds(300));
  stalled.set_write_timeout(std::chrono::milliseconds(300));
  EXPECT_FALSE(stalled.Get(kProfile));
}

TEST_F(MgmtServer, RecordsRequestsExactly) {
  ASSERT_EQ(control("DELETE", "requests").status, 200);
  // The bytes ff and fe cannot occur in UTF-8 text. The length of 12 is 6 for the opening up to
  // the value, 2 raw bytes, 2 for the closing and 2 for the line end, which must be recorded too.
  std::string body = std::string("{\"a\":\"\xff\xfe\"}\r\n", 12);
  auto c = client();
  c->Post("/api/users/mobile/login/?x=1&y=a%20b", httplib::Headers{{"X-Probe", "v1"}, {"Accept", "application/json"}},
          body, "application/json");
  (void)get(std::string(kContent) + "?page=2", "tok-123");
  (void)control("GET", "state");  // control calls are not recorded

  json rec = requests();
  ASSERT_EQ(rec.size(), 2u) << rec.dump();
  const json& r = rec[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], kLogin);
  // target and query keep the percent-encoding as it was sent, while params holds decoded values,
  // each name with a list because a name may be repeated.
  EXPECT_EQ(r["target"], std::string(kLogin) + "?x=1&y=a%20b");
  EXPECT_EQ(r["query"], "x=1&y=a%20b");
  EXPECT_EQ(r["params"]["y"], json::array({"a b"}));
  EXPECT_TRUE(r["body"].is_null());  // not UTF-8, so only in base64
  unsigned char decoded[64];
  // 12 bytes make 16 base64 characters without padding, so the decoder returns exactly 12 and 64
  // bytes are ample. EVP_DecodeBlock counts padding as data, so a body whose length is not a
  // multiple of 3 would need another check.
  int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(r["body_base64"].get<std::string>().data()),
                          static_cast<int>(r["body_base64"].get<std::string>().size()));
  ASSERT_GE(n, 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), 12), body);
  // Each header is recorded as a name and value pair. The client did not send REMOTE_ADDR, so
  // finding it would mean the record holds more than came over the wire.
  bool probe = false, injected = false;
  for (const auto& h : r["headers"]) {
    if (h[0] == "X-Probe" && h[1] == "v1") probe = true;
    if (h[0] == "REMOTE_ADDR") injected = true;
  }
  EXPECT_TRUE(probe) << r["headers"].dump();
  EXPECT_FALSE(injected);
  EXPECT_EQ(rec[1]["query"], "page=2");
  bool bearer = false;
  for (const auto& h : rec[1]["headers"]) bearer |= h[0] == "Authorization" && h[1] == "Bearer tok-123";
  EXPECT_TRUE(bearer);
  EXPECT_GT(rec[1]["seq"].get<int>(), rec[0]["seq"].get<int>());

  // A count of 2 also confirms that reading the state and the records added none of their own.
  EXPECT_EQ(control("DELETE", "requests").j()["cleared"], 2);
  EXPECT_EQ(requests().size(), 0u);
}

// Programs of their own: command line, overrides, and shutdown while a reply is held back.
class MgmtServerCommandLine : public ::testing::Test {
 protected:
  // Each test gets its own directory and starts its own programs, since these tests vary the
  // command line.
  fs::path dir_ = makeTempDir();
  // Runs after the locals of the test body are gone, so the directory outlives the programs and
  // sockets that use it.
  ~MgmtServerCommandLine() override { fs::remove_all(dir_); }
};

TEST_F(MgmtServerCommandLine, GatewayOverridesAndShutdownWhileDelaying) {
  writeFile(dir_ / "s.json", scenarioText());
  // Each override splits at its first equals sign, so the first key keeps its trailing one and
  // becomes "KEY=". awg.jc must come out as the number 5, while awg.public_key stays text.
  Running r = Running::start(dir_, {"--listen", "http://127.0.0.1:0", "--scenario", (dir_ / "s.json").string(),
                                    "--gateway-set", "server_public_key=KEY=", "--gateway-set",
                                    "server_uri=198.51.100.7:4500", "--gateway-set", "awg.jc=5", "--gateway-set",
                                    "awg.public_key=abc", "--gateway-set", "DNS=9.9.9.9"});
  ASSERT_EQ(r.ports.size(), 1u) << r.proc.err();
  httplib::Client c(fmt::format("http://127.0.0.1:{}", r.ports[0]));
  auto res = c.Post("/api/vpn/mobile/optimal-connect-user-gateways/",
                    httplib::Headers{{"Authorization", "Bearer fixed-alice"}},
                    R"({"device_public_key":"k","device_ip":"0.0.0.0","device_uuid":"u"})", "application/json");
  ASSERT_TRUE(res);
  json d = json::parse(res->body)["data"];
  EXPECT_EQ(d["vpn_gateways"][0]["server_public_key"], "KEY=");
  EXPECT_EQ(d["vpn_gateways"][0]["server_uri"], "198.51.100.7:4500");
  // A field without an override keeps its scenario value.
  EXPECT_EQ(d["vpn_gateways"][0]["server_name"], "gw1");
  EXPECT_EQ(d["awg"]["jc"], 5);
  EXPECT_EQ(d["awg"]["public_key"], "abc");
  EXPECT_EQ(d["DNS"], "9.9.9.9");
  // The listening line must be the very start of stdout even though start() passes --quiet.
  EXPECT_TRUE(readFile(dir_ / "stdout").starts_with(fmt::format("listening http://127.0.0.1:{}\n", r.ports[0])));

  // A delay of 600000 ms is ten minutes, so the server can stop in time only by giving up on the
  // held reply.
  auto f = c.Post("/__control/faults", httplib::Headers{{"X-Mgmt-Control", "1"}},
                  R"({"path": "/slow", "delay_ms": 600000})", "application/json");
  ASSERT_TRUE(f && f->status == 200);
  std::thread slow([&] {
    httplib::Client s(fmt::format("http://127.0.0.1:{}", r.ports[0]));
    // Long enough that the client is still waiting when the server is stopped; a short limit would
    // end the request early and leave nothing to interrupt.
    s.set_read_timeout(std::chrono::seconds(60));
    (void)s.Get("/slow");
  });
  // Gives the request time to arrive, so that the stop meets a reply that is already being held
  // back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(r.proc.stop(), 0) << r.proc.err();
  // Joined after the stop, because the client is freed when the server closes the connection. The
  // thread uses r by reference, so it must end before r does.
  slow.join();
}

TEST_F(MgmtServerCommandLine, RefusesBadInput) {
  // The misspelt member is intended: an unknown name must be refused instead of leaving a user
  // without a password unnoticed.
  writeFile(dir_ / "bad.json", R"({"users": [{"username": "a", "pasword": "x"}]})");
  writeFile(dir_ / "twice.json", R"({"users": [{"username": "a"}, {"username": "a"}]})");
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string err;
  };
  // Exit status 2 means that an argument has the wrong form; 1 means that the form is right but
  // the content cannot be used. So "colour=red" gives 1 for its unknown field, and "colour" alone
  // gives 2 for the missing value.
  const Case cases[] = {
      {{"--scenario", (dir_ / "bad.json").string(), "--listen", "http://127.0.0.1:0"}, 1, "unknown member \"pasword\""},
      {{"--scenario", (dir_ / "twice.json").string(), "--listen", "http://127.0.0.1:0"}, 1, "listed twice"},
      {{"--scenario", (dir_ / "missing.json").string(), "--listen", "http://127.0.0.1:0"}, 1, "cannot read"},
      {{"--listen", "127.0.0.1:0"}, 1, "needs --tls-dir"},
      {{"--listen", "ftp://127.0.0.1:0"}, 2, "scheme"},
      {{"--listen", "127.0.0.1"}, 2, "host:port"},
      {{"--bogus"}, 2, "unknown argument"},
      {{"--listen", "http://127.0.0.1:0", "--gateway-set", "colour=red"}, 1, "unknown field \"colour\""},
      {{"--listen", "http://127.0.0.1:0", "--gateway-set", "colour"}, 2, "FIELD=VALUE"},
      {{"--listen", "http://127.0.0.1:0", "--gateway-socket", "gw1"}, 2, "NAME=PATH"},
      {{"--listen", "http://127.0.0.1:0", "--gateway-socket", "=/tmp/x.sock"}, 2, "NAME=PATH"},
  };
  for (const auto& c : cases) {
    Proc p = Proc::spawn(dir_, c.args);
    EXPECT_EQ(p.wait(), c.rc) << c.args[0];
    EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
  }
  Proc help = Proc::spawn(dir_, {"--help"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(readFile(dir_ / "stdout").find("--make-ca DIR"), std::string::npos);
}

// A gateway's WireGuard configuration socket: records every request (up to its empty line) and
// answers each with the reply set last.
class FakeGatewaySocket {
 public:
  // Binding and listening are finished before the thread starts, so a client can connect as soon
  // as the constructor returns.
  explicit FakeGatewaySocket(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and at most all but one of its bytes are copied, so the path stays
    // terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("fake gateway socket: " + std::string(std::strerror(errno)));
    thread_ = std::thread([this] { serve(); });
  }
  // The byte in the pipe wakes serve() from its poll. The descriptors are closed after the join,
  // because the thread may use them until then.
  ~FakeGatewaySocket() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {fd_, stop_[0], stop_[1]}) ::close(fd);
  }
  // Applies to requests recorded after this call and stays in force until the next one, so a test
  // that sets an error has to set success again.
  void answer(const std::string& reply) {
    std::scoped_lock l(mu_);
    reply_ = reply;
  }
  // The requests received since the last call.
  std::vector<std::string> take() {
    std::scoped_lock l(mu_);
    // Emptying the list under the same lock means that no request is lost or returned twice.
    return std::exchange(got_, {});
  }

 private:
  // Handles one connection at a time until the pipe has a byte. The entries are rebuilt on each
  // turn with revents at zero, so a poll interrupted by a signal falls through to the next turn.
  void serve() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      // Looked at before the listening socket, so stopping wins over connections that still wait.
      if (p[1].revents != 0) return;
      if (!(p[0].revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that connects and never finishes its request would otherwise block this thread,
      // and with it the join in the destructor.
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[1024];
      // A request may arrive in pieces, so it is collected until the empty line. If the client
      // closes or times out first, the part that came is still recorded.
      while (req.find("\n\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      {
        // The request is recorded before the answer is sent, so once the server has its answer a
        // test is sure to find the request with take(). The reply is copied so that sending
        // happens outside the lock.
        std::scoped_lock l(mu_);
        got_.push_back(req);
        reply = reply_;
      }
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::string reply_ = "errno=0\n\n";
  std::vector<std::string> got_;
  std::thread thread_;
};

// A WireGuard key in base64 (32 bytes of b) and the hex form the configuration socket takes.
std::pair<std::string, std::string> wgKey(unsigned char b) {
  std::string raw(32, static_cast<char>(b));
  raw[0] = 'k';  // not a repeated byte only
  // 32 bytes become 44 base64 characters, and EVP_EncodeBlock writes a terminating zero after
  // them, hence 45; the resize cuts the string to the 44 it returns.
  std::string b64(45, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                 reinterpret_cast<const unsigned char*>(raw.data()), 32)));
  std::string hex;
  // Going through unsigned char keeps each byte at two hex digits. For b = 1 the text is 6b
  // followed by 01 thirty-one times.
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return {b64, hex};
}

TEST_F(MgmtServerCommandLine, GatewayRequestsHandTheDeviceKeyToTheGatewaysTheyName) {
  // alice's list names gw1 and gw2, which get sockets below, and "elsewhere", which gets none.
  // bob's address already has a prefix length, and carl's one gateway is given a socket path that
  // does not exist.
  writeFile(dir_ / "s.json", R"({"users": [
    {"username": "alice", "tokens": ["tok-alice"],
     "gateways": {"device_internal_ip": "10.0.0.5", "DNS": "",
                  "vpn_gateways": [{"server_name": "gw1", "server_public_key": "A", "server_uri": "192.0.2.1:51820"},
                                   {"server_name": "elsewhere", "server_public_key": "B", "server_uri": "192.0.2.2:51820"},
                                   {"server_name": "gw2", "server_public_key": "C", "server_uri": "192.0.2.3:51820"}]}},
    {"username": "bob", "tokens": ["tok-bob"],
     "gateways": {"device_internal_ip": "10.0.0.6/32", "DNS": "",
                  "vpn_gateways": [{"server_name": "gw1", "server_public_key": "A", "server_uri": "192.0.2.1:51820"}]}},
    {"username": "carl", "tokens": ["tok-carl"],
     "gateways": {"device_internal_ip": "10.0.0.7", "DNS": "",
                  "vpn_gateways": [{"server_name": "gone", "server_public_key": "D", "server_uri": "192.0.2.4:51820"}]}}
  ]})");
  // Declared before the server so that they are listening when it starts and are destroyed after
  // it.
  FakeGatewaySocket gw1(dir_ / "gw1.sock"), gw2(dir_ / "gw2.sock");
  Running r = Running::start(dir_, {"--listen", "http://127.0.0.1:0", "--scenario", (dir_ / "s.json").string(),
                                    "--gateway-socket", "gw1=" + (dir_ / "gw1.sock").string(), "--gateway-socket",
                                    "gw2=" + (dir_ / "gw2.sock").string(), "--gateway-socket",
                                    "gone=" + (dir_ / "missing.sock").string()});
  ASSERT_EQ(r.ports.size(), 1u) << r.proc.err();
  httplib::Client c(fmt::format("http://127.0.0.1:{}", r.ports[0]));
  // Returns the status with the parsed body, or -1 and null when no reply came.
  auto request = [&](const std::string& token, const std::string& key, const std::string& uuid) {
    auto res = c.Post(kGateways, httplib::Headers{{"Authorization", "Bearer " + token}},
                      json{{"device_public_key", key}, {"device_ip", "0.0.0.0"}, {"device_uuid", uuid}}.dump(),
                      "application/json");
    return res ? std::make_pair(res->status, json::parse(res->body, nullptr, false)) : std::make_pair(-1, json());
  };
  auto [k1, h1] = wgKey(1);
  auto [k2, h2] = wgKey(2);
  auto [k3, h3] = wgKey(3);
  auto [k4, h4] = wgKey(4);
  // These helpers spell out the whole message, since the recorded requests are compared byte for
  // byte.
  auto add = [](const std::string& hex, const std::string& ip) {
    return "set=1\npublic_key=" + hex + "\nreplace_allowed_ips=true\nallowed_ip=" + ip + "\n\n";
  };
  // The removal of the old key and the new peer go in one request, with the removal first, so the
  // gateway gets both together.
  auto replace = [](const std::string& oldHex, const std::string& hex, const std::string& ip) {
    return "set=1\npublic_key=" + oldHex + "\nremove=true\npublic_key=" + hex +
           "\nreplace_allowed_ips=true\nallowed_ip=" + ip + "\n\n";
  };
  using V = std::vector<std::string>;

  // Registered so that there is a stored device whose key storedKey() can read.
  json device{{"device_model", "h"}, {"device_name", "h"}, {"device_type", "Linux"}, {"os", "Debian"},
              {"ownership", "tesso_link"}, {"uuid", "dev-1"}};
  ASSERT_EQ(c.Post(kRegister, httplib::Headers{{"Authorization", "Bearer tok-alice"}}, device.dump(),
                   "application/json")->status, 200);
  // Reads the key from the server's own state, to check what it kept apart from what it told the
  // gateways.
  auto storedKey = [&] {
    auto st = c.Get("/__control/state", httplib::Headers{{"X-Mgmt-Control", "1"}});
    return json::parse(st->body)["users"][0]["devices"][0]["device_public_key"].get<std::string>();
  };

  // Both named gateways get the key before the reply comes; the one without a socket nothing.
  auto [st, body] = request("tok-alice", k1, "dev-1");
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(gw1.take(), V{add(h1, "10.0.0.5/32")});
  EXPECT_EQ(gw2.take(), V{add(h1, "10.0.0.5/32")});

  // The same key again is handed again, with nothing to take out.
  EXPECT_EQ(request("tok-alice", k1, "dev-1").first, 200);
  EXPECT_EQ(gw1.take(), V{add(h1, "10.0.0.5/32")});
  gw2.take();

  // A new key of the same device (a new sign-in) replaces the old one at the gateway.
  EXPECT_EQ(request("tok-alice", k2, "dev-1").first, 200);
  EXPECT_EQ(gw1.take(), V{replace(h1, h2, "10.0.0.5/32")});
  EXPECT_EQ(gw2.take(), V{replace(h1, h2, "10.0.0.5/32")});

  // Another device of the same user, and another user, take out nothing of alice's dev-1; an
  // address that is a prefix already stays as it is.
  EXPECT_EQ(request("tok-alice", k3, "dev-2").first, 200);
  EXPECT_EQ(gw1.take(), V{add(h3, "10.0.0.5/32")});
  gw2.take();
  // bob uses the same device id as alice. A plain add shows that earlier keys are remembered by
  // user and device together, not by device id alone.
  EXPECT_EQ(request("tok-bob", k4, "dev-1").first, 200);
  EXPECT_EQ(gw1.take(), V{add(h4, "10.0.0.6/32")});
  // bob's list does not name gw2, so it hears nothing although it has a socket.
  EXPECT_EQ(gw2.take(), V{});

  // A key no gateway could take is refused before any gateway hears of it or the device keeps it.
  auto [bad, badBody] = request("tok-alice", "PUBKEY=", "dev-1");
  EXPECT_EQ(bad, 400);
  EXPECT_TRUE(badBody["error"].contains("device_public_key")) << badBody.dump();
  EXPECT_EQ(gw1.take(), V{});
  // Still the key of the last accepted request for dev-1, so the refused one left no trace.
  EXPECT_EQ(storedKey(), k2);

  // A gateway that refuses the peer makes the request fail, naming it; the refused key was not
  // handed, so the next one replaces the one before it.
  gw2.answer("errno=22\n\n");
  // gw1 accepts k3 while gw2 refuses it, so from here the two hold different keys for dev-1: gw1
  // has k3 and gw2 still has k2.
  auto [refused, refusedBody] = request("tok-alice", k3, "dev-1");
  EXPECT_EQ(refused, 502);
  EXPECT_EQ(refusedBody["success"], false);
  EXPECT_NE(refusedBody["message"].get<std::string>().find("gateway gw2: "), std::string::npos) << refusedBody.dump();
  EXPECT_NE(refusedBody["message"].get<std::string>().find("errno=22"), std::string::npos) << refusedBody.dump();
  EXPECT_EQ(gw1.take(), V{replace(h2, h3, "10.0.0.5/32")});
  EXPECT_EQ(gw2.take(), V{replace(h2, h3, "10.0.0.5/32")});
  gw2.answer("errno=0\n\n");

  // The double's reset forgets users and sessions, not what its gateways hold.
  httplib::Headers ctl{{"X-Mgmt-Control", "1"}};
  ASSERT_EQ(c.Post("/__control/reset", ctl, "", "application/json")->status, 200);
  // The same request makes gw2 replace k2 and gw1 replace k3, which shows that the key to take out
  // is remembered for each gateway separately and outlives the reset.
  EXPECT_EQ(request("tok-alice", k4, "dev-1").first, 200);
  EXPECT_EQ(gw2.take(), V{replace(h2, h4, "10.0.0.5/32")});
  EXPECT_EQ(gw1.take(), V{replace(h3, h4, "10.0.0.5/32")});

  // A gateway whose socket is not there.
  auto [missing, missingBody] = request("tok-carl", k1, "dev-9");
  // A missing socket did not stop the server from starting; it shows up when a request names that
  // gateway, as a 502 whose message says which one failed.
  EXPECT_EQ(missing, 502);
  EXPECT_NE(missingBody["message"].get<std::string>().find("gateway gone: connect "), std::string::npos)
      << missingBody.dump();
  EXPECT_EQ(r.proc.stop(), 0) << r.proc.err();
}

}  // namespace
