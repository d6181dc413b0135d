// Per-user folders, from HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME and TMPDIR (read at each call, so a test can point them at
// a temporary home). No function here creates anything unless it says so.
#pragma once
#include <string>

namespace zv {

std::string home_dir();     // $HOME, else the password database entry
std::string config_home();  // $XDG_CONFIG_HOME or ~/.config
std::string data_home();    // $XDG_DATA_HOME or ~/.local/share
std::string cache_home();   // $XDG_CACHE_HOME or ~/.cache
std::string temp_dir();     // $TMPDIR or /tmp, without a trailing "/"

// The application-data folder of the desktop suite:
// <config home>/Zelvan/Desktop/3.0 (the roaming "Zelvan/Desktop/3.0").
std::string app_data_dir();

// The folder of the running program (its executable), without a trailing
// "/"; empty when it cannot be read.
std::string program_dir();

// Creates a folder and its missing parents with the given mode (the mode
// applies to the folders created here). Returns 0 or an errno value.
int make_dirs(const std::string& path, unsigned mode = 0700);

}  // namespace zv
