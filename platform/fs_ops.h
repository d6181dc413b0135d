// Small file-system calls the upper layers need in one Linux-specific form.
#pragma once

namespace zv {

// rename() that never replaces an existing target (EEXIST instead), as
// Windows renames folders. Falls back to a check and a plain rename() on
// file systems without RENAME_NOREPLACE. 0 or an errno value.
int rename_noreplace(const char* from, const char* to);

}  // namespace zv
