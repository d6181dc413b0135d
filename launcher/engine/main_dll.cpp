/*
 * Loads the engine's library into this process and runs its entry on the calling thread.
 * LaunchMainDll finds the folder, picks the path, loads the library, looks up the entry and calls
 * it; a failure before the call fills *error, so error must not be null.
 */
#include "launcher/engine/main_dll.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

namespace engine {
namespace {

using ChromeMainFn = int (*)(int, const char**);
using RelaunchFn = void (*)();

bool is_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string ExecutableDir() { return zv::program_dir(); }

std::string MainLibraryPath(const std::string& exe_dir) {
  const std::string versioned = exe_dir + "/" + kEngineVersion + "/" + kMainLibraryName;
  // The second place is returned unchecked, so a library missing from both shows up as a dlopen
  // failure.
  return is_file(versioned) ? versioned : exe_dir + "/" + kMainLibraryName;
}

int LaunchMainDll(const std::vector<std::string>& argv, bool browser_process, std::string* error) {
  const std::string exe_dir = ExecutableDir();
  if (exe_dir.empty()) {
    *error = "the executable's folder is unknown";
    return RESULT_CODE_MISSING_DATA;
  }
  const std::string path = MainLibraryPath(exe_dir);
  // Never unloaded: the engine runs in it until the process ends.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // dlerror clears the message as it returns it, so it is called once and the result kept.
    const char* why = dlerror();
    *error = why ? why : path;
    return RESULT_CODE_MISSING_DATA;
  }
  auto chrome_main = reinterpret_cast<ChromeMainFn>(dlsym(lib, "ChromeMain"));
  if (!chrome_main) {
    *error = path + ": no ChromeMain";
    return RESULT_CODE_MISSING_DATA;
  }
  // These pointers borrow argv's strings, which must stay unchanged during the call. The closing
  // null is not counted: two strings give three pointers and argc 2.
  std::vector<const char*> args;
  for (const std::string& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  const int rc = chrome_main(static_cast<int>(argv.size()), args.data());
  if (browser_process) {
    // The hook runs whatever ChromeMain returned, and a library without it is accepted.
    if (auto relaunch = reinterpret_cast<RelaunchFn>(dlsym(lib, "RelaunchChromeBrowserWithNewCommandLineIfNeeded")))
      relaunch();
  }
  return rc;
}

}  // namespace engine
