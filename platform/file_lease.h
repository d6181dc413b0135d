// Write leases (fcntl F_SETLEASE, F_WRLCK): proof that no other descriptor
// of a file is open, held while the program replaces, renames or deletes it.
//
// The lease is taken over a read-only descriptor of our own. The kernel
// refuses it (EAGAIN) while any other descriptor of the file is open, in
// this process or another; once held, a process that opens the file waits
// until we let go (at most the kernel's lease-break time), so nobody starts
// writing while we act. Hold it only for the few calls of one operation.
//
// The kernel tells a holder that an open waits with a signal (SIGIO unless
// F_SETSIG names another), whose default action ends the process: the
// first lease installs a do-nothing handler for SIGIO when nothing else
// handles it (a handler, unlike an ignored signal, is not inherited by the
// programs the process starts).
//
// Where the file system or the file's owner allows no lease (EINVAL,
// EACCES), a scan of /proc for descriptors open for writing stands in; a
// reader is then no obstacle.
#pragma once
#include <sys/types.h>

#include <string>

namespace zv {

class FileLease {
 public:
  FileLease() = default;
  ~FileLease() { release(); }
  FileLease(const FileLease&) = delete;
  FileLease& operator=(const FileLease&) = delete;
  FileLease(FileLease&& o) noexcept;
  FileLease& operator=(FileLease&& o) noexcept;

  // Takes the lease on the regular file at path (a link is not followed).
  // 0 held; EAGAIN another descriptor is open (or a lease of another
  // process is there); ENOENT no such file; EISDIR, ELOOP or EINVAL not a
  // regular file; another errno when the file cannot be opened.
  int take(const std::string& path);
  // Lets go (idempotent). Programs waiting to open the file go on.
  void release();

  bool held() const { return fd_ >= 0; }
  // Our read-only descriptor of the leased file (-1 when none): the bytes
  // can be read under the lease.
  int fd() const { return fd_; }
  // True when the lease came from the kernel, false when the /proc scan
  // stood in.
  bool kernel_lease() const { return kernel_; }
  // The path still names the leased file (same device and inode): nothing
  // was renamed over it since the lease was taken.
  bool still_at(const std::string& path) const;

 private:
  int fd_ = -1;
  bool kernel_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Other descriptors open for writing on the file at path, in any process
// we can read (our own descriptor `except_fd` of this process left out).
// For file systems without leases.
bool file_open_for_writing(const std::string& path, int except_fd = -1);

}  // namespace zv
