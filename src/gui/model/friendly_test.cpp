/*
 * Pins the exact texts and values that the display functions return, mostly through tables of
 * inputs and expected results. Error rows are built with the constructors of the base, proto and
 * sso code rather than with hand-made strings, so a changed error identity shows up here as a
 * wrong sentence. The status, failure and elapsed tests share snap(), which fills in just the
 * fields those functions decide on, and each test then sets the extra field it is about. The
 * tables use EXPECT checks, so one wrong row does not hide the rows after it.
 */
#include "gui/model/friendly.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "proto/client.h"
#include "proto/errors.h"
#include "sso/sso.h"

namespace tessolink::gui::model {
namespace {

using namespace std::string_literals;

// The wrapped rows matter as much as the plain ones: a cancellation or deadline must be recognised
// by identity below a prefix such as "status" or "connect", not by comparing the whole text.
TEST(Friendly, Table) {
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  };
  // An empty remote text yields "daemon reported failure", while a text of control characters
  // alone sanitizes to nothing and gets the generic sentence. Remote errors with a sentence of
  // their own use it; other remote texts are shown after sanitizing, without the prefix a wrapper
  // added. Sign-in failures without their own sentence, such as the exchange and unknown provider
  // rows, share one fallback.
  const Case cases[] = {
      {"none", {}, ""},
      {"cancel", base::ErrCanceled, ""},
      {"client cancel", base::Wrap(base::ErrCanceled, "status"), ""},
      {"busy", ErrBusy, "Please wait for the current action to finish."},
      {"dial refused", proto::DialError(base::SysError("dial unix /x", ECONNREFUSED)),
       "The VPN service is not running. Start it with: sudo systemctl start tessolinkd"},
      {"dial access", proto::DialError(base::SysError("dial unix /x", EACCES)),
       "You are not allowed to use the VPN service. Add your user to the tessolink group and log in again."},
      {"login required", proto::RemoteError("login_required"), "Please sign in again."},
      {"credentials", proto::RemoteError("invalid username or password"), "Incorrect username or password."},
      {"in use", proto::RemoteError("in_use_by_other_user"), "The VPN is in use by another user on this computer."},
      {"not owner", proto::RemoteError("not_owner"),
       "Only the user who connected (or an administrator) can disconnect the VPN."},
      {"pw change", proto::RemoteError("password_change_required"),
       "You must change your password before connecting."},
      {"reconfigure", proto::RemoteError("reconfigure_needed"),
       "The stored VPN settings are no longer valid. Press Connect to fetch them again."},
      {"elsewhere", proto::RemoteError(proto::ErrAlreadySignedIn.text()),
       "You are already signed in to another server. Sign out first."},
      {"too many", proto::RemoteError("too many connections"), "The VPN service is busy. Please try again."},
      {"rejected", proto::RemoteError(proto::ErrAccountRejected.text()),
       "This account is not allowed to sign in to this server."},
      {"pw sign-in", proto::RemoteError(proto::ErrPasswordSignInRequired.text()),
       "This account must sign in with a username and password."},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded, "connect"), "The VPN service took too long to answer."},
      {"remote empty", proto::RemoteError(""), "daemon reported failure"},
      {"remote controls only", proto::RemoteError("\x01\x02\x1b[0m\t"), "The VPN service reported an error."},
      {"remote own text", proto::RemoteError("unknown sign-in provider"), "unknown sign-in provider"},
      {"remote text sanitized", proto::RemoteError("bad\x1b[31m\n\nthing\u202e"), "bad thing"},
      {"wrapped remote shows the daemon's text", base::Wrap(proto::RemoteError("server says no"), "connect"),
       "server says no"},
      {"end of stream", proto::ErrEndOfStream, "The VPN service did not answer."},
      {"malformed", proto::ErrMalformedResponse, "The VPN service did not answer."},
      {"plain", base::New("no answer"), "The VPN service did not answer."},
      {"sso exchange", ssoError(base::Wrap(sso::ErrExchange, "token request")),
       "Sign-in in the browser did not complete. Please try again."},
      {"sso cancelled", ssoError(sso::ErrSignInCancelled), "Sign-in was cancelled."},
      {"sso timed out", ssoError(sso::ErrSignInTimedOut), "Sign-in timed out. Please try again."},
      {"sso denied", ssoError(sso::ErrAccessDenied), "Access was denied on the sign-in page."},
      {"sso browser", ssoError(sso::ErrBrowser), "The browser could not be opened."},
      {"sso waiting", ssoError(sso::ErrAlreadyWaiting), "Another sign-in is already waiting for the browser."},
      {"sso not configured", ssoError(sso::ErrNotConfigured), "This sign-in method is not available in this build."},
      {"sso unknown provider", ssoError(sso::ErrUnknownProvider),
       "Sign-in in the browser did not complete. Please try again."},
  };
  // The row name is printed on failure, because many rows expect similar sentences and the values
  // alone would not identify the input.
  for (const auto& c : cases) EXPECT_EQ(Friendly(c.err), c.want) << c.name;
}

TEST(Friendly, LongRemoteTextIsCapped) {
  std::string s = Friendly(proto::RemoteError(std::string(300, 'x')));
  // The ellipsis counts towards the limit of 200 code points, so 300 letters leave 199 letters and
  // one "…".
  EXPECT_EQ(s, std::string(199, 'x') + "\u2026");
}

// The marker must be invisible to text and identity checks, since Friendly picks the sentence from
// the wrapped error, yet it must still be found after further wrapping.
TEST(SSOError, KeepsTextAndIdentityOfTheWrappedError) {
  base::Error inner = base::Wrap(sso::ErrExchange, "token request");
  base::Error e = ssoError(inner);
  EXPECT_EQ(e.text(), inner.text());
  EXPECT_TRUE(base::Is(e, sso::ErrExchange));
  EXPECT_TRUE(isSSOError(e));
  // The marker has to be found through an outer Wrap too, not just on the outermost error.
  EXPECT_TRUE(isSSOError(base::Wrap(e, "login-sso")));
  EXPECT_EQ(e.cause().text(), inner.text());
  // Marking does not alter the wrapped error itself, and being an sso error is not enough: without
  // ssoError it does not count.
  EXPECT_FALSE(isSSOError(inner));
  EXPECT_FALSE(isSSOError(proto::RemoteError("x")));
  // Wrapping no error gives no error, so a success passed through ssoError does not turn into a
  // failure.
  EXPECT_TRUE(ssoError({}).ok());
}

// Builds a snapshot from the four inputs that decide the label; the remaining fields keep their
// defaults, so a test that needs an error, message, owner or start time sets it afterwards.
Snapshot snap(bool reachable, Phase phase, std::string state, std::string health) {
  Snapshot s;
  s.Reachable = reachable;
  s.Phase = phase;
  s.Status.status.state = std::move(state);
  s.Status.status.health = std::move(health);
  return s;
}

TEST(StatusLabel, Table) {
  struct Case {
    Snapshot s;
    Kind kind;
    std::string label;
  };
  // The rows fix the order of the decisions. An unreachable service or a phase other than signed
  // in gives Disconnected even with STARTED and HEALTHY. Then the state counts: FAILED wins over a
  // HEALTHY report, and health picks the label once the state is STARTED, where STALE means
  // reconnecting and NEVER_CONNECTED means failed. An empty state falls back to Disconnected.
  const Case cases[] = {
      {snap(false, PhaseSignedIn, "STARTED", "HEALTHY"), KindDisconnected, "VPN:Disconnected"},
      {snap(true, PhaseResetRequired, "STARTED", "HEALTHY"), KindDisconnected, "VPN:Disconnected"},
      {snap(true, PhaseUnknown, "STARTING", ""), KindDisconnected, "VPN:Disconnected"},
      {snap(true, PhaseSignedIn, "STARTED", "HEALTHY"), KindConnected, "VPN:Connected"},
      {snap(true, PhaseSignedIn, "STARTED", "STALE"), KindReconnecting, "VPN:Reconnecting"},
      {snap(true, PhaseSignedIn, "STARTED", "NEVER_CONNECTED"), KindFailed, "VPN:Connection failed"},
      {snap(true, PhaseSignedIn, "STARTED", "NOT_STARTED"), KindConnecting, "VPN:Connecting"},
      {snap(true, PhaseSignedIn, "STARTING", "NOT_STARTED"), KindConnecting, "VPN:Connecting"},
      {snap(true, PhaseSignedIn, "FAILED", "HEALTHY"), KindFailed, "VPN:Connection failed"},
      {snap(true, PhaseSignedIn, "STOPPED", "NOT_STARTED"), KindDisconnected, "VPN:Disconnected"},
      {snap(true, PhaseSignedIn, "", ""), KindDisconnected, "VPN:Disconnected"},
  };
  for (const auto& c : cases) {
    auto [k, label] = StatusLabel(c.s);
    // State and health are printed because the rows have no names.
    EXPECT_EQ(k, c.kind) << c.s.Status.status.state << "/" << c.s.Status.status.health;
    EXPECT_EQ(label, c.label);
  }
  // The owner does not matter.
  Snapshot other = snap(true, PhaseSignedIn, "STARTED", "HEALTHY");
  other.Status.owner = "other";
  EXPECT_EQ(StatusLabel(other).first, KindConnected);
}

TEST(FailureText, Table) {
  // Both text fields are filled in each half of this test, so reading the wrong one fails: a
  // FAILED state takes error, and STARTED with NEVER_CONNECTED takes message.
  Snapshot failed = snap(true, PhaseSignedIn, "FAILED", "NOT_STARTED");
  failed.Status.status.error = "  bring up\x1b[1m tunnel:\nno route  ";
  failed.Status.status.message = "ignored";
  // The outer blanks are trimmed, the escape sequence vanishes without leaving a gap, and the line
  // break becomes the single space before "no route".
  EXPECT_EQ(FailureText(failed), "bring up tunnel: no route");

  Snapshot never = snap(true, PhaseSignedIn, "STARTED", "NEVER_CONNECTED");
  never.Status.status.message = "no handshake\u200b yet";
  never.Status.status.error = "ignored";
  EXPECT_EQ(FailureText(never), "no handshake yet");

  // Leftover texts must not be shown while the tunnel is healthy.
  Snapshot healthy = snap(true, PhaseSignedIn, "STARTED", "HEALTHY");
  healthy.Status.status.message = "fine";
  healthy.Status.status.error = "old";
  EXPECT_EQ(FailureText(healthy), "");
  // NEVER_CONNECTED counts as a failure just while the state is STARTED; a stopped tunnel has
  // nothing to report.
  Snapshot stopped = snap(true, PhaseSignedIn, "STOPPED", "NEVER_CONNECTED");
  stopped.Status.status.message = "x";
  EXPECT_EQ(FailureText(stopped), "");
}

TEST(Elapsed, Table) {
  // The half second in now makes a lost nanosecond part visible in the expected values below.
  base::Time now{1'800'000'000, 500'000'000, 0};
  auto with = [](std::string state, base::Time since) {
    Snapshot s = snap(true, PhaseSignedIn, std::move(state), "HEALTHY");
    s.Status.status.since = since;
    return s;
  };
  using std::chrono::nanoseconds;
  // From 3661 s before the whole second to half a second after it is 3661.5 s. The 7200 in the
  // third field must not shift the result.
  EXPECT_EQ(Elapsed(now, with("STARTED", base::Time{1'800'000'000 - 3661, 0, 7200})), nanoseconds(3661'500'000'000));
  EXPECT_EQ(Elapsed(now, with("STARTING", base::Time{1'800'000'000, 0, 0})), nanoseconds(500'000'000));
  // The difference would be -9.5 s, which is clamped to zero.
  EXPECT_EQ(Elapsed(now, with("STARTED", base::Time{1'800'000'010, 0, 0})), nanoseconds(0));  // in the future
  EXPECT_EQ(Elapsed(now, with("STARTED", now)), nanoseconds(0));
  // A start time left over from an earlier run, here 100,000,000 s back, does not count once the
  // state is FAILED or STOPPED.
  EXPECT_EQ(Elapsed(now, with("FAILED", base::Time{1'700'000'000, 0, 0})), nanoseconds(0));
  EXPECT_EQ(Elapsed(now, with("STOPPED", base::Time{1'700'000'000, 0, 0})), nanoseconds(0));
  EXPECT_EQ(Elapsed(now, with("STARTED", base::Time{})), nanoseconds(0));  // the zero time
  // A since far in the past saturates rather than wrapping around.
  EXPECT_GT(Elapsed(now, with("STARTED", base::Time{base::Time::kZeroUnix + 1, 0, 0})), nanoseconds(0));
}

// Covers escape sequences, dropped characters, line breaks, broken UTF-8 and the cap. Title-like
// strings end at BEL, ESC backslash or U+009C, and an unterminated one swallows the rest. Each
// undecodable byte becomes its own U+FFFD, so a three-byte surrogate gives three. The cap is
// applied before the end is trimmed: "a b c" with 3 is cut to "a ", loses the blank and becomes
// "a…".
TEST(Sanitize, Table) {
  struct Case {
    const char* name;
    std::string in;
    int max;
    std::string want;
  };
  // Some literals below are split, as in "\x1b" "cb", because a \x escape takes in every hex digit
  // that follows and would otherwise absorb the c and b.
  const std::string ell = "\u2026";
  const Case cases[] = {
      {"breaks and trim", "  a\r\n\tb  ", 0, "a b"},
      {"csi colour", "x\x1b[31mred\x1b[0m", 0, "xred"},
      {"osc hyperlink", "\x1b]8;;https://evil.example/\x07visible\x1b]8;;\x07", 0, "visible"},
      {"osc with ESC backslash", "a\x1b]0;title\x1b\\b", 0, "ab"},
      {"osc with C1 terminator", "a\x1bPdata\u009c" "b", 0, "ab"},
      {"string without terminator", "a\x1b_everything after", 0, "a"},
      {"csi cut off", "a\x1b[12;3", 0, "a"},
      {"csi ended by a non-final byte", "a\x1b[1\u00e9", 0, "a\u00e9"},
      {"two-character escape", "a\x1b" "cb", 0, "ab"},
      {"escape before multibyte char", "a\x1b\u00e9" "b", 0, "ab"},
      {"escape at end", "ab\x1b", 0, "ab"},
      {"bidi and zero width", "a\u202eb\u200bc\u2066d\ufeff", 0, "abcd"},
      {"c1 and del", "a\u0085b\x7f" "c", 0, "abc"},
      {"next line alone", "\u0085", 0, ""},
      {"break run across dropped chars", "a\r\u200b\n\x1b[0m\u2028b", 0, "a b"},
      {"break after text then text", "a\nb\nc", 0, "a b c"},
      {"unicode space trimmed", "\u00a0\u3000 a b \u2003", 0, "a b"},
      {"invalid byte", "\xff", 0, "\ufffd"},
      {"overlong", "a\xc0\xaf" "b", 0, "a\ufffd\ufffdb"},
      {"surrogate", "\xed\xa0\x80", 0, "\ufffd\ufffd\ufffd"},
      {"truncated", "ab\xe2\x82", 0, "ab\ufffd\ufffd"},
      {"valid replacement char kept", "\ufffd", 0, "\ufffd"},
      {"cap 250 letters", std::string(250, 'a'), 0, std::string(199, 'a') + ell},
      {"exactly 200", std::string(200, 'a'), -5, std::string(200, 'a')},
      {"max 2 abc", "abc", 2, "a" + ell},
      {"max 2 ab", "ab", 2, "ab"},
      {"max 3 trailing space dropped", "a b c", 3, "a" + ell},
      {"max 1", "ab", 1, ell},
      {"code points not bytes", "\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
      {"code points cut", "\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9" + ell},
      {"empty", "", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in, c.max), c.want) << c.name;
}

TEST(Sanitize, HugeInputStaysBounded) {
  // 4 << 20 is 4,194,304 bytes, far above the cap of 10, which leaves nine letters and the
  // ellipsis.
  std::string big(4 << 20, 'z');
  std::string s = Sanitize(big, 10);
  EXPECT_EQ(s, std::string(9, 'z') + "\u2026");
}

}  // namespace
}  // namespace tessolink::gui::model
