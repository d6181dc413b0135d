// Starting another program (the ShellExecute stand-in): an argument vector
// through posix_spawnp, never a shell, so no part of a file name can become
// a command or an option of a shell.
#pragma once
#include <string>
#include <vector>

namespace zv {

// Starts argv[0] (searched on PATH) with the arguments and returns at once;
// the child is reaped in the background. 0, or an errno value (EINVAL for
// an empty vector).
int spawn_detached(const std::vector<std::string>& argv);

}  // namespace zv
