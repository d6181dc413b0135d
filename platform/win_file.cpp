/*
 * Carries out Win32-style file and folder calls with POSIX ones. A handle is a plain descriptor
 * that lives from create_file to close_file, and reads and writes carry their own offset, so its
 * file position plays no part. Folders and metadata-only opens yield O_PATH descriptors, which
 * serve for information and times but not for data. Each public call finishes through ok or fail,
 * which keeps the thread's last error in step with the outcome.
 */
#include "platform/win_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unicode.h"
#include "platform/volume.h"
#include "platform/win_errors.h"

namespace zv {
namespace {

// One of these bits is enough to ask for a readable descriptor. Execute rights count as reading,
// and GENERIC_ALL is in both masks, so it opens for reading and writing.
constexpr ACCESS_MASK kRead = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE | GENERIC_EXECUTE;
constexpr ACCESS_MASK kWrite = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

// Takes an errno value, not a Win32 number, and returns the translated error after recording it.
int fail(int e) { return set_last_error_from_errno(e); }
int ok() {
  set_last_error(0);
  return 0;
}

// A file is read-only when no one has a write bit: 0444 is, 0644 is not. Folders report the
// directory flag alone, whatever their mode.
DWORD attributes_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  DWORD a = FILE_ATTRIBUTE_ARCHIVE;
  if ((st.st_mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

void split(uint64_t v, DWORD* high, DWORD* low) {
  *high = static_cast<DWORD>(v >> 32);
  *low = static_cast<DWORD>(v & 0xFFFFFFFFu);
}

// Birth time where the file system keeps it, else the modification time.
timespec creation_time(int dirfd, const char* path, int flags, const struct stat& st) {
  struct statx sx {};
  // statx can succeed without supplying a birth time, so the returned mask has to be checked too.
  if (statx(dirfd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    return timespec{static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
  return st.st_mtim;
}

bool fill_find_data(const std::string& name, const struct stat& st, const timespec& created, WIN32_FIND_DATAW* out) {
  const auto wide = utf8_to_wide(name);
  // The name must be valid UTF-8 and shorter than MAX_PATH units, which leaves room for the
  // closing zero.
  if (!wide || wide->size() >= MAX_PATH) return false;
  // The zero fill also ends the name, since copy below adds no terminator, and gives folders a
  // size of 0.
  std::memset(out, 0, sizeof *out);
  out->dwFileAttributes = attributes_of(st);
  out->ftCreationTime = filetime_from_timespec(created);
  out->ftLastAccessTime = filetime_from_timespec(st.st_atim);
  out->ftLastWriteTime = filetime_from_timespec(st.st_mtim);
  if (!S_ISDIR(st.st_mode)) split(static_cast<uint64_t>(st.st_size), &out->nFileSizeHigh, &out->nFileSizeLow);
  wide->copy(out->cFileName, wide->size());
  return true;
}

}  // namespace

int create_file(const std::string& path, ACCESS_MASK access, DWORD disposition, DWORD flags_and_attributes,
                file_handle* out, bool* existed) {
  *out = NO_FILE;
  if (existed) *existed = false;
  const bool read = access & kRead;
  bool write = access & kWrite;
  if (disposition == TRUNCATE_EXISTING && !write) return fail(EACCES);  // Windows asks for write access
  // For data opens, O_NOFOLLOW makes a symbolic link in the last place fail with ELOOP. The
  // metadata-only open further down gets the link itself instead.
  int flags = O_CLOEXEC | O_NOFOLLOW;
  if (read && write)
    flags |= O_RDWR;
  else if (write)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  if (flags_and_attributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
  // Matters only when the open creates the file, and the process umask narrows it further.
  const mode_t mode = (flags_and_attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;

  // stat follows links, so a link to a folder takes the folder branch as well.
  struct stat st {};
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    // Folders open only with backup semantics, never for data.
    if (!(flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) || write) return fail(EACCES);
    if (disposition == CREATE_NEW) return fail(EEXIST);
    if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) return fail(EACCES);
    // O_PATH needs no read permission on the folder itself and gives a descriptor that fstat
    // accepts.
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    if (existed && disposition == OPEN_ALWAYS) *existed = true;
    *out = fd;
    return ok();
  }
  switch (disposition) {
    // O_EXCL makes the check and the creation one step: an existing name fails with EEXIST.
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    case OPEN_EXISTING: break;
    default: return fail(EINVAL);
  }
  // Attributes, delete or nothing: a descriptor for metadata only, unless
  // the item has to be made or emptied.
  if (!read && !write && !(flags & (O_CREAT | O_TRUNC))) flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
  const int fd = open(path.c_str(), flags, mode);
  if (fd < 0) return fail(errno);
  // Reported only for the two dispositions that accept both a present and a missing file;
  // otherwise it stays false.
  if (existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS)) *existed = exists;
  *out = fd;
  return ok();
}

int close_file(file_handle h) {
  if (h < 0) return fail(EBADF);
  return close(h) == 0 ? ok() : fail(errno);
}

int read_file(file_handle h, void* buffer, DWORD length, uint64_t offset, DWORD* done) {
  *done = 0;
  size_t total = 0;
  // Repeats after short reads until the request is filled or the file ends. Asking for 100 bytes
  // at offset 950 of a 1000-byte file gives 50, then 0: success with *done = 50. On an error *done
  // stays 0, even if earlier rounds delivered bytes.
  while (total < length) {
    const ssize_t n = pread(h, static_cast<char*>(buffer) + total, length - total, static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      // A handle without read access: Windows refuses with access denied.
      return fail(errno == EBADF && fcntl(h, F_GETFD) >= 0 ? EACCES : errno);
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  *done = static_cast<DWORD>(total);
  return ok();
}

int write_file(file_handle h, const void* buffer, DWORD length, uint64_t offset, DWORD* done) {
  *done = 0;
  size_t total = 0;
  while (total < length) {
    const ssize_t n =
        pwrite(h, static_cast<const char*>(buffer) + total, length - total, static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      *done = static_cast<DWORD>(total);
      // EBADF on a descriptor that fcntl still knows means it was not opened for writing; a closed
      // one stays an invalid handle.
      return fail(errno == EBADF && fcntl(h, F_GETFD) >= 0 ? EACCES : errno);
    }
    total += static_cast<size_t>(n);
  }
  *done = static_cast<DWORD>(total);
  return ok();
}

int file_size(file_handle h, uint64_t* size) {
  struct stat st {};
  if (fstat(h, &st) != 0) return fail(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return ok();
}

// fsync answers EBADF for an O_PATH descriptor, which is reported as access denied.
int flush_file(file_handle h) { return fsync(h) == 0 ? ok() : fail(errno == EBADF ? EACCES : errno); }

int set_end_of_file(file_handle h, uint64_t size) {
  // ftruncate uses EBADF or EINVAL for a descriptor not open for writing, so both become access
  // denied. Growing the file fills the new part with zeros.
  return ftruncate(h, static_cast<off_t>(size)) == 0 ? ok() : fail(errno == EBADF || errno == EINVAL ? EACCES : errno);
}

int file_information(file_handle h, BY_HANDLE_FILE_INFORMATION* out) {
  struct stat st {};
  if (fstat(h, &st) != 0) return fail(errno);
  std::memset(out, 0, sizeof *out);
  out->dwFileAttributes = attributes_of(st);
  // The empty path with AT_EMPTY_PATH makes statx examine the descriptor itself.
  out->ftCreationTime = filetime_from_timespec(creation_time(h, "", AT_EMPTY_PATH, st));
  out->ftLastAccessTime = filetime_from_timespec(st.st_atim);
  out->ftLastWriteTime = filetime_from_timespec(st.st_mtim);
  uint32_t serial = 0;
  // A volume without a readable serial does not fail the call; the field stays 0.
  if (fd_volume_serial(h, &serial) == 0) out->dwVolumeSerialNumber = serial;
  if (!S_ISDIR(st.st_mode)) split(static_cast<uint64_t>(st.st_size), &out->nFileSizeHigh, &out->nFileSizeLow);
  out->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  split(static_cast<uint64_t>(st.st_ino), &out->nFileIndexHigh, &out->nFileIndexLow);
  return ok();
}

int set_file_time(file_handle h, const FILETIME* creation, const FILETIME* last_access, const FILETIME* last_write) {
  (void)creation;
  timespec times[2];
  // A time passed as null keeps UTIME_OMIT, which leaves the stored one as it is. Creation time is
  // ignored, as Linux has no call to set it.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (last_access) times[0] = timespec_from_filetime(*last_access);
  if (last_write) times[1] = timespec_from_filetime(*last_write);
  // An O_PATH descriptor changes through its /proc link; utimensat with
  // AT_EMPTY_PATH is not accepted for it.
  const std::string self = "/proc/self/fd/" + std::to_string(h);
  return utimensat(AT_FDCWD, self.c_str(), times, 0) == 0 ? ok() : fail(errno);
}

DWORD file_attributes(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    fail(errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  // Clears the last error, so a caller can tell a good answer from an earlier failure.
  ok();
  return attributes_of(st);
}

int set_file_attributes(const std::string& path, DWORD attributes) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return fail(errno);
  // lstat does not follow links, so links and folders end here: success, with nothing changed.
  if (!S_ISREG(st.st_mode)) return ok();
  // Setting read-only drops all three write bits (0664 becomes 0444); clearing it restores only
  // the owner's (0444 becomes 0644).
  const mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & 07555) : (st.st_mode | S_IWUSR);
  // Without a change chmod is skipped, which would fail for a file of another owner.
  if ((mode & 07777) == (st.st_mode & 07777)) return ok();
  return chmod(path.c_str(), mode & 07777) == 0 ? ok() : fail(errno);
}

int create_directory(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 ? ok() : fail(errno); }

int delete_file(const std::string& path) { return unlink(path.c_str()) == 0 ? ok() : fail(errno); }

int remove_directory(const std::string& path) { return rmdir(path.c_str()) == 0 ? ok() : fail(errno); }

int find_files(const std::string& folder, std::vector<WIN32_FIND_DATAW>& out) {
  out.clear();
  const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A missing folder is reported as path not found (3), not file not found (2).
  if (dfd < 0) return fail(errno == ENOENT || errno == ENOTDIR ? ENOTDIR : errno);
  // On success the stream owns dfd: closedir closes it, and until then it serves the fstatat
  // calls. On failure it must be closed here, with errno saved first.
  DIR* d = fdopendir(dfd);
  if (!d) {
    const int e = errno;
    close(dfd);
    return fail(e);
  }
  // Entries come in the order of the file system, "." and ".." included where it returns them.
  while (const dirent* e = readdir(d)) {
    struct stat st {};
    // Tries the target of a link first, then the link itself, so dangling links are still listed.
    // An entry that fails both, such as one just deleted, is left out.
    if (fstatat(dfd, e->d_name, &st, 0) != 0 && fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    WIN32_FIND_DATAW data;
    // Names that do not fit the record are skipped, and the listing still succeeds.
    if (fill_find_data(e->d_name, st, creation_time(dfd, e->d_name, 0, st), &data)) out.push_back(data);
  }
  closedir(d);
  return ok();
}

int find_file(const std::string& path, WIN32_FIND_DATAW* out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fail(errno);
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // For a single file such a name is an error; EILSEQ has no Win32 row, so callers get
  // ERROR_GEN_FAILURE.
  if (!fill_find_data(name, st, creation_time(AT_FDCWD, path.c_str(), 0, st), out)) return fail(EILSEQ);
  return ok();
}

}  // namespace zv
