// Which processes hold a file open (the Restart Manager stand-in): a scan of
// /proc/<pid>/fd. Processes that cannot be read (gone, or another user's)
// are skipped. And whether a process is there at all.
#pragma once
#include <string>
#include <vector>

namespace zv {

struct FileHolder {
  int pid = 0;
  std::string name;  // /proc/<pid>/comm
};

// Holders of the file, in process-id order; each process once.
std::vector<FileHolder> processes_holding(const std::string& path);

// A process with this id is there (of any user; one that has ended but is
// not yet reaped counts).
bool process_exists(int pid);

// The image name of a running process (the process list's entry): the file
// name of its executable, else its /proc/<pid>/comm name. Empty when there
// is no such process or it cannot be read.
std::string process_image_name(int pid);

}  // namespace zv
