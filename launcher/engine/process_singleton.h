// The engine's running-instance lock: a browser process keeps the link
// "SingletonLock" in its user-data folder, its target "<host>-<pid>". An
// instance runs when the link names this host and a live process; a link
// left by a process that ended (or by another host) is stale.
#pragma once
#include <sys/types.h>

#include <string>

namespace engine {

constexpr const char* kSingletonLockName = "SingletonLock";

struct SingletonOwner {
  std::string host;
  pid_t pid = 0;
};

// The link's owner; false when there is no link or its target is not
// "<host>-<pid>".
bool ReadSingletonLock(const std::string& user_data_dir, SingletonOwner* out);

// The running instance for the user-data folder (the stand-in for the
// engine's search of its message window titled with that folder): its
// process id, or 0 when none runs.
pid_t FindRunningChromeWindow(const std::string& user_data_dir);

// Takes the lock for this process (the folder must exist), replacing a stale
// link. 0, EEXIST when a live instance holds it, or another errno value.
int TakeSingletonLock(const std::string& user_data_dir);
// Removes the link when it names this process.
void ReleaseSingletonLock(const std::string& user_data_dir);

}  // namespace engine
