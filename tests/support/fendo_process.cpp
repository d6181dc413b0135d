#include "support/fendo_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

// The environment variable FENDO_BIN runs the tests against another build
// of Fendo (to see a test fail on the code before a change).
const std::string& fendo_bin() {
  static const std::string bin = std::getenv("FENDO_BIN") && *std::getenv("FENDO_BIN") ? std::getenv("FENDO_BIN")
                                                                                       : kBuiltFendo;
  return bin;
}

pid_t spawn_program(const std::string& bin, const std::vector<std::string>& args, const std::string& out,
                    const std::string& err) {
  std::vector<std::string> all{bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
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

FendoRun run_program(const std::string& bin, const std::vector<std::string>& args,
                     std::chrono::milliseconds deadline) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fendo_run.XXXXXX";
  FendoRun r;
  if (!mkdtemp(dir.data())) return r;
  {
    FendoProcess p(bin, args, dir);
    r.code = p.wait_exit(deadline);
    r.out = p.out();
    r.err = p.err();
  }
  remove_tree(dir);
  return r;
}

FendoProcess::FendoProcess(const std::vector<std::string>& args, const std::string& dir)
    : FendoProcess(fendo_bin(), args, dir) {}

FendoProcess::FendoProcess(const std::string& bin, const std::vector<std::string>& args, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string name = bin == fendo_bin() ? "fendo" : std::filesystem::path(bin).filename().string();
  out_path_ = dir + "/" + name + ".out";
  err_path_ = dir + "/" + name + ".err";
  pid_ = spawn_program(bin, args, out_path_, err_path_);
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
  if (ended_ || pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  ended_ = true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

bool FendoProcess::wait_output(const std::string& text, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (out().find(text) != std::string::npos) return true;
    if (poll_exit() || std::chrono::steady_clock::now() >= end) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void FendoProcess::stop(int sig) {
  if (pid_ > 0 && !ended_) kill(pid_, sig);
}

int FendoProcess::wait_exit(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!poll_exit()) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      ended_ = true;
      code_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return code_;
}

}  // namespace zvtest
