/*
 * Moves items to the trash or deletes them for good. DeleteItem sends folders through
 * remove_directory to delete_tree_hard, which opens the parent and passes the last name to
 * delete_at; that recurses, each level working relative to the descriptor of the folder above. The
 * first entry that fails stops the walk and its Win32 code travels up, while entries already
 * removed stay removed.
 */
#include "file_win_trash.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file_win.h"
#include "log_line.h"
#include "path_rules.h"
#include "platform/trash.h"
#include "platform/win_errors.h"

namespace {

int win(int e) { return zv::win_error_from_errno(e); }

// Opens a folder entry of dirfd for listing, without following a link.
// A folder we may not list is given the owner's rights first.
int open_dir_at(int dirfd, const char* name, mode_t mode) {
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  // O_PATH needs no read right on the folder itself, so it yields a descriptor where the listing
  // open was refused.
  int pfd = openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pfd < 0) return -1;
  // chmod through the descriptor's own /proc name reaches this very folder
  // even if the entry is swapped for a link meanwhile.
  const std::string self = "/proc/self/fd/" + std::to_string(pfd);
  int rc = chmod(self.c_str(), (mode & 07777) | S_IRWXU);
  close(pfd);
  if (rc != 0) {
    // delete_at takes ENOENT and ENOTDIR to mean the entry changed, so a failed chmod must not
    // leave either in errno.
    errno = EACCES;
    return -1;
  }
  return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int delete_at(int dirfd, const char* name) {
  struct stat st {};
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return win(errno);
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0) == 0 ? 0 : win(errno);

  int fd = open_dir_at(dirfd, name, st.st_mode);
  if (fd < 0) {
    const int e = errno;
    if (e != ENOENT && e != ENOTDIR) return win(e);
    // The entry vanished or stopped being a folder after the fstatat. AT_REMOVEDIR cannot remove a
    // file or link that took its place.
    return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : win(errno);
  }
  // Mode 0500 lets the folder be listed but not emptied; it becomes 0700 here. A failure shows up
  // later, when an entry cannot be removed.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) fchmod(fd, (st.st_mode & 07777) | S_IRWXU);

  // Names first, then the deletes, so the listing is not changed under it.
  std::vector<std::string> names;
  // closedir closes the copy, leaving fd open for the deletes below.
  int list_fd = dup(fd);
  DIR* d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (!d) {
    const int e = errno;
    if (list_fd >= 0) close(list_fd);
    close(fd);
    return win(e);
  }
  // readdir returns null both at the end and on an error; only errno tells them apart.
  errno = 0;
  while (const dirent* ent = readdir(d)) {
    if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) names.emplace_back(ent->d_name);
  }
  const int list_err = errno;
  closedir(d);
  if (list_err) {
    close(fd);
    return win(list_err);
  }
  // The folder must be empty before its own unlinkat, and one descriptor stays open per level of
  // depth meanwhile.
  for (const std::string& n : names) {
    if (int e = delete_at(fd, n.c_str())) {
      close(fd);
      return e;
    }
  }
  close(fd);
  return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : win(errno);
}

}  // namespace

int utf8_MoveToTrash(const char* path) {
  if (!path) return zv::ERROR_INVALID_PARAMETER;
  LOG_TRACE("Move to Trash: %s", path);
  const int e = zv::trash_item(path);
  if (e == 0) return 0;
  if (e == ENOENT) return zv::ERROR_FILE_NOT_FOUND;
  const int res = win(e);
  LOG_ERROR("RDA (%s) failed, err=%i, res=%i, [%s], %i", path, e, res, zv::home_trash_dir().c_str(), 0);
  return res;
}

int delete_tree_hard(const char* path) {
  if (!path || !*path) return zv::ERROR_INVALID_PARAMETER;
  // "/a/b//" becomes parent "/a" and name "b", "/x" gives "/" and "x", and a bare "x" gives "."
  // and "x". "/" leaves an empty name and is refused.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t cut = p.rfind('/');
  const std::string parent = cut == std::string::npos ? "." : (cut == 0 ? "/" : p.substr(0, cut));
  const std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return zv::ERROR_INVALID_PARAMETER;
  int dirfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return win(errno);
  const int rc = delete_at(dirfd, name.c_str());
  close(dirfd);
  return rc;
}

void remove_directory(const char* path) {
  LOG_TRACE("started");
  if (!path) return;
  delete_tree_hard(path);
  if (utf8_IsDirectory(path)) LOG_ERROR("(%s) still exists", path);
}

int DeleteItem(const char* path) {
  if (!path) return zv::ERROR_INVALID_PARAMETER;
  struct stat st {};
  // lstat keeps a link to a folder out of this branch, so the link itself is unlinked.
  if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    remove_directory(path);
    if (!utf8_IsDirectory(path)) return 0;
    LOG_ERROR("Delete with FO_DELETE failed (%s), retry with unlink", path);
    // remove_directory returns no code, so this second pass also supplies the error to report.
    const int err = delete_tree_hard(path);
    if (err == 0) return 0;
    LOG_ERROR("Delete DIR failed, res=%i, err=%i (%s)", -1, err, path);
    return err;
  }
  // A file, a link (removed as a link) or nothing.
  if (utf8_unlink(path) == 0) return 0;
  const int err = win(errno);
  LOG_ERROR("Delete FILE failed, res=%i, err=%i (%s)", -1, err, path);
  return err;
}
