// Standard input, the terminal password reader and the browser sign-in runner with its signal handling.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "cli.h"

namespace tessolink::cli {

PasswordHook passwordHook = TermReadPassword;
SsoHook ssoHook = RunBrowserSignIn;
SsoLookupHook ssoLookupHook = [](std::string_view name) { return sso::Lookup(name); };
SsoOptionsHook ssoOptionsHook;
ClockHook clockHook = [] { return base::Now(); };

namespace {

inline const base::Error ErrNoTerminal = base::Sentinel("no terminal available: use --password-stdin");

// One buffered reader over standard input for the whole process.
struct InputReader {
  int fd = 0;
  char buf[4096];
  size_t pos = 0, len = 0;
};
InputReader& input() {
  static InputReader r;
  return r;
}

// A line up to and including its newline, or what came before the end of input; ErrEndOfInput when
// the input ended before any character.
base::Result<std::string> readRawLine() {
  InputReader& r = input();
  std::string line;
  while (true) {
    if (r.pos == r.len) {
      ssize_t n = ::read(r.fd, r.buf, sizeof r.buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::Errno("read standard input"));
      }
      if (n == 0) {
        if (line.empty()) return base::Unexpected(ErrEndOfInput);
        return line;
      }
      r.pos = 0;
      r.len = static_cast<size_t>(n);
    }
    const char* start = r.buf + r.pos;
    const char* nl = static_cast<const char*>(memchr(start, '\n', r.len - r.pos));
    size_t take = nl ? static_cast<size_t>(nl - start) + 1 : r.len - r.pos;
    line.append(start, take);
    r.pos += take;
    if (nl) return line;
  }
}

std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// ---- Echo off, and back on even when the prompt is interrupted. ----

struct EchoState {
  int fd = -1;
  struct termios saved {};
  struct sigaction oldInt {}, oldTerm {};
  bool hookedInt = false, hookedTerm = false;
};
EchoState g_echo;

void restoreEchoOnSignal(int sig) {
  int saved = errno;
  ::tcsetattr(g_echo.fd, TCSANOW, &g_echo.saved);
  // Put the previous disposition back and deliver the signal again, so that it has its usual effect
  // (normally ending the process) once this handler returns.
  ::sigaction(sig, sig == SIGINT ? &g_echo.oldInt : &g_echo.oldTerm, nullptr);
  ::raise(sig);
  errno = saved;
}

// Installs the handler unless the signal was ignored before (then it stays ignored).
bool hookSignal(int sig, struct sigaction& old) {
  struct sigaction cur {};
  if (::sigaction(sig, nullptr, &cur) != 0 || cur.sa_handler == SIG_IGN) return false;
  struct sigaction sa {};
  sa.sa_handler = restoreEchoOnSignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  return ::sigaction(sig, &sa, &old) == 0;
}

// ---- SIGINT and SIGTERM as cancellation during the browser wait. ----

int g_cancelPipe = -1;  // write end, used by the handler

void cancelOnSignal(int) {
  int saved = errno;
  char b = 's';
  [[maybe_unused]] ssize_t n = ::write(g_cancelPipe, &b, 1);
  errno = saved;
}

class SignalCancel {
 public:
  explicit SignalCancel(base::CancelFunc cancel) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    g_cancelPipe = fds_[1];
    watcher_ = std::thread([this, cancel = std::move(cancel)] {
      while (true) {
        struct pollfd p {fds_[0], POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        char b = 0;
        ssize_t n = ::read(fds_[0], &b, 1);
        if (n == 1 && b == 's') cancel();
        if (n == 1 && b == 'q') return;
      }
    });
    struct sigaction sa {};
    sa.sa_handler = cancelOnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~SignalCancel() {
    if (fds_[0] < 0) return;
    // Later signals have their usual effect again before the pipe goes away.
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    char q = 'q';
    while (::write(fds_[1], &q, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
    g_cancelPipe = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

 private:
  int fds_[2];
  std::thread watcher_;
  struct sigaction oldInt_ {}, oldTerm_ {};
};

}  // namespace

void SetInputFd(int fd) {
  InputReader& r = input();
  r.fd = fd;
  r.pos = r.len = 0;
}

int InputFd() { return input().fd; }

base::Result<std::string> ReadLine() {
  auto line = readRawLine();
  if (!line) {
    if (base::Is(line.error(), ErrEndOfInput)) return base::Unexpected(ErrNoInput);
    return base::Unexpected(line.error());
  }
  return trimLineEnd(std::move(*line));
}

base::Result<std::string> TermReadPassword(std::string_view prompt, std::ostream& out) {
  const int fd = InputFd();
  struct termios saved {};
  if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0) return base::Unexpected(ErrNoTerminal);

  // Echo goes off before the prompt shows, so that nothing typed right after it is echoed.
  g_echo.fd = fd;
  g_echo.saved = saved;
  g_echo.hookedInt = hookSignal(SIGINT, g_echo.oldInt);
  g_echo.hookedTerm = hookSignal(SIGTERM, g_echo.oldTerm);
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  base::Error setErr;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) setErr = base::Errno("switch terminal echo off");
  out << prompt << std::flush;

  base::Result<std::string> line = base::Unexpected(setErr);
  if (!setErr) line = readRawLine();

  ::tcsetattr(fd, TCSANOW, &saved);
  if (g_echo.hookedInt) ::sigaction(SIGINT, &g_echo.oldInt, nullptr);
  if (g_echo.hookedTerm) ::sigaction(SIGTERM, &g_echo.oldTerm, nullptr);
  g_echo.hookedInt = g_echo.hookedTerm = false;

  out << "\n" << std::flush;
  if (!line) return line;
  return trimLineEnd(std::move(*line));
}

base::Result<std::string> RunBrowserSignIn(std::string_view providerName, std::ostream& out) {
  auto provider = ssoLookupHook(providerName);
  if (!provider) return base::Unexpected(provider.error());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::string> token = base::Unexpected(base::New("sign-in did not run"));
  {
    SignalCancel arrangement(cancel);
    sso::LoginOptions opts;
    opts.onURL = [&out](const std::string& url) {
      out << fmt::format(
                 "Open this URL if the browser does not open:\n\n  {}\n\n"
                 "Waiting for the browser (up to 2 minutes; Ctrl-C cancels)...\n",
                 url)
          << std::flush;
    };
    opts.openHook = [&out](const std::string& url) -> base::Error {
      if (sso::OpenBrowser(url)) out << "(could not start a browser: open the URL above yourself)\n" << std::flush;
      return {};
    };
    if (ssoOptionsHook) ssoOptionsHook(opts, cancel);
    token = sso::Login(ctx, *provider, opts);
  }
  cancel();
  return token;
}

}  // namespace tessolink::cli
