/*
 * Answers from /proc and kill() which processes have a file open, whether a process id is in use
 * and what a process is called. processes_holding() resolves the path once, tests each numeric
 * entry of /proc with holds() and names the matches with read_comm(). Processes come and go during
 * the walk, so the list is a snapshot.
 */
#include "platform/proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace zv {
namespace {

// Process folders and descriptors have purely numeric names; this turns away ".", ".." and entries
// such as "self".
bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

std::string read_link(const std::string& p) {
  char buf[4096];
  ssize_t n = readlink(p.c_str(), buf, sizeof buf);
  // A result that fills the buffer may have been cut short, so 4096 bytes count as unreadable.
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string read_comm(const std::string& pid) {
  int fd = open(("/proc/" + pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return std::string();
  std::string s(buf, static_cast<size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

bool holds(const std::string& pid, const std::string& target) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  DIR* d = opendir(fd_dir.c_str());
  if (!d) return false;
  bool found = false;
  while (const dirent* e = readdir(d)) {
    if (!all_digits(e->d_name)) continue;
    // The kernel shows the opened file's absolute path with links resolved, which is why the
    // target has to come from realpath().
    if (read_link(fd_dir + "/" + e->d_name) == target) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

std::vector<FileHolder> processes_holding(const std::string& path) {
  std::vector<FileHolder> out;
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return out;
  const std::string target = real;
  std::free(real);
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (const dirent* e = readdir(proc)) {
    if (!all_digits(e->d_name) || !holds(e->d_name, target)) continue;
    std::string name = read_comm(e->d_name);
    if (name.empty()) continue;  // ended meanwhile
    out.push_back({std::atoi(e->d_name), name});
  }
  closedir(proc);
  std::sort(out.begin(), out.end(), [](const FileHolder& a, const FileHolder& b) { return a.pid < b.pid; });
  return out;
}

// Signal 0 only checks and delivers nothing; EPERM means the process is there but belongs to
// someone else. Ids of 0 and below would address process groups.
bool process_exists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::string process_image_name(int pid) {
  if (pid <= 0) return std::string();
  const std::string id = std::to_string(pid);
  // A deleted executable reads as "<path> (deleted)"; comm still names it.
  const std::string exe = read_link("/proc/" + id + "/exe");
  // "/usr/bin/foo" has its last slash at 8, so the name starts at 9: "foo".
  if (!exe.empty() && exe.find(" (deleted)") == std::string::npos) return exe.substr(exe.rfind('/') + 1);
  return read_comm(id);
}

}  // namespace zv
