/*
 * Starts a program with its output sent to files, then watches it by reading those files and
 * polling waitpid. The run functions wrap a FendoProcess in a temporary folder and return its code
 * and output; tests that need a background process hold the object themselves. Two ways of
 * spawning exist because dropping capabilities needs code between fork and exec, which posix_spawn
 * cannot run. Once the child is reaped, ended_ keeps its pid from being signalled or waited for
 * again, since the system may reuse the number.
 */
#include "support/fendo_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <thread>

#include "platform/spawn.h"
#include "support/temp_home.h"

extern char** environ;

namespace zvtest {
namespace {

#ifdef FENDO_BIN
const char* const kBuiltFendo = FENDO_BIN;
#else
const char* const kBuiltFendo = "";
#endif

// The child of spawn_without_file_caps, between fork and exec: system
// calls only. The capabilities leave the bounding set, so the program does
// not get them back at exec.
[[noreturn]] void exec_without_file_caps(const char* bin, char* const* argv, const char* out, const char* err) {
  // Dropping from the bounding set itself needs CAP_SETPCAP; without it the child ends here with
  // 127 and the program never runs.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) _exit(127);
  const int in_fd = open("/dev/null", O_RDONLY);
  const int out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
    _exit(127);
  // A blocked signal stays blocked and an ignored one stays ignored across exec. With SIGTERM
  // inherited that way, stop(SIGTERM) would have no effect and wait_exit would run into its
  // deadline.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
  execve(bin, argv, environ);
  // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
  // the test process, which exit would run and flush a second time.
  _exit(127);
}

// The environment variable FENDO_BIN runs the tests against another build
// of Fendo (to see a test fail on the code before a change).
const std::string& fendo_bin() {
  // Read once, at the first call; changing the variable later has no effect. An empty variable
  // counts as unset.
  static const std::string bin = std::getenv("FENDO_BIN") && *std::getenv("FENDO_BIN") ? std::getenv("FENDO_BIN")
                                                                                       : kBuiltFendo;
  return bin;
}

pid_t spawn_program(const std::string& bin, const std::vector<std::string>& args, const std::string& out,
                    const std::string& err, bool drop_file_caps) {
  std::vector<std::string> all{bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in all, so that vector must not change or go away before the
  // program is started.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (drop_file_caps) {
    const pid_t pid = fork();
    if (pid == 0) exec_without_file_caps(bin.c_str(), argv.data(), out.c_str(), err.c_str());
    // A failed fork gives -1, the same failure value as below. A failed exec on this path shows up
    // later instead, as exit code 127 from a process that counts as started.
    return pid;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The test runner may block signals in its threads; the daemon starts
  // with the default mask and dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  zv::spawn_default_signals(&attr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

FendoRun run_fendo(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  return run_program(fendo_bin(), args, deadline);
}

namespace {

FendoRun run_to_end(const std::string& bin, const std::vector<std::string>& args, std::chrono::milliseconds deadline,
                    bool drop_file_caps) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fendo_run.XXXXXX";
  FendoRun r;
  // mkdtemp writes the real name over the X's in dir. When it fails, the result keeps code -1 and
  // empty output.
  if (!mkdtemp(dir.data())) return r;
  {
    // The inner block ends the process object before its folder is removed, and the output is read
    // after the exit, when the program has finished writing.
    FendoProcess p(bin, args, dir, drop_file_caps);
    r.code = p.wait_exit(deadline);
    r.out = p.out();
    r.err = p.err();
  }
  remove_tree(dir);
  return r;
}

}  // namespace

FendoRun run_program(const std::string& bin, const std::vector<std::string>& args,
                     std::chrono::milliseconds deadline) {
  return run_to_end(bin, args, deadline, false);
}

FendoRun run_fendo_without_file_caps(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  return run_to_end(fendo_bin(), args, deadline, true);
}

FendoProcess::FendoProcess(const std::vector<std::string>& args, const std::string& dir)
    : FendoProcess(fendo_bin(), args, dir) {}

FendoProcess::FendoProcess(const std::string& bin, const std::vector<std::string>& args, const std::string& dir,
                           bool drop_file_caps) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Whichever build fendo_bin() names, its files are called fendo.out and fendo.err; another
  // program at "/x/Tool" gets Tool.out and Tool.err.
  const std::string name = bin == fendo_bin() ? "fendo" : std::filesystem::path(bin).filename().string();
  out_path_ = dir + "/" + name + ".out";
  err_path_ = dir + "/" + name + ".err";
  pid_ = spawn_program(bin, args, out_path_, err_path_, drop_file_caps);
}

FendoProcess::~FendoProcess() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string FendoProcess::out() const { return read_file_text(out_path_); }
std::string FendoProcess::err() const { return read_file_text(err_path_); }

bool FendoProcess::poll_exit() {
  // A process that never started counts as ended, with code_ still -1, so the waiting loops return
  // at once.
  if (ended_ || pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  ended_ = true;
  // An exit with 3 gives 3; an end by a signal has no exit code and gives -1.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

bool FendoProcess::wait_output(const std::string& text, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (out().find(text) != std::string::npos) return true;
    // Reads the file again after the exit or the deadline, because the text may have been written
    // between the first read and this check.
    if (poll_exit() || std::chrono::steady_clock::now() >= end) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void FendoProcess::stop(int sig) {
  // The pid test matters: kill with -1, the value after a failed start, would signal every process
  // the user may signal.
  if (pid_ > 0 && !ended_) kill(pid_, sig);
}

int FendoProcess::wait_exit(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!poll_exit()) {
    // The exit is polled before the clock is read, so a process that has already ended gives its
    // own code even with a zero deadline.
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      // Marked as ended after the reaping, so the destructor does not kill or wait for this pid
      // again.
      ended_ = true;
      code_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return code_;
}

}  // namespace zvtest
