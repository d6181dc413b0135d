// A recording stand-in for the engine's main library, for tests and demos
// of the launcher (the engine itself is not part of the suite).
//
// ChromeMain appends one JSON line to the file named by ZV_ENGINE_RECORD:
//   {"call":"ChromeMain","argv":[...],"cwd":"...","pid":N,"library":"...",
//    "singleton":"..."}
// ("library" is the file this library was loaded from), and the relaunch
// check appends {"call":"Relaunch","pid":N}. A browser process (no "type"
// switch) takes the running-instance lock in its user-data folder
// ("user-data-dir", else the product's default) as the engine does
// ("singleton" is "taken", "held" when another live instance has it, or
// the error). With ZV_ENGINE_LINGER set it then stays until
// SIGTERM or SIGINT and gives the lock back. ChromeMain returns the number in
// ZV_ENGINE_EXIT (default 0).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/engine/command_line.h"
#include "launcher/engine/process_singleton.h"
#include "launcher/settings.h"
#include "platform/paths.h"

namespace {

void record(const nlohmann::json& entry) {
  const char* path = std::getenv("ZV_ENGINE_RECORD");
  if (!path || !*path) return;
  const std::string line = entry.dump() + "\n";
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

std::string current_dir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ChromeMain(int argc, const char** argv) {
  const engine::CommandLine cl(argc, argv);
  nlohmann::json entry = {{"call", "ChromeMain"}, {"argv", nlohmann::json::array()}, {"cwd", current_dir()},
                          {"pid", static_cast<int>(getpid())}};
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&ChromeMain), &self) && self.dli_fname) entry["library"] = self.dli_fname;
  for (int i = 0; i < argc; ++i) entry["argv"].push_back(argv[i]);

  const bool linger = std::getenv("ZV_ENGINE_LINGER") != nullptr;
  std::string user_data;
  if (!cl.HasSwitch("type")) {
    user_data = cl.GetSwitchValueNative("user-data-dir");
    if (user_data.empty()) user_data = zelvora::app_data_path("chromium");
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (linger) sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

  bool locked = false;
  if (!user_data.empty()) {
    int err = zv::make_dirs(user_data, 0700);
    if (err == 0) err = engine::TakeSingletonLock(user_data);
    locked = err == 0;
    entry["singleton"] = locked ? "taken" : err == EEXIST ? "held" : std::strerror(err);
  }
  record(entry);

  if (linger) {
    int sig = 0;
    sigwait(&stop_signals, &sig);
  }
  if (locked) engine::ReleaseSingletonLock(user_data);
  const char* code = std::getenv("ZV_ENGINE_EXIT");
  return code ? std::atoi(code) : 0;
}

extern "C" __attribute__((visibility("default"))) void RelaunchChromeBrowserWithNewCommandLineIfNeeded() {
  record({{"call", "Relaunch"}, {"pid", static_cast<int>(getpid())}});
}
