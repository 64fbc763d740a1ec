#pragma once
// The command-line client: argument grammar, prompts, one control request, output and exit status.
//
// Everything that reaches outside the process goes through a replaceable hook, so that Run can be driven
// by substitutes: the socket call is Run's own argument, the password reader, the browser sign-in, the
// sign-in provider look-up and the clock are module-level function values, and standard input is read
// through one shared line reader whose descriptor can be pointed elsewhere.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "proto/records.h"
#include "sso/sso.h"

namespace tessolink::cli {

inline constexpr std::string_view kProgram = "tessolink";
inline constexpr std::string_view kDefaultSocket = "/run/tessolink/ctl.sock";

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// Daemon unreachable, or a sign-in that requires a password change.
inline constexpr int kExitUnreachable = 3;

// ---- Arguments -------------------------------------------------------------------------------------

struct CliOptions {
  std::string socketPath{kDefaultSocket};
  std::string command;  // "config import" for the import, "version" for a lone --version
  bool jsonOutput = false;
  std::string file;  // FILE of "config import"
  std::string domain;
  std::string username;
  bool passwordStdin = false;
  std::string ssoProvider;
  bool showVersion = false;
};

// Every argument error is this sentinel with the text "usage error: <message>".
inline const base::Error ErrUsage = base::Sentinel("usage error");

// The arguments after the program name. The error, when present, is always a usage error.
base::Result<CliOptions> ParseArgs(const std::vector<std::string>& args);

// The usage text, ending in a newline.
const std::string& UsageText();

// ---- Hooks -----------------------------------------------------------------------------------------

// One control request: (socket path, daemon command, encoded data or none). A daemon that answers
// ok false is not an error here: the Response carries the error text. A daemon that cannot be reached
// gives an error for which IsNotReachable holds.
using CtlCall = std::function<base::Result<proto::Response>(
    const std::string& socketPath, std::string_view command, const std::optional<proto::RawJson>& data)>;

// (prompt, stream) -> password. An end of input is reported as (or wrapping) ErrEndOfInput.
using PasswordHook = std::function<base::Result<std::string>(std::string_view prompt, std::ostream& out)>;
// (provider name, stream) -> ID token.
using SsoHook = std::function<base::Result<std::string>(std::string_view provider, std::ostream& out)>;
using SsoLookupHook = std::function<base::Result<sso::Provider>(std::string_view name)>;
using ClockHook = std::function<base::Time()>;
// Adjusts the browser sign-in's options just before it starts; cancel ends the sign-in. The test
// variant of the client points the token request at its stand-in provider this way. Default: none.
using SsoOptionsHook = std::function<void(sso::LoginOptions& opts, const base::CancelFunc& cancel)>;

extern PasswordHook passwordHook;  // default TermReadPassword
extern SsoHook ssoHook;            // default RunBrowserSignIn
extern SsoLookupHook ssoLookupHook;  // default sso::Lookup with the build's settings
extern ClockHook clockHook;        // default base::Now
extern SsoOptionsHook ssoOptionsHook;

// The default hooks.
base::Result<std::string> TermReadPassword(std::string_view prompt, std::ostream& out);
base::Result<std::string> RunBrowserSignIn(std::string_view provider, std::ostream& out);
// The default socket call through the control client.
base::Result<proto::Response> DefaultCtlCall(const std::string& socketPath, std::string_view command,
                                             const std::optional<proto::RawJson>& data);

// The end of standard input, as the line reader and the terminal reader report it.
inline const base::Error ErrEndOfInput = base::Sentinel("EOF");
// Standard input ended before any character of an expected line or password.
inline const base::Error ErrNoInput = base::Sentinel("no input");

// Marks a connection error as "daemon not reachable"; the text stays the connection error's own.
base::Error NotReachable(const base::Error& dialErr);
bool IsNotReachable(const base::Error& err);

// The shared standard-input reader (4096-byte buffer), so that lines typed ahead survive between reads.
// SetInputFd points it at another descriptor and drops what it had buffered (tests).
void SetInputFd(int fd);
int InputFd();
// One line without its trailing carriage returns and newlines; ErrNoInput when the input ended first.
base::Result<std::string> ReadLine();

// ---- Commands --------------------------------------------------------------------------------------

// Parses, prepares, sends at most one request (two for a browser sign-in), prints, returns the status.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const CtlCall& ctlCall);

// The file's bytes when it is at most 1 MiB of valid JSON.
base::Result<std::string> ReadConfigFile(const std::string& path);
inline constexpr size_t kMaxConfigFile = 1048576;

// ---- Output ----------------------------------------------------------------------------------------

// Removes escape sequences and control characters; invalid UTF-8 becomes U+FFFD.
std::string Clean(std::string_view s);
std::string FriendlyError(std::string_view daemonText);
std::string HumanBytes(uint64_t n);
std::string HumanDuration(std::chrono::nanoseconds d);

std::string FormatStatus(const base::Time& now, const proto::StatusView& view);
std::string FormatSession(const proto::SessionInfo& s);
std::string FormatProfile(const proto::Profile& p);
std::string FormatUsage(const std::vector<proto::Daily>& days);
// The view as indented JSON (two blanks per level) under the wire's member and escaping rules.
base::Result<std::string> StatusJson(const proto::StatusView& view);

}  // namespace tessolink::cli
