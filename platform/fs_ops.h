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

// What tells one content of a file from the next as the file system sees
// it: device, inode, size and modification time. A file rewritten through
// write_file_atomic gets a new inode each time, so an equal stamp means the
// same bytes.
struct file_stamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const file_stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
  }
};
// false (and *out untouched) when nothing readable stands at the path.
bool file_stamp_of(const std::string& path, file_stamp* out);

}  // namespace zv
