/*
 * Takes a file lock for the life of the process and tells a refused caller who holds it.
 * hold_instance_lock() locks without waiting, writes its process id and keeps the descriptor in
 * g_held, from which nothing is removed. g_mutex covers the whole call, so of several threads
 * asking for one path the first takes the lock and the others find it in the map.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/paths.h"

namespace zv {
namespace {

// Reads of the holder's id while the holder has locked but not yet written
// it: a few milliseconds at most.
constexpr int kHolderReads = 20;
constexpr useconds_t kHolderReadPauseUs = 5000;

std::mutex g_mutex;
std::map<std::string, int> g_held;  // path -> descriptor, open until the process ends

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

int holder_of(const std::string& path) {
  // At most 20 reads with 5 ms pauses, about 100 ms, before the holder is given as unknown (0).
  for (int i = 0; i < kHolderReads; ++i) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    char buf[32] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    const long pid = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    if (pid > 0) return static_cast<int>(pid);
    usleep(kHolderReadPauseUs);
  }
  return 0;
}

}  // namespace

int hold_instance_lock(const std::string& path, int* holder) {
  if (holder) *holder = 0;
  std::lock_guard lk(g_mutex);
  // flock() treats a second open of the file as a rival even within one process, so a repeated
  // call would be refused by our own lock.
  if (g_held.count(path)) return 0;
  const std::string folder = parent_of(path);
  if (!folder.empty()) {
    if (const int err = make_dirs(folder, 0700)) return err;
  }
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno == EAGAIN ? EWOULDBLOCK : errno;
    close(fd);
    if (err == EWOULDBLOCK && holder) *holder = holder_of(path);
    return err;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // The file is emptied only once the lock is won; truncating at open() would wipe the holder's
  // id.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno ? errno : EIO;
    close(fd);
    return err;
  }
  g_held[path] = fd;
  return 0;
}

}  // namespace zv
