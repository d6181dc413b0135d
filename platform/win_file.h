// Win32-style file calls over POSIX, for the drive's pass-through callbacks
// (CreateFileW, ReadFile, WriteFile, GetFileInformationByHandle,
// FindFirstFileW, ...). A handle is an open descriptor.
//
// - Every result is 0 or a Win32 error (platform/win_errors.h); the same
//   error is recorded as the thread's last error.
// - Sharing is not decided here: the drive's file-system library keeps the
//   share-mode table, so share modes are not taken.
// - A handle with neither read nor write access (attributes, delete, a
//   folder) is an O_PATH descriptor: it shows and changes metadata only.
// - Attributes: FILE_ATTRIBUTE_DIRECTORY for folders, FILE_ATTRIBUTE_ARCHIVE
//   for files, FILE_ATTRIBUTE_READONLY for a file without write bits. A
//   folder's read-only attribute is not kept (Windows ignores it too).
// - Names that are not UTF-8 have no UTF-16 form: listings leave them out.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace zv {

using file_handle = int;
constexpr file_handle NO_FILE = -1;

// CreateFileW: access (generic or specific rights), a Win32 creation
// disposition, attributes and FILE_FLAG_* bits (FILE_FLAG_BACKUP_SEMANTICS
// opens folders). *existed: OPEN_ALWAYS or CREATE_ALWAYS met an existing
// file (Windows reports ERROR_ALREADY_EXISTS as the last error then). New
// files get mode 0644 (0444 with FILE_ATTRIBUTE_READONLY).
int create_file(const std::string& path, ACCESS_MASK access, DWORD disposition, DWORD flags_and_attributes,
                file_handle* out, bool* existed = nullptr);
int close_file(file_handle h);

// ReadFile / WriteFile at an offset (SetFilePointerEx + the call). A read
// at or past the end gives 0 bytes.
int read_file(file_handle h, void* buffer, DWORD length, uint64_t offset, DWORD* done);
int write_file(file_handle h, const void* buffer, DWORD length, uint64_t offset, DWORD* done);
int file_size(file_handle h, uint64_t* size);
int flush_file(file_handle h);
// SetEndOfFile at size (longer: zero bytes are added).
int set_end_of_file(file_handle h, uint64_t size);

int file_information(file_handle h, BY_HANDLE_FILE_INFORMATION* out);
// SetFileTime; null times stay. The creation time cannot be set here and
// is left as it is.
int set_file_time(file_handle h, const FILETIME* creation, const FILETIME* last_access, const FILETIME* last_write);

// GetFileAttributesW: INVALID_FILE_ATTRIBUTES when the path cannot be
// examined (the error is the thread's last error).
DWORD file_attributes(const std::string& path);
// SetFileAttributesW: only the read-only attribute has a meaning here.
int set_file_attributes(const std::string& path, DWORD attributes);
int create_directory(const std::string& path);
// DeleteFileW (a file or link, never a folder: ERROR_ACCESS_DENIED) and
// RemoveDirectoryW (an empty folder).
int delete_file(const std::string& path);
int remove_directory(const std::string& path);

// FindFirstFileW / FindNextFileW over a whole folder, "." and ".." included
// as the folder lists them. ERROR_PATH_NOT_FOUND for a missing folder.
int find_files(const std::string& folder, std::vector<WIN32_FIND_DATAW>& out);
// FindFirstFileW of one path (its own entry).
int find_file(const std::string& path, WIN32_FIND_DATAW* out);

}  // namespace zv
