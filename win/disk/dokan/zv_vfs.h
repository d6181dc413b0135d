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
// open); the main thread runs the keep-local loop and takes the stop
// signals; the transfer lock serialises every transfer of the drive.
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

#include "platform/dokan/dokan.h"
#include "platform/win_file.h"

struct Account;
struct db_env;
struct task_record;

// --- drive start-up, mount and unmount ----------------------------------------

// Pauses of the drive (through the clock seam).
constexpr uint64_t VFS_TASK_START_PAUSE_MS = 1000;
constexpr uint64_t VFS_TASK_END_PAUSE_MS = 1000;
constexpr uint64_t VFS_SYNC_PAUSE_MS = 5000;
// The library's request time-out used while a file downloads on open.
constexpr ULONG VFS_REQUEST_TIMEOUT_MS = 300000;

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
};
extern dokan_imports g_dokan;

// The drive's process-wide state.
Account* vfs_account();
db_env* vfs_db();
void vfs_publish(Account* account, db_env* db);
// The mount point handed to the library (set by the drive task).
std::u16string vfs_mount_point_buffer();
void vfs_set_mount_point_buffer(const std::u16string& mount_point);

// The transfer lock: every download into the cache, close-time upload,
// delete and rename of the drive runs under it. Recursive, as the Windows
// critical section is.
std::recursive_mutex& vfs_transfer_lock();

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
// one that an open of the drive holds, or one that differs from the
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

// What the RPC endpoint asks of the drive (set by the start-up, cleared
// at its end).
void vfs_publish_rpc_hooks();
void vfs_clear_rpc_hooks();
// ZvrAlwaysKeep and ZvrFreeUpSpace: the keep-local subscription of a path,
// added; or removed, and the path's cached copies freed.
int vfs_keep_local(const std::string& server_path);
int vfs_unkeep_local(const std::string& server_path);
// Whether a drive path (UTF-8, "/"-separated) has a copy in the cache.
bool is_cached(const std::string& path);

// --- per-open context -----------------------------------------------------------

// One open of the drive, in DOKAN_FILE_INFO.Context.
struct ZvFileCtx {
  zv::file_handle handle = zv::NO_FILE;
  std::atomic<uint32_t> write_count{0};
  std::string cache_path;   // empty: unknown
  std::string server_path;  // empty: unknown
  bool counted_open = false;  // counted by vfs_copy_is_open
  // Set by a rename through this open while other calls of the open run.
  std::mutex new_paths_mutex;
  std::string new_cache_path;
  std::string new_server_path;
};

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

// The server path of a drive path: UTF-8, "/" separators; empty when the
// name is not valid UTF-16.
std::string vfs_server_path(LPCWSTR FileName);
// Whether an open of the drive holds the cache object (the copy is in use).
bool vfs_copy_is_open(const std::string& cache_path);

// --- open and close ---------------------------------------------------------------

NTSTATUS ZvCreateFile(LPCWSTR FileName, DOKAN_IO_SECURITY_CONTEXT* SecurityContext, ACCESS_MASK DesiredAccess,
                      ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
                      DOKAN_FILE_INFO* info);
NTSTATUS MirrorCreateFile(LPCWSTR FileName, DOKAN_IO_SECURITY_CONTEXT* SecurityContext, ACCESS_MASK DesiredAccess,
                          ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
                          DOKAN_FILE_INFO* info);
NTSTATUS CheckDownload(DOKAN_FILE_INFO* info, const std::string& server_path, const std::string& cache_path,
                       ACCESS_MASK DesiredAccess, ULONG CreateDisposition, ULONG CreateOptions);
void MirrorCleanup(LPCWSTR FileName, DOKAN_FILE_INFO* info);
void MirrorCloseFile(LPCWSTR FileName, DOKAN_FILE_INFO* info);
void ZvCloseHandle(DOKAN_FILE_INFO* info, zv::file_handle handle, const char* caller, int line);

// --- listing ----------------------------------------------------------------------

NTSTATUS FendoFindFiles2(LPCWSTR FileName, PFillFindData FillFindData, DOKAN_FILE_INFO* info);
NTSTATUS MirrorFindFiles(LPCWSTR FileName, PFillFindData FillFindData, DOKAN_FILE_INFO* info);

// --- per-handle data callbacks ----------------------------------------------------------

NTSTATUS MirrorReadFile(LPCWSTR FileName, void* Buffer, DWORD BufferLength, DWORD* ReadLength, LONGLONG Offset,
                        DOKAN_FILE_INFO* info);
NTSTATUS MirrorWriteFile(LPCWSTR FileName, const void* Buffer, DWORD NumberOfBytesToWrite,
                         DWORD* NumberOfBytesWritten, LONGLONG Offset, DOKAN_FILE_INFO* info);
NTSTATUS MirrorFlushFileBuffers(LPCWSTR FileName, DOKAN_FILE_INFO* info);
NTSTATUS MirrorGetFileInformation(LPCWSTR FileName, BY_HANDLE_FILE_INFORMATION* Buffer, DOKAN_FILE_INFO* info);
