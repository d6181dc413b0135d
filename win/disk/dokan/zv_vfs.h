// zv_vfs: the on-demand drive. The `mount` command mounts the portal drive
// through the Dokan-style library (libdokan1.so, bound at run time by name)
// and serves every file-system request from the cache folder, a plain
// folder whose tree mirrors the drive.
//
// Process-wide state (one drive per process): the account and the files
// database are published by the start-up before the tasks start; the
// mount-point buffer is written by the drive task before it registers the
// console control handler and mounts; the library's entry points are bound
// once by InitDokanImports. Everything is only read afterwards.
//
// Threads: the drive task blocks in DokanMain while the library runs the
// callbacks on its own threads, concurrently (several at once for one
// open); the main thread runs the keep-local loop, sends the unsent copies
// again and takes the stop signals. Transfers lock only their own paths
// (vfs_path_lock): a download blocks the opens of that file, never the
// drive; downloads run several at once, at most VFS_DOWNLOAD_SLOTS.
//
// What the drive knows of each cached copy (not sent yet, open for
// writing, in transfer, held operations) lives in vfs_copies.h; every road
// here that replaces, deletes or moves a copy asks it first.
//
// Paths: a drive path is the library's file name (UTF-16, "\"-separated).
// Its server path is the UTF-8 form with "/" separators (the files
// database key); its cache path is the cache folder joined with the server
// path; its user path is the mount point joined with the server path.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dokan/dokan.h"
#include "platform/win_file.h"
#include "vfs_copies.h"

struct Account;
struct db_env;
struct item_parts;
struct task_record;

// --- drive start-up, mount and unmount ----------------------------------------

// Pauses of the drive (through the clock seam).
constexpr uint64_t VFS_TASK_START_PAUSE_MS = 1000;
constexpr uint64_t VFS_TASK_END_PAUSE_MS = 1000;
constexpr uint64_t VFS_SYNC_PAUSE_MS = 5000;
// The library's request time-out used while a file downloads on open.
constexpr ULONG VFS_REQUEST_TIMEOUT_MS = 300000;
// An open waits for a running pull pass in steps of VFS_PULL_POLL_MS, at
// most VFS_PULL_WAIT_MAX_MS; a pass that outlasted that bound keeps no
// later open waiting.
constexpr uint64_t VFS_PULL_POLL_MS = 100;
constexpr uint64_t VFS_PULL_WAIT_MAX_MS = 5000;
// Room for the message of a download on open.
constexpr size_t VFS_DOWNLOAD_MESSAGE_SIZE = 300000;
// How long the process found to be the file manager is taken to be it.
constexpr uint64_t VFS_EXPLORER_CACHE_MS = 5000;
// Access of an open that touches data (generic read, write and execute,
// read, write and append data, execute): only these fetch a file.
constexpr ACCESS_MASK VFS_DATA_ACCESS = 0xE0000027;
// Access of an open that needs the item's copy in the cache: its data, or
// a change of its attributes or times (touch, chmod).
constexpr ACCESS_MASK VFS_COPY_ACCESS = VFS_DATA_ACCESS | FILE_WRITE_ATTRIBUTES;

// The mount point when the command line names none: a folder in the
// user's home, made when missing.
constexpr const char* VFS_DEFAULT_MOUNT_FOLDER = "ZelvoraDrive";
std::string vfs_default_mount_point();

// The `mount` command: argv = program, server, login, password, "mount"
// [, mount point]. Its exit code: 0 after the drive was unmounted in
// order; 2 without the library; the files database's error; 22 for a
// usage error; 1 to 7 when the mount failed (the library's result without
// its sign: 3 no FUSE, 6 a mount point that is missing, busy or not empty);
// the error of a cache folder that cannot be made.
int mount_main(int argc, const char* const* argv);
int vfs_main1(int argc, const char* const* argv);

// Binds the library's twelve entry points; 0, or 2 when it cannot be
// loaded. Entry points the library lacks stay null and are never called.
int InitDokanImports();

struct dokan_imports {
  DokanMain_fn Main = nullptr;
  DokanUnmount_fn Unmount = nullptr;
  DokanRemoveMountPoint_fn RemoveMountPoint = nullptr;
  DokanRemoveMountPointEx_fn RemoveMountPointEx = nullptr;
  DokanIsNameInExpression_fn IsNameInExpression = nullptr;
  DokanVersion_fn Version = nullptr;
  DokanDriverVersion_fn DriverVersion = nullptr;
  DokanResetTimeout_fn ResetTimeout = nullptr;
  DokanOpenRequestorToken_fn OpenRequestorToken = nullptr;
  DokanGetMountPointList_fn GetMountPointList = nullptr;
  DokanMapKernelToUserCreateFileFlags_fn MapKernelToUserCreateFileFlags = nullptr;
  DokanNtStatusFromWin32_fn NtStatusFromWin32 = nullptr;
  // Bound when the library has it: the kernel forgets what it keeps of an
  // item the drive replaced behind its back.
  DokanNotifyUpdate_fn NotifyUpdate = nullptr;
};
// A cached copy replaced behind the kernel's back (a download over an
// older copy): its cached size, times and pages go.
void vfs_notify_update(const std::string& server_path);
extern dokan_imports g_dokan;

// The drive's process-wide state.
Account* vfs_account();
db_env* vfs_db();
void vfs_publish(Account* account, db_env* db);
// The mount point handed to the library (set by the drive task).
std::u16string vfs_mount_point_buffer();
void vfs_set_mount_point_buffer(const std::u16string& mount_point);

// The lock of the transfers of some paths: a download into the cache, an
// upload, a delete or a rename of a path excludes those of the same path,
// of a folder above it and of an item below it, on other threads; the
// thread that holds it may take it again (as the Windows critical section
// it stands in for). It is held across a portal request only for the path
// the request is about.
class vfs_path_lock {
 public:
  explicit vfs_path_lock(const std::string& path);
  vfs_path_lock(const std::string& a, const std::string& b);
  // Does not wait: held() tells whether it was taken.
  struct try_tag {};
  vfs_path_lock(const std::string& path, try_tag);
  ~vfs_path_lock();
  vfs_path_lock(const vfs_path_lock&) = delete;
  vfs_path_lock& operator=(const vfs_path_lock&) = delete;
  bool held() const { return held_; }

 private:
  std::vector<std::string> paths_;
  bool held_ = false;
};

// Downloads into the cache at once, at most.
constexpr int VFS_DOWNLOAD_SLOTS = 6;
// How long a download on open may take to fail (its retries and waits, as
// the wait scale makes them, at least VFS_DOWNLOAD_BOUND_MIN_MS; a transfer
// that makes progress goes on): the open then answers EIO, and the next
// open tries again.
constexpr uint64_t VFS_DOWNLOAD_BOUND_MS = 30000;
constexpr uint64_t VFS_DOWNLOAD_BOUND_MIN_MS = 2000;
// The same bound for an upload (at a close or a retry): one that keeps
// failing gives up its waits and stays unsent for the next try, so that
// its path's lock is never held for long across a failing portal.
constexpr uint64_t VFS_UPLOAD_BOUND_MS = 30000;
// One download slot, held while a download runs.
class vfs_download_slot {
 public:
  vfs_download_slot();
  ~vfs_download_slot();
  vfs_download_slot(const vfs_download_slot&) = delete;
  vfs_download_slot& operator=(const vfs_download_slot&) = delete;
};

// The drive task: mounts and blocks in DokanMain; afterwards reports the
// outcome to the desktop application and runs the orderly stop (unless a
// stop is already running). record->context: the mount-point text
// (std::string).
void VfsTask(task_record* record);
void VfsTaskStop(void* context, int32_t status);
// The keep-local loop on the main thread (record->context: the Account);
// returns once the process stops.
void VfsSyncTask(task_record* record);

// The DokanMain result of the drive task (DOKAN_SUCCESS until it returned).
int vfs_mount_result();

// "Unmounting: <text>", then the library's unmount of that mount point.
void vfs_unmount(const std::string& mount_point);
// The outcome notices ("disk_message"): an ended mount, a failed one.
void MOK(const std::string& mount_point);
void MERR(int code, const char* message, const std::string& mount_point);
// The console control handler: unmounts for Ctrl-C, Ctrl-Break, close,
// logoff and shutdown, and answers TRUE for them.
int vfs_ctrl_handler(int event);

NTSTATUS MirrorMounted(DOKAN_FILE_INFO* info);
NTSTATUS MirrorUnmounted(DOKAN_FILE_INFO* info);

// The NTSTATUS of a Win32 error, through the library.
NTSTATUS vfs_status(int win32);

// --- cache folder, cache paths and cache deletion -------------------------------

// Largest cache path in UTF-16 units, terminator included.
constexpr size_t VFS_CACHE_PATH_UNITS = 33000;

// The cache path of a drive path ("\"-separated; "/" here). False when
// there is no cache folder or the path does not fit VFS_CACHE_PATH_UNITS.
bool GetFilePath(std::u16string& out, LPCWSTR FileName);
// The cache path of a server path: the cache folder itself for "", the
// cache folder and "/" for "/", else the cache folder followed by the path.
// Empty when there is no cache folder or the path is no plain record path
// (an empty, "." or ".." segment, a control character): nothing outside
// the cache folder is ever named.
std::string vfs_cache_path(const std::string& server_path);
// The deletions keep every cached file whose content is not on the portal:
// one that vfs_copy_keep names (not sent yet, open, in transfer), or one
// that differs from the
// record's remote side (no live remote side, another size, or written
// after the portal's version), such as a file made or changed on the drive
// and not uploaded yet. Each kept file is logged "Kept in cache (<why>):
// <path>"; a folder that still holds one stays too.
//
// Deletes the cached copy of a path ("" = the whole cache folder, the
// folder itself when nothing had to stay). Always 0.
int vfs_delete_cache(const std::string& server_path);
// Frees the space of a cached file, or of every file and folder below a
// cached folder (the folder stays). Always 0.
int vfs_delete_cache2(const std::string& server_path);
void ed_del_file(const std::string& path, uint64_t* counter);
void ed_del_dir(const std::string& path, uint64_t* counter);
// Why a cached file must stay ("" when it may go).
std::string vfs_copy_must_stay(const std::string& cache_path);

// What the rest of the program asks of the drive (vfs_copies.h: the RPC
// words, the web server's messages, the orderly stop, the portal's renames
// and deletes); set by the start-up, cleared at its end.
void vfs_publish_hooks();
void vfs_clear_hooks();
// ZvrAlwaysKeep and ZvrFreeUpSpace: the keep-local subscription of a path,
// added; or removed, and the path's cached copies freed.
int vfs_keep_local(const std::string& server_path);
int vfs_unkeep_local(const std::string& server_path);
// Whether a drive path (UTF-8, "/"-separated) has a copy in the cache.
bool is_cached(const std::string& path);

// --- per-open context -----------------------------------------------------------

// One open of the drive, in DOKAN_FILE_INFO.Context. Every context is in
// one process-wide table: a rename on the drive (through any open) or by
// the portal changes the paths of every context of the item and of the
// items below it, so that a close works on the current name.
struct ZvFileCtx {
  zv::file_handle handle = zv::NO_FILE;
  std::atomic<uint32_t> write_count{0};
  // The first write of the open marked the copy unsent (vfs_copies.h).
  std::atomic<bool> marked{false};
  // The paths change with renames: read them through ZvGetServerPath and
  // ZvGetCachePath (or ctx_paths), which copy them under the table's lock.
  std::string cache_path;   // empty: unknown
  std::string server_path;  // empty: unknown
  bool counted = false;      // counted by vfs_copy_opened
  bool writer = false;       // counted as an open that may write
  bool unlinked = false;     // the item was deleted while open: nothing is sent
  // Set by a rename through this open.
  std::string new_cache_path;
  std::string new_server_path;
};
// The context's paths, copied under the table's lock.
void ctx_paths(const ZvFileCtx& ctx, std::string* server_path, std::string* cache_path);

ZvFileCtx* ZvInitCtx(DOKAN_FILE_INFO* info, LPCWSTR FileName);
void ZvSetHandle(DOKAN_FILE_INFO* info, zv::file_handle handle);
zv::file_handle ZvGetHandle(DOKAN_FILE_INFO* info, const char* caller, int line);
std::string ZvGetServerPath(DOKAN_FILE_INFO* info, LPCWSTR FileName, const char* caller, int line);
std::string ZvGetCachePath(DOKAN_FILE_INFO* info, LPCWSTR FileName, const char* caller, int line);
void ZvSetNewPath(DOKAN_FILE_INFO* info, LPCWSTR NewFileName);
std::string ZvGetServerNewPath(DOKAN_FILE_INFO* info);
std::string ZvGetCacheNewPath(DOKAN_FILE_INFO* info);
void ZvDirtyCtx(DOKAN_FILE_INFO* info);
void ZvCloseCtx(DOKAN_FILE_INFO* info, const char* caller, int line);
// Whether the ignore list holds the server path (or its form below the
// synchronised folder).
bool IsBlacklisted(const std::string& server_path);
// The user path of a server path: the mount point followed by the path.
std::string vfs_mount_path(const std::string& server_path);

// The server path of a drive path: UTF-8 in NFC, "/" separators; empty
// when the name is not valid UTF-16.
std::string vfs_server_path(LPCWSTR FileName);
// A drive path with its names in NFC, the one Unicode form the drive and
// the portal compare names in.
std::u16string vfs_nfc_name(LPCWSTR FileName);
// The drive path of a server path ("\"-separated UTF-16).
std::u16string vfs_server_path_wide(const std::string& server_path);
// Marks the open as one that may write its cache object (vfs_copies.h
// counts it).
void ZvSetWriter(DOKAN_FILE_INFO* info);
// Before the open changes its copy's bytes or size: the first time, the
// copy is marked unsent in vfs_copies.h (durably), based on the version
// its record's local side names (the remote side's for a copy made by
// this open). STATUS_SUCCESS, or the status of a mark that could not be
// stored (nothing may be written then).
NTSTATUS ZvWillWrite(DOKAN_FILE_INFO* info);
// The portal version a change of the item at server_path builds on.
vfs_base vfs_base_of(const std::string& server_path, bool copy_existed);
// A rename of from (and everything below it) to to: the copies' marks and
// counts (vfs_copies_move) and every open context follow, at once.
void vfs_follow_rename(const std::string& from, const std::string& to);
// The item at path (and everything below it) was deleted: its open
// contexts no longer count for the path and send nothing at their close.
void vfs_unlink_contexts(const std::string& path);

// Renames of the drive in progress (a folder's items wait for them).
int vfs_moves_in_progress();
void vfs_move_started();
void vfs_move_ended();

// --- open and close ---------------------------------------------------------------

NTSTATUS ZvCreateFile(LPCWSTR FileName, DOKAN_IO_SECURITY_CONTEXT* SecurityContext, ACCESS_MASK DesiredAccess,
                      ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
                      DOKAN_FILE_INFO* info);
NTSTATUS MirrorCreateFile(LPCWSTR FileName, DOKAN_IO_SECURITY_CONTEXT* SecurityContext, ACCESS_MASK DesiredAccess,
                          ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
                          DOKAN_FILE_INFO* info);
// Before an open (FILE_OPEN, FILE_OPEN_IF) of the drive: makes a portal
// folder missing from the cache, and downloads a file whose cache copy is
// missing or older than the portal's, under the transfer lock. 0 to go on
// with the open; STATUS_SHARING_VIOLATION for a probe refused by
// SkipDownload; STATUS_IO_DEVICE_ERROR when the download failed (the open
// fails, so no program sees an empty or stale copy as the file). An open
// without data access (a stat) never downloads.
NTSTATUS CheckDownload(DOKAN_FILE_INFO* info, const std::string& server_path, const std::string& cache_path,
                       ACCESS_MASK DesiredAccess, ULONG CreateDisposition, ULONG CreateOptions);
// 0, or STATUS_SHARING_VIOLATION for the file manager's, the virus
// scanner's and the thumbnail hosts' probes of a file missing from the
// cache. open_flag: the disposition opens (FILE_OPEN, FILE_OPEN_IF).
NTSTATUS SkipDownload(DOKAN_FILE_INFO* info, const std::string& server_path, const std::string& cache_path,
                      ACCESS_MASK DesiredAccess, ULONG CreateDisposition, ULONG CreateOptions, bool open_flag);
// The lower-case image name of a process ("" when there is none).
std::string GetProcessName(ULONG pid);
void MirrorCleanup(LPCWSTR FileName, DOKAN_FILE_INFO* info);
void MirrorCloseFile(LPCWSTR FileName, DOKAN_FILE_INFO* info);
// Closes the open's cache handle; an open that wrote sends the copy.
void ZvCloseHandle(DOKAN_FILE_INFO* info, zv::file_handle handle, const char* caller, int line);
// The close-time upload under the transfer lock: an excluded name (or an
// office lock file) is recorded with UpdateDB, anything else goes through
// upload_file; an upload that does not reach the portal leaves the item
// pending. The open's write count is 0 afterwards.
void CheckUpload(ZvFileCtx* ctx, const std::string& server_path, const std::string& cache_path);
// Delete on close: the cache file or folder, then (only when the local
// delete succeeded or there was no copy) the portal's item. True when the
// cache object was deleted.
bool ZvDeleteFile(DOKAN_FILE_INFO* info, LPCWSTR FileName, const std::u16string& cache_path);
bool ZvRemoveDirectory(DOKAN_FILE_INFO* info, LPCWSTR FileName, const std::u16string& cache_path);

// Sends a cached copy to the portal with the base its unsent mark names (a
// portal that moved on answers a conflict: the copy is kept as a conflict
// copy, itself unsent, and the portal's version comes down). Under the
// path's lock, as one transfer. The write result (upload.h); an unsent
// mark goes only when the portal has exactly the copy's bytes.
int vfs_send_copy(Account& account, db_env* db, const std::string& server_path);
// Sends every unsent copy that no open writes, each at most once per its
// back-off (5 s, doubled after each failure up to 5 min); no lock is held
// while it waits. The number still unsent.
int vfs_retry_pending_uploads(Account& account);

// --- rename and move ------------------------------------------------------------------

// The rename callback: the cache copy is renamed (never over an existing
// item unless ReplaceIfExisting), then ZvMoveFile carries it over. A
// portal-only item (no cache copy) is renamed on the portal alone.
NTSTATUS MirrorMoveFile(LPCWSTR FileName, LPCWSTR NewFileName, BOOL ReplaceIfExisting, DOKAN_FILE_INFO* info);
// The records and the portal after the cache rename (the copy and its
// opens carry the new name already), under the lock of both paths. A name
// never sent to the portal, an item the portal does not know, or a file
// put over a portal file is recorded locally and sent by this open's close
// (over a portal file: based on the target's known version); a portal-only
// file over another is carried by renames that keep the target until the
// move succeeded; anything else is renamed on the portal
// (rename_remote_item). A refused portal rename answers
// STATUS_ACCESS_DENIED (the caller undoes the cache rename).
NTSTATUS ZvMoveFile(DOKAN_FILE_INFO* info, const std::string& old_server, const std::string& old_cache,
                    const std::string& new_server, const std::string& new_cache, bool cached);

// --- delete checks, attributes, times -----------------------------------------------

NTSTATUS MirrorDeleteFile(LPCWSTR FileName, DOKAN_FILE_INFO* info);
// Refuses a folder that holds an item in the cache or, on the portal only,
// in the files database.
NTSTATUS MirrorDeleteDirectory(LPCWSTR FileName, DOKAN_FILE_INFO* info);
NTSTATUS MirrorSetFileAttributes(LPCWSTR FileName, DWORD FileAttributes, DOKAN_FILE_INFO* info);
NTSTATUS MirrorSetFileTime(LPCWSTR FileName, const FILETIME* CreationTime, const FILETIME* LastAccessTime,
                           const FILETIME* LastWriteTime, DOKAN_FILE_INFO* info);
// A changed size counts as a write of the open.
NTSTATUS MirrorSetEndOfFile(LPCWSTR FileName, LONGLONG ByteOffset, DOKAN_FILE_INFO* info);
NTSTATUS MirrorSetAllocationSize(LPCWSTR FileName, LONGLONG AllocSize, DOKAN_FILE_INFO* info);

// --- listing ----------------------------------------------------------------------

// Longest folder path of a listing of the files database, in bytes.
constexpr size_t VFS_LIST_PREFIX_MAX = 70000;

// The listing: the cache folder's items (MirrorFindFiles), then the files
// database's children of the folder that the cache pass did not list
// (FendoFindFiles). The cache pass's result is the answer.
NTSTATUS FendoFindFiles2(LPCWSTR FileName, PFillFindData FillFindData, DOKAN_FILE_INFO* info);
NTSTATUS MirrorFindFiles(LPCWSTR FileName, PFillFindData FillFindData, DOKAN_FILE_INFO* info);
NTSTATUS FendoFindFiles(LPCWSTR FileName, PFillFindData FillFindData, DOKAN_FILE_INFO* info);

// The database pass of one listing.
struct ff_context {
  PFillFindData fill = nullptr;
  DOKAN_FILE_INFO* info = nullptr;
  std::string prefix;  // the folder's server path with a final "/"
  uint64_t count = 0;  // items filled
};
// One files row of the walk below the folder: fills it when it is a live
// child not listed yet. 1 when the listing is full, else 0.
int db_ff_iterator(std::string_view path, std::string_view state, ff_context& ctx);
// The find data of an item known only from its record (both sides read);
// false when the name does not fit the record's name field.
bool vfs_find_data(const item_parts& parts, const std::u16string& name, WIN32_FIND_DATAW* out);
// The find data of a server path whose item the database pass lists (an
// item on the portal, not gone, not ignored); false for any other path.
bool vfs_placeholder_data(const std::string& server_path, WIN32_FIND_DATAW* out);
// Whether the files database lists an item in the folder (server path).
bool vfs_folder_has_items(const std::string& server_path);

// --- per-handle data callbacks ----------------------------------------------------------

NTSTATUS MirrorReadFile(LPCWSTR FileName, void* Buffer, DWORD BufferLength, DWORD* ReadLength, LONGLONG Offset,
                        DOKAN_FILE_INFO* info);
NTSTATUS MirrorWriteFile(LPCWSTR FileName, const void* Buffer, DWORD NumberOfBytesToWrite,
                         DWORD* NumberOfBytesWritten, LONGLONG Offset, DOKAN_FILE_INFO* info);
NTSTATUS MirrorFlushFileBuffers(LPCWSTR FileName, DOKAN_FILE_INFO* info);
NTSTATUS MirrorGetFileInformation(LPCWSTR FileName, BY_HANDLE_FILE_INFORMATION* Buffer, DOKAN_FILE_INFO* info);

// --- keep-local loop -------------------------------------------------------------------

// One pass over the keep-local subscriptions: each subscribed item, and
// each below a subscribed folder, whose copy is missing or older than the
// portal's is downloaded, one batch of notices per subscription. A copy
// with changes not on the portal is never replaced.
void vfs_keep_local_pass(Account& account);
// One files row of the walk: queued when it needs a download. Always 0.
int vfs_dl_sync_item(std::string_view path, const std::string_view* state);
void vfs_queue_download(const std::string& server_path, uint64_t size);
// Downloads the queued items with their notices, empties the queue; the
// number that failed.
int download_queue_items(Account& account, db_env* db);

// --- volume information and free space ----------------------------------------------

// Longest volume label, in UTF-8 bytes.
constexpr size_t VFS_LABEL_MAX = 199;
constexpr DWORD VFS_SERIAL = 0x19831116;
// Case-sensitive search, case kept, Unicode names, remote storage.
constexpr DWORD VFS_FS_FLAGS = 0x107;
// The size shown when the portal's quota is not recorded (2 TiB).
constexpr uint64_t VFS_DEFAULT_SIZE = 2199023255552ULL;

// "Zelvora: <login> @ <server>", the serial number, and the name length,
// flags and file-system name of the volume that holds the cache folder.
NTSTATUS FendoGetVolumeInformation(LPWSTR VolumeNameBuffer, DWORD VolumeNameSize, DWORD* VolumeSerialNumber,
                                   DWORD* MaximumComponentLength, DWORD* FileSystemFlags, LPWSTR FileSystemNameBuffer,
                                   DWORD FileSystemNameSize, DOKAN_FILE_INFO* info);
// The portal's quota (".diskSpaceTotal", ".diskSpaceUsed" in the account's
// folder), or 2 TiB less what the last pass counted (".zvd_st_size"). Free
// space is 0, never negative, when the quota is exceeded.
NTSTATUS FendoGetDiskFreeSpace(ULONGLONG* FreeBytesAvailable, ULONGLONG* TotalNumberOfBytes,
                               ULONGLONG* TotalNumberOfFreeBytes, DOKAN_FILE_INFO* info);

// --- local-change decision ------------------------------------------------------

// Compares a local change of the drive (the cache object at cache_path,
// modified at mtime_ms, size bytes) with the item's record and the copy's
// metadata stream; rewrites the record's local side (and the remote side
// when the item is new or came back) so that the pull and the uploads see
// what is due, and tells the down-sync endpoint. Run under the transfer
// lock. 0 when nothing had to be written; else the files database's write
// result; 12 when a record cannot be built.
int UpdateDB(Account& account, db_env* db, const std::string& server_path, const std::string& cache_path,
             uint64_t mtime_ms, uint64_t size, int present, int is_folder, const char* caller);
// "local_update <path>" to fendo_sync_ipc, twice, unless one was sent
// less than 2 s ago.
void notify_local_update(const Account& account, const std::string& server_path);
// Tests only: the clock of the notices (whole seconds; nullptr = time()),
// and the last notice forgotten.
using vfs_seconds_fn = int64_t (*)();
void vfs_set_notice_clock(vfs_seconds_fn clock);
