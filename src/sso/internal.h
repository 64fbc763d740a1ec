#pragma once
// The sign-in's inner pieces, shared by its sources and its tests. Not for other modules.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/json.h"
#include "base/result.h"
#include "sso/sso.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tessolink::sso::detail {

inline const base::Error errRedirectRefused = base::Sentinel("redirect refused");
inline const base::Error errNoRandomness = base::Sentinel("sign-in: no randomness available");

// 1 to 200 characters from A-Z, a-z, 0-9, ".", "_", "-".
bool settingOK(std::string_view v);
// Absolute https URL with a host.
bool httpsURLOK(std::string_view url);
base::Error check(const Provider& p);

// Form-value escaping: unreserved bytes kept, blank as "+", the rest as %XX (upper case).
std::string formEscape(std::string_view s);
// name=value pairs, each side form-escaped, joined by "&", in the order given.
using FormFields = std::vector<std::pair<std::string_view, std::string_view>>;
std::string formEncode(const FormFields& fields);
std::string base64URL(std::string_view bytes);
std::optional<std::string> base64URLDecode(std::string_view s);

// 32 bytes from src as base64url without padding (43 characters); short reads fail.
base::Result<std::string> randomString(const RandSource& src);
// The S256 code challenge of verifier.
std::string challenge(std::string_view verifier);
std::string authURL(const Provider& p, std::string_view redirect, std::string_view state, std::string_view nonce,
                    std::string_view challenge);

base::Error verifyIDToken(std::string_view token, std::string_view clientID, std::string_view nonce,
                          std::chrono::system_clock::time_point now);
bool audContains(const base::Json& aud, std::string_view clientID);

struct callbackResult {
  std::string code;
  base::Error err;
};

// Binds a loopback listener of one family on port (0: any). Returns the fd or the errno.
struct BoundSocket {
  int fd = -1;
  int err = 0;
};
BoundSocket bindLoopback(int family, int port);

struct ListenOptions {
  // The IPv4 port to try on each attempt; 0 lets the system choose. Absent means always 0.
  std::function<int(int attempt)> port;
  // Binds one family's listener; absent means bindLoopback. (Tests make a family fail.)
  std::function<BoundSocket(int family, int port)> bind;
  // Time allowed to read one request, to write one reply and for an idle connection. (Tests shorten it.)
  std::chrono::milliseconds timeLimit{10000};
};

// One listening sign-in: the loopback server(s) that wait for the browser's redirect.
class callback : public std::enable_shared_from_this<callback> {
 public:
  static base::Result<std::shared_ptr<callback>> listen(std::string state, const ListenOptions& opts = {});
  ~callback();

  int port() const { return port_; }
  bool dualStack() const { return servers_.size() == 2; }
  // Closed once a result has been queued.
  const base::Event& ready() const { return ready_; }
  // The queued result (call after ready()).
  callbackResult result();

  // Stops the servers, waiting up to 1 s for them; acts once and may be called from any task.
  void close();

  bool hostOK(std::string_view host) const;
  void serve(const httplib::Request& req, httplib::Response& res);

 private:
  struct Served;  // one server with its task
  callback() = default;

  int port_ = 0;
  std::string state_;
  std::vector<std::shared_ptr<Served>> servers_;

  std::mutex mu_;  // guards done_ and result_
  bool done_ = false;
  std::optional<callbackResult> result_;
  base::Event ready_;
  std::once_flag closeOnce_;
};

// Writes the one fixed page with the given status.
void page(httplib::Response& res, int status);
// The page's body, for tests.
std::string_view pageBody();

// Turns the authorization code into an ID token at provider.tokenURL.
base::Result<std::string> exchange(const base::Context& ctx, const http::Client* client, std::string_view code,
                                   std::string_view redirect, std::string_view verifier, const Provider& provider);

// OpenBrowser with another program than "xdg-open".
base::Error openWith(const std::string& program, std::string_view url);

}  // namespace tessolink::sso::detail
