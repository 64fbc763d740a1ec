/*
 * Runs an HTTPS server on loopback that plays the identity provider's side of an
 * authorization-code sign-in with PKCE and checks each request strictly. The authorize handler
 * records the request, files a Grant under a fresh code and normally redirects with that code; the
 * token handler looks the code up, compares the request with the grant and the options, and
 * answers with a signed ID token. Deviations collect in a list that the test reads afterwards.
 * Handlers run on server threads, so what they share with the setters and readers is guarded by
 * one mutex, while the options and key are fixed before listening starts.
 */
#include "fake_idp.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <regex>
#include <span>
#include <thread>

#include <httplib.h>

#include "base/strings.h"

namespace tessolink::testidp {

namespace {

// Base64 in the URL-safe alphabet without padding, as JWT and PKCE require: the single byte 0xff
// encodes to "/w==" and comes out as "_w".
std::string b64url(std::string_view bytes) {
  std::string s =
      base::Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Encodes the raw 32-byte digest, not its hex form, which gives 43 characters, the length the
// authorize handler demands of code_challenge.
std::string s256(std::string_view v) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), d);
  return b64url(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string randomHex(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return base::HexEncode(b);
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, and the shift must give
  // an index from 0 to 15. A slash (0x2F) becomes "%2F" and a blank "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool isB64URL(std::string_view s, size_t len) {
  static const std::regex re("^[A-Za-z0-9_-]+$");
  return s.size() == len && std::regex_match(s.begin(), s.end(), re);
}

// Names of a form or query text, in order.
std::vector<std::string> names(std::string_view text) {
  // Keeps order and repeats and decodes nothing, so callers can check how the client wrote the
  // text: "a=1&b&a=2" gives a, b, a.
  std::vector<std::string> out;
  for (auto part : base::Split(text, '&')) out.emplace_back(part.substr(0, part.find('=')));
  return out;
}

// Null means absent or repeated. The pointer refers into the map and is valid only while that
// entry exists.
const std::string* single(const std::multimap<std::string, std::string>& m, const std::string& k) {
  if (m.count(k) != 1) return nullptr;
  return &m.find(k)->second;
}

// What the authorize request stated, kept so that the token request can be held against it; used
// makes a code good for one exchange.
struct Grant {
  std::string challenge, redirect, nonce, state;
  bool used = false;
};

}  // namespace

struct FakeIdP::Impl {
  Options opts;
  std::unique_ptr<httplib::SSLServer> srv;
  std::thread task;
  EVP_PKEY* key = nullptr;

  // Guards the fields below it. Code on the server threads and the public setters and readers both
  // touch them.
  mutable std::mutex mu;
  AuthorizeAnswer answer = AuthorizeAnswer::Code;
  // When set, is sent back in place of the client's own state, so a test can provoke a mismatch.
  std::optional<std::string> redirectState;
  TokenShape shape;
  std::optional<TokenReply> tokenReply;
  std::map<std::string, Grant> grants;
  std::vector<AuthorizeSeen> auths;
  std::vector<TokenSeen> tokens;
  std::vector<std::string> violations;

  // Takes the mutex itself, and the mutex is not recursive, so a caller must not already hold mu.
  void violate(std::string v) {
    std::scoped_lock lock(mu);
    violations.push_back(std::move(v));
  }
};

base::Result<std::unique_ptr<FakeIdP>> FakeIdP::Start(Options opts) {
  std::unique_ptr<FakeIdP> idp(new FakeIdP());
  idp->impl_ = std::make_unique<Impl>();
  Impl& im = *idp->impl_;
  im.opts = std::move(opts);
  im.key = EVP_RSA_gen(2048);
  if (!im.key) return base::Unexpected(base::New("fake idp: RSA key generation failed"));
  im.srv = std::make_unique<httplib::SSLServer>(im.opts.certFile.c_str(), im.opts.keyFile.c_str());
  if (!im.srv->is_valid()) return base::Unexpected(base::New("fake idp: bad certificate or key"));
  // The handlers keep this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // because the object itself does not move, and the destructor joins the server thread before the
  // members go.
  FakeIdP* self = idp.get();

  // Any path ending in /authorize or /token, so that tenant-style paths work too.
  im.srv->Get(R"(/(?:.*/)?authorize)", [self](const httplib::Request& req, httplib::Response& res) {
    Impl& im = *self->impl_;
    // The query is decoded here, with "+" as a blank, which the server library does not do.
    AuthorizeSeen seen;
    seen.path = req.path;
    // Without a "?" the npos + 1 wraps to 0, so the whole target counts as the query and then
    // fails the name check.
    seen.query = req.target.substr(std::min(req.target.size(), req.target.find('?') + 1));
    httplib::detail::parse_query_text(seen.query, seen.params);
    {
      std::scoped_lock lock(im.mu);
      im.auths.push_back(seen);
    }
    // Comes after the request is recorded, so whoever is woken by it finds the entry in
    // Authorizations().
    self->authorized_.Close();

    // Compared as an ordered list, so a missing, extra, repeated or misplaced parameter is a
    // violation.
    const std::vector<std::string> want = {"client_id", "code_challenge", "code_challenge_method", "nonce", "prompt",
                                           "redirect_uri", "response_type", "scope", "state"};
    if (names(seen.query) != want) im.violate("authorize: parameters not exactly " + fmt::format("{}", fmt::join(want, ",")));
    // An absent or repeated parameter becomes a marker starting with a control character, which
    // makes the comparisons below fail without a separate test for presence.
    auto p = [&](const char* k) {
      const std::string* v = single(seen.params, k);
      return v ? *v : std::string("\x01missing");
    };
    // These mismatches are recorded but do not stop the flow; a bad redirect_uri is what gets the
    // request refused.
    if (p("client_id") != im.opts.clientID) im.violate("authorize: client_id");
    if (p("code_challenge_method") != "S256") im.violate("authorize: code_challenge_method");
    if (!isB64URL(p("code_challenge"), 43)) im.violate("authorize: code_challenge");
    if (p("response_type") != "code") im.violate("authorize: response_type");
    if (p("prompt") != "select_account") im.violate("authorize: prompt");
    if (p("scope") != im.opts.scope) im.violate("authorize: scope " + base::Quote(p("scope")));
    if (!isB64URL(p("state"), 43)) im.violate("authorize: state");
    if (!isB64URL(p("nonce"), 43)) im.violate("authorize: nonce");
    std::string redirect = p("redirect_uri");
    static const std::regex redirectRe("^http://localhost:[0-9]{1,5}/$");
    if (!std::regex_match(redirect, redirectRe)) {
      im.violate("authorize: redirect_uri");
      res.status = 400;
      res.set_content("invalid redirect_uri\n", "text/plain");
      return;
    }

    AuthorizeAnswer answer;
    std::string state;
    std::string code = randomHex(16);
    {
      std::scoped_lock lock(im.mu);
      answer = im.answer;
      state = im.redirectState.value_or(p("state"));
      // Filed before the redirect goes out, so the code is known by the time the client redeems
      // it. The grant keeps the state the client sent, even when another one is returned.
      im.grants[code] = Grant{p("code_challenge"), redirect, p("nonce"), p("state")};
    }
    std::string loc = redirect + "?";
    switch (answer) {
      case AuthorizeAnswer::Code:
        loc += "code=" + code + "&state=" + queryEscape(state) + "&scope=" + queryEscape(im.opts.scope);
        break;
      case AuthorizeAnswer::AccessDenied:
        // Carries a code that would really work, so a client that overlooks the error and redeems
        // it shows up in TokenRequests().
        loc += "error=access_denied&code=" + code + "&state=" + queryEscape(state);
        break;
      case AuthorizeAnswer::PageError:
        loc += "error=temporarily_unavailable&state=" + queryEscape(state);
        break;
      case AuthorizeAnswer::NoCode:
        loc += "state=" + queryEscape(state);
        break;
      case AuthorizeAnswer::Stay:
        res.status = 200;
        res.set_content("<!DOCTYPE html><title>Sign in</title><p>Choose an account.</p>\n", "text/html");
        return;
    }
    res.status = 302;
    res.set_header("Location", loc);
  });

  im.srv->Post(R"(/(?:.*/)?token)", [self](const httplib::Request& req, httplib::Response& res) {
    Impl& im = *self->impl_;
    TokenSeen seen{{}, req.body, req.get_header_value("Content-Type"), req.get_header_value("Accept")};
    httplib::detail::parse_query_text(req.body, seen.params);
    std::optional<TokenReply> scripted;
    {
      std::scoped_lock lock(im.mu);
      im.tokens.push_back(seen);
      scripted = im.tokenReply;
    }
    // A scripted reply bypasses all the checks and leaves the code unspent. The delay runs without
    // the lock, so other requests and the setters are not held up.
    if (scripted) {
      std::this_thread::sleep_for(scripted->delay);
      res.status = scripted->status;
      if (!scripted->location.empty()) res.set_header("Location", scripted->location);
      res.set_content(scripted->body, scripted->contentType.c_str());
      return;
    }

    // Problems are gathered rather than returned at the first one, so a single refused request
    // reports everything wrong with it.
    std::vector<std::string> problems;
    if (seen.contentType != "application/x-www-form-urlencoded") problems.push_back("content type");
    if (seen.accept != "application/json") problems.push_back("accept");
    auto n = names(seen.body);
    // Sorted with no equal neighbours means strictly ascending names: client_id, code,
    // code_verifier, grant_type, redirect_uri passes.
    if (!std::is_sorted(n.begin(), n.end()) || std::adjacent_find(n.begin(), n.end()) != n.end())
      problems.push_back("fields not in byte order of their names");
    // Unlike the authorize helper, this one tells absent (nullopt) from repeated (a marker), since
    // some fields are required to be absent.
    auto p = [&](const char* k) -> std::optional<std::string> {
      if (seen.params.count(k) == 0) return std::nullopt;
      const std::string* v = single(seen.params, k);
      return v ? *v : std::string("\x01repeated");
    };
    if (p("grant_type") != "authorization_code") problems.push_back("grant_type");
    if (p("client_id") != im.opts.clientID) problems.push_back("client_id");
    // With no secret configured the field must be missing altogether, and even an empty
    // client_secret= is a problem.
    if (im.opts.clientSecret.empty() ? p("client_secret").has_value() : p("client_secret") != im.opts.clientSecret)
      problems.push_back("client_secret");
    if (im.opts.scopeInToken ? p("scope") != im.opts.scope : p("scope").has_value()) problems.push_back("scope");

    Grant grant;
    bool known = false;
    {
      std::scoped_lock lock(im.mu);
      auto it = im.grants.find(p("code").value_or(""));
      // Lookup and marking share one lock, so two requests racing with the same code cannot both
      // succeed. The code is spent even if a later check fails.
      if (it != im.grants.end() && !it->second.used) {
        it->second.used = true;
        grant = it->second;
        known = true;
      }
    }
    if (!known) {
      problems.push_back("unknown or used code");
    } else {
      if (p("redirect_uri") != grant.redirect) problems.push_back("redirect_uri differs from the authorize request");
      auto verifier = p("code_verifier").value_or("");
      // PKCE allows verifiers of 43 to 128 characters; hashing this one must reproduce the
      // challenge from the authorize request.
      if (verifier.size() < 43 || verifier.size() > 128 || s256(verifier) != grant.challenge)
        problems.push_back("code_verifier does not match the code_challenge");
    }
    if (!problems.empty()) {
      // The details go to Violations(), while the client sees just a general invalid_grant.
      for (auto& pr : problems) im.violate("token: " + pr);
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant","error_description":"the request was refused"})", "application/json");
      return;
    }

    TokenShape shape;
    {
      std::scoped_lock lock(im.mu);
      shape = im.shape;
    }
    std::string idToken = shape.raw;
    // A raw token is sent as it stands, so its nonce and claims are up to whoever set it.
    // Otherwise one is built here, with the grant's nonce and a one-hour life unless the shape
    // overrides them.
    if (idToken.empty()) {
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      base::Json payload = {
          {"iss", "https://127.0.0.1:" + std::to_string(self->port_)},
          {"sub", "110169484474386276334"},
          {"aud", shape.aud.value_or(base::Json(im.opts.clientID))},
          {"email", "user@example.test"},
          {"email_verified", true},
          {"nonce", shape.nonce.value_or(grant.nonce)},
          {"iat", now},
          {"exp", shape.exp.value_or(base::Json(now + 3600))},
      };
      idToken = self->Sign(payload);
    }
    base::Json reply = {{"access_token", "at-" + randomHex(8)},
                        {"expires_in", 3599},
                        {"scope", im.opts.scope},
                        {"token_type", "Bearer"},
                        {"id_token", idToken}};
    res.status = 200;
    res.set_content(base::DumpJson(reply), "application/json");
  });

  // Binding before the thread starts means port_ is set before a handler can read it.
  int port = im.srv->bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::Unexpected(base::New("fake idp: cannot listen on 127.0.0.1"));
  idp->port_ = port;
  // The wait that follows keeps Start from returning before the server is running, so the caller
  // can connect at once.
  im.task = std::thread([self] { self->impl_->srv->listen_after_bind(); });
  while (!im.srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return idp;
}

// Also runs when Start fails early, with no thread to join. Otherwise stop must precede join,
// which would block while the server listens, and the key is freed last because handlers sign with
// it.
FakeIdP::~FakeIdP() {
  if (!impl_) return;
  if (impl_->task.joinable()) {
    impl_->srv->stop();
    impl_->task.join();
  }
  EVP_PKEY_free(impl_->key);
}

std::string FakeIdP::BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
std::string FakeIdP::AuthURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/authorize"; }
std::string FakeIdP::TokenURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/token"; }

// Affects requests whose handler has not yet read the setting; one already past that point keeps
// the old answer.
void FakeIdP::SetAuthorizeAnswer(AuthorizeAnswer a) {
  std::scoped_lock lock(impl_->mu);
  impl_->answer = a;
}
void FakeIdP::SetRedirectState(std::optional<std::string> state) {
  std::scoped_lock lock(impl_->mu);
  impl_->redirectState = std::move(state);
}
void FakeIdP::SetTokenShape(TokenShape s) {
  std::scoped_lock lock(impl_->mu);
  impl_->shape = std::move(s);
}
// Passing nullopt returns the token endpoint to its normal checks.
void FakeIdP::SetTokenReply(std::optional<TokenReply> r) {
  std::scoped_lock lock(impl_->mu);
  impl_->tokenReply = std::move(r);
}
// Like the two readers below, returns a copy, so the caller can walk it while the server keeps
// adding entries.
std::vector<AuthorizeSeen> FakeIdP::Authorizations() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->auths;
}
std::vector<TokenSeen> FakeIdP::TokenRequests() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->tokens;
}
std::vector<std::string> FakeIdP::Violations() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->violations;
}

// Needs no lock, as it reads nothing but the key, which does not change after Start; the token
// handler and outside callers can both use it.
std::string FakeIdP::Sign(const base::Json& payload) const {
  base::Json header = {{"alg", "RS256"}, {"kid", "fake-idp-key"}, {"typ", "JWT"}};
  // The signature covers this encoded text, not the JSON, so the same string must be signed and
  // returned.
  std::string input = b64url(base::DumpJson(header)) + "." + b64url(base::DumpJson(payload));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign call has no buffer and just reports the space needed; the second
  // writes the signature and sets its real length. If a step fails, the token ends in a bare dot
  // with an empty signature.
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1)
      sig.resize(len);
    else
      sig.clear();
  }
  EVP_MD_CTX_free(md);
  return input + "." + b64url(sig);
}

}  // namespace tessolink::testidp
