// dokan1: a user-mode file-system library with the Dokan 1.x calling
// interface, over FUSE 3 (libfuse3, high-level path API), as the shared
// library "libdokan1.so" that programs load at run time by name.
//
// A program fills DOKAN_OPTIONS and the 25 slots of DOKAN_OPERATIONS and
// calls DokanMain, which mounts the folder named by MountPoint and serves
// requests on its own threads until the file system is unmounted. Every
// FUSE request becomes the sequence of callbacks a Windows file system
// would receive:
//   - each open or create is one ZwCreateFile (disposition, desired access
//     and share access formed from the open flags); the open's
//     DOKAN_FILE_INFO, with the program's Context, lives in the FUSE file
//     handle; release is Cleanup, then CloseFile;
//   - a path operation without an open file (getattr, unlink, rmdir,
//     rename, chmod, utimens, truncate, mkdir, statfs) runs open ->
//     operation -> Cleanup -> CloseFile; getattr and the listing open for
//     attributes only (FILE_READ_ATTRIBUTES), never for data;
//   - unlink and rmdir set DeleteOnClose, ask DeleteFile / DeleteDirectory,
//     and leave the delete itself to Cleanup, as Windows does.
// Callback answers are NTSTATUS values; one table maps them to errno for
// the kernel, and Win32 errors to NTSTATUS (DokanNtStatusFromWin32).
//
// Sharing: the library keeps a share-mode table per path, as the Windows
// file system does. An open whose access the existing opens do not share
// (or whose share mode refuses their access) is refused with EBUSY
// ("sharing violation") before any callback runs. Linux opens ask for:
//   read-only   share read, write and delete;
//   writing     share read only (one writer at a time; no delete or rename
//               of a file while it is being written);
//   unlink, rmdir, rename: delete access, sharing everything.
// The kernel sends release after close() has returned, so a conflicting
// open waits up to one second for releases still on their way.
//
// File names reach the callbacks as Windows names: UTF-16, beginning with
// "\", with "\" separators. A Linux name that cannot be written so (it holds
// "\" or is not UTF-8) is refused (EINVAL, EILSEQ).
//
// Mounting (DokanMain): the mount point must be an existing, empty folder
// that is not already a mount point; otherwise DOKAN_MOUNT_POINT_ERROR. A
// missing or unusable /dev/fuse gives DOKAN_DRIVER_INSTALL_ERROR. The mount
// has the file-system type "fuse.zv_dokan" and the source
// "zv_dokan:<process id>"; failures are explained in one line on standard
// error ("dokan1: ...").
//
// Unmounting: DokanRemoveMountPoint ends a mount of this library only,
// found in /proc/self/mountinfo by that file-system type: a mount of this
// process (its connection is aborted, so open files end at once and the
// library runs Cleanup and CloseFile for each of them before DokanMain
// returns), or a stale one left by a process that has ended. A mount of
// another running process and any other mount at that path are never
// touched. After DokanMain has returned, no callback of that mount runs.
//
// Threads: callbacks run concurrently on the library's request threads
// (ThreadCount, 0 = 10). Calls of one open may overlap.
#pragma once
#include "platform/win_types.h"

using NTSTATUS = int32_t;

// Versions: DOKAN_OPTIONS.Version must lie between these.
constexpr USHORT DOKAN_VERSION = 130;
constexpr USHORT DOKAN_MINIMUM_COMPATIBLE_VERSION = 100;

// DOKAN_OPTIONS.Options bits.
constexpr ULONG DOKAN_OPTION_DEBUG = 1;        // trace lines on standard error
constexpr ULONG DOKAN_OPTION_STDERR = 2;       // trace lines on standard error
constexpr ULONG DOKAN_OPTION_ALT_STREAM = 4;   // names may carry ":stream"; passed unchanged
constexpr ULONG DOKAN_OPTION_WRITE_PROTECT = 8;  // mounted read-only
constexpr ULONG DOKAN_OPTION_NETWORK = 16;     // no meaning here
constexpr ULONG DOKAN_OPTION_REMOVABLE = 32;   // no meaning here
constexpr ULONG DOKAN_OPTION_MOUNT_MANAGER = 64;     // no meaning here
constexpr ULONG DOKAN_OPTION_CURRENT_SESSION = 128;  // no meaning here
constexpr ULONG DOKAN_OPTION_FILELOCK_USER_MODE = 256;  // no meaning here

// DokanMain results.
constexpr int DOKAN_SUCCESS = 0;
constexpr int DOKAN_ERROR = -1;
constexpr int DOKAN_DRIVE_LETTER_ERROR = -2;
constexpr int DOKAN_DRIVER_INSTALL_ERROR = -3;
constexpr int DOKAN_START_ERROR = -4;
constexpr int DOKAN_MOUNT_ERROR = -5;
constexpr int DOKAN_MOUNT_POINT_ERROR = -6;
constexpr int DOKAN_VERSION_ERROR = -7;

// NTSTATUS values the library and its callers exchange.
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS STATUS_NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_FILE = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043);
constexpr NTSTATUS STATUS_FILE_LOCK_CONFLICT = static_cast<NTSTATUS>(0xC0000054);
constexpr NTSTATUS STATUS_LOCK_NOT_GRANTED = static_cast<NTSTATUS>(0xC0000055);
constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = static_cast<NTSTATUS>(0xC0000061);
constexpr NTSTATUS STATUS_DISK_FULL = static_cast<NTSTATUS>(0xC000007F);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = static_cast<NTSTATUS>(0xC00000A2);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3);
constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5);
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS STATUS_NOT_SAME_DEVICE = static_cast<NTSTATUS>(0xC00000D4);
constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = static_cast<NTSTATUS>(0xC0000101);
constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS STATUS_NAME_TOO_LONG = static_cast<NTSTATUS>(0xC0000106);
constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = static_cast<NTSTATUS>(0xC000011F);
constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
constexpr NTSTATUS STATUS_CANNOT_DELETE = static_cast<NTSTATUS>(0xC0000121);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = static_cast<NTSTATUS>(0xC0000185);
constexpr NTSTATUS STATUS_TOO_MANY_LINKS = static_cast<NTSTATUS>(0xC0000265);
constexpr NTSTATUS STATUS_NOT_A_REPARSE_POINT = static_cast<NTSTATUS>(0xC0000275);
constexpr NTSTATUS STATUS_FILE_TOO_LARGE = static_cast<NTSTATUS>(0xC0000904);

struct DOKAN_OPTIONS {
  USHORT Version;        // DOKAN_VERSION
  USHORT ThreadCount;    // request threads; 0 = 10
  ULONG Options;         // DOKAN_OPTION_* bits
  ULONG64 GlobalContext;  // the program's own value
  LPCWSTR MountPoint;    // an existing empty folder (UTF-16)
  LPCWSTR UNCName;       // not used
  ULONG Timeout;         // not used: requests have no time limit here
  ULONG AllocationUnitSize;  // statfs block size; 0 = 4096
  ULONG SectorSize;          // not used
};

struct DOKAN_FILE_INFO {
  ULONG64 Context;       // the program's per-open value
  ULONG64 DokanContext;  // the library's own
  DOKAN_OPTIONS* DokanOptions;
  ULONG ProcessId;       // the requesting process
  UCHAR IsDirectory;
  UCHAR DeleteOnClose;
  UCHAR PagingIo;
  UCHAR SynchronousIo;
  UCHAR Nocache;
  UCHAR WriteToEndOfFile;
};
using PDOKAN_FILE_INFO = DOKAN_FILE_INFO*;

// The request's security context; no descriptors exist on this platform.
struct DOKAN_IO_SECURITY_CONTEXT {
  PSECURITY_DESCRIPTOR SecurityDescriptor;  // always null
  ACCESS_MASK DesiredAccess;
};

// Fill callbacks of the listings; 0 to go on, 1 when the buffer is full.
using PFillFindData = int (*)(WIN32_FIND_DATAW* data, DOKAN_FILE_INFO* info);
using PFillFindStreamData = int (*)(WIN32_FIND_STREAM_DATA* data, DOKAN_FILE_INFO* info);

// The 25 slots, in the order of the Dokan 1.x record. A null slot answers
// STATUS_NOT_IMPLEMENTED (ENOSYS), except those said otherwise.
struct DOKAN_OPERATIONS {
  NTSTATUS (*ZwCreateFile)(LPCWSTR FileName, DOKAN_IO_SECURITY_CONTEXT* SecurityContext, ACCESS_MASK DesiredAccess,
                           ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
                           DOKAN_FILE_INFO* info);
  void (*Cleanup)(LPCWSTR FileName, DOKAN_FILE_INFO* info);
  void (*CloseFile)(LPCWSTR FileName, DOKAN_FILE_INFO* info);
  NTSTATUS (*ReadFile)(LPCWSTR FileName, void* Buffer, DWORD BufferLength, DWORD* ReadLength, LONGLONG Offset,
                       DOKAN_FILE_INFO* info);
  NTSTATUS (*WriteFile)(LPCWSTR FileName, const void* Buffer, DWORD NumberOfBytesToWrite,
                        DWORD* NumberOfBytesWritten, LONGLONG Offset, DOKAN_FILE_INFO* info);
  NTSTATUS (*FlushFileBuffers)(LPCWSTR FileName, DOKAN_FILE_INFO* info);
  NTSTATUS (*GetFileInformation)(LPCWSTR FileName, BY_HANDLE_FILE_INFORMATION* Buffer, DOKAN_FILE_INFO* info);
  NTSTATUS (*FindFiles)(LPCWSTR PathName, PFillFindData FillFindData, DOKAN_FILE_INFO* info);
  // Used with the pattern "*" when FindFiles is null.
  NTSTATUS (*FindFilesWithPattern)(LPCWSTR PathName, LPCWSTR SearchPattern, PFillFindData FillFindData,
                                   DOKAN_FILE_INFO* info);
  NTSTATUS (*SetFileAttributes)(LPCWSTR FileName, DWORD FileAttributes, DOKAN_FILE_INFO* info);
  NTSTATUS (*SetFileTime)(LPCWSTR FileName, const FILETIME* CreationTime, const FILETIME* LastAccessTime,
                          const FILETIME* LastWriteTime, DOKAN_FILE_INFO* info);
  NTSTATUS (*DeleteFile)(LPCWSTR FileName, DOKAN_FILE_INFO* info);
  NTSTATUS (*DeleteDirectory)(LPCWSTR FileName, DOKAN_FILE_INFO* info);
  NTSTATUS (*MoveFile)(LPCWSTR FileName, LPCWSTR NewFileName, BOOL ReplaceIfExisting, DOKAN_FILE_INFO* info);
  NTSTATUS (*SetEndOfFile)(LPCWSTR FileName, LONGLONG ByteOffset, DOKAN_FILE_INFO* info);
  NTSTATUS (*SetAllocationSize)(LPCWSTR FileName, LONGLONG AllocSize, DOKAN_FILE_INFO* info);
  // Not called: byte-range locks stay the kernel's own on this platform.
  NTSTATUS (*LockFile)(LPCWSTR FileName, LONGLONG ByteOffset, LONGLONG Length, DOKAN_FILE_INFO* info);
  NTSTATUS (*UnlockFile)(LPCWSTR FileName, LONGLONG ByteOffset, LONGLONG Length, DOKAN_FILE_INFO* info);
  // Null: nothing is reported free.
  NTSTATUS (*GetDiskFreeSpace)(ULONGLONG* FreeBytesAvailable, ULONGLONG* TotalNumberOfBytes,
                               ULONGLONG* TotalNumberOfFreeBytes, DOKAN_FILE_INFO* info);
  NTSTATUS (*GetVolumeInformation)(LPWSTR VolumeNameBuffer, DWORD VolumeNameSize, DWORD* VolumeSerialNumber,
                                   DWORD* MaximumComponentLength, DWORD* FileSystemFlags,
                                   LPWSTR FileSystemNameBuffer, DWORD FileSystemNameSize, DOKAN_FILE_INFO* info);
  // Called once the mount answers, and once after it has ended.
  NTSTATUS (*Mounted)(DOKAN_FILE_INFO* info);
  NTSTATUS (*Unmounted)(DOKAN_FILE_INFO* info);
  // Not called: no security descriptors on this platform.
  NTSTATUS (*GetFileSecurity)(LPCWSTR FileName, SECURITY_INFORMATION* SecurityInformation,
                              PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG BufferLength, ULONG* LengthNeeded,
                              DOKAN_FILE_INFO* info);
  NTSTATUS (*SetFileSecurity)(LPCWSTR FileName, SECURITY_INFORMATION* SecurityInformation,
                              PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG BufferLength, DOKAN_FILE_INFO* info);
  // Not called: no stream listing interface on this platform.
  NTSTATUS (*FindStreams)(LPCWSTR FileName, PFillFindStreamData FillFindStreamData, DOKAN_FILE_INFO* info);
};

// One mount of this library, as DokanGetMountPointList reports it.
struct DOKAN_CONTROL {
  ULONG Type;                 // 0
  WCHAR MountPoint[4096];     // the kernel's path of the mount point
  WCHAR DeviceName[64];       // "zv_dokan:<process id>"
  ULONG SessionId;            // the owning process id
};

// The exports of the library (everything else in it is hidden).
#define DOKAN_API __attribute__((visibility("default")))

extern "C" {

// Mounts and serves until unmounted; a DOKAN_* result.
DOKAN_API int DokanMain(DOKAN_OPTIONS* DokanOptions, DOKAN_OPERATIONS* DokanOperations);
// The mount point "<letter>:" (there are no drive letters here: FALSE
// unless such a folder is mounted).
DOKAN_API BOOL DokanUnmount(WCHAR DriveLetter);
// Unmounts a mount of this library at the folder (see the header comment).
// TRUE when one was removed.
DOKAN_API BOOL DokanRemoveMountPoint(LPCWSTR MountPoint);
DOKAN_API BOOL DokanRemoveMountPointEx(LPCWSTR MountPoint, BOOL Safe);
// Windows wildcard matching (*, ?, and the DOS forms <, >, ").
DOKAN_API BOOL DokanIsNameInExpression(LPCWSTR Expression, LPCWSTR Name, BOOL IgnoreCase);
DOKAN_API ULONG DokanVersion();
// The FUSE library's version (major * 100 + minor).
DOKAN_API ULONG DokanDriverVersion();
// Requests have no time limit here: always TRUE.
DOKAN_API BOOL DokanResetTimeout(ULONG Timeout, DOKAN_FILE_INFO* info);
// No access tokens on this platform: INVALID_HANDLE_VALUE.
DOKAN_API HANDLE DokanOpenRequestorToken(DOKAN_FILE_INFO* info);
// Fills up to length records with this library's mounts; *nbRead = their
// number. FALSE when mountinfo cannot be read.
DOKAN_API BOOL DokanGetMountPointList(DOKAN_CONTROL* list, ULONG length, BOOL uncOnly, ULONG* nbRead);
// ZwCreateFile arguments -> CreateFile's generic access, attributes and
// flags, and creation disposition.
DOKAN_API void DokanMapKernelToUserCreateFileFlags(ACCESS_MASK DesiredAccess, ULONG FileAttributes, ULONG CreateOptions,
                                         ULONG CreateDisposition, ACCESS_MASK* outDesiredAccess,
                                         DWORD* outFileAttributesAndFlags, DWORD* outCreationDisposition);
DOKAN_API NTSTATUS DokanNtStatusFromWin32(DWORD Error);
// The item at the full path (mount point and path below it) changed behind
// the kernel's back: what the kernel keeps of it (size, times, cached
// pages) is dropped. FALSE when no mount of this process holds the path.
DOKAN_API BOOL DokanNotifyUpdate(LPCWSTR FilePath);

}  // extern "C"

// Function types of the exports, for programs that bind them at run time.
using DokanMain_fn = int (*)(DOKAN_OPTIONS*, DOKAN_OPERATIONS*);
using DokanUnmount_fn = BOOL (*)(WCHAR);
using DokanRemoveMountPoint_fn = BOOL (*)(LPCWSTR);
using DokanRemoveMountPointEx_fn = BOOL (*)(LPCWSTR, BOOL);
using DokanIsNameInExpression_fn = BOOL (*)(LPCWSTR, LPCWSTR, BOOL);
using DokanVersion_fn = ULONG (*)();
using DokanDriverVersion_fn = ULONG (*)();
using DokanResetTimeout_fn = BOOL (*)(ULONG, DOKAN_FILE_INFO*);
using DokanOpenRequestorToken_fn = HANDLE (*)(DOKAN_FILE_INFO*);
using DokanGetMountPointList_fn = BOOL (*)(DOKAN_CONTROL*, ULONG, BOOL, ULONG*);
using DokanMapKernelToUserCreateFileFlags_fn = void (*)(ACCESS_MASK, ULONG, ULONG, ULONG, ACCESS_MASK*, DWORD*,
                                                        DWORD*);
using DokanNtStatusFromWin32_fn = NTSTATUS (*)(DWORD);
using DokanNotifyUpdate_fn = BOOL (*)(LPCWSTR);
