// The command-line client driven through its hooks: a scripted socket call, a scripted password reader,
// a scripted browser sign-in, a fixed clock and standard input from an in-memory file.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/timeutil.h"
#include "cli.h"
#include "proto/codec.h"

namespace tessolink::cli {
namespace {

using Args = std::vector<std::string>;

// One daemon call as the client made it. An absent data differs from an empty text, so a test can
// tell a command sent without a payload from one sent with a payload.
struct Recorded {
  std::string socket, cmd;
  std::optional<std::string> data;
};

// Success reply that carries raw JSON text. The text is stored without any check, so tests can
// also script data of the wrong shape, such as a number where a name belongs.
proto::Response okData(std::string data) {
  proto::Response r;
  r.ok = true;
  r.data.text = std::move(data);
  return r;
}
// Success reply with neither data nor status, for the paths where the daemon agrees but leaves out
// what the command has to print.
proto::Response okPlain() {
  proto::Response r;
  r.ok = true;
  return r;
}
// Failure reply: ok stays at its default and the text is what the daemon puts on the wire, before
// the client maps or cleans it.
proto::Response failed(std::string text) {
  proto::Response r;
  r.error = std::move(text);
  return r;
}
// Success reply with a status view. Commands such as up and down get a default view here, and
// nothing from it shows up in their output.
proto::Response withStatus(proto::StatusView v) {
  proto::Response r;
  r.ok = true;
  r.status = std::move(v);
  return r;
}

// A bad literal marks the test as failed but still returns the zero time. EXPECT is needed here,
// because the ASSERT macros return without a value and do not compile in a function that returns
// one.
base::Time at(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::Time{};
}

// Swaps the process-wide hooks for scripted ones and records what passes through them. Scripts
// (replies, passwords) are queues consumed from the front; records (calls, prompts, ssoCalls,
// lookups) grow until a test clears them, even across several run() calls in one test.
class CliTest : public ::testing::Test {
 protected:
  // The old hooks are saved before the first assignment, so TearDown can put them back. The new
  // ones capture this, so they must not outlive the fixture object.
  void SetUp() override {
    savedPassword_ = passwordHook;
    savedSso_ = ssoHook;
    savedLookup_ = ssoLookupHook;
    savedClock_ = clockHook;
    // Writes the prompt to the stream it is given, so prompts show up in err in their real order
    // with the error messages. An exhausted queue gives an error instead of a password, which
    // makes an unplanned prompt visible in the test's expected output.
    passwordHook = [this](std::string_view prompt, std::ostream& out) -> base::Result<std::string> {
      out << prompt;
      prompts.emplace_back(prompt);
      if (passwords.empty()) return base::Unexpected(base::New("unexpected password prompt"));
      auto p = passwords.front();
      passwords.pop_front();
      return p;
    };
    ssoHook = [this](std::string_view provider, std::ostream& out) -> base::Result<std::string> {
      ssoCalls.emplace_back(provider);
      // Compares addresses, not contents: it records whether the sign-in was handed the error
      // stream itself, which keeps standard output free for the result line.
      ssoStreamIsErr = (&out == &err);
      return ssoResult;
    };
    // Succeeds with a provider that has just its name set, unless the test stored an error in
    // lookupErr. A default Error counts as ok, so tests that do not touch it get the success path.
    ssoLookupHook = [this](std::string_view name) -> base::Result<sso::Provider> {
      lookups.emplace_back(name);
      if (!lookupErr.ok()) return base::Unexpected(lookupErr);
      sso::Provider p;
      p.name = std::string(name);
      return p;
    };
    // Fixed "now" for uptime and handshake ages. A status since 10:00:00Z therefore prints as
    // 1h0m0s, and a handshake at 10:58:30Z as 1m30s ago.
    clockHook = [] { return at("2026-12-21T11:00:00Z"); };
    // Starts each test with empty input, so a prompt that reads a line without a script meets end
    // of input at once and does not wait on the real terminal.
    setStdin("");
  }
  void TearDown() override {
    passwordHook = savedPassword_;
    ssoHook = savedSso_;
    ssoLookupHook = savedLookup_;
    clockHook = savedClock_;
    // The input goes back to descriptor 0 before the memory file is closed, so the client is not
    // left pointing at a closed descriptor number that a later open could reuse.
    SetInputFd(0);
    if (stdinFd_ >= 0) ::close(stdinFd_);
  }

  // Standard input holding exactly these bytes (not a terminal).
  void setStdin(std::string_view content) {
    // May be called several times in a test: the previous memory file is closed first, and the
    // client is pointed at the new one at the end. In between nothing reads.
    if (stdinFd_ >= 0) ::close(stdinFd_);
    // Close-on-exec keeps the descriptor out of programs the process might start.
    stdinFd_ = ::memfd_create("stdin", MFD_CLOEXEC);
    ASSERT_GE(stdinFd_, 0);
    ASSERT_EQ(::write(stdinFd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The write leaves the file offset at the end. Without the seek back to 0 the client would
    // read end of input at once, whatever the content.
    ASSERT_EQ(::lseek(stdinFd_, 0, SEEK_SET), 0);
    SetInputFd(stdinFd_);
  }

  // Runs the client once with fresh output buffers and returns its exit status. The buffers are
  // emptied here but calls is not, so loops that count calls clear it themselves or look at the
  // last entry.
  int run(const Args& args) {
    out.str("");
    err.str("");
    return cli::Run(args, out, err, [this](const std::string& socket, std::string_view cmd,
                                      const std::optional<proto::RawJson>& data) -> base::Result<proto::Response> {
      // The call is recorded before a reply is looked up, so even a call without a scripted reply
      // can be counted. The payload text is copied, as the client's data ends with the call.
      calls.push_back({socket, std::string(cmd), data ? std::optional<std::string>(data->text) : std::nullopt});
      // An empty queue answers with a transport error that is not marked as unreachable, so a
      // surplus call ends in an error message instead of a crash on front().
      if (replies.empty()) return base::Unexpected(base::New("no reply scripted"));
      auto r = replies.front();
      replies.pop_front();
      return r;
    });
  }

  std::ostringstream out, err;
  std::vector<Recorded> calls;
  std::deque<base::Result<proto::Response>> replies;
  std::deque<base::Result<std::string>> passwords;
  std::vector<std::string> prompts;
  std::vector<std::string> ssoCalls, lookups;
  // Token the scripted browser sign-in hands out unless a test replaces it with an error. The SSO
  // tests look for this same text as id_token in the login payload.
  base::Result<std::string> ssoResult = std::string("aaa.bbb.ccc");
  base::Error lookupErr;
  bool ssoStreamIsErr = false;

 private:
  PasswordHook savedPassword_;
  SsoHook savedSso_;
  SsoLookupHook savedLookup_;
  ClockHook savedClock_;
  // The descriptor belongs to the fixture: setStdin replaces it and TearDown closes it. The value
  // -1 means that none is open.
  int stdinFd_ = -1;
};

// ---- Arguments -------------------------------------------------------------------------------------

struct ArgCase {
  Args args;
  std::string error;  // message after "usage error: "; empty when the arguments are valid
  std::string command = {};
  std::string socket = std::string(kDefaultSocket);
  std::string file = {};
  bool json = false;
  std::string domain = {}, username = {};
  bool passwordStdin = false;
  std::string sso = {};
};

// Checks accepted forms and, for bad input with several faults, which one is reported. For
// example, an empty socket path wins over the unknown command "frobnicate", and "-x" wins over the
// "--socket" without a value that follows it.
TEST(ParseArgs, GrammarAndChecksInOrder) {
  // Rules in the valid rows: flags may stand before, between or after the command words; the last
  // --socket wins; a flag that needs a value takes the next word even if it looks like a flag, so
  // "--socket --json status" uses the path "--json" and leaves JSON output off. An empty "--sso="
  // counts as not given. In the error rows, a missing value is reported before a bad one: "--sso x
  // --domain" complains about --domain, not about x.
  const std::vector<ArgCase> cases = {
      {{"status"}, "", "status"},
      {{"status", "--json"}, "", "status", std::string(kDefaultSocket), "", true},
      {{"--json", "status"}, "", "status", std::string(kDefaultSocket), "", true},
      {{"config", "--socket", "/tmp/s", "import", "cfg.json"}, "", "config import", "/tmp/s", "cfg.json"},
      {{"--socket=/x", "up"}, "", "up", "/x"},
      {{"--socket", "a", "down", "--socket", "b"}, "", "down", "b"},
      {{"--socket", "--json", "status"}, "", "status", "--json"},
      {{"--version"}, "", "version"},
      {{"version"}, "", "version"},
      {{"login", "--domain", "d", "--username", "u", "--password-stdin"},
       "", "login", std::string(kDefaultSocket), "", false, "d", "u", true},
      {{"--domain=d", "login", "--username=u"}, "", "login", std::string(kDefaultSocket), "", false, "d", "u"},
      {{"login", "--domain", "--json"}, "", "login", std::string(kDefaultSocket), "", false, "--json"},
      {{"login", "--domain=d", "--sso=entra"},
       "", "login", std::string(kDefaultSocket), "", false, "d", "", false, "entra"},
      {{"login", "--sso", "google"}, "", "login", std::string(kDefaultSocket), "", false, "", "", false, "google"},
      {{"login", "--sso="}, "", "login"},

      {{}, "missing command"},
      {{"--json"}, "missing command"},
      {{"--socket=", "status"}, "empty socket path"},
      {{"--socket", "", "frobnicate"}, "empty socket path"},
      {{"--socket"}, "--socket needs a value"},
      {{"login", "--domain"}, "--domain needs a value"},
      {{"login", "--username"}, "--username needs a value"},
      {{"login", "--sso"}, "--sso needs a value"},
      {{"login", "--sso", "x", "--domain"}, "--domain needs a value"},
      {{"-x", "--socket"}, "unknown flag -x"},
      {{"--colour=red", "status"}, "unknown flag --colour"},
      {{"status", "--json=true"}, "unknown flag --json"},
      {{"--socketx", "status"}, "unknown flag --socketx"},
      {{"-"}, "unknown flag -"},
      {{"--help"}, "unknown flag --help"},
      {{"-h"}, "unknown flag -h"},
      {{"--version", "status"}, "--version takes no command"},
      {{"version", "extra"}, "unexpected argument \"extra\""},
      {{"--version", "--json"}, "--json is only valid for status, profile, usage and whoami"},
      {{"up", "--json"}, "--json is only valid for status, profile, usage and whoami"},
      {{"config", "import", "f", "--json"}, "--json is only valid for status, profile, usage and whoami"},
      {{"status", "--domain", "x"}, "--domain, --username, --password-stdin and --sso are only valid for login"},
      {{"whoami", "--password-stdin"}, "--domain, --username, --password-stdin and --sso are only valid for login"},
      {{"up", "--sso", "google"}, "--domain, --username, --password-stdin and --sso are only valid for login"},
      {{"login", "--sso", "Google"}, "--sso must be google or entra"},
      {{"login", "--sso", "entra", "--username", "u"}, "--sso cannot be combined with --username or --password-stdin"},
      {{"login", "--sso", "google", "--password-stdin"},
       "--sso cannot be combined with --username or --password-stdin"},
      {{"login", "--password-stdin", "--domain", "d"}, "--password-stdin requires --domain and --username"},
      {{"login", "--password-stdin", "--domain=", "--username", "u"},
       "--password-stdin requires --domain and --username"},
      {{"config"}, "expected: config import FILE"},
      {{"config", "export", "x"}, "expected: config import FILE"},
      {{"config", "import"}, "config import needs exactly one FILE"},
      {{"config", "import", "a", "b"}, "config import needs exactly one FILE"},
      {{"status", "now"}, "unexpected argument \"now\""},
      {{"login", "x\ty"}, "unexpected argument \"x\\ty\""},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{""}, "unknown command \"\""},
  };
  for (const ArgCase& c : cases) {
    std::string label = "args:";
    // Brackets around each word make empty arguments and embedded blanks visible in a failure
    // message.
    for (const auto& a : c.args) label += " [" + a + "]";
    SCOPED_TRACE(label);
    auto o = ParseArgs(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      // The kind of error is checked as well as the text, because callers recognise usage errors
      // by ErrUsage, not by comparing messages.
      EXPECT_TRUE(base::Is(o.error(), ErrUsage));
      EXPECT_EQ(o.error().text(), "usage error: " + c.error);
      // A row that expects an error has no options to compare, and reading through o would be
      // invalid as it holds an error.
      continue;
    }
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->command, c.command);
    EXPECT_EQ(o->socketPath, c.socket);
    EXPECT_EQ(o->file, c.file);
    EXPECT_EQ(o->jsonOutput, c.json);
    EXPECT_EQ(o->domain, c.domain);
    EXPECT_EQ(o->username, c.username);
    EXPECT_EQ(o->passwordStdin, c.passwordStdin);
    EXPECT_EQ(o->ssoProvider, c.sso);
  }
}

// Pins the layout of the help text, since its column alignment is kept by hand-counted blanks that
// an edit can easily break. Adding or removing a line shifts the fixed indexes below (19, 22 and
// the range 3 to 18).
TEST(Usage, TwentyThreeLinesWithAlignedDescriptions) {
  const std::string& u = UsageText();
  ASSERT_FALSE(u.empty());
  EXPECT_EQ(u.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(u);
  // getline drops the newline and yields no extra empty line after the last one, so the count is
  // the number of lines as printed.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[0], "usage: tessolink [--socket PATH] <command>");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "commands:");
  EXPECT_EQ(lines[19], "");
  EXPECT_EQ(lines[22], "(run \"tessolink passwd\").");
  // Every command line and continuation line has its description in the 26th column, except the two
  // login synopses, which are too long for the field and continue below.
  for (size_t i = 3; i <= 18; ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string& l = lines[i];
    // Guards the index 25 used below. It must be an ASSERT, so that a short line stops the test
    // before it is read past its end.
    ASSERT_GT(l.size(), 25u);
    EXPECT_EQ(l.substr(0, 2), "  ");
    // rfind with position 0 can match just at the start, so this tests the prefix. Continuation
    // lines begin with 25 blanks and are still checked.
    if (l.rfind("  login", 0) == 0) continue;
    // Index 25 is the 26th column: a blank at 24 and text at 25 mean that the description starts
    // exactly there, neither early nor late.
    EXPECT_NE(l[25], ' ');
    EXPECT_EQ(l[24], ' ');
  }
  EXPECT_EQ(lines[8], std::string(25, ' ') + "sign in (the password is prompted, or one line on stdin)");
  EXPECT_EQ(lines[18], "  version, --version     print the version (does not contact the daemon)");
}

// Input is waiting on standard input, so a client that prompted before checking its arguments
// would get answers and go on. Empty prompts and calls show that the arguments are checked first.
TEST_F(CliTest, UsageErrorPrintsMessageAndUsageWithStatus2BeforeAnythingElse) {
  setStdin("example.org\nuser\n");
  for (const Args& a : {Args{}, Args{"login", "--sso", "Google"}, Args{"--help"}, Args{"passwd", "x"}}) {
    calls.clear();
    int st = run(a);
    EXPECT_EQ(st, kExitUsage);
    EXPECT_EQ(out.str(), "");
    auto e = ParseArgs(a);
    ASSERT_FALSE(e);
    // The expected message is built from the parser's own error, so this test covers the framing:
    // program name, message, a blank line, then the whole help text.
    EXPECT_EQ(err.str(), "tessolink: " + e.error().text() + "\n\n" + UsageText());
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(prompts.empty());
  }
  EXPECT_EQ(run({}), kExitUsage);
  // One message spelled out in full as a counterpart to the built ones above. 42 characters are 39
  // for the message, 2 newlines and the first letter of the help text.
  EXPECT_EQ(err.str().substr(0, 42), "tessolink: usage error: missing command\n\nu");
}

// No replies are scripted and calls is checked over the three runs, so a version request that
// touched the socket would be noticed even if it ignored the result.
TEST_F(CliTest, VersionNeedsNoDaemon) {
  for (const Args& a : {Args{"version"}, Args{"--version"}, Args{"--socket", "/nowhere", "--version"}}) {
    EXPECT_EQ(run(a), kExitOK);
    EXPECT_EQ(out.str(), "tessolink 0.1.0\n");
    EXPECT_EQ(err.str(), "");
  }
  EXPECT_TRUE(calls.empty());
}

// ---- Simple commands and daemon errors -------------------------------------------------------------

TEST_F(CliTest, SimpleCommandsSendTheirDaemonCommandWithoutData) {
  struct Case {
    std::string word, daemonCmd, printed;
  };
  const std::vector<Case> cases = {
      {"up", "up", "VPN started\n"},
      {"down", "down", "VPN stopped\n"},
      {"connect", "connect", "VPN connected\n"},
      {"logout", "logout", "signed out\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    calls.clear();
    replies = {withStatus(proto::StatusView{})};
    EXPECT_EQ(run({"--socket", "/tmp/t.sock", c.word}), kExitOK);
    EXPECT_EQ(out.str(), c.printed);
    EXPECT_EQ(err.str(), "");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].socket, "/tmp/t.sock");
    EXPECT_EQ(calls[0].cmd, c.daemonCmd);
    EXPECT_FALSE(calls[0].data.has_value());
  }
}

// Known wire codes become advice for the user, other texts pass through. The match is exact:
// "Not_Owner" differs in case from "not_owner" and is printed as it came. An empty text gets a
// general message, so the user never sees a bare program name.
TEST_F(CliTest, DaemonErrorTextsAreMappedAndStatusIs1) {
  struct Case {
    std::string wire, printed;
  };
  const std::vector<Case> cases = {
      {"", "daemon reported failure"},
      {"not_owner", "only the user who connected (or root) can disconnect"},
      {"login_required", "not signed in: run \"tessolink login\""},
      {"reconfigure_needed", "stored configuration is no longer valid: run \"tessolink connect\""},
      {"in_use_by_other_user", "the VPN is in use by another user"},
      {"password_change_required", "password change required: run \"tessolink passwd\""},
      {"config import requires root", "config import requires root"},
      {"invalid username or password", "invalid username or password"},
      {"Not_Owner", "Not_Owner"},
      // A management-server message may try to drive the terminal.
      {"server says \x1b[2J\x1b]0;pwned\x07hello\nworld\r", "server says helloworld"},
  };
  // Several commands with different reply handling are tried, because the daemon's error has to be
  // handled before any of them looks for status or data in the reply.
  for (const char* word : {"connect", "down", "status", "whoami"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(word + std::string(" / ") + c.wire);
      replies = {failed(c.wire)};
      EXPECT_EQ(run({word}), kExitFailure);
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(), "tessolink: " + c.printed + "\n");
    }
  }
}

// The exit status lets scripts tell a stopped daemon from a failed request. The hint about
// starting the daemon depends on the NotReachable mark alone: the other errors print just their
// text, also with --json, where standard output is still not the place for errors.
TEST_F(CliTest, UnreachableDaemonIsStatus3OtherTransportErrorsStatus1) {
  replies = {base::Unexpected(NotReachable(base::New("dial unix /tmp/x.sock: connect: no such file or directory")))};
  EXPECT_EQ(run({"--socket", "/tmp/x.sock", "status"}), kExitUnreachable);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "tessolink: cannot reach the daemon at /tmp/x.sock (dial unix /tmp/x.sock: connect: no such file or "
            "directory)\nStart it with: systemctl start tessolinkd (or run tessolinkd as root)\n");

  replies = {base::Unexpected(base::New("i/o timeout"))};
  EXPECT_EQ(run({"up"}), kExitFailure);
  EXPECT_EQ(err.str(), "tessolink: i/o timeout\n");

  replies = {base::Unexpected(base::New("malformed response"))};
  EXPECT_EQ(run({"profile", "--json"}), kExitFailure);
  EXPECT_EQ(err.str(), "tessolink: malformed response\n");
}

// The mark is added to a new error around the cause. Text and errno stay readable through it, and
// the cause itself stays unmarked.
TEST(NotReachable, KeepsTextAndCause) {
  base::Error cause = base::SysError("dial unix /x", ECONNREFUSED);
  base::Error e = NotReachable(cause);
  EXPECT_EQ(e.text(), cause.text());
  EXPECT_TRUE(IsNotReachable(e));
  EXPECT_EQ(e.sysErrno(), ECONNREFUSED);
  EXPECT_FALSE(IsNotReachable(cause));
}

// ---- Password sign-in ------------------------------------------------------------------------------

TEST_F(CliTest, LoginPromptsForWhatIsMissingAndSendsLoginData) {
  setStdin("example.org\r\nalice\n");
  passwords = {std::string("s3cret <&>")};
  replies = {okData(R"({"username":"alice","reset_required":false})")};
  EXPECT_EQ(run({"login"}), kExitOK);
  EXPECT_EQ(err.str(), "Domain: Username: Password: ");
  EXPECT_EQ(out.str(), "signed in as alice\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cmd, "login");
  ASSERT_TRUE(calls[0].data);
  proto::LoginData sent;
  // DecodeData yields an error value, so false means success here.
  ASSERT_FALSE(proto::DecodeData(*calls[0].data, sent));
  EXPECT_EQ(sent.domain, "example.org");
  EXPECT_EQ(sent.username, "alice");
  EXPECT_EQ(sent.password, "s3cret <&>");
  // The characters <, > and & travel as JSON escapes. The decoded payload above still equals the
  // typed password, so the escaping changes the wire text and not the value.
  EXPECT_EQ(calls[0].data->find("s3cret <"), std::string::npos) << "escaped on the wire";
}

// Flags suppress their own prompts. The reply has an empty user name, for which the client prints
// "signed in" without the "as" part. The exact payload text also pins the order of the keys.
TEST_F(CliTest, LoginWithFlagsAsksOnlyForThePassword) {
  passwords = {std::string("pw")};
  replies = {okData(R"({"username":"","reset_required":false})")};
  EXPECT_EQ(run({"login", "--domain", "d.example", "--username", "bob"}), kExitOK);
  EXPECT_EQ(err.str(), "Password: ");
  EXPECT_EQ(out.str(), "signed in\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*calls[0].data, R"({"domain":"d.example","username":"bob","password":"pw"})");
}

// An empty line is an answer and differs from end of input, which is an error. The client does not
// judge the empty domain or ask again; it leaves that to the daemon.
TEST_F(CliTest, EmptyTypedDomainIsSentUnchanged) {
  setStdin("\nu\n");
  passwords = {std::string("pw")};
  replies = {okData(R"({"username":"u"})")};
  EXPECT_EQ(run({"login"}), kExitOK);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*calls[0].data, R"({"domain":"","username":"u","password":"pw"})");
}

// A sign-in that cannot collect its data must stop before the socket is used. Each row gives the
// input, the password script and the exact error output, prompts included.
TEST_F(CliTest, LoginPromptFailures) {
  struct Case {
    std::string name;
    Args args;
    std::string stdinText;
    std::deque<base::Result<std::string>> pw;
    std::string errTail;  // what follows the prompts on standard error
    std::string prompts;
  };
  // End of input from the password reader is recognised even when wrapped: both rows print "no
  // input" without the added "read" text. Other reader errors keep their own text. With
  // --password-stdin no prompt is written, and an empty first line is an empty password, even
  // though "more" follows it.
  const std::vector<Case> cases = {
      {"no domain line", {"login"}, "", {}, "tessolink: reading domain: no input\n", "Domain: "},
      {"no user line", {"login"}, "d\n", {}, "tessolink: reading username: no input\n", "Domain: Username: "},
      {"password ends", {"login", "--domain", "d", "--username", "u"}, "", {base::Unexpected(ErrEndOfInput)},
       "tessolink: no input\n", "Password: "},
      {"password end wrapped", {"login", "--domain", "d", "--username", "u"}, "",
       {base::Unexpected(base::Wrap(ErrEndOfInput, "read"))}, "tessolink: no input\n", "Password: "},
      {"empty password", {"login", "--domain", "d", "--username", "u"}, "", {std::string()},
       "tessolink: empty password\n", "Password: "},
      {"reader error", {"login", "--domain", "d", "--username", "u"}, "",
       {base::Unexpected(base::New("read standard input: input/output error"))},
       "tessolink: read standard input: input/output error\n", "Password: "},
      {"stdin password empty line", {"login", "--domain", "d", "--username", "u", "--password-stdin"}, "\nmore\n",
       {}, "tessolink: empty password\n", ""},
      {"stdin password no input", {"login", "--domain", "d", "--username", "u", "--password-stdin"}, "", {},
       "tessolink: no input\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setStdin(c.stdinText);
    // Replaces the whole queue, so a password left over from the row before cannot answer this
    // row's prompt.
    passwords = c.pw;
    calls.clear();
    EXPECT_EQ(run(c.args), kExitFailure);
    EXPECT_EQ(err.str(), c.prompts + c.errTail);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(calls.empty());
  }
}

// Only the first line counts: "abcdef\r\nsecond line\n" gives the password "abcdef", with the "\r"
// removed and the rest ignored. The password hook must not run at all in this mode.
TEST_F(CliTest, PasswordFromStdinTakesOneLineWithoutLineEnd) {
  setStdin("abcdef\r\nsecond line\n");
  replies = {okData(R"({"username":"u","reset_required":false})")};
  EXPECT_EQ(run({"login", "--domain", "d", "--username", "u", "--password-stdin"}), kExitOK);
  EXPECT_TRUE(prompts.empty());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*calls[0].data, R"({"domain":"d","username":"u","password":"abcdef"})");

  // The last line may lack its newline.
  setStdin("xyz");
  calls.clear();
  replies = {okData(R"({"username":"u"})")};
  EXPECT_EQ(run({"login", "--domain", "d", "--username", "u", "--password-stdin"}), kExitOK);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*calls[0].data, R"({"domain":"d","username":"u","password":"xyz"})");
}

TEST_F(CliTest, NoTerminalForThePasswordWithoutPasswordStdin) {
  // The fixture's scripted reader is replaced for this test; TearDown restores the saved one.
  passwordHook = TermReadPassword;  // the real reader, on a standard input that is no terminal
  setStdin("typed ahead\n");
  EXPECT_EQ(run({"login", "--domain", "d", "--username", "u"}), kExitFailure);
  // The exact match shows that the reader refuses before it writes "Password: ", and that text
  // already waiting in the input is not taken as the password.
  EXPECT_EQ(err.str(), "tessolink: no terminal available: use --password-stdin\n");
  EXPECT_TRUE(calls.empty());
}

TEST_F(CliTest, LoginReplies) {
  struct Case {
    std::string name;
    proto::Response reply;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"password change required", okData(R"({"username":"alice","reset_required":true})"), kExitUnreachable, "",
       "tessolink: password change required: run \"tessolink passwd\"\n"},
      {"name cleaned", okData("{\"username\":\"al\\u001b[1mice\\n\",\"reset_required\":false}"), kExitOK,
       "signed in as alice\n", ""},
      {"bad reply", okData(R"({"username":5})"), kExitFailure, "", ""},
      {"no data", okPlain(), kExitFailure, "", ""},
      {"refused", failed("invalid username or password"), kExitFailure, "",
       "tessolink: invalid username or password\n"},
      {"elsewhere", failed("already signed in to another server: run \"tessolink logout\" first"), kExitFailure, "",
       "tessolink: already signed in to another server: run \"tessolink logout\" first\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    passwords = {std::string("pw")};
    replies = {c.reply};
    EXPECT_EQ(run({"login", "--domain", "d", "--username", "u"}), c.status);
    EXPECT_EQ(out.str(), c.out);
    std::string e = err.str();
    // Must be an ASSERT: it guarantees the 10 characters of "Password: " that are cut off next.
    // substr throws if the text is shorter than its start position.
    ASSERT_EQ(e.rfind("Password: ", 0), 0u);
    e = e.substr(10);
    // The text after this prefix comes from the JSON decoder, so these two rows pin just the
    // prefix and leave the expected err in the table empty.
    if (c.name == "bad reply" || c.name == "no data") {
      EXPECT_EQ(e.rfind("tessolink: bad login reply: ", 0), 0u) << e;
    } else {
      EXPECT_EQ(e, c.err);
    }
  }
}

// ---- Password change -------------------------------------------------------------------------------

TEST_F(CliTest, PasswdAsksThreeTimesAndSendsOldAndNew) {
  passwords = {std::string("old pw"), std::string("new pw"), std::string("new pw")};
  replies = {withStatus(proto::StatusView{})};
  EXPECT_EQ(run({"passwd"}), kExitOK);
  EXPECT_EQ(prompts, (std::vector<std::string>{"Current password: ", "New password: ", "Repeat new password: "}));
  EXPECT_EQ(out.str(), "password changed\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cmd, "change-password");
  EXPECT_EQ(*calls[0].data, R"({"old":"old pw","new":"new pw"})");
}

// Each failure ends the dialogue at the point where it happens and sends nothing. promptsSeen
// proves it: an empty new password stops after 2 prompts, while a mismatch can be seen only after
// all 3. The comparison is exact, so case and a trailing blank count.
TEST_F(CliTest, PasswdFailures) {
  struct Case {
    std::string name;
    std::deque<base::Result<std::string>> pw;
    size_t promptsSeen;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"mismatch", {std::string("a"), std::string("b"), std::string("B")}, 3,
       "tessolink: the new passwords do not match\n"},
      {"mismatch by a trailing blank", {std::string("a"), std::string("b"), std::string("b ")}, 3,
       "tessolink: the new passwords do not match\n"},
      {"second empty", {std::string("a"), std::string("")}, 2, "tessolink: empty password\n"},
      {"first ends", {base::Unexpected(ErrEndOfInput)}, 1, "tessolink: no input\n"},
      {"no terminal", {base::Unexpected(base::New("no terminal available: use --password-stdin"))}, 1,
       "tessolink: no terminal available: use --password-stdin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    passwords = c.pw;
    prompts.clear();
    calls.clear();
    EXPECT_EQ(run({"passwd"}), kExitFailure);
    EXPECT_EQ(prompts.size(), c.promptsSeen);
    std::string e = err.str();
    // The prompts come first in err, so just the tail is compared. The min keeps the subtraction
    // from wrapping around when err is shorter than the expected text; the comparison then fails
    // normally.
    EXPECT_EQ(e.substr(e.size() - std::min(e.size(), c.err.size())), c.err);
    EXPECT_TRUE(calls.empty());
  }
  // The same new password as the old one is the daemon's business.
  passwords = {std::string("same"), std::string("same"), std::string("same")};
  replies = {failed("the new password must differ")};
  EXPECT_EQ(run({"passwd"}), kExitFailure);
  // The loop cleared calls and sent nothing, so this one call belongs to the run above. It shows
  // that the client passes equal passwords on instead of refusing them.
  EXPECT_EQ(calls.size(), 1u);
}

// ---- Browser sign-in -------------------------------------------------------------------------------

TEST_F(CliTest, SsoProbesTheDaemonThenRunsTheBrowserAndSendsTheToken) {
  setStdin("corp.example\n");
  // The first reply answers the probe, the second the sign-in itself. Their order in the queue
  // must follow the order of the calls.
  replies = {okData(R"({"signed_in":false,"username":"","domain":"","reset_required":false})"),
             okData(R"({"username":"carol","reset_required":false})")};
  EXPECT_EQ(run({"login", "--sso", "entra"}), kExitOK);
  EXPECT_EQ(err.str(), "Domain: ");
  EXPECT_EQ(out.str(), "signed in as carol\n");
  EXPECT_EQ(lookups, std::vector<std::string>{"entra"});
  EXPECT_EQ(ssoCalls, std::vector<std::string>{"entra"});
  EXPECT_TRUE(ssoStreamIsErr);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].cmd, "session");
  EXPECT_FALSE(calls[0].data);
  EXPECT_EQ(calls[1].cmd, "login-sso");
  EXPECT_EQ(*calls[1].data, R"({"domain":"corp.example","provider":"entra","id_token":"aaa.bbb.ccc"})");
}

// The probe has one purpose, to find a daemon that cannot be reached. A different failure may have
// passed by the time the token is sent, so the client carries on and lets the real request decide.
TEST_F(CliTest, SsoProbeFailureOtherThanUnreachableIsIgnored) {
  replies = {base::Unexpected(base::New("too many connections")), okData(R"({"username":"c"})")};
  EXPECT_EQ(run({"login", "--domain", "d", "--sso", "google"}), kExitOK);
  EXPECT_EQ(ssoCalls.size(), 1u);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(*calls[1].data, R"({"domain":"d","provider":"google","id_token":"aaa.bbb.ccc"})");
}

// The option value is not the name shown to the user: "entra" is printed as Microsoft. No recorded
// call and no sign-in mean that the lookup fails before the probe is sent.
TEST_F(CliTest, SsoNotConfiguredNamesTheProviderAfterTheDomainPrompt) {
  lookupErr = sso::ErrNotConfigured;
  for (auto [provider, name] : {std::pair{"entra", "Microsoft"}, std::pair{"google", "Google"}}) {
    setStdin("d\n");
    calls.clear();
    EXPECT_EQ(run({"login", "--sso", provider}), kExitFailure);
    EXPECT_EQ(err.str(), fmt::format("Domain: tessolink: {} sign-in is not configured in this build\n", name));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(ssoCalls.empty());
  }
}

// An unreachable probe ends the sign-in with the same message and exit status as other commands.
// No --socket is given, so the message shows the default path.
TEST_F(CliTest, SsoWithTheDaemonStoppedOpensNoBrowser) {
  setStdin("d\n");
  replies = {base::Unexpected(NotReachable(base::New("connect: connection refused")))};
  EXPECT_EQ(run({"login", "--sso", "google"}), kExitUnreachable);
  EXPECT_EQ(err.str(), "Domain: tessolink: cannot reach the daemon at /run/tessolink/ctl.sock (connect: connection "
                       "refused)\nStart it with: systemctl start tessolinkd (or run tessolinkd as root)\n");
  EXPECT_TRUE(ssoCalls.empty());
  EXPECT_EQ(calls.size(), 1u);
}

// The probe's content does not matter here, "{}" is enough. A cancelled sign-in must not be
// followed by a login request, hence one recorded call.
TEST_F(CliTest, SsoSignInFailure) {
  ssoResult = base::Unexpected(sso::ErrSignInCancelled);
  replies = {okData("{}")};
  EXPECT_EQ(run({"login", "--domain", "d", "--sso", "google"}), kExitFailure);
  EXPECT_EQ(err.str(), "tessolink: sign-in was cancelled\n");
  EXPECT_EQ(calls.size(), 1u) << "only the probe";
}

// ---- Configuration import --------------------------------------------------------------------------

class ConfigImportTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // The process id keeps test processes that run at the same time out of each other's directory.
    // Tests in one process share the name, which works because TearDown removes the directory
    // after each.
    dir_ = std::filesystem::temp_directory_path() / ("tl-cli-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    CliTest::TearDown();
  }
  std::string file(const std::string& name, const std::string& content) {
    auto p = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. The content is therefore complete on disk when the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path dir_;
};

// The file is checked but not rewritten: the odd spacing, the inner newline and the final newline
// reach the daemon byte for byte.
TEST_F(ConfigImportTest, SendsTheFilesJson) {
  std::string p = file("cfg.json", "{ \"server\" : \"vpn.example\",\n \"port\": 443 }\n");
  replies = {withStatus(proto::StatusView{})};
  EXPECT_EQ(run({"config", "import", p}), kExitOK);
  EXPECT_EQ(out.str(), "config imported\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cmd, "import-config");
  EXPECT_EQ(*calls[0].data, "{ \"server\" : \"vpn.example\",\n \"port\": 443 }\n");

  replies = {failed("config import requires root")};
  EXPECT_EQ(run({"config", "import", p}), kExitFailure);
  EXPECT_EQ(err.str(), "tessolink: config import requires root\n");
}

// The limit is inclusive: a file of exactly 1048576 bytes is read, one byte more is refused.
TEST_F(ConfigImportTest, SizeLimitIsOneMebibyte) {
  // A JSON string that fills the file exactly.
  std::string exact = "\"" + std::string(kMaxConfigFile - 2, 'a') + "\"";
  ASSERT_EQ(exact.size(), kMaxConfigFile);
  std::string p = file("exact.json", exact);
  auto got = ReadConfigFile(p);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), kMaxConfigFile);

  // A blank after a JSON value is still valid JSON, so the size is the one reason left to refuse
  // this file. Nothing may be sent, not even a shortened part.
  std::string big = file("big.json", exact + " ");
  calls.clear();
  EXPECT_EQ(run({"config", "import", big}), kExitFailure);
  EXPECT_EQ(err.str(), "tessolink: " + big + " is larger than 1048576 bytes\n");
  EXPECT_TRUE(calls.empty());
}

// Bad files are caught locally, before the socket is used; calls is not cleared in between, so the
// check at the end covers every run. Two values in one file ("{} {}") are refused like a truncated
// one. A directory can be opened, so its error comes from the read step, not from open.
TEST_F(ConfigImportTest, UnreadableOrInvalidFiles) {
  struct Case {
    std::string name, content, errSuffix;
  };
  const std::vector<Case> cases = {
      {"empty.json", "", " is not valid JSON"},
      {"blank.json", " \n", " is not valid JSON"},
      {"broken.json", "{\"a\":", " is not valid JSON"},
      {"two.json", "{} {}", " is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = file(c.name, c.content);
    EXPECT_EQ(run({"config", "import", p}), kExitFailure);
    EXPECT_EQ(err.str(), "tessolink: " + p + c.errSuffix + "\n");
  }
  std::string missing = (dir_ / "missing.json").string();
  EXPECT_EQ(run({"config", "import", missing}), kExitFailure);
  EXPECT_EQ(err.str(), "tessolink: open " + missing + ": no such file or directory\n");
  EXPECT_EQ(run({"config", "import", dir_.string()}), kExitFailure);
  EXPECT_EQ(err.str(), "tessolink: read " + dir_.string() + ": is a directory\n");
  EXPECT_TRUE(calls.empty());
}

// ---- Status ----------------------------------------------------------------------------------------

proto::StatusView runningView() {
  proto::StatusView v;
  v.status.state = "STARTED";
  v.status.health = "HEALTHY";
  v.status.message = "handshake ok <fine> \x1b[31mred";
  v.status.since = at("2026-12-21T10:00:00Z");
  v.status.peers = std::vector<proto::Peer>{
      {"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789", at("2026-12-21T10:58:30Z"), 1536, 42},
      {"abc", base::Time{}, 1048575, 5ull << 40},
  };
  v.status.error = "last failure";
  v.owner = "you";
  v.gateways = std::vector<proto::Gateway>{{"gw & co", "ab", "", "1.2.3.4:51820"}};
  v.myPublicKey = "S0VZ";
  v.deviceIp = "10.0.0.2";
  return v;
}

// Peer keys are cut to 8 characters and followed by an ellipsis, which the short key "abc" gets
// too. The view's error, gateways, own public key and device address do not appear in the text
// form; they are left to the JSON output.
TEST_F(CliTest, StatusTextForTheOwner) {
  replies = {withStatus(runningView())};
  EXPECT_EQ(run({"status"}), kExitOK);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(),
            "State:   STARTED\n"
            "Health:  HEALTHY\n"
            "Message: handshake ok <fine> \x1b[31mred\n"
            "Uptime:  1h0m0s\n"
            "Peer abcdef01\u2026\n"
            "  RX: 1.5 KiB\n"
            "  TX: 42 B\n"
            "  Last handshake: 1m30s ago\n"
            "Peer abc\u2026\n"
            "  RX: 1024.0 KiB\n"
            "  TX: 5.0 TiB\n"
            "  Last handshake: never\n"
            "Owner:   you\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cmd, "status");
}

// What is shown depends on owner and state. For another user's tunnel the details are held back
// even though the view contains them; with owner "none" there is no owner line at all.
TEST_F(CliTest, StatusTextVariants) {
  struct Case {
    std::string name;
    proto::StatusView view;
    std::string out;
  };
  proto::StatusView other = runningView();
  other.owner = "other";
  proto::StatusView stopped;
  stopped.status.state = "STOPPED";
  stopped.status.health = "NOT_STARTED";
  stopped.status.since = at("2026-12-21T09:00:00Z");  // no uptime when stopped
  stopped.owner = "none";
  stopped.gateways = std::vector<proto::Gateway>{};
  proto::StatusView starting;
  starting.status.state = "STARTING";
  starting.status.health = "NEVER_CONNECTED";
  // 5 seconds ahead of the fixed clock, as can happen when clocks are adjusted. The uptime must
  // print as 0s, not as a negative time.
  starting.status.since = at("2026-12-21T11:00:05Z");  // in the future: counts as zero
  starting.owner = "you";
  const std::vector<Case> cases = {
      {"other user's tunnel", other,
       "State:   STARTED\nHealth:  HEALTHY\nOwner:   in use by another user\n"},
      {"stopped", stopped, "State:   STOPPED\nHealth:  NOT_STARTED\n"},
      {"starting", starting, "State:   STARTING\nHealth:  NEVER_CONNECTED\nUptime:  0s\nOwner:   you\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replies = {withStatus(c.view)};
    EXPECT_EQ(run({"status"}), kExitOK);
    EXPECT_EQ(out.str(), c.out);
  }
  // A success reply without a status must not be printed as an empty status. Text and JSON output
  // have to agree on this error.
  replies = {okPlain()};
  EXPECT_EQ(run({"status"}), kExitFailure);
  EXPECT_EQ(err.str(), "tessolink: daemon returned no status\n");
  replies = {okPlain()};
  EXPECT_EQ(run({"status", "--json"}), kExitFailure);
  EXPECT_EQ(err.str(), "tessolink: daemon returned no status\n");
}

// The whole text is compared, so key names, key order, indentation and the single final newline
// are all fixed. Empty values are left out: the second peer has no last_handshake and the gateway
// shows no field for its empty third value. The count 5 << 40 appears in full as 5497558138880.
TEST_F(CliTest, StatusJsonIsIndentedWithWireNamesOrderAndEscapes) {
  replies = {withStatus(runningView())};
  EXPECT_EQ(run({"status", "--json"}), kExitOK);
  EXPECT_EQ(out.str(), R"({
  "state": "STARTED",
  "health": "HEALTHY",
  "message": "handshake ok \u003cfine\u003e \u001b[31mred",
  "since": "2026-12-21T10:00:00Z",
  "peers": [
    {
      "public_key_hex": "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
      "last_handshake": "2026-12-21T10:58:30Z",
      "rx_bytes": 1536,
      "tx_bytes": 42
    },
    {
      "public_key_hex": "abc",
      "rx_bytes": 1048575,
      "tx_bytes": 5497558138880
    }
  ],
  "error": "last failure",
  "owner": "you",
  "gateways": [
    {
      "name": "gw \u0026 co",
      "public_key_hex": "ab",
      "server_uri": "1.2.3.4:51820"
    }
  ],
  "my_public_key": "S0VZ",
  "device_ip": "10.0.0.2"
}
)");
}

// The reduction also applies to JSON: message, since, error, own key and device address disappear,
// and both lists become empty arrays although the view has entries.
TEST_F(CliTest, StatusJsonOfAnotherUsersTunnelIsReduced) {
  proto::StatusView v = runningView();
  v.owner = "other";
  replies = {withStatus(v)};
  EXPECT_EQ(run({"status", "--json"}), kExitOK);
  EXPECT_EQ(out.str(), R"({
  "state": "STARTED",
  "health": "HEALTHY",
  "peers": [],
  "owner": "other",
  "gateways": []
}
)");

  // Lists that were never set print as null, unlike the emptied ones above, which print as [].
  // Programs that read this output can meet both forms.
  proto::StatusView bare;
  bare.status.state = "STOPPED";
  bare.status.health = "NOT_STARTED";
  bare.owner = "none";
  replies = {withStatus(bare)};
  EXPECT_EQ(run({"status", "--json"}), kExitOK);
  EXPECT_EQ(out.str(), "{\n  \"state\": \"STOPPED\",\n  \"health\": \"NOT_STARTED\",\n  \"peers\": null,\n"
                       "  \"owner\": \"none\",\n  \"gateways\": null\n}\n");
}

TEST(StatusJson, InvalidUTF8AndLineSeparatorsAreEscapedOrReplaced) {
  proto::StatusView v;
  v.status.state = "S\xff";
  v.status.health = "H\u2028\u2029";
  v.owner = "you";
  auto j = StatusJson(v);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_NE(j->find("\"state\": \"S\uFFFD\""), std::string::npos) << *j;
  EXPECT_NE(j->find("\"health\": \"H\\u2028\\u2029\""), std::string::npos) << *j;
}

// ---- Session, profile, usage -----------------------------------------------------------------------

TEST_F(CliTest, WhoamiText) {
  struct Case {
    std::string data, out;
  };
  const std::vector<Case> cases = {
      {R"({"signed_in":true,"username":"alice","domain":"https://vpn.example","reset_required":false,"provider":"google"})",
       "signed in as alice on https://vpn.example\n"},
      {R"({"signed_in":true,"username":"","domain":"","reset_required":true})",
       "signed in (password change required: run \"tessolink passwd\")\n"},
      {R"({"signed_in":true,"username":"a\u001b]0;x\u0007b","domain":"https://h\nx","reset_required":false})",
       "signed in as ab on https://hx\n"},
      {R"({"signed_in":false,"username":"alice","domain":"https://old.example","reset_required":false})",
       "not signed in (last server: https://old.example)\n"},
      {R"({"signed_in":false,"username":"alice","domain":"\u001b[0m"})", "not signed in\n"},
      {R"({"signed_in":false,"username":"","domain":""})", "not signed in\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    replies = {okData(c.data)};
    EXPECT_EQ(run({"whoami"}), kExitOK);
    EXPECT_EQ(out.str(), c.out);
    ASSERT_FALSE(calls.empty());
    // calls grows over the loop, so the latest entry is the one from this run.
    EXPECT_EQ(calls.back().cmd, "session");
  }
}

TEST_F(CliTest, JsonOutputsPassTheDataExactlyAsReceived) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"whoami", R"({"signed_in":true,"username":"a<b \u00e9","domain":"d","reset_required":false})"},
      {"profile", "{ \"username\" : \"x\", \"devices\": [ ] }"},
      {"usage", R"([{"day":"Mon","percent_of_busiest":100,"percent_of_day":1.50}])"},
  };
  for (const auto& [word, data] : cases) {
    SCOPED_TRACE(word);
    replies = {okData(data)};
    EXPECT_EQ(run({word, "--json"}), kExitOK);
    EXPECT_EQ(out.str(), data + "\n");
    EXPECT_EQ(err.str(), "");
  }
}

// A JSON null counts as missing data for whoami and for the --json forms, so "null" is never
// printed as a result. The text form of profile has no such separate check: missing data is
// reported there as a bad reply.
TEST_F(CliTest, MissingOrUndecodableData) {
  struct Case {
    Args args;
    proto::Response reply;
    std::string errPrefix;
  };
  const std::vector<Case> cases = {
      {{"whoami"}, okPlain(), "tessolink: daemon returned no data\n"},
      {{"whoami"}, okData("null"), "tessolink: daemon returned no data\n"},
      {{"whoami", "--json"}, okData("null"), "tessolink: daemon returned no data\n"},
      {{"profile", "--json"}, okPlain(), "tessolink: daemon returned no data\n"},
      {{"usage", "--json"}, okData("null"), "tessolink: daemon returned no data\n"},
      {{"whoami"}, okData("[1]"), "tessolink: bad session reply: "},
      {{"profile"}, okData(R"({"devices":{}})"), "tessolink: bad profile reply: "},
      {{"profile"}, okPlain(), "tessolink: bad profile reply: "},
      {{"usage"}, okData(R"({"day":"Mon"})"), "tessolink: bad usage reply: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.reply.data.text);
    replies = {c.reply};
    EXPECT_EQ(run(c.args), kExitFailure);
    EXPECT_EQ(out.str(), "");
    // Where the table ends without a newline, the decoder's own text follows, so the comparison
    // covers the prefix and then the final newline.
    EXPECT_EQ(err.str().substr(0, c.errPrefix.size()), c.errPrefix);
    EXPECT_EQ(err.str().back(), '\n');
  }
}

// Column widths are minimums: the long model name is printed in full and pushes the rest of its
// row to the right. Padding counts characters, not bytes, so "café" with its two-byte letter still
// lines up. Control characters are removed before padding, as with the bell after "android", which
// would otherwise take up a column.
TEST_F(CliTest, ProfileTextWithDevices) {
  replies = {okData(R"({"username":"alice","email":"a@example.com","contact_number":"+1 555\r\n0100",
    "group_name":"\u001b[5meng\u001b[0m","devices":[
      {"name":"laptop","device_model":"XPS","device_type":"desktop","os":"linux","device_ip":"10.0.0.2","is_active":true},
      {"name":"café","device_model":"a-model-name-longer-than-16","device_type":"phone","os":"android\u0007","device_ip":"","is_active":false}]})")};
  EXPECT_EQ(run({"profile"}), kExitOK);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(),
            "Name:           alice\n"
            "Email:          a@example.com\n"
            "Contact Number: +1 5550100\n"
            "Assigned Group: eng\n"
            "\n"
            "Devices:\n"
            "  NAME                 MODEL            TYPE       OS         IP               ACTIVE\n"
            "  laptop               XPS              desktop    linux      10.0.0.2         true\n"
            "  café                 a-model-name-longer-than-16 phone      android                     false\n");
}

// An empty list, a null and a missing key mean the same: no devices section and no blank line
// before it. Empty profile values keep their label, including the blank after it.
TEST_F(CliTest, ProfileTextWithoutDevices) {
  for (const std::string& devices : {std::string(R"(,"devices":[])"), std::string(R"(,"devices":null)"),
                                     std::string()}) {
    replies = {okData(R"({"username":"bob","email":"","contact_number":"","group_name":"g")" + devices + "}")};
    EXPECT_EQ(run({"profile"}), kExitOK);
    EXPECT_EQ(out.str(), "Name:           bob\nEmail:          \nContact Number: \nAssigned Group: g\n");
  }
}

// The headline is the mean of the percent_of_day values: (50 + 12.5 + 0.04) / 7 = 8.93, printed as
// 8.9. Small values round down to zero in the rows, 0.4 to 0% and 0.04 to 0.0%, but still count in
// the sum.
TEST_F(CliTest, UsageText) {
  replies = {okData(R"([{"day":"Monday","percent_of_busiest":100,"percent_of_day":50},
    {"day":"Tuesday","percent_of_busiest":25,"percent_of_day":12.5},
    {"day":"Wednesday","percent_of_busiest":0,"percent_of_day":0},
    {"day":"Thursday","percent_of_busiest":0.4,"percent_of_day":0.04},
    {"day":"Friday","percent_of_busiest":0,"percent_of_day":0},
    {"day":"Saturday","percent_of_busiest":0,"percent_of_day":0},
    {"day":"Sunday","percent_of_busiest":0,"percent_of_day":0}])")};
  EXPECT_EQ(run({"usage"}), kExitOK);
  EXPECT_EQ(out.str(),
            "8.9% this week\n"
            "Monday       100% of busiest   50.0% of day\n"
            "Tuesday       25% of busiest   12.5% of day\n"
            "Wednesday      0% of busiest    0.0% of day\n"
            "Thursday       0% of busiest    0.0% of day\n"
            "Friday         0% of busiest    0.0% of day\n"
            "Saturday       0% of busiest    0.0% of day\n"
            "Sunday         0% of busiest    0.0% of day\n");
  // Without any days there is nothing to divide by; the result must be 0.0 and not a division by
  // zero.
  replies = {okData("[]")};
  EXPECT_EQ(run({"usage"}), kExitOK);
  EXPECT_EQ(out.str(), "0.0% this week\n");
}

// ---- Output helpers --------------------------------------------------------------------------------

TEST(Clean, DropsEscapeSequencesAndControlCharacters) {
  struct Case {
    std::string in, want;
  };
  // Sequences that carry a string end at BEL or at ESC and a backslash; another ESC pair inside
  // does not end them, and an unfinished one swallows the rest. The one-character controls U+0080
  // to U+009F work like their ESC forms. Bytes that are not valid UTF-8 turn into one replacement
  // character each, so an encoded surrogate of 3 bytes gives three. Some literals are split
  // because a \x escape would otherwise take in the hex digits after it.
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"café ✓ 日本", "café ✓ 日本"},
      {"a\x1b[31mred\x1b[0m", "ared"},
      {"a\x1b[?25lb", "ab"},
      {"x\x1b[12", "x"},
      {"x\x1b]0;title\x07y", "xy"},
      {"x\x1b]8;;http://e\x1b\\link\x1b]8;;\x1b\\y", "xlinky"},
      {"x\x1b]0;never ends", "x"},
      {"x\x1bPq#0;1\x1b\\z", "xz"},
      {"x\x1bX..\x07\x1b^..\x07\x1b_..\x07z", "xz"},
      {"x\x1b]0;a\x1b" "b\x07z", "xz"},
      {"a\x1b" "cb", "ab"},
      {"a\x1b(Bb", "aBb"},
      {"a\x1b", "a"},
      {"line\nbreak\ttab\r\x01\x7f", "linebreaktab"},
      {"a\xc2\x9b" "31mb", "ab"},
      {"a\xc2\x9d" "0;t\xc2\x9c" "b", "ab"},
      {"a\xc2\x90" "dcs\x07" "b", "ab"},
      {"a\xc2\x85\xc2\x80\xc2\x8a" "b", "ab"},
      {"a\xc2\x9f" "apc\xc2\x9c" "b", "ab"},
      {"a\xff" "b", "a\uFFFDb"},
      {"a\xc2", "a\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xc0\x80", "\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << base::Quote(c.in);
  }
}

TEST(HumanBytes, Units) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {1ull << 40, "1.0 TiB"},
      {1ull << 50, "1.0 PiB"},
      {UINT64_MAX, "16384.0 PiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(HumanBytes(n), want) << n;
}

// Rounding comes before the split into units, so 59.5 s carries over to 1m0s instead of showing
// 60s. Half a second rounds up, negative times count as zero, and hours are not turned into days.
// The largest value must round up to 17s without overflowing the nanosecond count.
TEST(HumanDuration, RoundsToSecondsAndLeavesOutLeadingZeroUnits) {
  using namespace std::chrono;
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {-5s, "0s"},
      {0s, "0s"},
      {499ms, "0s"},
      {500ms, "1s"},
      {59s, "59s"},
      {59500ms, "1m0s"},
      {60s, "1m0s"},
      {89500ms, "1m30s"},
      {3605s, "1h0m5s"},
      {50h + 3min + 9s, "50h3m9s"},
      {nanoseconds(INT64_MAX), "2562047h47m17s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(HumanDuration(d), want) << d.count();
}

// ---- Browser sign-in runner: signals cancel the wait ------------------------------------------------

// A stream that lets another thread wait for a text to appear in it.
class WatchedBuf : public std::streambuf {
 public:
  // Returns false if the text has not appeared within the limit. It searches everything written so
  // far, so text that came before the call, or in several pieces, is found too.
  bool waitFor(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return data_.find(text) != std::string::npos; });
  }
  // Returns a copy taken under the lock, so the caller can search it while the writer goes on.
  std::string text() {
    std::scoped_lock lk(mu_);
    return data_;
  }

 protected:
  // Receives single characters. The stream passes a byte as a non-negative value, so the byte 0xff
  // arrives as 255 and is not mistaken for EOF.
  int overflow(int c) override {
    if (c != EOF) {
      std::scoped_lock lk(mu_);
      data_.push_back(static_cast<char>(c));
      cv_.notify_all();
    }
    return c;
  }
  // Receives whole runs of characters in one step, so the waiting thread is woken once per piece
  // and not for every character.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::scoped_lock lk(mu_);
    data_.append(s, static_cast<size_t>(n));
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
};

// Calls the real runner directly instead of the scripted ssoHook, once for each signal. Running
// both in one test also shows that the first pass leaves the runner fit for a second one.
TEST_F(CliTest, BrowserWaitIsCancelledBySigintAndSigterm) {
  // No browser opener on the search path, so the runner reports that and keeps waiting.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent-tl-cli-test", 1);
  // Gives the runner a complete provider. Names under .invalid are reserved and do not resolve, so
  // no real server can be contacted even if an address were used.
  ssoLookupHook = [](std::string_view name) -> base::Result<sso::Provider> {
    sso::Provider p;
    p.name = std::string(name);
    p.authURL = "https://idp.invalid/authorize";
    p.tokenURL = "https://idp.invalid/token";
    p.clientID = "client";
    p.scope = "openid";
    return p;
  };
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // A new buffer for each signal: with the text of the first pass still in it, the second wait
    // would end at once and the signal could be sent too early.
    WatchedBuf buf;
    std::ostream stream(&buf);
    // The signal goes to this thread, which lives until the join: sent to the process, it may land on
    // any thread, and under the thread sanitizer a handler is held back until its thread next enters
    // the sanitizer's runtime, which one that is about to end or sits in an uninstrumented wait may
    // never do (the sign-in then ran into its 2-minute limit). The handler is the process's either way.
    std::thread killer([&] {
      // The signal is held back until the waiting line is shown. Sent before the runner handles
      // it, SIGINT or SIGTERM would have its default effect and end the whole test process. If the
      // line does not appear within 30 seconds, no signal is sent.
      if (buf.waitFor("Ctrl-C cancels", std::chrono::seconds(30))) ::pthread_kill(::pthread_self(), sig);
    });
    auto token = RunBrowserSignIn("google", stream);
    // Joined before the first ASSERT, which may leave the function: destroying a thread that is
    // still joinable terminates the program. The thread also refers to buf and sig, which end with
    // this pass.
    killer.join();
    ASSERT_FALSE(token);
    EXPECT_TRUE(base::Is(token.error(), sso::ErrSignInCancelled)) << token.error().text();
    std::string shown = buf.text();
    // The URL must be the first thing shown, before the runner tries to start a browser, so that
    // the user can open it by hand. The check stops at the "?", and leaves the query unchecked.
    EXPECT_EQ(shown.rfind("Open this URL if the browser does not open:\n\n  https://idp.invalid/authorize?", 0), 0u)
        << shown;
    EXPECT_NE(shown.find("\n\nWaiting for the browser (up to 2 minutes; Ctrl-C cancels)...\n"), std::string::npos);
    EXPECT_NE(shown.find("(could not start a browser: open the URL above yourself)\n"), std::string::npos);
    // The usual effect of the signals is back.
    struct sigaction cur {};
    // With a null new action, sigaction just reports the current one and changes nothing.
    ASSERT_EQ(::sigaction(sig, nullptr, &cur), 0);
    EXPECT_EQ(cur.sa_handler, SIG_DFL);
  }
  ::setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace tessolink::cli
