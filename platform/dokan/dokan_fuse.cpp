// DokanMain over libfuse3's high-level API: the FUSE requests turned into the
// callback sequences of a Windows file system, and the mounts of this process
// with their unmount.
//
// Programs on the mount expect Linux semantics: every open shares read,
// write and delete with every other, so unlink and rename of an open file
// succeed (the open keeps its data), several writers may open a file, and
// an unlink or rename right after close() never waits for the release the
// kernel sends after close() has returned. No Windows share mode turns into
// EBUSY here.
//
// Invariants
// - A mount lives in g_mounts from the start of DokanMain until its request
//   loop has ended and its last open has been cleaned up; DokanMain takes it
//   out under g_mounts_mutex before it destroys the FUSE object, so a
//   DokanRemoveMountPoint that found it under that lock may still use it.
// - Every open made through the library is in its mount's `opens` until its
//   Cleanup and CloseFile have run (by release, by the path operation that
//   made it, or by DokanMain after the loop).
// - After fuse_loop_mt returns every request thread has been joined: the
//   Cleanup and CloseFile that DokanMain runs then are the last callbacks.
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/dokan/dokan.h"
#include "platform/dokan/dokan_internal.h"
#include "platform/unicode.h"

extern char** environ;

namespace {

// Request threads at most: a request that waits (an open whose file
// downloads) holds one, so there are enough for the rest of the mount to
// go on meanwhile.
constexpr ULONG kDefaultThreads = 64;
constexpr ULONG kDefaultUnit = 4096;
// Reads and writes of up to 1 MiB per request.
constexpr unsigned kMaxIo = 1u << 20;


struct dokan_mount;

struct dokan_open {
  DOKAN_FILE_INFO info{};
  dokan_mount* mount = nullptr;
  // Changed by a rename of the item or of a folder above it: under
  // mount->lock.
  std::string path;     // the FUSE path
  std::u16string name;  // the Windows name of path
  ACCESS_MASK access = 0;
  ULONG share = FILE_SHARE_ALL;
  // A listing in progress on this open (the kernel runs one at a time per
  // open folder).
  void* fill_buf = nullptr;
  fuse_fill_dir_t filler = nullptr;
};

struct dokan_mount {
  DOKAN_OPTIONS* options = nullptr;
  DOKAN_OPERATIONS* ops = nullptr;
  std::string mount_point;         // as given, made normal
  std::string kernel_mount_point;  // symbolic links resolved, as mountinfo shows it
  std::string source;
  unsigned dev_minor = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool trace = false;
  fuse* f = nullptr;
  // Under g_mounts_mutex.
  enum { MOUNTING, MOUNTED, ENDING } state = MOUNTING;
  bool cancel = false;
  // Under lock.
  std::mutex lock;
  std::set<dokan_open*> opens;
};

std::mutex g_mounts_mutex;
std::vector<dokan_mount*> g_mounts;

dokan_mount& current_mount() { return *static_cast<dokan_mount*>(fuse_get_context()->private_data); }

dokan_open* open_of(const fuse_file_info* fi) {
  return fi ? reinterpret_cast<dokan_open*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

void trace(const dokan_mount& m, const char* op, const std::string& path, int rc) {
  if (m.trace) dokan_say("%s %s -> %d", op, path.c_str(), rc);
}

// "/a/b" -> u"\a\b"; 0 or -errno for a name Windows cannot carry.
int windows_name(const std::string& path, std::u16string& out) {
  if (path.find('\\') != std::string::npos) return -EINVAL;
  auto wide = zv::utf8_to_wide(path);
  if (!wide) return -EILSEQ;
  for (char16_t& c : *wide)
    if (c == u'/') c = u'\\';
  if (wide->empty()) wide->push_back(u'\\');
  out = std::move(*wide);
  return 0;
}

int to_errno(NTSTATUS status) { return -dokan_errno_of(status); }

ACCESS_MASK spread_generic(ACCESS_MASK a) {
  if (a & GENERIC_READ) a |= FILE_GENERIC_READ;
  if (a & GENERIC_WRITE) a |= FILE_GENERIC_WRITE;
  if (a & GENERIC_EXECUTE) a |= FILE_GENERIC_EXECUTE;
  if (a & GENERIC_ALL) a |= FILE_ALL_ACCESS;
  return a;
}

// Enters the open into the mount's table.
void enter_open(dokan_mount& m, dokan_open& o) {
  o.mount = &m;
  o.access = spread_generic(o.access);
  std::lock_guard<std::mutex> lk(m.lock);
  m.opens.insert(&o);
}

void leave_open(dokan_mount& m, dokan_open& o) {
  std::lock_guard<std::mutex> lk(m.lock);
  m.opens.erase(&o);
}

std::u16string name_of(dokan_open& o) {
  std::lock_guard<std::mutex> lk(o.mount->lock);
  return o.name;
}

// ZwCreateFile for the open; an answer that reports an existing item opened
// by an "open or create" disposition is a success.
NTSTATUS create(dokan_mount& m, dokan_open& o, ULONG attributes, ULONG disposition, ULONG options) {
  if (!m.ops->ZwCreateFile) return STATUS_NOT_IMPLEMENTED;
  o.info.DokanOptions = m.options;
  o.info.DokanContext = reinterpret_cast<ULONG64>(&o);
  o.info.ProcessId = static_cast<ULONG>(fuse_get_context()->pid);
  o.info.IsDirectory = (options & FILE_DIRECTORY_FILE) ? 1 : 0;
  o.info.SynchronousIo = (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) ? 1 : 0;
  o.info.Nocache = (options & FILE_NO_INTERMEDIATE_BUFFERING) ? 1 : 0;
  DOKAN_IO_SECURITY_CONTEXT security{nullptr, o.access};
  const std::u16string name = name_of(o);  // a rename of a folder above may change it meanwhile
  NTSTATUS status =
      m.ops->ZwCreateFile(name.c_str(), &security, o.access, attributes, o.share, disposition, options, &o.info);
  if (status == STATUS_OBJECT_NAME_COLLISION &&
      (disposition == FILE_OPEN_IF || disposition == FILE_OVERWRITE_IF || disposition == FILE_SUPERSEDE))
    status = STATUS_SUCCESS;
  return status;
}

// Cleanup and CloseFile of an open that has been made; the open leaves the
// table first.
void close_open(dokan_mount& m, dokan_open& o) {
  leave_open(m, o);
  const std::u16string name = o.name;  // the open is out of the table: no rename changes it now
  if (m.ops->Cleanup) m.ops->Cleanup(name.c_str(), &o.info);
  if (m.ops->CloseFile) m.ops->CloseFile(name.c_str(), &o.info);
}

// An open for one operation: the open, the operation, Cleanup, CloseFile.
template <class Operation>
int path_operation(const char* what, const char* path, ACCESS_MASK access, ULONG share, ULONG attributes,
                   ULONG disposition, ULONG options, Operation&& operation) {
  dokan_mount& m = current_mount();
  dokan_open o;
  o.path = path;
  o.access = access;
  o.share = share;
  int rc = windows_name(o.path, o.name);
  if (rc != 0) {
    trace(m, what, o.path, rc);
    return rc;
  }
  enter_open(m, o);
  NTSTATUS status = create(m, o, attributes, disposition, options);
  if (status != STATUS_SUCCESS) {
    leave_open(m, o);
    trace(m, what, o.path, to_errno(status));
    return to_errno(status);
  }
  status = operation(o);
  close_open(m, o);
  rc = to_errno(status);
  trace(m, what, o.path, rc);
  return rc;
}

void stat_from_attributes(const dokan_mount& m, DWORD attributes, uint64_t size, const FILETIME& access,
                          const FILETIME& write, DWORD links, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  const bool dir = attributes & FILE_ATTRIBUTE_DIRECTORY;
  // Only the user who mounted reaches the mount: the modes are the owner's.
  st->st_mode = dir ? (S_IFDIR | 0700) : (S_IFREG | 0600);
  if (attributes & FILE_ATTRIBUTE_READONLY) st->st_mode &= ~0222;
  st->st_nlink = dir ? 2 : (links ? links : 1);
  st->st_uid = m.uid;
  st->st_gid = m.gid;
  st->st_size = static_cast<off_t>(size);
  st->st_blksize = 4096;
  st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
  st->st_atim = timespec_from_filetime(access);
  st->st_mtim = timespec_from_filetime(write);
  st->st_ctim = st->st_mtim;
}

uint64_t size_of(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

// --- FUSE operations ---------------------------------------------------------

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  dokan_mount& m = current_mount();
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->max_write = kMaxIo;
  conn->max_readahead = kMaxIo;
  cfg->use_ino = 0;
  cfg->hard_remove = 1;  // no ".fuse_hidden" renames of deleted open files
  // Cached pages stay while the item's time and size do, as the item is at
  // each open (a change behind the mount shows at the next open).
  cfg->auto_cache = 1;
  cfg->ac_attr_timeout_set = 1;
  cfg->ac_attr_timeout = 0;
  cfg->entry_timeout = 1.0;
  cfg->attr_timeout = 1.0;
  cfg->negative_timeout = 0;
  // Requests on an open file (reads, writes, ...) use the open, never the
  // path: the library need not build one for each.
  cfg->nullpath_ok = 1;
  if (m.ops->Mounted) {
    DOKAN_FILE_INFO info{};
    info.DokanOptions = m.options;
    m.ops->Mounted(&info);
  }
  return &m;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  dokan_mount& m = current_mount();
  if (!m.ops->GetFileInformation) return -ENOSYS;
  BY_HANDLE_FILE_INFORMATION data{};
  int rc;
  if (dokan_open* o = open_of(fi)) {
    const std::u16string name = name_of(*o);
    rc = to_errno(m.ops->GetFileInformation(name.c_str(), &data, &o->info));
  } else {
    rc = path_operation("getattr", path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_ALL, 0, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT, [&](dokan_open& o) {
                          return m.ops->GetFileInformation(name_of(o).c_str(), &data, &o.info);
                        });
  }
  if (rc != 0) return rc;
  stat_from_attributes(m, data.dwFileAttributes, size_of(data.nFileSizeHigh, data.nFileSizeLow),
                       data.ftLastAccessTime, data.ftLastWriteTime, data.nNumberOfLinks, st);
  return 0;
}

// Disposition of an open by its flags (O_TRUNC arrives with the open, as
// FUSE_CAP_ATOMIC_O_TRUNC asks).
ULONG disposition_of(int flags) {
  if (flags & O_CREAT) {
    if (flags & O_EXCL) return FILE_CREATE;
    return (flags & O_TRUNC) ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
  }
  return (flags & O_TRUNC) ? FILE_OVERWRITE : FILE_OPEN;
}

int open_file(const char* what, const char* path, mode_t mode, fuse_file_info* fi) {
  dokan_mount& m = current_mount();
  auto o = std::make_unique<dokan_open>();
  o->path = path;
  const int flags = fi->flags;
  switch (flags & O_ACCMODE) {
    case O_WRONLY: o->access = FILE_GENERIC_WRITE; break;
    case O_RDWR: o->access = FILE_GENERIC_READ | FILE_GENERIC_WRITE; break;
    default: o->access = FILE_GENERIC_READ; break;
  }
  if (flags & O_TRUNC) o->access |= FILE_WRITE_DATA;
  ULONG options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
  if (flags & (O_SYNC | O_DSYNC)) options |= FILE_WRITE_THROUGH;
  if (flags & O_DIRECT) options |= FILE_NO_INTERMEDIATE_BUFFERING;
  const ULONG attributes = (flags & O_CREAT) && !(mode & 0222) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  int rc = windows_name(o->path, o->name);
  if (rc != 0) {
    trace(m, what, o->path, rc);
    return rc;
  }
  enter_open(m, *o);
  o->info.WriteToEndOfFile = (flags & O_APPEND) ? 1 : 0;
  const NTSTATUS status = create(m, *o, attributes, disposition_of(flags), options);
  if (status != STATUS_SUCCESS) {
    leave_open(m, *o);
    trace(m, what, o->path, to_errno(status));
    return to_errno(status);
  }
  if (flags & O_DIRECT) fi->direct_io = 1;
  fi->fh = reinterpret_cast<uintptr_t>(o.release());
  trace(m, what, path, 0);
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) { return open_file("open", path, 0644, fi); }

int op_create(const char* path, mode_t mode, fuse_file_info* fi) { return open_file("create", path, mode, fi); }

int op_release(const char*, fuse_file_info* fi) {
  dokan_open* o = open_of(fi);
  if (!o) return 0;
  close_open(*o->mount, *o);
  delete o;
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  dokan_open* o = open_of(fi);
  dokan_mount& m = *o->mount;
  if (!m.ops->ReadFile) return -ENOSYS;
  DWORD got = 0;
  const std::u16string name = name_of(*o);
  const NTSTATUS status = m.ops->ReadFile(name.c_str(), buf, static_cast<DWORD>(size), &got, offset, &o->info);
  if (status == STATUS_END_OF_FILE) return 0;
  if (status != STATUS_SUCCESS) return to_errno(status);
  return static_cast<int>(got > size ? size : got);
}

int op_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  dokan_open* o = open_of(fi);
  dokan_mount& m = *o->mount;
  if (!m.ops->WriteFile) return -ENOSYS;
  DWORD put = 0;
  const std::u16string name = name_of(*o);
  const NTSTATUS status = m.ops->WriteFile(name.c_str(), buf, static_cast<DWORD>(size), &put, offset, &o->info);
  if (status != STATUS_SUCCESS) return to_errno(status);
  return static_cast<int>(put > size ? size : put);
}

// close() itself: Windows flushes nothing when a handle closes.
int op_flush(const char*, fuse_file_info*) { return 0; }

int op_fsync(const char*, int, fuse_file_info* fi) {
  dokan_open* o = open_of(fi);
  if (!o || !o->mount->ops->FlushFileBuffers) return 0;
  const std::u16string name = name_of(*o);
  return to_errno(o->mount->ops->FlushFileBuffers(name.c_str(), &o->info));
}

int op_opendir(const char* path, fuse_file_info* fi) {
  dokan_mount& m = current_mount();
  auto o = std::make_unique<dokan_open>();
  o->path = path;
  o->access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  o->share = FILE_SHARE_ALL;
  if (int rc = windows_name(o->path, o->name)) return rc;
  enter_open(m, *o);
  const NTSTATUS status = create(m, *o, 0, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  if (status != STATUS_SUCCESS) {
    leave_open(m, *o);
    trace(m, "opendir", o->path, to_errno(status));
    return to_errno(status);
  }
  fi->fh = reinterpret_cast<uintptr_t>(o.release());
  return 0;
}

int fill_find_data(WIN32_FIND_DATAW* data, DOKAN_FILE_INFO* info) {
  auto* o = reinterpret_cast<dokan_open*>(static_cast<uintptr_t>(info->DokanContext));
  if (!o || !o->filler || !data) return 1;
  size_t len = 0;
  while (len < MAX_PATH && data->cFileName[len]) ++len;
  const auto name = zv::wide_to_utf8(std::u16string_view(data->cFileName, len));
  // A name a Linux folder cannot show is left out.
  if (!name || name->empty() || name->find('/') != std::string::npos) return 0;
  struct stat st;
  stat_from_attributes(*o->mount, data->dwFileAttributes, size_of(data->nFileSizeHigh, data->nFileSizeLow),
                       data->ftLastAccessTime, data->ftLastWriteTime, 1, &st);
  return o->filler(o->fill_buf, name->c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) ? 1 : 0;
}

int op_readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  dokan_open* o = open_of(fi);
  dokan_mount& m = *o->mount;
  const std::u16string name = name_of(*o);
  o->fill_buf = buf;
  o->filler = filler;
  NTSTATUS status;
  if (m.ops->FindFiles)
    status = m.ops->FindFiles(name.c_str(), fill_find_data, &o->info);
  else if (m.ops->FindFilesWithPattern)
    status = m.ops->FindFilesWithPattern(name.c_str(), u"*", fill_find_data, &o->info);
  else
    status = STATUS_NOT_IMPLEMENTED;
  o->fill_buf = nullptr;
  o->filler = nullptr;
  return to_errno(status);
}

int op_releasedir(const char* path, fuse_file_info* fi) { return op_release(path, fi); }

int op_mkdir(const char* path, mode_t) {
  return path_operation("mkdir", path, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        FILE_ATTRIBUTE_NORMAL, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                        [](dokan_open&) { return STATUS_SUCCESS; });
}

// unlink and rmdir: delete access, DeleteOnClose, the check of the callback;
// Cleanup deletes.
int delete_item(const char* what, const char* path, bool folder) {
  dokan_mount& m = current_mount();
  const ULONG options = (folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE) | FILE_SYNCHRONOUS_IO_NONALERT;
  return path_operation(what, path, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_ALL, 0, FILE_OPEN,
                        options, [&](dokan_open& o) {
                          o.info.DeleteOnClose = 1;
                          auto check = folder ? m.ops->DeleteDirectory : m.ops->DeleteFile;
                          const NTSTATUS status =
                              check ? check(name_of(o).c_str(), &o.info) : STATUS_NOT_IMPLEMENTED;
                          if (status != STATUS_SUCCESS) o.info.DeleteOnClose = 0;
                          return status;
                        });
}

int op_unlink(const char* path) { return delete_item("unlink", path, false); }
int op_rmdir(const char* path) { return delete_item("rmdir", path, true); }

// After a rename every open of the item, or of something below a renamed
// folder, carries the new name.
void rename_opens(dokan_mount& m, const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lk(m.lock);
  for (dokan_open* o : m.opens) {
    std::string moved;
    if (o->path == from)
      moved = to;
    else if (o->path.size() > from.size() && o->path.compare(0, from.size(), from) == 0 && o->path[from.size()] == '/')
      moved = to + o->path.substr(from.size());
    else
      continue;
    std::u16string name;
    if (windows_name(moved, name) != 0) continue;
    o->path = std::move(moved);
    o->name = std::move(name);
  }
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  dokan_mount& m = current_mount();
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return -EINVAL;  // exchange, whiteout
  if (!m.ops->MoveFile) return -ENOSYS;
  const std::string target = to;
  if (target == from) return 0;
  std::u16string new_name;
  if (int rc = windows_name(target, new_name)) return rc;
  const BOOL replace = (flags & RENAME_NOREPLACE) ? FALSE : TRUE;
  const std::string source = from;
  return path_operation("rename", from, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_ALL, 0, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT, [&](dokan_open& o) {
                          const NTSTATUS status =
                              m.ops->MoveFile(name_of(o).c_str(), new_name.c_str(), replace, &o.info);
                          if (status == STATUS_SUCCESS) rename_opens(m, source, target);
                          return status;
                        });
}

DWORD attributes_of_mode(mode_t mode) { return (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY; }

// An item keeps one mode bit: read-only or not. A mode change is taken as
// vfat takes it when mounted with a umask of 077 (only the owner reaches
// this mount either): the group and other bits are neither kept nor
// refused, the owner's read and execute bits must stay as the item shows
// them, and the owner's write bit is kept as the read-only attribute;
// anything else (execute, setuid) is refused with EPERM, so that no
// program believes it changed what is not kept.
int mode_change_error(mode_t mode) {
  const mode_t perm = mode & 07777 & ~static_cast<mode_t>(077);
  if (perm & 07000) return EPERM;
  const mode_t shown = S_ISDIR(mode) ? 0500 : 0400;
  return (perm & 0500) == shown ? 0 : EPERM;
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  dokan_mount& m = current_mount();
  if (!m.ops->SetFileAttributes) return -ENOSYS;
  if (int err = mode_change_error(mode)) return -err;
  const DWORD attributes = attributes_of_mode(mode);
  if (dokan_open* o = open_of(fi)) {
    const std::u16string name = name_of(*o);
    return to_errno(m.ops->SetFileAttributes(name.c_str(), attributes, &o->info));
  }
  return path_operation("chmod", path, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_ALL, 0, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT, [&](dokan_open& o) {
                          return m.ops->SetFileAttributes(name_of(o).c_str(), attributes, &o.info);
                        });
}

// Items belong to the user who mounted: only a change to that owner works.
int op_chown(const char*, uid_t uid, gid_t gid, fuse_file_info*) {
  const dokan_mount& m = current_mount();
  const bool same_uid = uid == static_cast<uid_t>(-1) || uid == m.uid;
  const bool same_gid = gid == static_cast<gid_t>(-1) || gid == m.gid;
  return same_uid && same_gid ? 0 : -EPERM;
}

int op_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  dokan_mount& m = current_mount();
  if (!m.ops->SetFileTime) return -ENOSYS;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  FILETIME times[2];
  const FILETIME* given[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    if (tv && tv[i].tv_nsec == UTIME_OMIT) continue;
    times[i] = filetime_from_timespec(!tv || tv[i].tv_nsec == UTIME_NOW ? now : tv[i]);
    given[i] = &times[i];
  }
  if (dokan_open* o = open_of(fi)) {
    const std::u16string name = name_of(*o);
    return to_errno(m.ops->SetFileTime(name.c_str(), nullptr, given[0], given[1], &o->info));
  }
  return path_operation("utimens", path, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_ALL, 0, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT, [&](dokan_open& o) {
                          return m.ops->SetFileTime(name_of(o).c_str(), nullptr, given[0], given[1], &o.info);
                        });
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  dokan_mount& m = current_mount();
  if (!m.ops->SetEndOfFile) return -ENOSYS;
  if (dokan_open* o = open_of(fi)) {
    const std::u16string name = name_of(*o);
    return to_errno(m.ops->SetEndOfFile(name.c_str(), size, &o->info));
  }
  return path_operation("truncate", path, FILE_WRITE_DATA | SYNCHRONIZE, FILE_SHARE_ALL, 0, FILE_OPEN,
                        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                        [&](dokan_open& o) { return m.ops->SetEndOfFile(name_of(o).c_str(), size, &o.info); });
}

// Room for bytes is not set apart; a size can grow. So: the file grows to
// the end of the range (zero bytes), room without a new size is granted,
// and anything else (holes, ranges moved) is refused and changes nothing.
int op_fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  dokan_mount& m = current_mount();
  if (mode & ~FALLOC_FL_KEEP_SIZE) return -EOPNOTSUPP;
  if (offset < 0 || length <= 0) return -EINVAL;
  if (mode & FALLOC_FL_KEEP_SIZE) return 0;
  if (!m.ops->GetFileInformation || !m.ops->SetEndOfFile) return -EOPNOTSUPP;
  const auto grow = [&](dokan_open& o) {
    const std::u16string name = name_of(o);
    BY_HANDLE_FILE_INFORMATION data{};
    NTSTATUS status = m.ops->GetFileInformation(name.c_str(), &data, &o.info);
    if (status != STATUS_SUCCESS) return status;
    const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(length);
    if (end <= size_of(data.nFileSizeHigh, data.nFileSizeLow)) return STATUS_SUCCESS;
    return m.ops->SetEndOfFile(name.c_str(), static_cast<LONGLONG>(end), &o.info);
  };
  if (dokan_open* o = open_of(fi)) return to_errno(grow(*o));
  if (!path) return -EBADF;
  return path_operation("fallocate", path, FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_ALL, 0,
                        FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, grow);
}

int op_statfs(const char*, struct statvfs* st) {
  dokan_mount& m = current_mount();
  DOKAN_FILE_INFO info{};
  info.DokanOptions = m.options;
  info.ProcessId = static_cast<ULONG>(fuse_get_context()->pid);
  ULONGLONG available = 0, total = 0, free_bytes = 0;
  if (m.ops->GetDiskFreeSpace) {
    const NTSTATUS status = m.ops->GetDiskFreeSpace(&available, &total, &free_bytes, &info);
    if (status != STATUS_SUCCESS) return to_errno(status);
  }
  DWORD serial = 0, max_component = 255, fs_flags = 0;
  WCHAR volume[MAX_PATH + 1] = {};
  WCHAR fs_name[MAX_PATH + 1] = {};
  if (m.ops->GetVolumeInformation)
    m.ops->GetVolumeInformation(volume, MAX_PATH + 1, &serial, &max_component, &fs_flags, fs_name, MAX_PATH + 1,
                                &info);
  const ULONG unit = m.options->AllocationUnitSize ? m.options->AllocationUnitSize : kDefaultUnit;
  std::memset(st, 0, sizeof *st);
  st->f_bsize = unit;
  st->f_frsize = unit;
  st->f_blocks = total / unit;
  st->f_bfree = free_bytes / unit;
  st->f_bavail = available / unit;
  st->f_fsid = serial;
  st->f_namemax = max_component;
  return 0;
}

fuse_operations make_operations() {
  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.open = op_open;
  ops.create = op_create;
  ops.release = op_release;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.utimens = op_utimens;
  ops.truncate = op_truncate;
  ops.statfs = op_statfs;
  ops.fallocate = op_fallocate;
  return ops;
}

// --- mounts ------------------------------------------------------------------

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// The resolved form of a folder that may itself be a dead mount: its parent
// resolved, its own name kept.
std::string resolved_path(const std::string& normal) {
  const size_t slash = normal.rfind('/');
  const std::string parent = slash == 0 ? "/" : normal.substr(0, slash);
  char buf[PATH_MAX];
  if (!realpath(parent.c_str(), buf)) return normal;
  const std::string base = normal.substr(slash + 1);
  return std::string(buf) == "/" ? "/" + base : std::string(buf) + "/" + base;
}

bool same_mount_point(const std::string& point, const std::string& normal, const std::string& resolved) {
  return point == normal || point == resolved;
}

bool run_fusermount(const std::string& point) {
  const char* argv[] = {"fusermount3", "-u", "-z", "-q", point.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ends a FUSE mount at once: its connection is aborted (open files end
// with an error, the request loop ends), then it leaves the tree.
bool force_unmount(const std::string& point, unsigned dev_minor) {
  if (geteuid() == 0) {
    if (umount2(point.c_str(), MNT_FORCE) == 0) return true;
    return umount2(point.c_str(), MNT_DETACH) == 0;
  }
  if (dev_minor != 0) {
    const std::string abort = "/sys/fs/fuse/connections/" + std::to_string(dev_minor) + "/abort";
    const int fd = open(abort.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!write(fd, "1", 1);
      close(fd);
    }
  }
  return run_fusermount(point);
}

bool folder_is_empty(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return false;
  bool empty = true;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

// DOKAN_SUCCESS when a mount may be made at the folder, else the reason.
int check_mount_point(const std::string& point, const std::string& resolved) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    dokan_say("/dev/fuse: %s (FUSE is missing or not allowed)", strerror(errno));
    return DOKAN_DRIVER_INSTALL_ERROR;
  }
  std::vector<mount_entry> mounts;
  read_mounts(mounts);
  for (const mount_entry& e : mounts) {
    if (!same_mount_point(e.mount_point, point, resolved)) continue;
    const pid_t owner = mount_owner(e);
    if (e.fstype == DOKAN_FSTYPE && owner > 0 && owner != getpid() && alive(owner))
      dokan_say("mount point %s is busy: the drive of process %d is mounted there", point.c_str(), owner);
    else
      dokan_say("mount point %s is busy: %s is mounted there", point.c_str(), e.fstype.c_str());
    return DOKAN_MOUNT_POINT_ERROR;
  }
  struct stat st;
  if (stat(point.c_str(), &st) != 0) {
    dokan_say("mount point %s: %s", point.c_str(), strerror(errno));
    return DOKAN_MOUNT_POINT_ERROR;
  }
  if (!S_ISDIR(st.st_mode)) {
    dokan_say("mount point %s is not a folder", point.c_str());
    return DOKAN_MOUNT_POINT_ERROR;
  }
  if (!folder_is_empty(point)) {
    dokan_say("mount point %s is not empty", point.c_str());
    return DOKAN_MOUNT_POINT_ERROR;
  }
  return DOKAN_SUCCESS;
}

void remove_mount(dokan_mount* m) {
  std::lock_guard<std::mutex> lk(g_mounts_mutex);
  for (auto it = g_mounts.begin(); it != g_mounts.end(); ++it)
    if (*it == m) {
      g_mounts.erase(it);
      break;
    }
}

// The kernel's device of the mount (0:minor), from mountinfo.
bool find_device(const dokan_mount& m, unsigned* major, unsigned* minor) {
  std::vector<mount_entry> mounts;
  read_mounts(mounts);
  for (const mount_entry& e : mounts)
    if (e.fstype == DOKAN_FSTYPE && e.source == m.source && e.mount_point == m.kernel_mount_point) {
      *major = e.dev_major;
      *minor = e.dev_minor;
      return true;
    }
  return false;
}

// Sequential reads ask for as much as one request carries: the kernel
// starts a mount with a read-ahead of 128 KiB, which only its owner (root)
// may raise. Best effort.
void widen_read_ahead(unsigned major, unsigned minor) {
  const std::string knob =
      "/sys/class/bdi/" + std::to_string(major) + ":" + std::to_string(minor) + "/read_ahead_kb";
  const int fd = open(knob.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const std::string kib = std::to_string(kMaxIo / 1024);
  (void)!write(fd, kib.data(), kib.size());
  close(fd);
}

// Runs the request loop of a mounted file system; afterwards ends the opens
// the kernel never released (their connection was aborted).
void serve(dokan_mount& m) {
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, m.options->ThreadCount ? m.options->ThreadCount : kDefaultThreads);
  fuse_loop_cfg_set_clone_fd(config, 0);
  const int rc = fuse_loop_mt(m.f, config);
  fuse_loop_cfg_destroy(config);
  if (rc != 0 && m.trace) dokan_say("request loop ended with %d", rc);
  {
    std::lock_guard<std::mutex> lk(g_mounts_mutex);
    m.state = dokan_mount::ENDING;
  }
  std::vector<dokan_open*> left;
  {
    std::lock_guard<std::mutex> lk(m.lock);
    left.assign(m.opens.begin(), m.opens.end());
  }
  for (dokan_open* o : left) {
    close_open(m, *o);
    delete o;
  }
  if (m.ops->Unmounted) {
    DOKAN_FILE_INFO info{};
    info.DokanOptions = m.options;
    m.ops->Unmounted(&info);
  }
}

}  // namespace

extern "C" {

int DokanMain(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations) {
  if (!options || !operations) return DOKAN_ERROR;
  if (options->Version < DOKAN_MINIMUM_COMPATIBLE_VERSION || options->Version > DOKAN_VERSION) {
    dokan_say("version %u is not supported (%u to %u)", options->Version, DOKAN_MINIMUM_COMPATIBLE_VERSION,
              DOKAN_VERSION);
    return DOKAN_VERSION_ERROR;
  }
  if (!options->MountPoint || !options->MountPoint[0]) {
    dokan_say("no mount point");
    return DOKAN_DRIVE_LETTER_ERROR;
  }
  const auto text = zv::wide_to_utf8(options->MountPoint);
  if (!text) {
    dokan_say("the mount point is not valid text");
    return DOKAN_DRIVE_LETTER_ERROR;
  }
  auto m = std::make_unique<dokan_mount>();
  m->options = options;
  m->ops = operations;
  m->mount_point = normal_path(*text);
  m->kernel_mount_point = resolved_path(m->mount_point);
  char resolved[PATH_MAX];
  if (realpath(m->mount_point.c_str(), resolved)) m->kernel_mount_point = resolved;
  m->source = std::string(DOKAN_SUBTYPE) + ":" + std::to_string(getpid());
  m->uid = getuid();
  m->gid = getgid();
  m->trace = options->Options & (DOKAN_OPTION_DEBUG | DOKAN_OPTION_STDERR);

  {
    std::lock_guard<std::mutex> lk(g_mounts_mutex);
    for (const dokan_mount* other : g_mounts)
      if (other->mount_point == m->mount_point || other->kernel_mount_point == m->kernel_mount_point) {
        dokan_say("mount point %s is busy: this process mounts it already", m->mount_point.c_str());
        return DOKAN_MOUNT_POINT_ERROR;
      }
    if (int rc = check_mount_point(m->mount_point, m->kernel_mount_point)) return rc;
    g_mounts.push_back(m.get());
  }

  std::string mount_options = "fsname=" + m->source + ",subtype=" + DOKAN_SUBTYPE;
  if (options->Options & DOKAN_OPTION_WRITE_PROTECT) mount_options += ",ro";
  const char* argv[] = {"dokan1", "-o", mount_options.c_str(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  const fuse_operations ops = make_operations();
  m->f = fuse_new(&args, &ops, sizeof ops, m.get());
  fuse_opt_free_args(&args);
  if (!m->f) {
    dokan_say("the FUSE library refused to start");
    remove_mount(m.get());
    return DOKAN_START_ERROR;
  }
  if (fuse_mount(m->f, m->kernel_mount_point.c_str()) != 0) {
    dokan_say("mount at %s failed", m->mount_point.c_str());
    remove_mount(m.get());
    fuse_destroy(m->f);
    return DOKAN_MOUNT_ERROR;
  }
  unsigned major = 0;
  if (find_device(*m, &major, &m->dev_minor)) widen_read_ahead(major, m->dev_minor);
  bool cancelled;
  {
    std::lock_guard<std::mutex> lk(g_mounts_mutex);
    cancelled = m->cancel;
    m->state = cancelled ? dokan_mount::ENDING : dokan_mount::MOUNTED;
  }
  if (!cancelled) serve(*m);
  // Taken out of the list before the FUSE object goes (see the header).
  remove_mount(m.get());
  fuse_unmount(m->f);
  fuse_destroy(m->f);
  return DOKAN_SUCCESS;
}

BOOL DokanRemoveMountPoint(LPCWSTR MountPoint) {
  if (!MountPoint) return FALSE;
  const auto text = zv::wide_to_utf8(MountPoint);
  if (!text || text->empty()) return FALSE;
  const std::string normal = normal_path(*text);
  const std::string resolved = resolved_path(normal);
  {
    std::unique_lock<std::mutex> lk(g_mounts_mutex);
    for (dokan_mount* m : g_mounts) {
      if (!same_mount_point(m->mount_point, normal, resolved) &&
          !same_mount_point(m->kernel_mount_point, normal, resolved))
        continue;
      if (m->state == dokan_mount::MOUNTING) {
        m->cancel = true;  // DokanMain unmounts as soon as the mount is made
        return TRUE;
      }
      if (m->state == dokan_mount::ENDING) return TRUE;
      m->state = dokan_mount::ENDING;
      fuse_session_exit(fuse_get_session(m->f));
      const std::string point = m->kernel_mount_point;
      const unsigned minor = m->dev_minor;
      lk.unlock();
      return force_unmount(point, minor) ? TRUE : FALSE;
    }
  }
  // Not a mount of this process: only one that nobody serves any more.
  std::vector<mount_entry> mounts;
  if (!read_mounts(mounts)) return FALSE;
  for (const mount_entry& e : mounts) {
    if (e.fstype != DOKAN_FSTYPE || !same_mount_point(e.mount_point, normal, resolved)) continue;
    const pid_t owner = mount_owner(e);
    if (owner > 0 && owner != getpid() && alive(owner)) return FALSE;
    return force_unmount(e.mount_point, e.dev_minor) ? TRUE : FALSE;
  }
  return FALSE;
}

BOOL DokanRemoveMountPointEx(LPCWSTR MountPoint, BOOL) { return DokanRemoveMountPoint(MountPoint); }

BOOL DokanNotifyUpdate(LPCWSTR FilePath) {
  if (!FilePath) return FALSE;
  const auto text = zv::wide_to_utf8(FilePath);
  if (!text || text->empty()) return FALSE;
  std::string path = *text;
  for (char& c : path)
    if (c == '\\') c = '/';
  path = normal_path(path);
  std::lock_guard<std::mutex> lk(g_mounts_mutex);
  for (dokan_mount* m : g_mounts) {
    if (m->state != dokan_mount::MOUNTED) continue;
    for (const std::string* point : {&m->mount_point, &m->kernel_mount_point}) {
      if (path.size() <= point->size() || path.compare(0, point->size(), *point) != 0 || path[point->size()] != '/')
        continue;
      // The kernel forgets the item's attributes and pages; the next use
      // asks again.
      return fuse_invalidate_path(m->f, path.c_str() + point->size()) == 0 ? TRUE : FALSE;
    }
  }
  return FALSE;
}

BOOL DokanUnmount(WCHAR DriveLetter) {
  const WCHAR point[] = {DriveLetter, u':', 0};
  return DokanRemoveMountPoint(point);
}

BOOL DokanGetMountPointList(DOKAN_CONTROL* list, ULONG length, BOOL, ULONG* nbRead) {
  if (nbRead) *nbRead = 0;
  std::vector<mount_entry> mounts;
  if (!read_mounts(mounts)) return FALSE;
  ULONG n = 0;
  for (const mount_entry& e : mounts) {
    if (e.fstype != DOKAN_FSTYPE) continue;
    if (list && n < length) {
      DOKAN_CONTROL& c = list[n];
      std::memset(&c, 0, sizeof c);
      const auto point = zv::utf8_to_wide(e.mount_point);
      const auto device = zv::utf8_to_wide(e.source);
      if (point) point->copy(c.MountPoint, std::min<size_t>(point->size(), 4095));
      if (device) device->copy(c.DeviceName, std::min<size_t>(device->size(), 63));
      c.SessionId = static_cast<ULONG>(mount_owner(e));
    }
    ++n;
  }
  if (nbRead) *nbRead = std::min(n, length);
  return TRUE;
}

}  // extern "C"
