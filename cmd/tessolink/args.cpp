// The argument grammar. Hand-written: flags may stand anywhere among the command words, the separate
// value form takes the next argument whatever it looks like, and the checks after reading run in a
// fixed order with fixed messages, which no option library reproduces.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli.h"

namespace tessolink::cli {
namespace {

// Reads the argument list into a CliOptions in two stages: a loop stores flag values and collects
// everything else as command words, then a chain of checks settles the command and rejects
// combinations that do not fit it. The first failing check returns, so the order of the checks
// decides which message a user sees when several rules are broken. Errors built here carry
// ErrUsage, and no state is kept between calls.
template <typename... Args>
base::Error usageErr(fmt::format_string<Args...> f, Args&&... args) {
  // The message is formatted first and handed to the outer format as an argument, so braces typed
  // by the user, as in --{x}, are not read as placeholders.
  return base::WithText(ErrUsage, fmt::format("usage error: {}", fmt::format(f, std::forward<Args>(args)...)));
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

base::Result<CliOptions> ParseArgs(const std::vector<std::string>& args) {
  CliOptions o;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves the loop's own index past the value, so the value is never examined as a flag:
    // "--socket --json" stores "--json" as the path. At the end of the list it changes nothing and
    // returns false.
    auto next = [&](std::string& dst) -> bool {
      if (i + 1 >= args.size()) return false;
      dst = args[++i];
      return true;
    };
    if (a == "--socket") {
      if (!next(o.socketPath)) return base::Unexpected(usageErr("--socket needs a value"));
    } else if (hasPrefix(a, "--socket=")) {
      // 9 is the length of "--socket=". With nothing after it the path becomes empty, which the
      // check after the loop rejects.
      o.socketPath = a.substr(9);
    } else if (a == "--domain" || a == "--username") {
      if (!next(a == "--domain" ? o.domain : o.username)) return base::Unexpected(usageErr("{} needs a value", a));
    } else if (hasPrefix(a, "--domain=")) {
      o.domain = a.substr(9);
    } else if (hasPrefix(a, "--username=")) {
      o.username = a.substr(11);
    } else if (a == "--sso") {
      if (!next(o.ssoProvider)) return base::Unexpected(usageErr("{} needs a value", a));
    } else if (hasPrefix(a, "--sso=")) {
      o.ssoProvider = a.substr(6);
    } else if (a == "--password-stdin") {
      o.passwordStdin = true;
    } else if (a == "--json") {
      o.jsonOutput = true;
    } else if (a == "--version") {
      o.showVersion = true;
    } else if (!a.empty() && a[0] == '-') {
      // Cut at the '=' so that the value is not echoed: --pass=abc is reported as --pass. A known
      // switch given a value, such as --json=1, also ends here.
      return base::Unexpected(usageErr("unknown flag {}", std::string_view(a).substr(0, a.find('='))));
    } else {
      words.push_back(a);
    }
  }

  if (o.socketPath.empty()) return base::Unexpected(usageErr("empty socket path"));
  if (o.showVersion) {
    if (!words.empty()) return base::Unexpected(usageErr("--version takes no command"));
    // From here on the flag and the word "version" are treated alike, so "--version --json" fails
    // the next check.
    o.command = "version";
  } else if (words.empty()) {
    return base::Unexpected(usageErr("missing command"));
  } else {
    o.command = words[0];
  }
  // Runs before the command is known to exist: "foo --json" gets this message, not the unknown
  // command one.
  if (o.jsonOutput && !oneOf(o.command, {"status", "profile", "usage", "whoami"})) {
    return base::Unexpected(usageErr("--json is only valid for status, profile, usage and whoami"));
  }
  // An empty value counts as not given here and in the checks below.
  if (o.command != "login" &&
      (!o.domain.empty() || !o.username.empty() || o.passwordStdin || !o.ssoProvider.empty())) {
    return base::Unexpected(usageErr("--domain, --username, --password-stdin and --sso are only valid for login"));
  }
  if (!o.ssoProvider.empty()) {
    if (o.ssoProvider == "google" || o.ssoProvider == "entra") {
      if (!o.username.empty() || o.passwordStdin) {
        return base::Unexpected(usageErr("--sso cannot be combined with --username or --password-stdin"));
      }
    } else {
      return base::Unexpected(usageErr("--sso must be google or entra"));
    }
  }
  // By now passwordStdin implies login without --sso, as the earlier checks returned otherwise.
  if (o.passwordStdin && (o.domain.empty() || o.username.empty())) {
    return base::Unexpected(usageErr("--password-stdin requires --domain and --username"));
  }

  if (oneOf(o.command,
            {"up", "down", "login", "usage", "passwd", "status", "whoami", "logout", "connect", "profile", "version"})) {
    if (words.size() > 1) return base::Unexpected(usageErr("unexpected argument {}", base::Quote(words[1])));
  } else if (o.command == "config") {
    // The size is tested first because "config" alone has no words[1].
    if (words.size() < 2 || words[1] != "import") return base::Unexpected(usageErr("expected: config import FILE"));
    if (words.size() != 3) return base::Unexpected(usageErr("config import needs exactly one FILE"));
    // Set only after the split words matched; a single quoted argument "config import" is an
    // unknown command.
    o.command = "config import";
    o.file = words[2];
  } else {
    return base::Unexpected(usageErr("unknown command {}", base::Quote(o.command)));
  }
  return o;
}

// Built on the first call; the reference stays valid for later callers.
const std::string& UsageText() {
  static const std::string text =
      "usage: tessolink [--socket PATH] <command>\n"
      "\n"
      "commands:\n"
      "  up                     start the VPN\n"
      "  down                   stop the VPN\n"
      "  status [--json]        show daemon and tunnel status\n"
      "  config import FILE     import a server configuration (JSON; root only)\n"
      "  login [--domain D] [--username U] [--password-stdin]\n"
      "                         sign in (the password is prompted, or one line on stdin)\n"
      "  login [--domain D] --sso google|entra\n"
      "                         sign in with Google or Microsoft in the browser\n"
      "                         (waits up to 2 minutes on a localhost port)\n"
      "  passwd                 change the account password\n"
      "  connect                connect the VPN with the signed-in account\n"
      "  logout                 disconnect and sign out\n"
      "  profile [--json]       show the account profile and devices\n"
      "  usage [--json]         show this week's usage\n"
      "  whoami [--json]        show whether you are signed in, and to which server\n"
      "  version, --version     print the version (does not contact the daemon)\n"
      "\n"
      "exit codes: 0 success, 1 error, 2 usage error, 3 daemon unreachable;\n"
      "login also uses exit code 3 when a password change is required\n"
      "(run \"tessolink passwd\").\n";
  return text;
}

}  // namespace tessolink::cli
