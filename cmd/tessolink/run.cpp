// The commands: preparation (prompts, passwords, file, browser sign-in), one request, result handling.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"
#include "cli.h"
#include "proto/codec.h"
#include "tessolink/version.h"

namespace tessolink::cli {
namespace {

// Carries one command from the argument list to an exit status. Run parses the arguments, gathers
// what the command needs from prompts, a file or a browser sign-in, sends the request through
// ctlCall and prints the result to out, while prompts and failures go to err. A failed preparation
// ends the run before that request is sent. NotReachable marks dial errors with the kind declared
// here and IsNotReachable finds them again, which is how Run tells a daemon it cannot reach from
// other failures.
inline const base::Error ErrNotReachableKind = base::Sentinel("daemon not reachable");

constexpr std::string_view kPasswdHint = "password change required: run \"tessolink passwd\"";

void fail(std::ostream& err, std::string_view msg) { err << kProgram << ": " << msg << "\n" << std::flush; }

int failed(std::ostream& err, std::string_view msg) {
  fail(err, msg);
  return kExitFailure;
}

void unreachable(std::ostream& err, const std::string& socket, const base::Error& e) {
  err << fmt::format(
             "tessolink: cannot reach the daemon at {} ({})\n"
             "Start it with: systemctl start tessolinkd (or run tessolinkd as root)\n",
             socket, e.text())
      << std::flush;
}

base::Result<std::string> promptLine(std::ostream& out, std::string_view prompt) {
  out << prompt << std::flush;
  return ReadLine();
}

// End of input at the prompt is reported as ErrNoInput; other read errors pass through unchanged.
// An empty line is an error too, so no request goes out with an empty password.
base::Result<std::string> promptPassword(std::ostream& out, std::string_view prompt) {
  auto pw = passwordHook(prompt, out);
  if (!pw) {
    if (base::Is(pw.error(), ErrEndOfInput)) return base::Unexpected(ErrNoInput);
    return pw;
  }
  if (pw->empty()) return base::Unexpected(base::New("empty password"));
  return pw;
}

std::string_view ssoName(std::string_view provider) { return provider == "entra" ? "Microsoft" : "Google"; }

// Compares the raw text, so only an empty payload or the bare word null counts; an empty object or
// list is data.
bool noData(const proto::RawJson& d) { return d.text.empty() || d.text == "null"; }

// Reply data for --json: the bytes exactly as the daemon sent them.
void printData(std::ostream& out, const proto::RawJson& d) { out << d.text << "\n" << std::flush; }

// Returns the optional that ctlCall takes, so callers can move the result straight into data.
template <typename T>
base::Result<std::optional<proto::RawJson>> encode(const T& v) {
  auto raw = proto::EncodeData(v);
  if (!raw) return base::Unexpected(base::Wrap(raw.error(), "encode request data"));
  return std::optional<proto::RawJson>(std::move(*raw));
}

}  // namespace

base::Error NotReachable(const base::Error& dialErr) { return base::WithCategory(dialErr, ErrNotReachableKind); }

bool IsNotReachable(const base::Error& err) { return base::Is(err, ErrNotReachableKind); }

base::Result<std::string> ReadConfigFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Unexpected(base::Errno("open " + path));
  // One byte more than the limit: a file of exactly kMaxConfigFile bytes passes, while a larger
  // one fills the buffer and is refused without reading the rest of it.
  std::string data(kMaxConfigFile + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    // read may return less than asked, so it repeats until end of file or a full buffer. EINTR
    // means a signal came before any data and is no failure.
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::Errno("read " + path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxConfigFile) return base::Unexpected(base::Errorf("{} is larger than {} bytes", path, kMaxConfigFile));
  data.resize(got);
  // Only a syntax check: the parsed value is dropped and the file's original bytes are returned.
  if (!base::ParseJson(data)) return base::Unexpected(base::Errorf("{} is not valid JSON", path));
  return data;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const CtlCall& ctlCall) {
  auto parsed = ParseArgs(args);
  if (!parsed) {
    err << fmt::format("tessolink: {}\n\n{}", parsed.error().text(), UsageText()) << std::flush;
    return kExitUsage;
  }
  const CliOptions& o = *parsed;
  // Answered before any contact with the daemon, so it works when none is running.
  if (o.command == "version") {
    out << fmt::format("tessolink {}\n", kVersion) << std::flush;
    return kExitOK;
  }

  std::string_view cmd;
  std::optional<proto::RawJson> data;
  // These commands go out under the name the user typed and carry no data.
  if (o.command == "up" || o.command == "down" || o.command == "connect" || o.command == "logout" ||
      o.command == "status" || o.command == "profile" || o.command == "usage") {
    cmd = o.command;
  } else if (o.command == "whoami") {
    cmd = proto::kCmdSession;
  } else if (o.command == "passwd") {
    // The prompts go to err, so redirected standard output holds just the result.
    auto current = promptPassword(err, "Current password: ");
    if (!current) return failed(err, current.error().text());
    auto fresh = promptPassword(err, "New password: ");
    if (!fresh) return failed(err, fresh.error().text());
    auto again = promptPassword(err, "Repeat new password: ");
    if (!again) return failed(err, again.error().text());
    // Compared before anything is sent, so after a typing mistake the daemon receives no request.
    if (*fresh != *again) return failed(err, "the new passwords do not match");
    auto d = encode(proto::ChangePasswordData{*current, *fresh});
    if (!d) return failed(err, d.error().text());
    cmd = proto::kCmdChangePassword;
    data = std::move(*d);
  } else if (o.command == "config import") {
    auto file = ReadConfigFile(o.file);
    if (!file) return failed(err, file.error().text());
    cmd = proto::kCmdImportConfig;
    data = proto::RawJson{std::move(*file)};
  } else if (o.command == "login") {
    std::string domain = o.domain;
    // Asked before the sign-in method is chosen, as both the browser and the password request
    // carry the domain.
    if (domain.empty()) {
      auto d = promptLine(err, "Domain: ");
      if (!d) return failed(err, "reading domain: " + d.error().text());
      domain = std::move(*d);
    }
    if (!o.ssoProvider.empty()) {
      auto provider = ssoLookupHook(o.ssoProvider);
      if (!provider && base::Is(provider.error(), sso::ErrNotConfigured)) {
        fail(err, fmt::format("{} sign-in is not configured in this build", ssoName(o.ssoProvider)));
        return kExitFailure;
      }
      // The browser is opened only when the daemon is there to take the token.
      auto probe = ctlCall(o.socketPath, proto::kCmdSession, std::nullopt);
      // Only an unreachable daemon stops the sign-in here. The probe asks whether something
      // answers, so a refusal of the session request or another failure is passed over.
      if (!probe && IsNotReachable(probe.error())) {
        unreachable(err, o.socketPath, probe.error());
        return kExitUnreachable;
      }
      auto token = ssoHook(o.ssoProvider, err);
      if (!token) return failed(err, token.error().text());
      auto d = encode(proto::LoginSSOData{domain, o.ssoProvider, *token});
      if (!d) return failed(err, d.error().text());
      cmd = proto::kCmdLoginSSO;
      data = std::move(*d);
    } else {
      std::string username = o.username;
      if (username.empty()) {
        auto u = promptLine(err, "Username: ");
        if (!u) return failed(err, "reading username: " + u.error().text());
        username = std::move(*u);
      }
      base::Result<std::string> password;
      // Takes one line from standard input without a prompt. This path bypasses promptPassword, so
      // the test for an empty password is repeated.
      if (o.passwordStdin) {
        password = ReadLine();
        if (password && password->empty()) password = base::Unexpected(base::New("empty password"));
      } else {
        password = promptPassword(err, "Password: ");
      }
      if (!password) return failed(err, password.error().text());
      auto d = encode(proto::LoginData{domain, username, *password});
      if (!d) return failed(err, d.error().text());
      cmd = proto::kCmdLogin;
      data = std::move(*d);
    }
  }

  auto reply = ctlCall(o.socketPath, cmd, data);
  // An error here means that no usable answer arrived. A refusal by the daemon comes back as a
  // reply with ok false and is handled after this block.
  if (!reply) {
    if (IsNotReachable(reply.error())) {
      unreachable(err, o.socketPath, reply.error());
      return kExitUnreachable;
    }
    fail(err, reply.error().text());
    return kExitFailure;
  }
  const proto::Response& r = *reply;
  if (!r.ok) {
    fail(err, FriendlyError(r.error));
    return kExitFailure;
  }
  // With --json the data is printed as received, so a missing payload has to be caught here;
  // otherwise the output would be an empty line or null with a successful exit status.
  if (o.jsonOutput && (o.command == "profile" || o.command == "usage" || o.command == "whoami") && noData(r.data)) {
    fail(err, "daemon returned no data");
    return kExitFailure;
  }

  if (o.command == "up") {
    out << "VPN started\n";
  } else if (o.command == "down") {
    out << "VPN stopped\n";
  } else if (o.command == "connect") {
    out << "VPN connected\n";
  } else if (o.command == "logout") {
    out << "signed out\n";
  } else if (o.command == "passwd") {
    out << "password changed\n";
  } else if (o.command == "config import") {
    out << "config imported\n";
  } else if (o.command == "login") {
    proto::LoginOutcome outcome;
    if (auto e = proto::DecodeData(r.data, outcome)) return failed(err, "bad login reply: " + e.text());
    if (outcome.resetRequired) {
      fail(err, kPasswdHint);
      return kExitUnreachable;
    }
    // When the reply has no name, or cleaning leaves nothing of it, the short form is printed.
    std::string user = Clean(outcome.username);
    out << (user.empty() ? std::string("signed in\n") : fmt::format("signed in as {}\n", user));
  } else if (o.command == "status") {
    if (!r.status) return failed(err, "daemon returned no status");
    // Copied because the reply is const and Reduce changes the view. The JSON and the text are
    // both made from the reduced copy.
    proto::StatusView view = *r.status;
    proto::Reduce(view);
    if (o.jsonOutput) {
      auto j = StatusJson(view);
      if (!j) return failed(err, j.error().text());
      out << *j;
    } else {
      out << FormatStatus(clockHook(), view);
      // Other owner values print no line.
      if (view.owner == proto::kOwnerYou) out << "Owner:   you\n";
      if (view.owner == proto::kOwnerOther) out << "Owner:   in use by another user\n";
    }
  } else if (o.command == "whoami") {
    // The test above covers only --json, so the text form needs its own before the data is
    // decoded.
    if (noData(r.data)) return failed(err, "daemon returned no data");
    if (o.jsonOutput) {
      printData(out, r.data);
    } else {
      proto::SessionInfo s;
      if (auto e = proto::DecodeData(r.data, s)) return failed(err, "bad session reply: " + e.text());
      out << FormatSession(s);
    }
  } else if (o.command == "profile") {
    if (o.jsonOutput) {
      printData(out, r.data);
    } else {
      proto::Profile p;
      if (auto e = proto::DecodeData(r.data, p)) return failed(err, "bad profile reply: " + e.text());
      out << FormatProfile(p);
    }
  } else if (o.command == "usage") {
    if (o.jsonOutput) {
      printData(out, r.data);
    } else {
      std::vector<proto::Daily> days;
      if (auto e = proto::DecodeData(r.data, days)) return failed(err, "bad usage reply: " + e.text());
      out << FormatUsage(days);
    }
  }
  out << std::flush;
  return kExitOK;
}

}  // namespace tessolink::cli
