// Win32 types and constants of the file interfaces: the records and numbers
// the drive's file-system callbacks exchange with the Dokan-style library
// (platform/dokan/dokan.h) and with the pass-through file calls of
// platform/win_file.h. Written for this suite; the records have the fields
// the programs use, in a layout of our own (nothing outside the suite reads
// them).
//
// Text is UTF-16 (WCHAR = char16_t), as the callbacks count it. Times are
// FILETIME: 100-ns units since 1601-01-01 UTC, in 64 bits.
#pragma once
#include <cstdint>
#include <ctime>

using DWORD = uint32_t;
using ULONG = uint32_t;
using USHORT = uint16_t;
using UCHAR = uint8_t;
using BOOL = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using ULONG64 = uint64_t;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;
using ACCESS_MASK = uint32_t;
using SECURITY_INFORMATION = uint32_t;
using PSECURITY_DESCRIPTOR = void*;
using HANDLE = void*;

#ifndef TRUE
// The guard sees macros only. If another header has already defined TRUE as a macro, the
// preprocessor would replace the name in this declaration and break it, so the constant is then
// left out.
constexpr BOOL TRUE = 1;
#endif
#ifndef FALSE
constexpr BOOL FALSE = 0;
#endif
constexpr ULONG MAX_PATH = 260;
// A handle value no open ever has (INVALID_HANDLE_VALUE).
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Both halves are unsigned and the low one comes first. The record is aligned for 32-bit fields,
// so combine it with filetime_value() instead of casting its address to a uint64_t pointer.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  // Sizes and indexes are split in two halves: a file of 5 GiB (0x140000000 bytes) has 1 here and
  // 0x40000000 in nFileSizeLow. The low half alone is right only below 4 GiB.
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  // Counts UTF-16 units with the closing null, so 259 remain for the name. A name of 255 UTF-8
  // bytes fits, since no character takes more UTF-16 units than UTF-8 bytes.
  WCHAR cFileName[MAX_PATH];
  // Room for an 8.3 short name: 8 + 1 + 3 units and the null make 13.
  WCHAR cAlternateFileName[14];
};

struct WIN32_FIND_STREAM_DATA {
  LONGLONG StreamSize;
  WCHAR cStreamName[MAX_PATH + 36];
};

// File attributes.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
// In Win32 this value is meaningful only alone: it says that no other attribute is set.
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x1000;
constexpr DWORD FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000;
// Compare with == before testing single bits: all bits are set here, so a test for
// FILE_ATTRIBUTE_DIRECTORY would take a failed query for a folder.
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Access rights.
constexpr ACCESS_MASK FILE_READ_DATA = 0x1;  // also FILE_LIST_DIRECTORY
constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x1;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x2;  // also FILE_ADD_FILE
constexpr ACCESS_MASK FILE_ADD_FILE = 0x2;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x4;  // also FILE_ADD_SUBDIRECTORY
constexpr ACCESS_MASK FILE_ADD_SUBDIRECTORY = 0x4;
constexpr ACCESS_MASK FILE_READ_EA = 0x8;
constexpr ACCESS_MASK FILE_WRITE_EA = 0x10;
constexpr ACCESS_MASK FILE_EXECUTE = 0x20;
constexpr ACCESS_MASK FILE_DELETE_CHILD = 0x40;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x80;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x100;
constexpr ACCESS_MASK DELETE = 0x10000;
constexpr ACCESS_MASK READ_CONTROL = 0x20000;
constexpr ACCESS_MASK WRITE_DAC = 0x40000;
constexpr ACCESS_MASK WRITE_OWNER = 0x80000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x100000;
// The read, write and execute forms are the same bit, so they cannot tell one kind of access from
// another.
constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_EXECUTE = READ_CONTROL;
// DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER together.
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0xF0000;
constexpr ACCESS_MASK FILE_GENERIC_READ =
    STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
// Works out to 0x120116, and FILE_GENERIC_READ to 0x120089. They share READ_CONTROL and
// SYNCHRONIZE (0x120000), so a non-zero AND with this mask does not prove write access; test
// FILE_WRITE_DATA or FILE_APPEND_DATA instead.
constexpr ACCESS_MASK FILE_GENERIC_WRITE =
    STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE;
constexpr ACCESS_MASK FILE_GENERIC_EXECUTE =
    STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;
// 0x1FF covers the nine file rights from FILE_READ_DATA to FILE_WRITE_ATTRIBUTES; the whole mask
// is 0x1F01FF.
constexpr ACCESS_MASK FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;
// The generic rights have no bit in common with the specific ones: GENERIC_READ & FILE_READ_DATA
// is 0. Code that tests specific rights has to map these first or test for both.
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;

// Share access.
constexpr ULONG FILE_SHARE_READ = 0x1;
constexpr ULONG FILE_SHARE_WRITE = 0x2;
constexpr ULONG FILE_SHARE_DELETE = 0x4;
constexpr ULONG FILE_SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Win32 creation dispositions (CreateFile).
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Win32 flags of CreateFile (with the attributes in the low bits).
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000;
constexpr DWORD FILE_FLAG_SESSION_AWARE = 0x00800000;
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
constexpr DWORD FILE_FLAG_OPEN_NO_RECALL = 0x00100000;

// Kernel create dispositions (ZwCreateFile).
constexpr ULONG FILE_SUPERSEDE = 0;
// These numbers do not match the Win32 dispositions, and both sets are plain uint32_t, so the
// compiler does not notice a mix-up. For example, 2 is FILE_CREATE here, which fails on an
// existing file, but CREATE_ALWAYS there, which replaces it.
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

// Kernel create options (ZwCreateFile).
constexpr ULONG FILE_DIRECTORY_FILE = 0x1;
constexpr ULONG FILE_WRITE_THROUGH = 0x2;
constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x4;
constexpr ULONG FILE_NO_INTERMEDIATE_BUFFERING = 0x8;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x10;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x40;
constexpr ULONG FILE_RANDOM_ACCESS = 0x800;
constexpr ULONG FILE_DELETE_ON_CLOSE = 0x1000;
constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x4000;
constexpr ULONG FILE_OPEN_REPARSE_POINT = 0x200000;
// Options and FILE_FLAG_* bits need translating one by one: FILE_OPEN_REPARSE_POINT happens to
// equal its flag, while this one is 0x400000 against 0x100000 for FILE_FLAG_OPEN_NO_RECALL.
constexpr ULONG FILE_OPEN_NO_RECALL = 0x400000;

// Security information bits.
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;
constexpr SECURITY_INFORMATION BACKUP_SECURITY_INFORMATION = 0x10000;

// FILETIME of 1970-01-01 00:00:00 UTC.
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
inline uint64_t filetime_value(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME filetime_of_value(uint64_t v) {
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

// timespec <-> FILETIME in 64-bit arithmetic. Times before 1601 become 0;
// the nanoseconds keep their 100-ns part.
inline FILETIME filetime_from_timespec(const timespec& ts) {
  // 11644473600 is the 134774 days from 1601 to 1970 in seconds. The sum stays signed so that the
  // next line can still see a time before 1601.
  const int64_t secs_since_1601 = static_cast<int64_t>(ts.tv_sec) + 11644473600LL;
  if (secs_since_1601 < 0) return filetime_of_value(0);
  // Example: 1 s and 250 ns after 1970 give 11644473601 * 10000000 + 2 = 116444736010000002; the
  // last 50 ns are dropped.
  return filetime_of_value(static_cast<uint64_t>(secs_since_1601) * 10000000ULL +
                           static_cast<uint64_t>(ts.tv_nsec) / 100ULL);
}
// Gives back what filetime_from_timespec() kept: 116444736010000002 becomes 1 s and 200 ns. A zero
// FILETIME becomes 1601 and not 1970, so a caller that uses zero for "no time" must check before
// converting.
inline timespec timespec_from_filetime(const FILETIME& ft) {
  const uint64_t v = filetime_value(ft);
  timespec ts{};
  // The subtraction is signed, so times before 1970 come out negative. Half a second before 1970
  // gives -1 s here and 500000000 ns below, the form timespec needs, with nanoseconds from 0 to
  // 999999999.
  ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(v / 10000000ULL) - 11644473600LL);
  ts.tv_nsec = static_cast<long>((v % 10000000ULL) * 100ULL);
  return ts;
}
