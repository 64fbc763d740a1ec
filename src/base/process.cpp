/*
 * Runs a child process and gathers its output through one pipe. The parent spawns the child,
 * closes its own write end, then polls the pipe together with a descriptor that signals the end of
 * the context. The loop ends at end of file or with a kill, and the child is reaped on each path
 * after a successful spawn.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"

namespace tessolink::base {

Result<ProcessResult> RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                                 const ProcessOptions& opts) {
  if (argv.empty()) return Unexpected(New("run: empty command"));
  if (Error e = ctx.Err()) return Unexpected(e);

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Unexpected(Errno("pipe"));
  UniqueFd rd(pipefd[0]), wr(pipefd[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies, so the child keeps the pipe as descriptors 1 and 2
  // while the originals close at exec.
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> envs;
  for (const char* k : {"PATH", "HOME"})
    if (const char* v = getenv(k)) envs.push_back(std::string(k) + "=" + v);
  envs.push_back("LC_ALL=C");
  envs.push_back("LANG=C");
  for (const auto& e : opts.env) envs.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The argument array takes mutable char pointers, so they point into this copy, which must
  // outlive the spawn call.
  std::vector<std::string> argcopy = argv;
  for (auto& a : argcopy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, read would never report end of file and the loop would not
  // finish.
  wr.reset();
  if (rc != 0) return Unexpected(SysError("exec " + argv[0], rc));

  ContextWaker waker(ctx);
  ProcessResult res;
  char buf[4096];
  bool killed = false;
  while (true) {
    pollfd p[2] = {{rd.get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Nothing can be waited for any more: end the child rather than spin.
      Error e = Errno("poll");
      ::kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return Unexpected(e);
    }
    if (p[1].revents & POLLIN) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (p[0].revents) {
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Reading goes on after the limit is reached, with room 0, because a full pipe would block
      // the child.
      size_t room = opts.maxOutput > res.output.size() ? opts.maxOutput - res.output.size() : 0;
      res.output.append(buf, std::min(room, static_cast<size_t>(n)));
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The child is already reaped here, so cancellation leaves no zombie; output gathered so far is
  // discarded.
  if (killed) return Unexpected(ctx.Err() ? ctx.Err() : ErrCanceled);
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.termSignal = WTERMSIG(status);
  }
  return res;
}

}  // namespace tessolink::base
