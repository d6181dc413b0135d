/*
 * Tries on a folder what synchronising it needs and turns the first failure into a folder_problem
 * with its errno. The stages run in order, each only after the one before succeeded: stat, full
 * listing, access check, trial inotify watch. The watch goes away with its descriptor, so nothing
 * outlives the call.
 */
#include "platform/folder_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zv {

folder_problem check_folder(const std::string& path, int* err) {
  int e = 0;
  folder_problem p = FOLDER_OK;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    e = errno;
    p = e == ENOENT ? FOLDER_MISSING : (e == ENOTDIR ? FOLDER_NOT_FOLDER : FOLDER_UNREADABLE);
    if (p == FOLDER_NOT_FOLDER) e = 0;
  } else if (!S_ISDIR(st.st_mode)) {
    p = FOLDER_NOT_FOLDER;
  } else if (DIR* d = opendir(path.c_str())) {
    // Listed; entered too (search permission: what opening a name in it
    // needs).
    errno = 0;
    while (readdir(d) != nullptr) {
    }
    // readdir() returns null at the end and on error alike; errno, cleared before the loop, tells
    // which, and closedir() could overwrite it.
    e = errno;
    closedir(d);
    if (e == 0 && faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0) e = errno;
    if (e != 0) p = FOLDER_UNREADABLE;
  } else {
    e = errno;
    p = FOLDER_UNREADABLE;
  }
  if (p == FOLDER_OK) {
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
      e = errno;
      p = FOLDER_UNWATCHABLE;
    } else {
      if (inotify_add_watch(fd, path.c_str(), IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVE | IN_ONLYDIR) < 0) {
        e = errno;
        p = FOLDER_UNWATCHABLE;
      }
      close(fd);
    }
  }
  if (err) *err = e;
  return p;
}

}  // namespace zv
