/*
 * Reads exact stamps of file-system entries and creates, renames and replaces files. The stamp
 * readers differ in how the entry is named and whether links are followed, but share fill_stamp(),
 * so their stamps can be compared with each other. Failures come back as errno values, except from
 * file_stamp_of(), which gives only true or false. No state is kept between calls.
 */
#include "platform/fs_ops.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

namespace zv {

namespace {

uint64_t ns_of(const struct statx_timestamp& t) {
  // 2 s and 5 ns become 2000000005.
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + t.tv_nsec;
}

void fill_stamp(const struct statx& sx, file_stamp* out) {
  if (S_ISREG(sx.stx_mode))
    out->kind = file_stamp::file;
  else if (S_ISDIR(sx.stx_mode))
    out->kind = file_stamp::folder;
  else if (S_ISLNK(sx.stx_mode))
    out->kind = file_stamp::link;
  else
    out->kind = file_stamp::other;
  out->mtime_ns = ns_of(sx.stx_mtime);
  out->ctime_ns = ns_of(sx.stx_ctime);
  out->size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
  out->ino = sx.stx_ino;
  // Major number in the high half, minor in the low: 8 and 1 give 0x800000001.
  out->dev = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
}

}  // namespace

int read_stamp(const char* path, file_stamp* out) {
  *out = file_stamp{};
  struct statx sx {};
  // A null path skips statx(), so errno would be stale; EINVAL is returned in its place.
  if (!path || statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return path ? errno : EINVAL;
  fill_stamp(sx, out);
  return 0;
}

int read_stamp_at(int dirfd, const char* name, file_stamp* out) {
  *out = file_stamp{};
  struct statx sx {};
  if (!name || statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return name ? errno : EINVAL;
  fill_stamp(sx, out);
  return 0;
}

int read_stamp_fd(int fd, file_stamp* out) {
  *out = file_stamp{};
  struct statx sx {};
  // The empty name with AT_EMPTY_PATH stamps the open file itself, even after it was renamed or
  // deleted.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) return errno;
  fill_stamp(sx, out);
  return 0;
}

int rename_noreplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Only these two say that the flag or the call is not supported; EEXIST and the rest are real
  // answers.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (lstat(to, &st) == 0) return EEXIST;
  if (rename(from, to) != 0) return errno;
  return 0;
}

int make_private_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  // The mode given to open() counts only for a new file, so one that already existed is narrowed
  // here. Its content stays, as nothing truncates it.
  const int rc = fchmod(fd, 0600) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

int write_file_atomic(const std::string& path, const std::string& text, unsigned mode) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (int err = make_dirs(path.substr(0, slash), 0700); err != 0) return err;
  // A name of its own per write: threads (the pull and the down-sync) and
  // other processes of the account rewrite the same files at once.
  std::string tmp = path + ".XXXXXX";
  // The temporary file must be in the target's folder, since rename() cannot cross file systems.
  // mkostemp() writes the chosen name back into tmp, which the later calls use.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  // The mode asked for, whatever the umask.
  if (fchmod(fd, mode) != 0) {
    const int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return err;
  }
  size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // write() may take only part of the text; the next round goes on from there.
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) unlink(tmp.c_str());
  return err;
}

bool file_stamp_of(const std::string& path, file_stamp* out) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) != 0) return false;
  *out = file_stamp{};
  fill_stamp(sx, out);
  return true;
}

}  // namespace zv
