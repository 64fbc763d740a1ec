// Starts the desktop's browser on the authorization URL.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "sso/internal.h"
#include "sso/sso.h"

extern char** environ;

namespace tessolink::sso {

namespace detail {

base::Error openWith(const std::string& program, std::string_view url) {
  if (url.size() <= 7 || url.substr(0, 8) != "https://") return base::New("refusing to open a non-https URL");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The front ends block or catch signals for their own handling; the browser gets the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string arg0 = program, arg1(url);
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, arg0.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::SysError("exec " + program, rc);

  // The opener's exit status tells nothing useful (it often hands over to a running browser); it is
  // only reaped.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace detail

base::Error OpenBrowser(std::string_view url) { return detail::openWith("xdg-open", url); }

}  // namespace tessolink::sso
