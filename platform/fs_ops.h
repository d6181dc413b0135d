// Small file-system calls the upper layers need in one Linux-specific form.
#pragma once
#include <cstdint>
#include <string>

namespace zv {

// Makes the file private to its owner (mode 0600, whatever the umask),
// creating it empty when missing; a link is not followed. 0 or an errno
// value. For files the program keeps for itself: databases (their -wal and
// -shm files take the database's mode), cookies, logs, lists.
int make_private_file(const std::string& path);

// rename() that never replaces an existing target (EEXIST instead), as
// Windows renames folders. Falls back to a check and a plain rename() on
// file systems without RENAME_NOREPLACE. 0 or an errno value.
int rename_noreplace(const char* from, const char* to);

// Writes the whole file through a temporary sibling renamed into place, so
// a reader never sees half a file and a failed write keeps the old content.
// Missing folders are made (0700). The temporary file has a name of its
// own (writers at once never share one) and the file gets the mode
// whatever the umask. 0 or an errno value.
int write_file_atomic(const std::string& path, const std::string& text, unsigned mode = 0600);

// What the file system gives exactly for one entry, the entry itself (a
// link is never followed): the change test of the local side compares all
// of it, since whole-second times miss edits within a second.
struct file_stamp {
  enum kind_t : uint8_t { none, file, folder, link, other } kind = none;
  uint64_t mtime_ns = 0;  // since 1970
  uint64_t ctime_ns = 0;  // last status change (every write, chmod, rename, xattr)
  uint64_t size = 0;      // 0 for folders
  uint64_t ino = 0;
  uint64_t dev = 0;
  bool operator==(const file_stamp& o) const {
    return kind == o.kind && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && size == o.size && ino == o.ino &&
           dev == o.dev;
  }
  bool operator!=(const file_stamp& o) const { return !(*this == o); }
};
// 0 with the stamp, or an errno value (the stamp's kind then none).
int read_stamp(const char* path, file_stamp* out);
int read_stamp_fd(int fd, file_stamp* out);
// The stamp of the entry `name` of the folder open as dirfd (one name looked
// up, not a whole path).
int read_stamp_at(int dirfd, const char* name, file_stamp* out);
// The stamp of what a path names, links followed (a settings file read
// again only when it changed); false when nothing readable stands there.
bool file_stamp_of(const std::string& path, file_stamp* out);

}  // namespace zv
