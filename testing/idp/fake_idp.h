#pragma once
// A stand-in OpenID Connect identity provider over HTTPS on 127.0.0.1: an authorize endpoint that
// answers with a redirect to the client's loopback address, and a token endpoint that checks the
// authorization code, the PKCE verifier (S256), the redirect address, the client's identity and
// returns an RS256-signed ID token. Every protocol rule the client breaks is recorded as a violation.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/json.h"
#include "base/result.h"

namespace tessolink::testidp {

struct Options {
  std::string certFile, keyFile;  // server certificate and key (PEM)
  std::string clientID;           // expected client_id
  std::string clientSecret;       // expected client_secret; empty: none may be sent
  std::string scope;              // expected scope at the authorize endpoint
  bool scopeInToken = false;      // the token request must repeat the scope
};

// What the authorize endpoint does with a well-formed request.
enum class AuthorizeAnswer {
  Code,          // redirect with a code and the state
  AccessDenied,  // redirect with error=access_denied (and a code, which must be ignored)
  PageError,     // redirect with error=temporarily_unavailable
  NoCode,        // redirect with the state only
  Stay,          // show a sign-in page and never redirect (the user does not finish)
};

// How the next ID token is made.
struct TokenShape {
  std::optional<base::Json> aud;      // default: the client identifier
  std::optional<std::string> nonce;   // default: the nonce of the authorize request
  std::optional<base::Json> exp;      // default: now + 1 h (seconds since the epoch)
  std::string raw;                    // when not empty, sent as id_token unchanged
};

// A scripted reply of the token endpoint in place of the normal one.
struct TokenReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string location;  // Location header when not empty
  std::chrono::milliseconds delay{0};  // wait this long before answering
};

struct AuthorizeSeen {
  std::string path;
  std::multimap<std::string, std::string> params;
  std::string query;  // raw query text, in the order sent
};

struct TokenSeen {
  std::multimap<std::string, std::string> params;
  std::string body;  // raw form body
  std::string contentType, accept;
};

class FakeIdP {
 public:
  static base::Result<std::unique_ptr<FakeIdP>> Start(Options opts);
  ~FakeIdP();

  int port() const { return port_; }
  // The endpoints answer on any path that ends in "/authorize" and "/token".
  std::string BaseURL() const;   // https://127.0.0.1:<port>/
  std::string AuthURL() const;   // https://127.0.0.1:<port>/authorize
  std::string TokenURL() const;  // https://127.0.0.1:<port>/token

  void SetAuthorizeAnswer(AuthorizeAnswer a);
  // The state sent back in the redirect replaces the client's when set.
  void SetRedirectState(std::optional<std::string> state);
  void SetTokenShape(TokenShape s);
  void SetTokenReply(std::optional<TokenReply> r);

  std::vector<AuthorizeSeen> Authorizations() const;
  std::vector<TokenSeen> TokenRequests() const;
  // Broken protocol rules, in the order found.
  std::vector<std::string> Violations() const;
  // Closed at the first authorize request.
  const base::Event& Authorized() const { return authorized_; }

  // A signed compact token with the given payload (for tests that check tokens directly).
  std::string Sign(const base::Json& payload) const;

 private:
  FakeIdP() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  base::Event authorized_;
};

}  // namespace tessolink::testidp
