/*
 * Starts a child with posix_spawnp, wires its standard streams to pipes or /dev/null, and later
 * signals and reaps it. Start builds the pipes and hands our ends to an Impl, whose stderr thread
 * feeds the callback until end of file. Wait sees the child end, joins that thread, then reaps
 * under state_mu, the lock Kill takes before signalling the group. Wait neither closes standard
 * input nor drains standard output, so a caller whose child depends on either must do that first.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"

extern char** environ;

namespace vostrel {

namespace {

Error SysError(int err) { return Error(std::strerror(err)); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The signal's name in lower case, as Go prints it ("killed", "terminated").
std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : Sprintf("signal %d", sig);
  // Only the first letter changes: "Segmentation fault" becomes "segmentation fault".
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return name;
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;

  std::mutex fd_mu;
  int stdin_fd = -1;   // guarded by fd_mu
  int stdout_fd = -1;  // read by the one reader; closed by the destructor

  std::thread stderr_copier;

  std::mutex state_mu;
  bool reaped = false;  // guarded by state_mu

  // Separate from state_mu so that Kill can still get through while Wait blocks on a running
  // child.
  std::mutex wait_mu;               // held by Wait for its whole run
  std::optional<Result<>> outcome;  // guarded by wait_mu
};

Process::Process(std::unique_ptr<Impl> impl, pid_t pid) : impl_(std::move(impl)), pid_(pid) {}

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& options) {
  if (options.argv.empty()) return Error("no program given");
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return SysError(errno);
  if (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because the closes that follow may overwrite errno.
    int e = errno;
    close_all();
    return SysError(e);
  }
  if (options.on_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return SysError(e);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // dup2 onto 0..2 clears close-on-exec on the child's copy only; everything else we hold is
  // close-on-exec and does not leak into the child.
  if (in[0] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out[1] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err[1] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());

  // Own process group; default dispositions and an empty mask, whatever our threads set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Group 0 makes the child's own pid its group id, which is why Kill can signal -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The pointers borrow from options, which outlives the spawn call; the cast only fits the C
  // signature.
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  // A present but empty list gives the child no variables at all, while an absent one passes
  // environ.
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies by now. Keeping our write ends open would hold back end of file
  // from ReadStdout and the stderr thread, and Wait would then never finish its join.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    // Closes just our remaining ends, since CloseFd left -1 in those closed above.
    close_all();
    return SysError(rc);
  }

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->stdin_fd = in[1];
  impl->stdout_fd = out[0];
  if (err[0] >= 0) {
    // The descriptor and callback are captured by value because the thread can outlive options.
    // From here the thread owns the descriptor and closes it.
    impl->stderr_copier = std::thread([fd = err[0], fn = options.on_stderr] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        fn(std::string_view(buf, static_cast<size_t>(n)));
      }
      ::close(fd);
    });
  }
  return std::unique_ptr<Process>(new Process(std::move(impl), pid));
}

Process::~Process() {
  // Killing first keeps Wait from blocking on a child that would run on. Wait also joins the
  // stderr thread, which must happen before its std::thread is destroyed. After an earlier Wait
  // both calls have nothing left to do.
  Kill();
  (void)Wait();
  CloseStdin();
  CloseFd(impl_->stdout_fd);
}

Result<> Process::WriteStdin(std::string_view data) {
  // Held for the whole write, so CloseStdin cannot close the descriptor midway and let its number
  // be reused. It also means CloseStdin waits while a write blocks on a full pipe.
  std::lock_guard l(impl_->fd_mu);
  if (impl_->stdin_fd < 0) return SysError(EBADF);
  // Block SIGPIPE on this thread for the write and swallow one it raised, so a child that went
  // away gives EPIPE here instead of ending our process.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int err = 0;
  while (!data.empty()) {
    ssize_t n = ::write(impl_->stdin_fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // A write may be partial: if 4096 of 10000 bytes go through, the loop continues with the other
    // 5904.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // A SIGPIPE that was pending before the write is left for whoever it was meant for. The zero
  // timeout makes this a poll, not a wait.
  if (err == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return SysError(err);
  return Ok();
}

void Process::CloseStdin() {
  std::lock_guard l(impl_->fd_mu);
  CloseFd(impl_->stdin_fd);
}

Result<size_t> Process::ReadStdout(std::span<char> buf) {
  if (impl_->stdout_fd < 0) return SysError(EBADF);
  for (;;) {
    ssize_t n = ::read(impl_->stdout_fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return SysError(errno);
  }
}

void Process::Kill() {
  std::lock_guard l(impl_->state_mu);
  // Once reaped, the id may belong to an unrelated process, so no signal is sent.
  if (!impl_->reaped) ::kill(-impl_->pid, SIGKILL);
}

Result<> Process::Wait() {
  std::lock_guard wl(impl_->wait_mu);
  if (impl_->outcome) return *impl_->outcome;
  // Wait for the end without reaping, so the group id stays ours while the copier drains.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  // Returns only when every holder of the stderr write end has closed it, so a grandchild that
  // inherited it keeps Wait here. Kill can still end it, as state_mu is not held yet.
  if (impl_->stderr_copier.joinable()) impl_->stderr_copier.join();
  int status = 0;
  {
    // Reaping and setting the flag under one lock leaves Kill no moment in which the id is freed
    // but reaped is still false.
    std::lock_guard l(impl_->state_mu);
    while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
  }
  Result<> outcome = Ok();
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    outcome = Error(Sprintf("exit status %d", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    outcome = Error("signal: " + SignalName(WTERMSIG(status)));
  }
  impl_->outcome = outcome;
  return outcome;
}

}  // namespace vostrel
