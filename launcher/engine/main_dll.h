// Loading the engine's main library at run time and running its entry.
//
// The library is "libchrome.so" in the version folder beside the executable
// ("<exe folder>/<version>/"), else beside the executable. Its exports:
//   int  ChromeMain(int argc, const char** argv);
//   void RelaunchChromeBrowserWithNewCommandLineIfNeeded(void);   (optional)
// A library that cannot be loaded, or that lacks ChromeMain, ends the launch
// with RESULT_CODE_MISSING_DATA.
#pragma once
#include <string>
#include <vector>

namespace engine {

constexpr const char* kEngineVersion = "151.0.7922.168";
constexpr const char* kMainLibraryName = "libchrome.so";
constexpr int RESULT_CODE_MISSING_DATA = 7;

// Folder of the running executable; empty when it cannot be read.
std::string ExecutableDir();

// Where the main library is looked for first and second.
std::string MainLibraryPath(const std::string& exe_dir);

// Loads the library and runs ChromeMain with the argument vector; for the
// browser process the relaunch check runs afterwards. ChromeMain's result,
// or RESULT_CODE_MISSING_DATA with the reason in *error.
int LaunchMainDll(const std::vector<std::string>& argv, bool browser_process, std::string* error);

}  // namespace engine
