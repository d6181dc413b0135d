// Named streams of files and folders, kept as extended attributes
// "user.<name>" (the stand-in for NTFS alternate data streams).
//
// A value is written whole or not at all: a value the file system cannot
// hold (E2BIG, ENOSPC; ext4 keeps about 4 KB per inode) is an error the
// caller sees, and the previous value stays. Nothing here creates a file.
// Paths are followed when they are symbolic links.
//
// Results are 0 or an errno value: ENOENT (no such file), ENODATA (no such
// stream), ENOTSUP (the file system keeps no user attributes), E2BIG/ENOSPC.
#pragma once
#include <string>
#include <vector>

namespace zv {

int xattr_get(const std::string& path, const std::string& name, std::string* value);
// The same for the entry `entry` of the folder open as dirfd: the kernel
// looks up one name, not the whole path (a scan reads the stream of every
// item of a tree). Kernels without that call read it by path, which names
// the same entry.
int xattr_get_at(int dirfd, const char* entry, const std::string& path, const std::string& name, std::string* value);
int xattr_set(const std::string& path, const std::string& name, const std::string& value);
int xattr_remove(const std::string& path, const std::string& name);
// Names of the file's user streams, without the "user." prefix.
int xattr_list(const std::string& path, std::vector<std::string>* names);

// True when user attributes can be written in the folder (written and
// removed again on the folder itself).
bool xattr_supported(const std::string& dir);

}  // namespace zv
