// file_win_links: links, named streams and socket start-up.
//
// - Links are symbolic links (a folder junction is made as one too);
//   utf8_readlink reports kind 2 for them.
// - A named stream "<name>" of a file is its extended attribute
//   "user.<name>" (zv xattr). A value is written whole or the call fails;
//   writing one never changes the file's modification time and never
//   creates the file.
#pragma once
#include <cstddef>
#include <string>

// Link kinds of utf8_readlink.
constexpr int LINK_KIND_JUNCTION = 1;
constexpr int LINK_KIND_SYMLINK = 2;

// 0 when made; 183 when the link path already exists; otherwise the Win32
// error (1 for an unexpected failure).
int utf8_symlink(const char* target, const char* link);
// The link's target, or empty when the path is no link or cannot be read:
// then kind is 0 and err holds the Win32 error (4390 for "not a link").
std::string utf8_readlink(const char* path, int* kind, int* err);

// 0 when every byte was stored; -1 (errno set) when the file is missing or
// the value cannot be stored whole (too big: E2BIG / ENOSPC); 87 for a
// missing path.
int setxattr(const char* path, const char* name, const std::string& value);
// Number of bytes read into out (at most max), or -1 (errno set) when the
// stream is missing or cannot be read. Retries the NFD form of the path.
int getxattr(const char* path, const char* name, std::string* out, size_t max);
// The same for the entry `entry` of the folder open as dirfd, path naming
// that entry (a missing entry is read by path, with its NFD retry).
int getxattr_at(int dirfd, const char* entry, const char* path, const char* name, std::string* out, size_t max);

// Socket start-up before any socket is made: nothing to start on Linux;
// always 0.
int wsa_init();
