/*
 * Answers a small VPN management API from a JSON scenario held in memory, over HTTP, over HTTPS,
 * or on a listener that accepts connections and stays silent. Requests enter at handle(): control
 * requests show or change the state, the others are matched against the queued faults, recorded,
 * and answered by api() or applyFault(). api() finds the route, authenticates, parses the body and
 * runs a handler while mu is held. Device keys meant for WireGuard gateways are collected there
 * and sent by applyPeers() once the lock is released. Start() loads the scenario and binds the
 * listeners, and Run() then serves them and blocks until Stop(), so URLs() and Ports() can be read
 * in between.
 */
#include "server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessolink::mgmtserver {
namespace {

using json = nlohmann::ordered_json;

// Scenario and request errors inside this file; caught where a reply or a start-up error is made.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The prefix alone does not select the control interface: handle() also wants the header below,
// and without it such a path is recorded and answered 404 like any other unknown path.
constexpr const char* kControlPrefix = "/__control/";
constexpr const char* kControlHeader = "X-Mgmt-Control";
// Used both as the type of JSON replies and as the media type api() demands of a POST.
constexpr const char* kJSON = "application/json";

// Writes the high four bits of each byte first, so the byte 0xAF becomes "af". The lower case
// matters: digests made here are compared as plain text.
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Gives 128 lowercase hex digits, the same form digestOf() produces and login() compares with.
std::string sha512Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha512(), nullptr);
  return hex(md, n);
}

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // Any result other than 1 means the buffer holds no usable random bytes, so no token may be
  // built from it.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw Bad("no randomness");
  return hex(buf.data(), buf.size());
}

std::string base64(const std::string& s) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. For 32 bytes that is 4 * 11 + 1 = 45, cut to 44 by the resize below.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Takes the unpadded URL alphabet used in JWTs: it maps '-' and '_' back to '+' and '/', restores
// the padding and decodes. Gives nothing for malformed input.
std::optional<std::string> base64URLDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // Length 8 needs no padding, 7 needs one '=', 6 needs two. Length 5 would need three, which no
  // base64 text can have, since one leftover character carries only 6 bits.
  size_t pad = (4 - s.size() % 4) % 4;
  if (pad == 3) return std::nullopt;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes, so these are taken off again: "YQ" is padded
  // to "YQ==", decodes to 3 bytes and is cut to 1.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Relies on dump() throwing for text that is not UTF-8. record() needs to know beforehand, because
// such a body stored as a JSON string would make every later dump of the request log fail.
bool validUTF8(const std::string& s) {
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

std::string lower(std::string s) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char above 127 may be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string nowISO() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // UTC, which is what makes the literal Z in the format true.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Keeps the unreserved URL characters and writes every other byte as % and two uppercase hex
// digits, so a space becomes %20. Working byte by byte also covers UTF-8 sequences.
std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A WireGuard public key in base64 (44 characters, canonical) as the 64 hex digits the
// configuration socket takes; nothing for anything else.
std::optional<std::string> wgKeyHex(const std::string& b64) {
  // 32 bytes encode to 43 characters and exactly one '='. A second '=' at index 42 would mean only
  // 31 bytes.
  if (b64.size() != 44 || b64.back() != '=' || b64[42] == '=') return std::nullopt;
  // One byte more than a key, because the decoder writes a zero byte for the padding: 44
  // characters always decode to 33 bytes.
  unsigned char raw[33];
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(b64.data()), 44) != 33) return std::nullopt;
  // The 43 characters carry 258 bits and the key has 256, so the last character has two spare
  // bits. Texts that differ only there decode to the same key; encoding again lets only the one
  // with zero spare bits through.
  if (base64(std::string(reinterpret_cast<char*>(raw), 32)) != b64) return std::nullopt;
  return hex(raw, 32);
}

// One "set" exchange with a WireGuard configuration socket (the userspace API that wg uses):
// the lines after "set=1" go out, "errno=0" must come back. The error text, or empty.
std::string uapiSet(const std::string& path, const std::string& lines) {
  sockaddr_un a{};
  // The path must be strictly shorter than the field, so that the zeroed structure still ends it
  // with a NUL.
  if (path.size() >= sizeof a.sun_path) return "socket path too long";
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  // A gateway that stops answering must not hold the reply up for long.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string err;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    err = fmt::format("connect {}: {}", path, std::strerror(errno));
  } else {
    // The lines already end in a newline, so the one added here makes the blank line that ends a
    // request.
    const std::string req = "set=1\n" + lines + "\n";
    size_t off = 0;
    // A stream socket may take only part of the text, so off advances by what was sent.
    // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE that would end
    // the process.
    while (err.empty() && off < req.size()) {
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) err = fmt::format("write {}: {}", path, std::strerror(errno));
      else off += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[512];
    // An answer ends with a blank line. The size limit stops a peer that keeps talking without
    // one, and an expired receive timeout shows up as a read error.
    while (err.empty() && reply.find("\n\n") == std::string::npos && reply.size() < 4096) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = fmt::format("read {}: {}", path, std::strerror(errno));
      else if (n == 0) err = fmt::format("{} closed the connection without an answer", path);
      else reply.append(buf, static_cast<size_t>(n));
    }
    // Reports just the first line of the answer, for example the errno line of a refusal.
    if (err.empty() && reply.find("errno=0\n") == std::string::npos)
      err = fmt::format("{} refused the peer: {}", path, reply.substr(0, reply.find('\n')));
  }
  ::close(fd);
  // Empty means the gateway confirmed the change, and applyPeers() records the key only then.
  return err;
}

// A device key to hand to a gateway after the lock is released (the exchange may block).
struct PeerChange {
  std::string gateway;  // its server_name
  std::string socket;
  std::string slot;     // socket, user and device: whose key this is
  std::string oldHex;   // the key handed there before for the same slot, to take out; or empty
  std::string newHex;
  std::string allowed;  // the device's tunnel address as a prefix, or empty
};

// ---- scenario ----

struct SSOIdentity {
  // Exactly one of token and subject is filled; parseScenario() refuses both and neither.
  std::string provider;
  std::string token;    // accepted ID token, byte for byte
  std::string subject;  // or: any JWT-shaped token whose payload "sub" is this
};

// A device registered through the API. Those listed in the scenario stay as raw JSON in
// User::devices, and profile() joins the two.
struct Device {
  json info;  // the registration body as sent
  std::string publicKey;
  int id = 0;
  std::string createdAt;
};

struct User {
  std::string username;
  // Lowercase hex SHA-512 of the password.
  std::string digest;  // empty: password sign-in always fails
  bool reset = false;
  bool refused = false;
  // Tokens given by the scenario. They are turned into sessions at load time; tokens made by a
  // sign-in are found only in State::sessions.
  std::vector<std::string> tokens;
  std::vector<SSOIdentity> sso;
  json profile = json::object();
  // Shown as they are in the profile, ahead of the registered devices.
  json devices = json::array();
  json gateways;  // null: the gateway request is answered with success false
  json content;   // null: the scenario's shared list
  // Null here too selects the shared list, while an empty list counts as the user's own.
  json notifications;
  std::vector<Device> registered;
};

// One sign-in. The refresh token is empty for sessions that come from the scenario's tokens, and
// logout() then expects an empty one.
struct Session {
  std::string username;
  std::string refresh;
};

// Everything a reload replaces in one assignment: the scenario's data together with sessions,
// registered devices and the device counter. Guarded by Impl::mu once the server runs.
struct State {
  int pageSize = 10;
  json content = json::array();
  json notifications = json::array();
  // Order matters to single sign-on, where the first user with a matching identity is taken.
  std::vector<User> users;
  std::map<std::string, Session> sessions;  // auth token -> session
  int nextDeviceId = 1;

  // The pointer leads into the users vector, so it is valid only until the state is replaced, and
  // must not be kept after mu is released.
  User* find(const std::string& name) {
    for (auto& u : users)
      if (u.username == name) return &u;
    return nullptr;
  }
};

// Refuses unknown members so that a misspelt one is reported instead of being silently ignored.
// Names beginning with '_' pass.
void checkKeys(const json& obj, std::initializer_list<const char*> allowed, const std::string& where) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it.key().empty() && it.key()[0] == '_') continue;  // comments
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return it.key() == a; }))
      throw Bad(fmt::format("{}: unknown member \"{}\"", where, it.key()));
  }
}

// A missing member and an empty string look the same to the caller; where the difference matters,
// the caller asks contains() first. The check must precede obj[key], since indexing a const object
// with an absent key is undefined.
std::string textMember(const json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key)) return {};
  if (!obj[key].is_string()) throw Bad(fmt::format("{}: \"{}\" must be a string", where, key));
  return obj[key].get<std::string>();
}

// Absent counts as false, so code that updates an existing value has to check for the member
// itself, as control() does.
bool boolMember(const json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key)) return false;
  if (!obj[key].is_boolean()) throw Bad(fmt::format("{}: \"{}\" must be true or false", where, key));
  return obj[key].get<bool>();
}

// Null stands for an absent member and stays distinct from an empty list, which is a valid value
// that overrides the default.
json listMember(const json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key)) return nullptr;
  if (!obj[key].is_array()) throw Bad(fmt::format("{}: \"{}\" must be a list", where, key));
  return obj[key];
}

// Lowers the digits first, because the digest is later compared byte for byte with what the client
// sends.
std::string digestOf(const std::string& d, const std::string& where) {
  std::string l = lower(d);
  if (l.size() != 128 || l.find_first_not_of("0123456789abcdef") != std::string::npos)
    throw Bad(fmt::format("{}: \"password_sha512\" must be 128 hex digits", where));
  return l;
}

// Leaves the digest alone when neither member is given. control() relies on that to update a user
// without touching the password.
void setPassword(User& u, const json& obj, const std::string& where) {
  if (obj.contains("password") && obj.contains("password_sha512"))
    throw Bad(fmt::format("{}: give \"password\" or \"password_sha512\", not both", where));
  if (obj.contains("password")) u.digest = sha512Hex(textMember(obj, "password", where));
  if (obj.contains("password_sha512")) u.digest = digestOf(textMember(obj, "password_sha512", where), where);
}

// Lets an option keep its JSON type: 5 becomes a number and true a boolean, while text that is not
// JSON, such as abc, stays a string.
json parseJSONValue(const std::string& v) {
  try {
    return json::parse(v);
  } catch (const json::exception&) {
    return v;
  }
}

// Writes the command-line overrides over the gateway data of every user that has any. Runs at the
// end of parseScenario(), so the overrides win and are applied again on each reload. Users with
// null gateways are skipped and keep getting the "no gateway" answer.
void applyGatewaySets(State& st, const std::vector<std::pair<std::string, std::string>>& sets) {
  static const std::set<std::string> gatewayKeys{"server_name", "server_public_key", "server_uri", "allowed_ips"};
  for (const auto& [key, value] : sets) {
    // Checked before the users are visited, so an unknown field is an error even in a scenario
    // without users.
    if (!key.starts_with("awg.") && !gatewayKeys.contains(key) && key != "device_internal_ip" && key != "DNS")
      throw Bad(fmt::format("--gateway-set: unknown field \"{}\"", key));
    for (auto& u : st.users) {
      if (!u.gateways.is_object()) continue;
      if (key.starts_with("awg.")) {
        // Creates the object when the scenario has none; substr(4) below drops "awg.", so
        // "awg.foo" sets the member "foo".
        if (!u.gateways["awg"].is_object()) u.gateways["awg"] = json::object();
        u.gateways["awg"][key.substr(4)] = parseJSONValue(value);
      } else if (gatewayKeys.contains(key)) {
        if (!u.gateways["vpn_gateways"].is_array()) continue;
        // Sets the field on each gateway in the list, as text. Only the awg values go through
        // parseJSONValue().
        for (auto& g : u.gateways["vpn_gateways"]) g[key] = value;
      } else {
        u.gateways[key] = value;
      }
    }
  }
}

// Builds a complete new State and throws Bad on the first error. Callers assign the result, so a
// scenario that fails here leaves the running state as it was.
State parseScenario(const json& j, const std::vector<std::pair<std::string, std::string>>& sets) {
  if (!j.is_object()) throw Bad("scenario must be a JSON object");
  checkKeys(j, {"page_size", "users", "content", "notifications"}, "scenario");
  State st;
  if (j.contains("page_size")) {
    if (!j["page_size"].is_number_integer() || j["page_size"].get<int>() < 1)
      throw Bad("scenario: \"page_size\" must be a positive integer");
    st.pageSize = j["page_size"].get<int>();
  }
  // The defaults in State are empty arrays, kept when the member is absent, so these shared lists
  // are always arrays.
  if (auto c = listMember(j, "content", "scenario"); !c.is_null()) st.content = c;
  if (auto n = listMember(j, "notifications", "scenario"); !n.is_null()) st.notifications = n;
  json users = listMember(j, "users", "scenario");
  if (users.is_null()) users = json::array();
  for (size_t i = 0; i < users.size(); ++i) {
    const json& uj = users[i];
    // Prefix for error messages, for example users[2], and users[2].sso[0] further in.
    std::string where = fmt::format("users[{}]", i);
    if (!uj.is_object()) throw Bad(where + ": must be an object");
    checkKeys(uj,
              {"username", "password", "password_sha512", "reset_password_required", "refused", "tokens", "sso",
               "profile", "devices", "gateways", "content", "notifications"},
              where);
    User u;
    u.username = textMember(uj, "username", where);
    if (u.username.empty()) throw Bad(where + ": \"username\" is required");
    // Names must be unique because sessions and the control interface refer to a user by name.
    if (st.find(u.username) != nullptr) throw Bad(fmt::format("{}: user \"{}\" listed twice", where, u.username));
    setPassword(u, uj, where);
    u.reset = boolMember(uj, "reset_password_required", where);
    u.refused = boolMember(uj, "refused", where);
    if (auto t = listMember(uj, "tokens", where); !t.is_null()) {
      for (const auto& tok : t) {
        if (!tok.is_string() || tok.get<std::string>().empty())
          throw Bad(where + ": \"tokens\" must hold non-empty strings");
        u.tokens.push_back(tok.get<std::string>());
      }
    }
    if (auto s = listMember(uj, "sso", where); !s.is_null()) {
      for (size_t k = 0; k < s.size(); ++k) {
        std::string w = fmt::format("{}.sso[{}]", where, k);
        if (!s[k].is_object()) throw Bad(w + ": must be an object");
        checkKeys(s[k], {"provider", "token", "subject"}, w);
        SSOIdentity id{textMember(s[k], "provider", w), textMember(s[k], "token", w), textMember(s[k], "subject", w)};
        if (id.provider != "google" && id.provider != "entra")
          throw Bad(w + ": \"provider\" must be \"google\" or \"entra\"");
        // The two sides are equal when both are given or both are missing, the two cases to
        // refuse.
        if (id.token.empty() == id.subject.empty()) throw Bad(w + ": give exactly one of \"token\" and \"subject\"");
        u.sso.push_back(id);
      }
    }
    if (uj.contains("profile")) {
      if (!uj["profile"].is_object()) throw Bad(where + ": \"profile\" must be an object");
      u.profile = uj["profile"];
    }
    if (auto d = listMember(uj, "devices", where); !d.is_null()) u.devices = d;
    if (uj.contains("gateways")) {
      if (!uj["gateways"].is_object()) throw Bad(where + ": \"gateways\" must be an object");
      u.gateways = uj["gateways"];
    }
    // May become null, which makes content() use the shared list; notifications works the same
    // way.
    u.content = listMember(uj, "content", where);
    u.notifications = listMember(uj, "notifications", where);
    st.users.push_back(std::move(u));
  }
  // Done once all users are known. A token is the key of the sessions map, so one that is listed a
  // second time is refused rather than overwriting the first session.
  for (const auto& u : st.users) {
    for (const auto& t : u.tokens) {
      if (st.sessions.contains(t)) throw Bad(fmt::format("token \"{}\" given to two users", t));
      st.sessions[t] = Session{u.username, ""};
    }
  }
  applyGatewaySets(st, sets);
  return st;
}

// ---- faults ----

struct Fault {
  // Compared with the whole request path, without the query string.
  std::string path;
  std::string method;  // empty: any
  int remaining = 1;   // 0: until cleared
  // The fault as posted. applyFault() reads its effects from here, and the control interface lists
  // it.
  json spec;
};

// Checks the type of every member up front, because applyFault() later reads spec without
// checking, in the middle of a reply.
Fault parseFault(const json& j) {
  if (!j.is_object()) throw Bad("a fault must be an object");
  checkKeys(j,
            {"path", "method", "count", "delay_ms", "status", "body", "json", "content_type", "headers", "redirect",
             "pad_to", "truncate_at", "drop"},
            "fault");
  Fault f;
  f.path = textMember(j, "path", "fault");
  if (!f.path.starts_with("/")) throw Bad("fault: \"path\" must start with /");
  f.method = textMember(j, "method", "fault");
  // Accepts an absent member and zero. For count, zero has its own meaning: the fault stays until
  // cleared.
  auto nonNegative = [&](const char* key) {
    if (j.contains(key) && (!j[key].is_number_integer() || j[key].get<long long>() < 0))
      throw Bad(fmt::format("fault: \"{}\" must be a non-negative integer", key));
  };
  for (const char* k : {"count", "delay_ms", "pad_to", "truncate_at"}) nonNegative(k);
  if (j.contains("count")) f.remaining = j["count"].get<int>();
  if (j.contains("status") && (!j["status"].is_number_integer() || j["status"].get<int>() < 100 ||
                               j["status"].get<int>() > 999))
    throw Bad("fault: \"status\" must be 100..999");
  // Called for the type check alone; the values stay in spec.
  for (const char* k : {"body", "content_type", "redirect"}) (void)textMember(j, k, "fault");
  if (j.contains("body") && j.contains("json")) throw Bad("fault: give \"body\" or \"json\", not both");
  if (j.contains("headers")) {
    if (!j["headers"].is_object()) throw Bad("fault: \"headers\" must be an object");
    for (const auto& [k, v] : j["headers"].items())
      if (!v.is_string()) throw Bad(fmt::format("fault: header \"{}\" must be a string", k));
  }
  (void)boolMember(j, "drop", "fault");
  f.spec = j;
  return f;
}

// Closes the TCP connection a request came on without a reply. Over TLS the socket is known;
// on plain HTTP the library keeps it to itself, so it is found by its two port numbers among
// our descriptors. Other workers may close theirs meanwhile (a thread sanitizer sees that as a
// race); the port check keeps a reused descriptor from being taken for ours, which cannot
// close under us since this thread is the one serving it.
bool shutdownConnection(const httplib::Request& req) {
  // SSL_get_fd gives a negative number when no descriptor belongs to the session.
  if (req.ssl != nullptr) {
    int fd = SSL_get_fd(req.ssl);
    if (fd < 0) return false;
    ::shutdown(fd, SHUT_RDWR);
    return true;
  }
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this directory listing
    // itself.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(d)) continue;
    struct stat st{};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // Fails for listening sockets, which have no peer, so they drop out here.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // Gives -1 for families without ports, such as Unix sockets, which cannot equal a real port
    // number.
    auto port = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    // Both ends must match. The socket is only shut down, not closed: the library still owns the
    // descriptor and closes it when the request is finished.
    if (port(local) == req.local_port && port(peer) == req.remote_port) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// One address being served. It lives on the heap behind a unique_ptr because request handlers and
// the thread keep its address while the vector of listeners grows.
struct Listener {
  ListenSpec spec;
  std::string url;
  // The port really bound, which differs from spec.port when that is 0.
  int port = 0;
  // Null for a stall listener, which uses stallFd instead; run() tells the two kinds apart by
  // this.
  std::unique_ptr<httplib::Server> http;
  int stallFd = -1;
  std::thread thread;
  // Set when the serving thread leaves its loop, so that run() does not wait for a server that
  // ended before it was seen running.
  std::atomic<bool> done{false};
};

// One API request being answered.
struct Call {
  // Lives for one pass through api(). The references and the user pointer are valid only while the
  // request is handled and mu is held.
  const httplib::Request& req;
  httplib::Response& res;
  const Listener& listener;
  // Set only for routes that demand authentication; handlers of the others must not use it.
  User* user = nullptr;
  std::string token;
  json body;
  std::vector<PeerChange> peers;  // filled by the gateway request
};

// Sets status, body and content type. A second call replaces the first reply, which is how
// applyPeers() turns a success into a 502.
void reply(httplib::Response& res, int status, const json& j) {
  res.status = status;
  res.set_content(j.dump(), kJSON);
}

}  // namespace

bool ParseListen(const std::string& text, ListenSpec& out, std::string& err) {
  std::string rest = text;
  out = ListenSpec{};
  out.scheme = "https";
  if (auto p = rest.find("://"); p != std::string::npos) {
    out.scheme = lower(rest.substr(0, p));
    rest = rest.substr(p + 3);
  }
  if (out.scheme != "https" && out.scheme != "http" && out.scheme != "stall") {
    err = fmt::format("listen address {}: scheme must be https, http or stall", text);
    return false;
  }
  std::string portText;
  // Brackets mark an IPv6 host. They are stripped here and put back by start() when it builds the
  // URL.
  if (rest.starts_with("[")) {
    auto close = rest.find("]:");
    if (close == std::string::npos) {
      err = fmt::format("listen address {}: want [host]:port", text);
      return false;
    }
    out.host = rest.substr(1, close - 1);
    portText = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    // A second colon without brackets leaves it unclear where the host ends, so it is refused.
    if (colon == std::string::npos || rest.find(':') != colon) {
      err = fmt::format("listen address {}: want host:port", text);
      return false;
    }
    out.host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  }
  // The order of the tests matters: at most five characters, all digits, must be sure before
  // std::stoi, which would throw on other text. 65536 passes those and fails the last one. Port 0
  // is allowed and asks for any free port.
  if (out.host.empty() || portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos || std::stoi(portText) > 65535) {
    err = fmt::format("listen address {}: want host:port with port 0..65535", text);
    return false;
  }
  out.port = std::stoi(portText);
  return true;
}

struct Server::Impl {
  Options opts;
  // Filled by start() and left unchanged while requests are served, so it is read without a lock.
  std::vector<std::unique_ptr<Listener>> listeners;

  std::mutex mu;  // guards everything below up to the stop members
  State state;
  std::deque<Fault> faults;
  // Grows with each recorded request until the control interface clears it.
  std::vector<json> requests;
  // Number of the last recorded request. Clearing the log does not set it back, so numbers keep
  // rising and are not reused.
  long long seq = 0;
  // Keys handed to gateways, by PeerChange::slot; outlives reloads (the gateways keep theirs).
  std::map<std::string, std::string> handedKeys;

  // Separate from mu, so that a delayed reply waiting on stopCv does not hold up other requests.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;
  // Wakes the stall threads, which sit in poll() and cannot wait on a condition variable.
  int stopPipe[2] = {-1, -1};

  using Handler = void (Impl::*)(Call&);
  struct Route {
    const char* method;
    const char* path;
    // When true, api() refuses the request without a valid token and fills Call::user and
    // Call::token before the handler runs.
    bool auth;
    Handler fn;
  };
  static const std::vector<Route>& routes();

  // ---- helpers ----

  void log(const std::string& line) const {
    if (!opts.quiet) std::fprintf(stderr, "tl-mgmt-server: %s\n", line.c_str());
  }

  // Reads the file anew on each call and returns a fresh State or throws Bad, leaving the current
  // state untouched. Without a file, an empty object is parsed, so defaults apply and the gateway
  // overrides are still checked.
  State loadFile() const {
    if (opts.scenarioFile.empty()) return parseScenario(json::object(), opts.gatewaySets);
    std::ifstream in(opts.scenarioFile, std::ios::binary);
    if (!in) throw Bad(fmt::format("cannot read scenario {}", opts.scenarioFile));
    std::stringstream ss;
    ss << in.rdbuf();
    json j;
    try {
      j = json::parse(ss.str());
    } catch (const json::exception& e) {
      throw Bad(fmt::format("scenario {}: {}", opts.scenarioFile, e.what()));
    }
    return parseScenario(j, opts.gatewaySets);
  }

  // Sleeps for d and returns false, or returns true as soon as the server is stopping. A plain
  // sleep would make shutdown wait for the longest delay.
  bool waitStop(std::chrono::milliseconds d) {
    std::unique_lock lk(stopMu);
    return stopCv.wait_for(lk, d, [&] { return stopping; });
  }

  static std::string origin(const Call& c) {
    // Links are built from the name the client used, so they lead back the way it came. Only
    // without a Host header is the listener's own address taken, with the scheme cut off by + 3
    // for "://".
    std::string host = c.req.get_header_value("Host");
    if (host.empty()) host = c.listener.url.substr(c.listener.url.find("://") + 3);
    return c.listener.spec.scheme + "://" + host;
  }

  static void invalid(Call& c, const json& errors) {
    reply(c.res, 400, json{{"success", false}, {"message", "Invalid data"}, {"error", errors}});
  }

  // Reads the named text members of the JSON body; answers 400 naming every bad member and
  // returns false when one is missing, not a string, or blank (unless blank is allowed).
  static bool texts(Call& c, std::initializer_list<const char*> names, std::map<std::string, std::string>& out,
                    std::initializer_list<const char*> blankOK = {}) {
    json errors = json::object();
    for (const char* n : names) {
      // Compares contents through std::string; comparing the two const char pointers would test
      // addresses.
      bool mayBeBlank = std::any_of(blankOK.begin(), blankOK.end(), [&](const char* b) { return std::string(b) == n; });
      // A JSON null is treated like a missing member.
      if (!c.body.contains(n) || c.body[n].is_null()) {
        errors[n] = json::array({"This field is required."});
      } else if (!c.body[n].is_string()) {
        errors[n] = json::array({"Not a valid string."});
      } else if (c.body[n].get<std::string>().empty() && !mayBeBlank) {
        errors[n] = json::array({"This field may not be blank."});
      } else {
        out[n] = c.body[n].get<std::string>();
      }
    }
    if (errors.empty()) return true;
    invalid(c, errors);
    return false;
  }

  // Opens a new session and returns the data part of a sign-in reply. Earlier sessions of the user
  // stay valid, so several sign-ins can be active at once. Each token is a prefix and 40 hex
  // digits from 20 random bytes.
  json loginData(User& u) {
    std::string token = "at_" + randomHex(20);
    std::string refresh = "rt_" + randomHex(20);
    state.sessions[token] = Session{u.username, refresh};
    // A missing or non-text email becomes an empty string, so the reply always has a string there.
    json email = u.profile.contains("email") && u.profile["email"].is_string() ? u.profile["email"] : json("");
    json user{{"username", u.username}, {"email", email}, {"reset_password_required", u.reset}};
    return json{{"user", user}, {"auth_token", token}, {"refresh_token", refresh}};
  }

  // ---- API endpoints ----

  void login(Call& c) {
    std::map<std::string, std::string> v;
    if (!texts(c, {"username", "password"}, v)) return;
    User* u = state.find(v["username"]);
    // The client sends the SHA-512 digest in "password", so the two texts are compared directly
    // without hashing. An unknown name, a user without a digest and a wrong password all get the
    // same answer.
    if (u == nullptr || u->digest.empty() || u->digest != v["password"]) {
      reply(c.res, 401, json{{"success", false}, {"message", "Invalid username or password."}});
      return;
    }
    // Tested after the password, so the 403 is seen only by a client that gave the right one.
    if (u->refused) {
      reply(c.res, 403, json{{"success", false}, {"message", "This account is disabled."}});
      return;
    }
    reply(c.res, 200, json{{"success", true}, {"message", "Login successful"}, {"data", loginData(*u)}});
  }

  // Common part of both providers, which differ in the provider name and in the member that
  // carries the token.
  void sso(Call& c, const std::string& provider, const char* tokenKey) {
    std::map<std::string, std::string> v;
    if (!texts(c, {"source", tokenKey}, v)) return;
    if (v["source"] != "linux") {
      invalid(c, json{{"source", json::array({"Unknown source."})}});
      return;
    }
    const std::string& tok = v[tokenKey];
    std::string subject;
    // Two dots make three parts, the shape of a JWT. The middle part is decoded to read "sub"; the
    // other two play no role. Anything else leaves subject empty and can match only by the whole
    // token.
    if (auto parts = std::count(tok.begin(), tok.end(), '.'); parts == 2) {
      auto a = tok.find('.'), b = tok.find('.', a + 1);
      if (auto payload = base64URLDecode(tok.substr(a + 1, b - a - 1))) {
        // With exceptions turned off, bad JSON gives a discarded value, which is not an object and
        // so falls through the next test.
        json p = json::parse(*payload, nullptr, false);
        if (p.is_object() && p.contains("sub") && p["sub"].is_string()) subject = p["sub"].get<std::string>();
      }
    }
    User* match = nullptr;
    for (auto& u : state.users) {
      for (const auto& id : u.sso) {
        if (id.provider != provider) continue;
        // The emptiness tests are needed: an identity given by token has an empty subject, which
        // would otherwise equal the empty subject of any token without a readable "sub".
        if ((!id.token.empty() && id.token == tok) || (!id.subject.empty() && id.subject == subject)) match = &u;
      }
      if (match != nullptr) break;
    }
    if (match == nullptr) {
      reply(c.res, 401, json{{"success", false}, {"message", "Invalid or expired token."}});
      return;
    }
    if (match->refused) {
      reply(c.res, 403, json{{"success", false}, {"message", "This account is disabled."}});
      return;
    }
    reply(c.res, 200, json{{"success", true}, {"message", "Login successful"}, {"data", loginData(*match)}});
  }
  void ssoGoogle(Call& c) { sso(c, "google", "token_id"); }
  void ssoEntra(Call& c) { sso(c, "entra", "id_token"); }

  void registerDevice(Call& c) {
    std::map<std::string, std::string> v;
    if (!texts(c, {"device_model", "device_name", "device_type", "os", "ownership", "uuid"}, v)) return;
    // Devices are told apart by uuid. Registering the same one again replaces its information but
    // keeps its id, creation time and public key.
    auto it = std::find_if(c.user->registered.begin(), c.user->registered.end(),
                           [&](const Device& d) { return d.info.value("uuid", "") == v["uuid"]; });
    if (it == c.user->registered.end()) {
      c.user->registered.push_back(Device{c.body, "", state.nextDeviceId++, nowISO()});
    } else {
      it->info = c.body;
    }
    reply(c.res, 200, json{{"success", true}, {"message", "Device info saved"}, {"data", nullptr}});
  }

  void gateways(Call& c) {
    std::map<std::string, std::string> v;
    // device_ip must be present but may be blank; the other two need text.
    if (!texts(c, {"device_public_key", "device_uuid", "device_ip"}, v, {"device_ip"})) return;
    // A key the gateways cannot take is refused before anything is stored.
    if (c.user->gateways.is_object() && !peerChanges(c, v["device_public_key"], v["device_uuid"])) return;
    // The stored key is what the profile and the control interface show. It is stored even when
    // the user has no gateways and the answer below is a failure.
    for (auto& d : c.user->registered)
      if (d.info.value("uuid", "") == v["device_uuid"]) d.publicKey = v["device_public_key"];
    if (!c.user->gateways.is_object()) {
      reply(c.res, 200, json{{"success", false}, {"message", "No gateway is available for this user."}});
      return;
    }
    reply(c.res, 200, json{{"success", true}, {"message", "Gateways fetched"}, {"data", c.user->gateways}});
  }

  // The device key goes to every gateway of the reply that has a configuration socket, with the
  // device's tunnel address as its allowed IP, in place of the key handed there before for the
  // same user and device (a new sign-in rotates it). Answers 400 and returns false for a key a
  // gateway cannot take.
  bool peerChanges(Call& c, const std::string& key, const std::string& uuid) {
    // Only reads the state and fills c.peers, because mu is held and a slow gateway would block
    // every other request.
    const json& data = c.user->gateways;
    if (!data.contains("vpn_gateways") || !data["vpn_gateways"].is_array()) return true;
    // The null default makes an absent address fail the string test, just like one of the wrong
    // type.
    std::string allowed = data.value("device_internal_ip", json()).is_string()
                              ? data["device_internal_ip"].get<std::string>()
                              : "";
    // An address without a prefix length becomes a single-host prefix; a colon in it marks IPv6.
    if (!allowed.empty() && allowed.find('/') == std::string::npos)
      allowed += allowed.find(':') == std::string::npos ? "/32" : "/128";
    for (const auto& g : data["vpn_gateways"]) {
      if (!g.is_object() || !g.value("server_name", json()).is_string()) continue;
      const std::string name = g["server_name"].get<std::string>();
      // There is no break after a match, so a name listed with several sockets has the key sent to
      // each of them.
      for (const auto& [gw, socket] : opts.gatewaySockets) {
        if (gw != name) continue;
        // The key is checked only when a socket is configured for one of the user's gateways;
        // otherwise any non-blank text is accepted.
        auto keyHex = wgKeyHex(key);
        if (!keyHex) {
          invalid(c, json{{"device_public_key", json::array({"Not a valid WireGuard public key."})}});
          return false;
        }
        PeerChange p{name, socket, socket + "\n" + c.user->username + "\n" + uuid, "", *keyHex, allowed};
        // An unchanged key leaves oldHex empty. Otherwise the exchange would name the same key for
        // removal and for adding.
        if (auto it = handedKeys.find(p.slot); it != handedKeys.end() && it->second != *keyHex) p.oldHex = it->second;
        // The same gateway may be listed twice in the reply, but its slot is handed over once.
        if (std::none_of(c.peers.begin(), c.peers.end(), [&](const PeerChange& q) { return q.slot == p.slot; }))
          c.peers.push_back(std::move(p));
      }
    }
    return true;
  }

  // Hands the keys of a gateway request to their gateways; without the lock. A gateway that
  // does not take one turns the reply into a 502 naming it.
  void applyPeers(const std::vector<PeerChange>& peers, httplib::Response& res) {
    // Gateways are served in order and the first failure ends the loop. Those done before it keep
    // the new key and stay recorded.
    for (const auto& p : peers) {
      std::string lines;
      // Removal comes first in the same exchange, so the old key gives up the tunnel address
      // before the new one claims it.
      if (!p.oldHex.empty()) lines += "public_key=" + p.oldHex + "\nremove=true\n";
      // Replacing the list keeps addresses from piling up when the same key is sent again. Without
      // an address, the peer ends up with an empty list.
      lines += "public_key=" + p.newHex + "\nreplace_allowed_ips=true\n";
      if (!p.allowed.empty()) lines += "allowed_ip=" + p.allowed + "\n";
      if (std::string err = uapiSet(p.socket, lines); !err.empty()) {
        log(fmt::format("gateway {}: {}", p.gateway, err));
        reply(res, 502, json{{"success", false}, {"message", fmt::format("gateway {}: {}", p.gateway, err)}});
        return;
      }
      // Taken only after the exchange has succeeded, and only for the map. After a failure the
      // earlier entry stays, so the next attempt still names the old key for removal.
      std::scoped_lock lk(mu);
      handedKeys[p.slot] = p.newHex;
    }
  }

  void profile(Call& c) {
    User& u = *c.user;
    // Defaults come first, so the members that clients expect exist even when the scenario's
    // profile is empty; members of the profile then overwrite them.
    json data{{"username", u.username}, {"email", ""}, {"contact_number", ""}, {"group_name", ""}};
    for (const auto& [k, val] : u.profile.items()) data[k] = val;
    json devices = u.devices;
    // The tunnel address belongs to the user's gateway data, so every registered device shows the
    // same one.
    std::string internal = u.gateways.is_object() && u.gateways.value("device_internal_ip", json()).is_string()
                               ? u.gateways["device_internal_ip"].get<std::string>()
                               : "";
    for (const auto& d : u.registered) {
      // The members read through this are ones registerDevice() has required as text.
      auto t = [&](const char* k) { return d.info.value(k, json("")).is_string() ? d.info[k] : json(""); };
      devices.push_back(json{{"id", d.id},
                             {"name", t("device_name")},
                             {"device_name", t("device_name")},
                             {"device_model", t("device_model")},
                             {"os", t("os")},
                             {"uuid", t("uuid")},
                             {"device_type", t("device_type")},
                             {"device_ip", ""},
                             {"internal_ip", internal},
                             {"device_public_key", d.publicKey},
                             {"ownership", t("ownership")},
                             {"is_active", true},
                             {"created_at", d.createdAt},
                             {"enrollment_type", "self"}});
    }
    data["devices"] = devices;
    reply(c.res, 200, json{{"success", true}, {"message", "Profile fetched"}, {"data", data}});
  }

  void changePassword(Call& c) {
    std::map<std::string, std::string> v;
    if (!texts(c, {"new_password", "old_password"}, v)) return;
    // Both members hold digests, as in login(), so the new one is stored as received. A user
    // without a digest cannot change it here.
    if (c.user->digest.empty() || v["old_password"] != c.user->digest) {
      reply(c.res, 400,
            json{{"success", false},
                 {"message", "Old password is incorrect."},
                 {"error", {{"old_password", json::array({"Wrong password."})}}}});
      return;
    }
    c.user->digest = v["new_password"];
    // Ends the forced change, so the next sign-in reports reset_password_required as false. Open
    // sessions go on.
    c.user->reset = false;
    reply(c.res, 200, json{{"success", true}, {"message", "Password changed successfully"}});
  }

  void logout(Call& c) {
    std::map<std::string, std::string> v;
    // Must be present but may be blank, because sessions made from scenario tokens have an empty
    // refresh token.
    if (!texts(c, {"refresh_token"}, v, {"refresh_token"})) return;
    // The entry exists, since api() took c.token from this map under the same lock, so the index
    // does not insert one.
    if (state.sessions[c.token].refresh != v["refresh_token"]) {
      reply(c.res, 400,
            json{{"success", false},
                 {"message", "Invalid refresh token."},
                 {"error", {{"refresh_token", json::array({"Token is invalid or expired."})}}}});
      return;
    }
    // Ends this session only; other sign-ins of the user stay.
    state.sessions.erase(c.token);
    reply(c.res, 200, json{{"success", true}, {"message", "Logged out"}});
  }

  // Answers one page of a list. With 25 items and 10 per page, page 3 holds items 20 to 24 and has
  // no next link, and page 4 is a 404 since 3 * 10 >= 25.
  void page(Call& c, const json& items, const char* listKey, const std::string& prefix) {
    long long n = 1;
    if (c.req.has_param("page")) {
      std::string p = c.req.get_param_value("page");
      // Anything but 1 to 9 digits becomes 0, which the range test below turns into the 404. The
      // length limit keeps std::stoll from throwing and the multiplication by the page size within
      // long long.
      if (p.empty() || p.size() > 9 || p.find_first_not_of("0123456789") != std::string::npos) n = 0;
      else n = std::stoll(p);
    }
    long long size = static_cast<long long>(items.size()), per = state.pageSize;
    // Page 1 is exempt from the size test, so an empty list gives an empty page rather than an
    // error.
    if (n < 1 || (n > 1 && (n - 1) * per >= size)) {
      reply(c.res, 404, json{{"detail", "Invalid page."}});
      return;
    }
    json list = json::array();
    for (long long i = (n - 1) * per; i < std::min(size, n * per); ++i) list.push_back(items[static_cast<size_t>(i)]);
    // prefix carries the request's other parameters into the links, ready encoded and ending in
    // '&' when there are any.
    auto link = [&](long long p) -> json {
      return fmt::format("{}{}?{}page={}", origin(c), c.req.path, prefix, p);
    };
    json data{{"count", size},
              {"next", n * per < size ? link(n + 1) : json(nullptr)},
              {"previous", n > 1 ? link(n - 1) : json(nullptr)},
              {listKey, list}};
    reply(c.res, 200, json{{"success", true}, {"message", ""}, {"data", data}});
  }

  // A user's own list wins even when it is empty; only null falls back to the shared one.
  void content(Call& c) { page(c, c.user->content.is_array() ? c.user->content : state.content, "content_obj", ""); }

  void notifications(Call& c) {
    std::string uuid = c.req.get_param_value("device_uuid");
    if (uuid.empty()) {
      invalid(c, json{{"device_uuid", json::array({"This field is required."})}});
      return;
    }
    // The parameter was decoded when the request was read, so it is encoded again for use in the
    // page links.
    page(c, c.user->notifications.is_array() ? c.user->notifications : state.notifications, "announcements",
         "device_uuid=" + urlEncode(uuid) + "&");
  }

  // Authenticates, parses and dispatches; the caller holds mu. Returns the keys to hand to
  // gateways once the lock is released (applyPeers).
  std::vector<PeerChange> api(const httplib::Request& req, httplib::Response& res, const Listener& l) {
    const Route* route = nullptr;
    bool pathKnown = false;
    for (const auto& r : routes()) {
      // The whole path must match, including the final slash.
      if (req.path != r.path) continue;
      pathKnown = true;
      // HEAD is answered by the GET handler. The loop goes on after a match, so one path could
      // have several rows with different methods.
      if (req.method == r.method || (req.method == "HEAD" && std::string(r.method) == "GET")) route = &r;
      else res.set_header("Allow", r.method);
    }
    if (!pathKnown) {
      reply(res, 404, json{{"detail", "Not found."}});
      return {};
    }
    if (route == nullptr) {
      reply(res, 405, json{{"detail", fmt::format("Method \"{}\" not allowed.", req.method)}});
      return {};
    }
    Call c{req, res, l, nullptr, {}, {}, {}};
    if (route->auth) {
      std::string h = req.get_header_value("Authorization");
      if (h.empty()) {
        reply(res, 401, json{{"detail", "Authentication credentials were not provided."}});
        return {};
      }
      // substr(7) skips "Bearer ", which is matched with exactly this case. A token not in the map
      // and a header of another form both end as the 401 below.
      auto it = h.starts_with("Bearer ") ? state.sessions.find(h.substr(7)) : state.sessions.end();
      User* u = it == state.sessions.end() ? nullptr : state.find(it->second.username);
      // refused is tested on every request, so setting it shuts out tokens that were issued
      // earlier.
      if (u == nullptr || u->refused) {
        reply(res, 401, json{{"detail", "Given token not valid for any token type"}, {"code", "token_not_valid"}});
        return {};
      }
      c.user = u;
      c.token = it->first;
    }
    // Only POST has its body read. For the other methods c.body stays null, and their handlers do
    // not use it.
    if (req.method == "POST") {
      std::string ct = lower(req.get_header_value("Content-Type"));
      // Cuts off parameters, so "application/json; charset=utf-8" is accepted; without a ';' the
      // whole value is compared.
      if (ct.substr(0, ct.find(';')) != kJSON) {
        reply(res, 415, json{{"detail", fmt::format("Unsupported media type \"{}\" in request.",
                                                    req.get_header_value("Content-Type"))}});
        return {};
      }
      c.body = json::parse(req.body, nullptr, false);
      if (c.body.is_discarded()) {
        reply(res, 400, json{{"detail", "JSON parse error"}});
        return {};
      }
      // The handlers look members up by name, which needs an object.
      if (!c.body.is_object()) {
        reply(res, 400, json{{"detail", "Invalid data. Expected a dictionary."}});
        return {};
      }
    }
    (this->*(route->fn))(c);
    // A member of a local object is not moved on its own, hence std::move. The list is empty after
    // a rejected key, since peerChanges() fails at the first match, before it adds anything.
    return std::move(c.peers);
  }

  // ---- control interface ----

  json stateView() {
    // Collects each user's sessions by scanning the whole map, as sessions know their user only by
    // name.
    json users = json::array();
    for (const auto& u : state.users) {
      json devices = json::array();
      for (const auto& d : u.registered)
        devices.push_back(json{{"id", d.id}, {"info", d.info}, {"device_public_key", d.publicKey}});
      json tokens = json::array();
      for (const auto& [t, s] : state.sessions)
        if (s.username == u.username) tokens.push_back(json{{"auth_token", t}, {"refresh_token", s.refresh}});
      users.push_back(json{{"username", u.username},
                           {"password_sha512", u.digest},
                           {"reset_password_required", u.reset},
                           {"refused", u.refused},
                           {"devices", devices},
                           {"sessions", tokens}});
    }
    return json{{"users", users}};
  }

  void control(const httplib::Request& req, httplib::Response& res) {
    // The part after the prefix, for example "requests" or "users/" and a name. A Bad thrown from
    // here on becomes a 400 in handle().
    std::string what = req.path.substr(std::string(kControlPrefix).size());
    json body;
    if (!req.body.empty()) {
      body = json::parse(req.body, nullptr, false);
      if (body.is_discarded()) throw Bad("control: body is not JSON");
    }
    const std::string& m = req.method;
    // Held to the end, so API requests see a control operation either entirely or not at all.
    std::scoped_lock lk(mu);
    if (what == "requests" && m == "GET") {
      reply(res, 200, json{{"requests", requests}});
    } else if (what == "requests" && m == "DELETE") {
      // The count goes into the reply before the list is emptied.
      reply(res, 200, json{{"cleared", requests.size()}});
      requests.clear();
    } else if (what == "faults" && m == "POST") {
      // All faults are parsed before the first is queued, so one bad entry leaves the queue
      // unchanged.
      std::vector<Fault> add;
      if (body.is_array())
        for (const auto& f : body) add.push_back(parseFault(f));
      else add.push_back(parseFault(body));
      for (auto& f : add) faults.push_back(std::move(f));
      reply(res, 200, json{{"queued", add.size()}});
    } else if (what == "faults" && m == "GET") {
      json list = json::array();
      for (const auto& f : faults) {
        json j = f.spec;
        j["remaining"] = f.remaining;
        list.push_back(j);
      }
      reply(res, 200, json{{"faults", list}});
    } else if (what == "faults" && m == "DELETE") {
      reply(res, 200, json{{"cleared", faults.size()}});
      faults.clear();
    } else if ((what == "reload" || what == "reset") && m == "POST") {
      // loadFile() throws before the assignment, so a broken file keeps the old state. A good one
      // drops sign-ins and registered devices; queued faults and recorded requests go only with
      // "reset".
      state = loadFile();
      if (what == "reset") {
        faults.clear();
        requests.clear();
      }
      reply(res, 200, json{{"ok", true}});
    } else if (what == "scenario" && m == "POST") {
      state = parseScenario(body, opts.gatewaySets);
      reply(res, 200, json{{"ok", true}});
    } else if (what == "state" && m == "GET") {
      reply(res, 200, stateView());
    } else if (what.starts_with("users/") && m == "POST") {
      // substr(6) skips "users/". The false keeps a '+' in a name as it is instead of reading it
      // as a space.
      std::string name = httplib::detail::decode_url(what.substr(6), false);
      User* u = state.find(name);
      if (u == nullptr) {
        reply(res, 404, json{{"error", fmt::format("no user \"{}\"", name)}});
        return;
      }
      if (!body.is_object()) throw Bad("control: want a JSON object");
      checkKeys(body, {"reset_password_required", "refused", "password", "password_sha512", "revoke_tokens"}, "user");
      // Changes are made on a copy and stored at the end, so an error in a later member leaves the
      // user as it was.
      User next = *u;
      setPassword(next, body, "user");
      // The test for the member keeps an absent one from being read as false and clearing the
      // flag.
      if (body.contains("reset_password_required")) next.reset = boolMember(body, "reset_password_required", "user");
      if (body.contains("refused")) next.refused = boolMember(body, "refused", "user");
      // The last check that can fail comes before the erase, so sessions are dropped only when the
      // whole body is valid.
      if (boolMember(body, "revoke_tokens", "user"))
        std::erase_if(state.sessions, [&](const auto& kv) { return kv.second.username == name; });
      *u = std::move(next);
      reply(res, 200, json{{"ok", true}});
    } else {
      reply(res, 404, json{{"error", fmt::format("no control operation {} {}", m, req.path)}});
    }
  }

  // ---- every request ----

  json record(const httplib::Request& req, const Listener& l, bool faulted) {
    // Must be called with mu held, because it advances seq.
    auto q = req.target.find('?');
    json params = json::object();
    for (const auto& [k, v] : req.params) {
      // A parameter may occur more than once, so each name maps to a list: a=1&a=2 gives "a" with
      // "1" and "2".
      if (!params.contains(k)) params[k] = json::array();
      params[k].push_back(v);
    }
    // Pairs rather than an object, so that repeated headers are all kept.
    json headers = json::array();
    // The library files the connection's addresses among the headers; they were never sent.
    auto injected = [&](const std::string& k, const std::string& v) {
      // Name and value must both agree, so a header of the same name that a client did send, with
      // another value, is still recorded.
      return (k == "LOCAL_ADDR" && v == req.local_addr) || (k == "LOCAL_PORT" && v == std::to_string(req.local_port)) ||
             (k == "REMOTE_ADDR" && v == req.remote_addr) || (k == "REMOTE_PORT" && v == std::to_string(req.remote_port));
    };
    for (const auto& [k, v] : req.headers)
      if (!injected(k, v)) headers.push_back(json::array({k, v}));
    // body is null when it is not UTF-8, and body_base64 carries the exact bytes in either case.
    return json{{"seq", ++seq},
                {"listener", l.url},
                {"remote", fmt::format("{}:{}", req.remote_addr, req.remote_port)},
                {"method", req.method},
                {"target", req.target},
                {"path", req.path},
                {"query", q == std::string::npos ? json(nullptr) : json(req.target.substr(q + 1))},
                {"params", params},
                {"headers", headers},
                {"body", validUTF8(req.body) ? json(req.body) : json(nullptr)},
                {"body_base64", base64(req.body)},
                {"fault", faulted}};
  }

  void handle(const Listener& l, const httplib::Request& req, httplib::Response& res) {
    try {
      // Control requests return before the fault queue and the log, so they neither use up a fault
      // nor appear among the recorded requests.
      if (req.path.starts_with(kControlPrefix) && req.get_header_value(kControlHeader) == "1") {
        control(req, res);
        return;
      }
      std::optional<Fault> fault;
      {
        // Choosing the fault, counting it down and recording the request share one hold of the
        // lock, so parallel requests cannot take the same last use.
        std::scoped_lock lk(mu);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
          if (it->path != req.path || (!it->method.empty() && it->method != req.method)) continue;
          // Copied, because the entry may be erased just below and the fault is applied without
          // the lock.
          fault = *it;
          // A count of 2 serves two requests: 2 becomes 1, then 1 becomes 0 and the entry goes. An
          // entry that starts at 0 is not counted and stays. The erase invalidates the iterator,
          // so the loop must end right after it.
          if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
          break;
        }
        requests.push_back(record(req, l, fault.has_value()));
      }
      if (!fault) {
        std::vector<PeerChange> peers;
        {
          // The lock has to end with this block: applyPeers() locks mu itself, and std::mutex must
          // not be locked twice by one thread.
          std::scoped_lock lk(mu);
          peers = api(req, res, l);
        }
        applyPeers(peers, res);
      } else {
        applyFault(*fault, l, req, res);
      }
      log(fmt::format("{} {} {} -> {}{}", l.spec.scheme, req.method, req.target, res.status, fault ? " (fault)" : ""));
    } catch (const std::exception& e) {
      // Takes Bad as well as exceptions from the JSON library, and replaces whatever reply was
      // already set.
      reply(res, req.path.starts_with(kControlPrefix) ? 400 : 500, json{{"error", e.what()}});
    }
  }

  // Applies the effects in a fixed order: delay, drop, then either a canned reply or the real one,
  // then padding and truncation of that body.
  void applyFault(const Fault& f, const Listener& l, const httplib::Request& req, httplib::Response& res) {
    const json& s = f.spec;
    // Waits without holding mu. If the server stops meanwhile, the connection is cut instead of
    // answered.
    if (s.contains("delay_ms") && waitStop(std::chrono::milliseconds(s["delay_ms"].get<long long>()))) {
      shutdownConnection(req);
      return;
    }
    // Decided before the API runs, so a dropped request changes no state.
    if (s.value("drop", false)) {
      if (!shutdownConnection(req)) throw Bad("could not find the connection to drop");
      // The connection is already shut down, so the status matters only for the log line.
      res.status = 500;
      return;
    }
    // Any of these four members replaces the API's answer, and the request then has no effect on
    // the state. "headers" and "content_type" are read only in this branch.
    if (s.contains("status") || s.contains("body") || s.contains("json") || s.contains("redirect")) {
      res.status = s.value("status", s.contains("redirect") ? 302 : 200);
      std::string body = s.contains("json") ? s["json"].dump() : s.value("body", "");
      res.set_content(body, s.value("content_type", kJSON).c_str());
      if (s.contains("redirect")) res.set_header("Location", s["redirect"].get<std::string>());
      if (s.contains("headers"))
        for (const auto& [k, v] : s["headers"].items()) res.set_header(k, v.get<std::string>());
    } else {
      // A fault with only a delay, padding or truncation still runs the request for real,
      // including its state changes and key hand-over.
      std::vector<PeerChange> peers;
      {
        std::scoped_lock lk(mu);
        peers = api(req, res, l);
      }
      applyPeers(peers, res);
    }
    if (s.contains("pad_to")) {
      size_t want = s["pad_to"].get<size_t>();
      // Spaces after a JSON text are allowed, so a padded reply still parses and only its size
      // changes.
      if (res.body.size() < want) res.body.append(want - res.body.size(), ' ');
    }
    if (s.contains("truncate_at")) {
      // Shared because the provider below runs after this function has returned, when the library
      // sends the body.
      auto full = std::make_shared<std::string>(std::move(res.body));
      size_t cut = std::min(full->size(), s["truncate_at"].get<size_t>());
      // Saved first, because the header is erased and then set again by set_content_provider().
      std::string type = res.get_header_value("Content-Type");
      res.headers.erase("Content-Type");
      res.body.clear();
      // Announces the whole length, sends the first bytes, then gives up, which makes the
      // library close the connection mid-body.
      res.set_content_provider(full->size(), type.c_str(),
                               [full, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // With 100 bytes and a cut at 40, the first call sends 40 bytes,
                                 // and the next one starts at offset 40 and fails. A cut at the
                                 // full length sends the whole body.
                                 if (offset >= cut) return false;
                                 sink.write(full->data() + offset, std::min(length, cut - offset));
                                 return true;
                               });
    }
  }

  // ---- listeners ----

  std::string bindStall(Listener& l) {
    // Opens the listening socket by hand, since a stall listener has no HTTP server. The zeroed
    // family allows IPv4 and IPv6, and the first address found is used. Returns the error text, or
    // empty.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* ai = nullptr;
    if (int rc = ::getaddrinfo(l.spec.host.c_str(), std::to_string(l.spec.port).c_str(), &hints, &ai); rc != 0)
      return fmt::format("resolve {}: {}", l.spec.host, gai_strerror(rc));
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A failed socket() is caught here too, by the test of fd, so one clean-up path serves all
    // three calls.
    bool ok = fd >= 0 && ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0;
    ::freeaddrinfo(ai);
    if (!ok) {
      if (fd >= 0) ::close(fd);
      return fmt::format("bind {}:{}", l.spec.host, l.spec.port);
    }
    // Asks for the bound address, because with port 0 the system has just chosen the port.
    sockaddr_storage a{};
    socklen_t al = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
    l.port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
    // From here runStall() owns the descriptor and closes it when it ends.
    l.stallFd = fd;
    return {};
  }

  // Accepts connections and holds them open without reading, until stopped.
  void runStall(Listener& l) {
    // Keeps accepted descriptors open; clients see a connection that is established but gets no
    // answer.
    std::vector<int> held;
    for (;;) {
      pollfd p[2] = {{l.stallFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      // The byte is left unread on purpose to the others' benefit: the pipe stays readable, so a
      // single write wakes every stall listener.
      if (p[1].revents != 0) break;
      if (p[0].revents & POLLIN) {
        int c = ::accept4(l.stallFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held.push_back(c);
      }
    }
    for (int c : held) ::close(c);
    ::close(l.stallFd);
  }

  // Loads the scenario and binds the listeners in the order given, without serving yet. Returns
  // the first error as text, or empty on success.
  std::string start() {
    try {
      state = loadFile();
    } catch (const Bad& e) {
      return e.what();
    }
    if (opts.listens.empty()) return "no listen address";
    // Made before any thread starts, since the stall threads poll its read end.
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) return "pipe";
    for (const auto& spec : opts.listens) {
      auto l = std::make_unique<Listener>();
      l->spec = spec;
      if (spec.scheme == "stall") {
        if (auto err = bindStall(*l); !err.empty()) return err;
      } else {
        if (spec.scheme == "https") {
          if (opts.certFile.empty() || opts.keyFile.empty())
            return "an https listener needs --tls-dir or --cert and --key";
          auto s = std::make_unique<httplib::SSLServer>(opts.certFile.c_str(), opts.keyFile.c_str());
          if (!s->is_valid()) return fmt::format("cannot load {} / {}", opts.certFile, opts.keyFile);
          l->http = std::move(s);
        } else {
          l->http = std::make_unique<httplib::Server>();
        }
        // Delayed replies hold a worker each; leave room for many at once.
        l->http->new_task_queue = [] { return new httplib::ThreadPool(64); };
        // Stays valid when listeners grows, because only the unique_ptr moves and not the Listener
        // it points to.
        Listener* lp = l.get();
        auto h = [this, lp](const httplib::Request& req, httplib::Response& res) { handle(*lp, req, res); };
        // Takes every path for these methods, so that unknown paths and wrong methods also reach
        // handle(), where they are recorded and get the API's own 404 and 405.
        l->http->Get(".*", h).Post(".*", h).Put(".*", h).Patch(".*", h).Delete(".*", h).Options(".*", h);
        // Both ways end with a negative port on failure, tested once below.
        if (spec.port == 0) l->port = l->http->bind_to_any_port(spec.host);
        else l->port = l->http->bind_to_port(spec.host.c_str(), spec.port) ? spec.port : -1;
        if (l->port < 0) return fmt::format("bind {}:{}", spec.host, spec.port);
      }
      // A colon can only be in an IPv6 host here, because ParseListen() refuses others; the URL
      // needs brackets around it.
      bool v6 = spec.host.find(':') != std::string::npos;
      l->url = fmt::format("{}://{}{}{}:{}", spec.scheme, v6 ? "[" : "", spec.host, v6 ? "]" : "", l->port);
      listeners.push_back(std::move(l));
    }
    return {};
  }

  // Blocks the caller until stop(), then shuts the listeners down one by one and joins their
  // threads.
  void run() {
    for (auto& l : listeners) {
      Listener* lp = l.get();
      lp->thread = std::thread([this, lp] {
        if (lp->http) lp->http->listen_after_bind();
        else runStall(*lp);
        lp->done = true;
      });
    }
    {
      // The predicate also covers a stop() that came before this wait, which then returns at once.
      std::unique_lock lk(stopMu);
      stopCv.wait(lk, [&] { return stopping; });
    }
    (void)!::write(stopPipe[1], "x", 1);
    for (auto& l : listeners) {
      if (l->http) {
        // stop() only takes effect once the accept loop runs.
        while (!l->http->is_running() && !l->done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        l->http->stop();
      }
      // Every thread is joined before run() returns, so no handler can use this object afterwards.
      l->thread.join();
    }
  }

  void stop() {
    {
      // Setting the flag under the mutex closes the gap between a waiter's test of it and its
      // going to sleep; without the lock the notification could be missed.
      std::scoped_lock lk(stopMu);
      stopping = true;
    }
    // All waiters need it: run() and each reply being delayed in waitStop().
    stopCv.notify_all();
  }
};

const std::vector<Server::Impl::Route>& Server::Impl::routes() {
  // Built once, on first use, and shared by all threads as read-only. The third column demands a
  // token: only the three sign-in routes do without one.
  static const std::vector<Route> r{
      {"POST", "/api/users/mobile/login/", false, &Impl::login},
      {"POST", "/api/users/gsuite/login/", false, &Impl::ssoGoogle},
      {"POST", "/api/users/entra/login/", false, &Impl::ssoEntra},
      {"POST", "/api/devices/dump-device-info/", true, &Impl::registerDevice},
      {"POST", "/api/vpn/mobile/optimal-connect-user-gateways/", true, &Impl::gateways},
      {"GET", "/api/users/mobile/profile-info/", true, &Impl::profile},
      {"POST", "/api/users/mobile/reset-password/", true, &Impl::changePassword},
      {"POST", "/api/users/logout/", true, &Impl::logout},
      {"GET", "/api/notifications-and-alerts/mobile/get-content/", true, &Impl::content},
      {"GET", "/api/notifications-and-alerts/mobile/get-notifications/", true, &Impl::notifications},
  };
  return r;
}

// Only stores the options; nothing is read or opened before Start().
Server::Server(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

// Closes the pipe only. If Run() was called, it must have returned first: stall threads still poll
// the pipe until then. The ends are -1 when Start() did not get as far as making it.
Server::~Server() {
  for (int fd : impl_->stopPipe)
    if (fd >= 0) ::close(fd);
}

std::string Server::Start() { return impl_->start(); }

// In the order of the listen options, with the ports really bound. Empty before Start().
std::vector<std::string> Server::URLs() const {
  std::vector<std::string> out;
  for (const auto& l : impl_->listeners) out.push_back(l->url);
  return out;
}

// Same order as URLs(), so the two can be matched by index.
std::vector<int> Server::Ports() const {
  std::vector<int> out;
  for (const auto& l : impl_->listeners) out.push_back(l->port);
  return out;
}

// Needs a successful Start() before it, which fills the listeners and makes the pipe.
void Server::Run() { impl_->run(); }
// Meant for another thread than the one blocked in Run(). It returns at once, without waiting for
// the listeners to end.
void Server::Stop() { impl_->stop(); }

}  // namespace tessolink::mgmtserver
