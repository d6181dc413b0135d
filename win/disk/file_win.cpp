/*
 * Carries out file operations on UTF-8 paths with Linux calls and reports failures in the
 * numbering Windows callers expect. Most functions return a result and leave errno, while folder
 * creation and renames also record an error per thread, which has to be read on that thread before
 * the next such operation resets it. utf8_fopen and utf8_stat try the name as given through their
 * "_1" forms and then once more in decomposed form. Stat results come from statx through two
 * shared fill helpers, one for full data and one for the bare entry. Renames go through
 * rename_one, which treats folders and files differently.
 */
#include "file_win.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "encoding.h"
#include "log_line.h"
#include "placing.h"
#include "platform/fs_ops.h"
#include "platform/proc_files.h"
#include "platform/unicode.h"
#include "platform/win_errors.h"

namespace {

// C run-time number, reset by rename_args_ok at the start of each rename.
thread_local int t_rename_err = 0;
thread_local int t_mkdir_err = 0;  // Win32 number

const char* const kSpecialFolderNames[] = {"Загрузки", "Загруженные файлы", "Hochgeladene Dateien"};

void fill_from_statx(const struct statx& sx, file_stat64* st) {
  st->mode = sx.stx_mode;
  // Folders have no size of their own (as the portal and the records see them).
  st->size = S_ISDIR(sx.stx_mode) ? 0 : static_cast<int64_t>(sx.stx_size);
  st->atime = sx.stx_atime.tv_sec;
  st->mtime = sx.stx_mtime.tv_sec;
  // The mask must be asked, since a file system without birth times leaves that field unfilled
  // even when it was requested.
  st->ctime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
}

// Part of the path before its last "/", or empty.
std::string parent_part(const char* path) {
  const char* slash = std::strrchr(path, '/');
  // Both "/name" and "name" give an empty text, which utf8_rename takes as no folder to create.
  return slash ? std::string(path, static_cast<size_t>(slash - path)) : std::string();
}

// A link to a folder is not a real folder here: rename_one moves such a link like a file, and
// utf8_rename runs the folder walk when the parent is one.
bool is_real_dir(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Folders never replace anything (Windows renames them without the
// replace flag); files replace files.
int rename_one(const char* from, const char* to) {
  if (is_real_dir(from)) return zv::rename_noreplace(from, to);
  // Both branches give 0 or a plain errno value; the callers translate it for their own records
  // and logs.
  return rename(from, to) == 0 ? 0 : errno;
}

}  // namespace

FILE* utf8_fopen_1(const char* path, const char* mode) {
  if (!path) {
    LOG_TRACE("Invalid parameter to utf8_fopen.");
    errno = EINVAL;
    return nullptr;
  }
  if (!mode) {
    LOG_ERROR("MBTWC2 error=%i", zv::ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return nullptr;
  }
  std::string m = mode;
  // "e" asks the C library for close-on-exec, so child programs do not inherit the descriptor.
  if (m.find('e') == std::string::npos) m += 'e';
  FILE* f = fopen(path, m.c_str());
  if (!f) {
    if (errno == EISDIR) errno = EACCES;
    return nullptr;
  }
  // Linux lets fopen open a folder for reading, so the open stream has to be checked as well.
  struct stat st {};
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(f);
    // Set after fclose, which may change errno itself.
    errno = EACCES;
    return nullptr;
  }
  return f;
}

FILE* utf8_fopen(const char* path, const char* mode) {
  FILE* f = utf8_fopen_1(path, mode);
  // A mode without "r" could create a second file under the decomposed name, so it gets no second
  // try; "r+" does.
  if (f || !path || !mode || !std::strchr(mode, 'r')) return f;
  const int first = errno;
  std::string nfd = utf8_normalize_nfd(path);
  // A name with nothing to decompose, such as plain ASCII, would only repeat the same call. An "é"
  // stored as C3 A9 becomes "e" plus CC 81 and is worth trying.
  if (nfd == path) return nullptr;
  f = utf8_fopen_1(nfd.c_str(), mode);
  // If the second name is missing too, the error of the caller's own name is reported; another
  // error of the second try stands.
  if (!f && errno == ENOENT) errno = first;
  return f;
}

std::string get_locking_app(const char* path) {
  if (!path) {
    log_plain("MBTWC9 error=%i\n", zv::ERROR_INVALID_PARAMETER);
    return std::string();
  }
  std::vector<zv::FileHolder> holders = zv::processes_holding(path);
  log_plain("RmGetList returned %d infos (%d needed)\n", static_cast<int>(holders.size()),
            static_cast<int>(holders.size()));
  std::string first;
  for (size_t i = 0; i < holders.size(); ++i) {
    log_plain("%d.strAppName = %s\n", static_cast<int>(i), holders[i].name.c_str());
    log_plain("%d.Process.dwProcessId = %d\n", static_cast<int>(i), holders[i].pid);
    // All holders are logged, but the result is the first name that is not empty.
    if (first.empty()) first = holders[i].name;
  }
  return first;
}

FILE* CreateFilePath(const char* path, int* err, std::string* locking_app) {
  if (err) *err = 0;
  create_parent_dirs(path);
  // Taken at once, because the next folder creation on this thread overwrites it.
  const int cld_err = t_mkdir_err;
  FILE* f = utf8_fopen_1(path, "w+b");
  if (f) return f;
  int e = zv::crt_errno(errno);
  log_plain("CreateFilePath error, FO=%s, err=%i, cld_err=%i\n", path ? path : "", e, cld_err);
  if (e == 13 && locking_app) *locking_app = get_locking_app(path);
  // The folder error explains the failure better: when a parent failed with 112 (disk full), the
  // caller gets 112 instead of the "not found" from opening. The lock holder was looked up before
  // this, so locking_app can be filled although err is no longer 13.
  if (cld_err > 0 && cld_err != 17 && cld_err != zv::ERROR_ALREADY_EXISTS) e = cld_err;
  if (err) *err = e;
  return nullptr;
}

namespace {

// Size, times and the folder bit of the entry itself (a link, not its target).
void fill_from_entry(const struct statx& sx, file_stat64* st) {
  file_stat64 own;
  fill_from_statx(sx, &own);
  st->size = own.size;
  st->atime = own.atime;
  st->mtime = own.mtime;
  st->ctime = own.ctime;
  // Permission and link bits are left out on purpose; 0x4000 is also the folder type in a full
  // mode, so one test serves both helpers.
  st->mode = S_ISDIR(sx.stx_mode) ? 0x4000 : 0;
}

}  // namespace

bool stat_from_attributes(const char* path, file_stat64* st) {
  struct statx sx {};
  if (!path || statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  fill_from_entry(sx, st);
  return true;
}

int utf8_stat_1(const char* path, file_stat64* st) {
  if (!path) {
    log_plain("MBTWC1s error=%i (%s)\n", zv::ERROR_INVALID_PARAMETER, "?");
    errno = EINVAL;
    return -1;
  }
  // A failed call then leaves time 0 instead of a value from an earlier use of the record.
  st->mtime = 0;
  // The entry itself first: one call answers for a path that is not there
  // (asked for every file before it is placed) and for anything but a link.
  struct statx sx {};
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return -1;
  if (!S_ISLNK(sx.stx_mode)) {
    fill_from_statx(sx, st);
    return 0;
  }
  // Kept because the next statx, which follows the link, reuses sx.
  const struct statx link = sx;
  if (statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    fill_from_statx(sx, st);
    return 0;
  }
  // A link to nothing is still an entry of its folder.
  const int e = errno;
  // Only a missing target falls back to the link's own data; other errors, such as a denied folder
  // on the way, are returned. A link whose own time is 0 is also reported as ENOENT.
  if (e == ENOENT) {
    fill_from_entry(link, st);
    if (st->mtime != 0) return 0;
  }
  errno = e;
  return -1;
}

int utf8_stat(const char* path, file_stat64* st) {
  if (utf8_stat_1(path, st) == 0) return 0;
  if (!path) return -1;
  const int first = errno;
  std::string nfd = utf8_normalize_nfd(path);
  if (nfd == path) return -1;
  if (utf8_stat_1(nfd.c_str(), st) == 0) return 0;
  // Same rule as in utf8_fopen: two missing names report the first error.
  if (errno == ENOENT) errno = first;
  return -1;
}

int file_fstat(int fd, file_stat64* st) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return -1;
  fill_from_statx(sx, st);
  return 0;
}

int utf8_CreateLongDirectory(const char* path) {
  t_mkdir_err = 0;
  if (!path || std::strcmp(path, "/") == 0) return 1;
  // The down-sync's own folders: the watcher drops their creation notices.
  const bool own = placing_dirs_active();
  // Announced before mkdir, since the watcher may see the new folder before the call returns.
  if (own) placing_dir_begin(path);
  if (mkdir(path, 0777) == 0) {
    LOG_TRACE("_CLD:%s", path);
    return 1;
  }
  // No folder came from this call, so the announcement is withdrawn.
  if (own) placing_dir_abandon(path);
  if (errno == EEXIST) return 0;
  t_mkdir_err = zv::win_error_from_errno(errno);
  log_plain("crdL2(%s) failed with %i\n", path, t_mkdir_err);
  return 0;
}

int utf8_mkdir(const char* path) {
  if (path && (path[0] == 0 || std::strcmp(path, "\\") == 0)) return 1;
  return utf8_CreateLongDirectory(path);
}

int create_parent_dirs_err(const char* path) {
  t_mkdir_err = 0;
  if (!path) return 0;
  const std::string p = path;
  // Starting at 1 skips the root slash. "/a/b/c.txt" makes "/a", then "/a/b", and never touches
  // "c.txt".
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    utf8_mkdir(p.substr(0, i).c_str());
    // No room or a read-only medium: no later folder can be made either.
    const int e = t_mkdir_err;
    if (e == 28 || e == 30 || e == zv::ERROR_DISK_FULL || e == zv::ERROR_WRITE_PROTECT) break;
  }
  // Each utf8_mkdir on a non-empty prefix resets the error, so a failure higher up is forgotten
  // once a deeper folder is made or already exists.
  return t_mkdir_err;
}

void create_parent_dirs(const char* path) { create_parent_dirs_err(path); }

// Starts a rename: clears the thread's rename error; false (with the error
// recorded) for a missing name.
static bool rename_args_ok(const char* from, const char* to) {
  t_rename_err = 0;
  if (from && to) return true;
  LOG_ERROR(from ? "MBTWC2r error=%i" : "MBTWC1r error=%i", zv::ERROR_INVALID_PARAMETER);
  t_rename_err = zv::ERROR_INVALID_PARAMETER;
  return false;
}

int utf8_rename(const char* from, const char* to) {
  if (!rename_args_ok(from, to)) return -1;
  const std::string parent = parent_part(to);
  // The check spares the folder walk for the usual rename into an existing folder. A failed
  // creation is not returned here; it shows as the failure of the rename that follows.
  if (!parent.empty() && !is_real_dir(parent.c_str())) {
    LOG_TRACE("Create local dir (%s)", parent.c_str());
    create_parent_dirs(to);
  }
  const int e = rename_one(from, to);
  if (e == 0) return 0;
  t_rename_err = zv::crt_errno(e);
  log_plain("Rename error=%i,%i, %s, %s\n", -1, zv::win_error_from_errno(e), from, to);
  // Logging may have changed errno, so the rename's own value is put back.
  errno = e;
  return -1;
}

int utf8_rename_file_nc(const char* from, const char* to) {
  if (!rename_args_ok(from, to)) return -1;
  const int e = rename_one(from, to);
  if (e == 0) return 0;
  t_rename_err = zv::crt_errno(e);
  log_plain("Rename (MoveFileEx) error=w%i,m%i, %s, %s\n", t_rename_err, zv::win_error_from_errno(e), from, to);
  errno = e;
  return -1;
}

// Gives 0 after a successful rename, as each rename clears the value first.
int get_rename_errno() { return t_rename_err; }

int utf8_unlink(const char* path) {
  if (!path) {
    LOG_ERROR("MBTWC1u error=%i", zv::ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return -1;
  }
  return unlink(path) == 0 ? 0 : -1;
}

int utf8_chsize(int fd, int64_t size) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  // ftruncate does not move the position, hence the seek. If the seek fails, the new length is
  // already in force.
  if (lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return -1;
  return 0;
}

int wutime(const char* path, const utime_times* times) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  struct timespec ts[2];
  if (times) {
    ts[0] = {static_cast<time_t>(times->actime), 0};
    ts[1] = {static_cast<time_t>(times->modtime), 0};
  }
  // With no times given, ts stays unset and must not be passed; a null pointer makes utimensat use
  // the current time.
  return utimensat(AT_FDCWD, path, times ? ts : nullptr, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int utf8_utime(const char* path, const utime_times* times) {
  if (!path) {
    log_plain("MBTWC1t error=%i\n", zv::ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return -1;
  }
  return wutime(path, times);
}

void utf8_set_ro(const char* path) {
  if (!path) return;
  struct stat st {};
  if (lstat(path, &st) != 0) {
    LOG_ERROR("set_ro(%s) failed, err=%i", path, zv::win_error_from_errno(errno));
    return;
  }
  // Links carry no permissions (and their target is not ours to change). A
  // folder's read-only attribute on Windows does not stop changes inside
  // it, while a folder without write bits would: folders stay as they are.
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return;
  // The mask drops the three write bits and keeps the rest, set-id and sticky bits included: 0644
  // becomes 0444, 0755 becomes 0555.
  if (chmod(path, st.st_mode & 07555) != 0)
    LOG_ERROR("set_ro(%s) failed, err=%i", path, zv::win_error_from_errno(errno));
}

bool utf8_is_readonly(const char* path) {
  if (!path) return false;
  struct stat st {};
  if (lstat(path, &st) != 0) {
    LOG_TRACE("is_readonly(%s) failed, err=%i", path, zv::win_error_from_errno(errno));
    return false;
  }
  // Only the owner's write bit counts, so 0444 is read-only and 0644 is not. Folders are judged
  // too, although utf8_set_ro leaves them alone. A path that cannot be examined answers false.
  return !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

std::string& utf8_normalize_nfc(std::string& text) {
  std::string out;
  // The result is built in a separate string, so text keeps its old value when normalisation
  // fails.
  if (zv::normalize_utf8(zv::NormForm::NFC, text, &out)) text = std::move(out);
  return text;
}

std::string utf8_normalize_nfd(const char* text) {
  if (!text) return std::string();
  std::string out;
  zv::normalize_utf8(zv::NormForm::NFD, text, &out);
  return out;
}

std::u16string try_normalization(int form, const std::u16string& text) {
  std::optional<std::string> u8 = wide_to_utf8(text);
  std::string normalized;
  std::optional<std::u16string> out;
  // A failure in either conversion or in the normalisation leaves out empty, and the input is
  // returned as it came. A form other than 2 is treated as NFC.
  if (u8 && zv::normalize_utf8(form == 2 ? zv::NormForm::NFD : zv::NormForm::NFC, *u8, &normalized))
    out = utf8_to_wide(normalized);
  if (!out) {
    LOG_TRACE("Error %d during normalization", 1113);  // no Unicode translation
    return text;
  }
  return *out;
}

bool is_special_folder_name(const char* path) {
  if (!path) return false;
  for (const char* name : kSpecialFolderNames)
    if (std::strstr(path, name)) return true;
  return false;
}
