/*
 * Takes a kernel write lease on one regular file through a read-only descriptor, or, where no
 * lease can be had, accepts the file after a walk over /proc finds no writer. FileLease::take()
 * drops what it held, opens and checks the file, then records descriptor, device and inode, which
 * still_at() later compares with what a path names. The descriptor doubles as the held flag:
 * release() and the moves rest on -1 meaning nothing held. The SIGIO handling is process-wide and
 * settled once, at the first take().
 */
#include "platform/file_lease.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zv {
namespace {

void lease_break_noticed(int) {}

// A lease break must not end the process: SIGIO gets a handler that does
// nothing, unless someone already handles or ignores it.
void catch_lease_breaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // A handler set with SA_SIGINFO sits in the same storage as sa_handler, so the flag is tested
    // too.
    if (sigaction(SIGIO, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) return;
    struct sigaction sa {};
    sa.sa_handler = lease_break_noticed;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGIO, &sa, nullptr);
  });
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The access mode of one descriptor from /proc/<pid>/fdinfo/<fd>; -1 when
// it cannot be read.
int fd_access_mode(const std::string& pid, const char* fd) {
  const std::string p = "/proc/" + pid + "/fdinfo/" + fd;
  const int f = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return -1;
  char buf[512];
  const ssize_t n = read(f, buf, sizeof buf - 1);
  close(f);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* flags = strstr(buf, "flags:");
  if (!flags) return -1;
  // The value is octal: "flags: 0100002" masked with O_ACCMODE leaves 2, which is O_RDWR.
  return static_cast<int>(strtol(flags + 6, nullptr, 8) & O_ACCMODE);
}

}  // namespace

// The member defaults have set fd_ to -1 by now, so the release() inside the assignment does
// nothing.
FileLease::FileLease(FileLease&& o) noexcept { *this = std::move(o); }

FileLease& FileLease::operator=(FileLease&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    kernel_ = o.kernel_;
    dev_ = o.dev_;
    ino_ = o.ino_;
    // The source must forget the descriptor, or its destructor would close the one that moved
    // here.
    o.fd_ = -1;
  }
  return *this;
}

int FileLease::take(const std::string& path) {
  release();
  catch_lease_breaks();
  // Non-blocking: a lease of another process makes the open fail at once
  // instead of waiting for its break.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
  struct stat sb {};
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    const int e = S_ISDIR(sb.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return e;
  }
  if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    kernel_ = true;
  } else {
    const int e = errno;
    // These three errnos mean that no lease can be had here, and only they lead on to the scan.
    // Any other one is final.
    if (e != EINVAL && e != EACCES && e != ENOLCK) {
      close(fd);
      return e == EBUSY ? EAGAIN : e;
    }
    // No leases here: nobody may hold it open for writing.
    if (file_open_for_writing(path, fd)) {
      close(fd);
      return EAGAIN;
    }
    kernel_ = false;
  }
  fd_ = fd;
  dev_ = sb.st_dev;
  ino_ = sb.st_ino;
  return 0;
}

void FileLease::release() {
  if (fd_ < 0) return;
  // A lease belongs to the open file, not to one descriptor number: a forked child's copy would
  // keep it alive after close() alone.
  if (kernel_) fcntl(fd_, F_SETLEASE, F_UNLCK);
  close(fd_);
  fd_ = -1;
  kernel_ = false;
}

// With lstat() a link placed at the path counts as a different file, even one that points to the
// leased file.
bool FileLease::still_at(const std::string& path) const {
  struct stat sb {};
  return fd_ >= 0 && lstat(path.c_str(), &sb) == 0 && sb.st_dev == dev_ && sb.st_ino == ino_;
}

bool file_open_for_writing(const std::string& path, int except_fd) {
  struct stat target {};
  if (stat(path.c_str(), &target) != 0) return false;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (!found) {
    const dirent* p = readdir(proc);
    if (!p) break;
    if (!all_digits(p->d_name)) continue;
    const std::string pid = p->d_name;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* d = opendir(fd_dir.c_str());
    if (!d) continue;
    while (const dirent* e = readdir(d)) {
      if (!all_digits(e->d_name)) continue;
      // Descriptor numbers repeat across processes, so the exception needs the process id to match
      // as well.
      if (pid == self && std::atoi(e->d_name) == except_fd) continue;
      struct stat sb {};
      // stat() goes through the /proc entry to the open file itself, so a file opened under
      // another hard-linked name is matched too.
      if (stat((fd_dir + "/" + e->d_name).c_str(), &sb) != 0 || sb.st_dev != target.st_dev ||
          sb.st_ino != target.st_ino)
        continue;
      const int mode = fd_access_mode(pid, e->d_name);
      if (mode == O_WRONLY || mode == O_RDWR) {
        found = true;
        break;
      }
    }
    closedir(d);
  }
  closedir(proc);
  return found;
}

}  // namespace zv
