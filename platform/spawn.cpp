#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/clock.h"

extern char** environ;

namespace zv {

namespace {

// Grace between SIGTERM and SIGKILL for a program that overran its time.
constexpr int kStopGraceMs = 3000;

std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// The program's file as execvp would find it, looked up before a fork (the
// forked child may only make async-signal-safe calls). Empty with *err set
// when none is found.
std::string resolve_program(const std::string& name, int* err) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  *err = ENOENT;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (errno == EACCES) *err = EACCES;
    start = end + 1;
  }
  return std::string();
}

// Async-signal-safe: the default signal mask and actions of spawn_default_signals.
void reset_signals_in_child() {
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Async-signal-safe: closes every descriptor above standard error except
// keep (-1: none), so the program holds nothing of the caller's (its log,
// its sockets, its databases) but the three standard handles.
void close_inherited(int keep) {
  if (keep < 3) {
    syscall(SYS_close_range, 3u, ~0u, 0u);
    return;
  }
  if (keep > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
}

void write_errno(int fd, int err) {
  while (write(fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
}

void reap(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the child's end, at most ms (negative: without limit); true when it ended.
bool wait_child(pid_t pid, int ms, int* status) {
  if (ms < 0) {
    reap(pid, status);
    return true;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const uint64_t end = mono_ms() + static_cast<uint64_t>(ms);
    int rc = 0;
    for (;;) {
      const uint64_t now = mono_ms();
      const int left = now >= end ? 0 : static_cast<int>(end - now);
      rc = poll(&p, 1, left);
      if (rc >= 0 || errno != EINTR) break;
    }
    close(pidfd);
    if (rc <= 0) return false;
    reap(pid, status);
    return true;
  }
  // Without pidfds: short polls.
  const uint64_t end = mono_ms() + static_cast<uint64_t>(ms);
  for (;;) {
    const pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return true;
    if (mono_ms() >= end) return false;
    usleep(20000);
  }
}

}  // namespace

void spawn_default_signals(posix_spawnattr_t* attr) {
  sigset_t none, stop;
  sigemptyset(&none);
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &stop);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

int spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return EINVAL;
  int err = 0;
  const std::string program = resolve_program(argv[0], &err);
  if (program.empty()) return err;
  std::vector<char*> args = c_args(argv);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t middle = fork();
  if (middle < 0) {
    err = errno;
    close(report[0]);
    close(report[1]);
    return err;
  }
  if (middle == 0) {
    // The intermediate process: starts the program and leaves at once, so
    // the program is handed to init.
    const pid_t child = fork();
    if (child == 0) {
      reset_signals_in_child();
      close_inherited(report[1]);
      execve(program.c_str(), args.data(), environ);
      write_errno(report[1], errno);
      _exit(127);
    }
    if (child < 0) write_errno(report[1], errno);
    _exit(0);
  }
  close(report[1]);
  int status = 0;
  reap(middle, &status);
  // Closed without a word when the exec succeeded (close-on-exec).
  int child_err = 0;
  ssize_t n = 0;
  while ((n = read(report[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  return n == static_cast<ssize_t>(sizeof child_err) ? child_err : 0;
}

int spawn_wait(const std::vector<std::string>& argv, uint64_t timeout_ms, int* exit_code) {
  if (argv.empty() || argv[0].empty()) return EINVAL;
  std::vector<char*> args = c_args(argv);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  spawn_default_signals(&attr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc;
  int status = 0;
  const int limit = timeout_ms == 0 ? -1 : static_cast<int>(std::min<uint64_t>(timeout_ms, 0x7FFFFFFF));
  if (!wait_child(pid, limit, &status)) {
    kill(pid, SIGTERM);
    if (!wait_child(pid, kStopGraceMs, &status)) {
      kill(pid, SIGKILL);
      reap(pid, &status);
    }
    return ETIMEDOUT;
  }
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return 0;
}

int shell_open(const std::string& target) { return spawn_detached({"xdg-open", target}); }

}  // namespace zv
