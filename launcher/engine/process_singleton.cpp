/*
 * Records the process that owns a user-data folder in a symbolic link whose target is plain text,
 * not a path to follow. TakeSingletonLock tries to create the link; if one exists,
 * held_by_live_instance parses it through ReadSingletonLock and decides whether it may be
 * replaced. The state lives on disk, so separate processes see the same owner.
 */
#include "launcher/engine/process_singleton.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace engine {
namespace {

std::string lock_path(const std::string& dir) { return dir + "/" + kSingletonLockName; }

std::string this_host() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists but may not be
// signalled. The pid > 0 test matters because kill treats 0 and negative numbers as groups.
bool process_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

bool held_by_live_instance(const std::string& dir, pid_t* pid) {
  SingletonOwner owner;
  if (!ReadSingletonLock(dir, &owner)) return false;
  if (owner.host != this_host() || !process_alive(owner.pid)) return false;
  if (pid) *pid = owner.pid;
  return true;
}

}  // namespace

bool ReadSingletonLock(const std::string& user_data_dir, SingletonOwner* out) {
  char target[PATH_MAX];
  const ssize_t n = readlink(lock_path(user_data_dir).c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string text(target, static_cast<size_t>(n));
  // The last dash splits the text, as host names may hold dashes: "my-host-4321" gives "my-host"
  // and 4321.
  const size_t dash = text.rfind('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == text.size()) return false;
  const std::string digits = text.substr(dash + 1);
  // Nine digits at most keep the number within a 32-bit pid_t, and the digit test rejects the
  // signs and blanks strtol would accept.
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  out->host = text.substr(0, dash);
  out->pid = static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10));
  return out->pid > 0;
}

pid_t FindRunningChromeWindow(const std::string& user_data_dir) {
  pid_t pid = 0;
  return held_by_live_instance(user_data_dir, &pid) ? pid : 0;
}

int TakeSingletonLock(const std::string& user_data_dir) {
  const std::string path = lock_path(user_data_dir);
  const std::string target = this_host() + "-" + std::to_string(getpid());
  // The first round may remove a stale link and the second then creates ours. symlink fails on an
  // existing name, so testing and creating are one step.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (symlink(target.c_str(), path.c_str()) == 0) return 0;
    if (errno != EEXIST) return errno;
    if (held_by_live_instance(user_data_dir, nullptr)) return EEXIST;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  }
  return EEXIST;
}

void ReleaseSingletonLock(const std::string& user_data_dir) {
  SingletonOwner owner;
  if (ReadSingletonLock(user_data_dir, &owner) && owner.host == this_host() && owner.pid == getpid())
    unlink(lock_path(user_data_dir).c_str());
}

}  // namespace engine
