// Small file-system calls the upper layers need in one Linux-specific form.
#pragma once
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

}  // namespace zv
