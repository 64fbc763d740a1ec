// A daemon's reply of any content, read by the control client over a real stream socket: the first
// byte picks the typed operation, the rest is what the "daemon" sends before it closes its end. Every
// failure is one of the client's documented errors, and what an operation returns keeps its promises
// (a status view of another user's tunnel comes back redacted).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proto/client.h"

using namespace tessolink;
using namespace tessolink::proto;

namespace {

bool documented(const base::Error& e, std::string_view command) {
  for (const base::Error* s : {&ErrMalformedResponse, &ErrEndOfStream, &ErrLineTooLong, &ErrNoData, &ErrNoStatus})
    if (base::Is(e, *s)) return true;
  if (IsRemoteError(e)) return true;
  std::string prefix = "bad " + std::string(command) + " reply: ";
  return e.text().compare(0, prefix.size(), prefix) == 0;
}

template <typename T>
void expect(const base::Result<T>& r, std::string_view command) {
  if (!r && !documented(r.error(), command)) std::abort();
}

void expect(const base::Error& e, std::string_view command) {
  if (e && !documented(e, command)) std::abort();
}

}  // namespace

// Every call's 5 s dial limit stays on the process's deadline timer until it passes, so each run ends
// with more allocations than frees and libFuzzer would scan the whole heap for leaks after every input
// (some 80 inputs a second instead of thousands). The per-input scan is switched off unless asked for;
// the scan at exit still runs.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  bool given = false;
  for (int i = 0; i < *argc; ++i) {
    args.push_back((*argv)[i]);
    given = given || std::string_view((*argv)[i]).starts_with("-detect_leaks=");
  }
  static char off[] = "-detect_leaks=0";
  if (!given) args.push_back(off);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;  // the whole reply fits into the socket's buffer
  uint8_t op = data[0];
  std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  base::UniqueFd mine(sv[0]), daemon(sv[1]);
  if (!reply.empty() && ::send(daemon.get(), reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
    std::abort();
  ::shutdown(daemon.get(), SHUT_WR);

  ClientOptions opts;
  opts.dial = [&mine](const base::Context&) -> base::Result<base::UniqueFd> { return std::move(mine); };
  Client c("/nonexistent/fuzz.sock", std::move(opts));
  const base::Context& bg = base::Context::Background();

  switch (op % 12) {
    case 0: {
      auto r = c.Status(bg);
      expect(r, kCmdStatus);
      if (r && r->owner == kOwnerOther) {
        const Status& s = r->status;
        if (!s.peers || !s.peers->empty() || !r->gateways || !r->gateways->empty() || !s.message.empty() ||
            !s.since.IsZero() || !s.error.empty() || !r->myPublicKey.empty() || !r->deviceIp.empty())
          std::abort();
      }
      break;
    }
    case 1: expect(c.Session(bg), kCmdSession); break;
    case 2: expect(c.Profile(bg), kCmdProfile); break;
    case 3: expect(c.Content(bg, 1), kCmdContent); break;
    case 4: expect(c.Notifications(bg, 1), kCmdNotifications); break;
    case 5: expect(c.Usage(bg), kCmdUsage); break;
    case 6: expect(c.Login(bg, "vpn.example.test", "ann", "pw"), kCmdLogin); break;
    case 7: expect(c.LoginSSO(bg, "vpn.example.test", "entra", "a.b.c"), kCmdLoginSSO); break;
    case 8: expect(c.ChangePassword(bg, "old", "new"), kCmdChangePassword); break;
    case 9: expect(c.Connect(bg), kCmdConnect); break;
    case 10: expect(c.Logout(bg), kCmdLogout); break;
    default: {
      // The raw call: an accepted reply's data is empty or one JSON value that re-encodes.
      auto r = c.Call(bg, kCmdImportConfig, RawJson{R"({"a":1})"});
      expect(r.err, kCmdImportConfig);
      if (!r.err && !r.response.data.empty() && !CompactJson(r.response.data.text)) std::abort();
      if (!r.err) {
        auto line = EncodeResponse(r.response);
        if (line && !DecodeResponse(*line)) std::abort();
      }
      break;
    }
  }
  return 0;
}
