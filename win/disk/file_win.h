// file_win: the UTF-8 file API. Every path inside Fendo is UTF-8 with "/"
// separators; this is where such paths reach the file system.
//
// - Opening and stat retry a name stored decomposed (NFD) on disk when the
//   caller's (NFC) name is not found; writing modes are never retried.
// - Folder creation and renames record a per-thread error for their callers
//   (create_parent_dirs_err, get_rename_errno).
// - Error numbers handed out: errno-style numbers use the C run-time
//   numbering the callers compare with (zv::crt_errno: 17 exists, 41 not
//   empty, 13 access denied, ...); the folder-creation error is a Win32
//   number (183 exists, 3 path not found, 112 disk full, ...).
// - Paths are used as given: "\" is an ordinary name character here, and
//   there is no 260-character limit, so the long-path ("\\?\") retries of
//   the Windows build do not exist; each function keeps its shape and
//   results without them.
// - Links are never followed where an operation changes metadata
//   (read-only flag, times): a link's target may lie outside the folder.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// The stat record.
struct file_stat64 {
  uint32_t mode = 0;  // type and permission bits; 0x4000 = folder
  int64_t size = 0;
  int64_t atime = 0;  // seconds since 1970 UTC
  int64_t mtime = 0;
  int64_t ctime = 0;  // creation (birth) time where the file system keeps it, else last status change
};

// Access and modification time in seconds since 1970.
struct utime_times {
  int64_t actime = 0;
  int64_t modtime = 0;
};

// Stream modes "r", "rb", "w", "wb", "w+b", "a+", "ab+". A folder does not
// open (errno 13, as on Windows). Streams are close-on-exec.
FILE* utf8_fopen_1(const char* path, const char* mode);
// As utf8_fopen_1; reading modes are retried with the NFD form of the path.
FILE* utf8_fopen(const char* path, const char* mode);
// Opens "w+b" after creating the parent folders. On failure err receives
// errno (13 also fills locking_app with the holder's name), replaced by the
// folder-creation error when that is above 0 and neither 17 nor 183.
FILE* CreateFilePath(const char* path, int* err, std::string* locking_app);
// Name of the first program holding the file open, or empty.
std::string get_locking_app(const char* path);

// 0 or -1 (errno set). A link whose target is missing still answers with
// the link's own data (it exists; callers must not take it for deleted).
int utf8_stat_1(const char* path, file_stat64* st);
int utf8_stat(const char* path, file_stat64* st);  // retried with the NFD name
// Fills size, times and the folder bit from the entry itself (not its
// link target); false when there is no such entry.
bool stat_from_attributes(const char* path, file_stat64* st);
int file_fstat(int fd, file_stat64* st);

// One folder: 1 when created (or nothing to make: empty text, "\", "/"),
// 0 otherwise; an existing folder gives 0 with the recorded error left 0.
int utf8_mkdir(const char* path);
int utf8_CreateLongDirectory(const char* path);
// Creates every folder on the way to the path's last "/" (the last name is
// never created); stops at disk full or a read-only medium.
void create_parent_dirs(const char* path);
// The same; returns the recorded folder-creation error after the last
// creation it made (0 when that folder was made or existed).
int create_parent_dirs_err(const char* path);

// 0 or -1. Creates the destination's missing parent folders first. A file
// replaces an existing file; a folder never replaces anything (17).
int utf8_rename(const char* from, const char* to);
// The same without creating folders.
int utf8_rename_file_nc(const char* from, const char* to);
// The calling thread's error of its last failed rename (17 and 41: the
// target exists).
int get_rename_errno();

int utf8_unlink(const char* path);  // 0 or -1 (errno set)
// Sets the length (64-bit); the file position is left at the new length.
// 0, or -1 with errno (9 for a negative descriptor).
int utf8_chsize(int fd, int64_t size);
// Sets access and modification time (now when times is null). 0 or -1.
int utf8_utime(const char* path, const utime_times* times);
int wutime(const char* path, const utime_times* times);

// Read-only attribute = no write permission bits, on files only (links and
// folders are left alone: a folder without write bits would refuse changes
// inside it, which the Windows attribute does not).
void utf8_set_ro(const char* path);
bool utf8_is_readonly(const char* path);

// NFC in place (the whole result, never cut to the old length); returns it.
std::string& utf8_normalize_nfc(std::string& text);
// NFD copy; a text that is not valid UTF-8 comes back unchanged.
std::string utf8_normalize_nfd(const char* text);
// form 1 = NFC, 2 = NFD, on UTF-16 text.
std::u16string try_normalization(int form, const std::u16string& text);

// True when the path contains one of the portal's localised names of the
// downloads and uploads folders.
bool is_special_folder_name(const char* path);
