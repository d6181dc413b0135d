// Shared parts of the dokan1 library's modules (not exported).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/dokan/dokan.h"

// The errno the kernel is told for a callback's answer.
int dokan_errno_of(NTSTATUS status);

// File-system type and source of this library's mounts.
constexpr const char* DOKAN_SUBTYPE = "zv_dokan";
constexpr const char* DOKAN_FSTYPE = "fuse.zv_dokan";

// One line of /proc/self/mountinfo.
struct mount_entry {
  unsigned dev_minor = 0;
  unsigned dev_major = 0;
  std::string mount_point;  // unescaped
  std::string fstype;
  std::string source;
};
// Every mount of the calling process's namespace; false when mountinfo
// cannot be read.
bool read_mounts(std::vector<mount_entry>& out);
// The absolute, lexically normal form of a path ("." and ".." folded, no
// trailing "/"), without touching the file system.
std::string normal_path(const std::string& path);
// The process id written in a mount's source ("zv_dokan:<pid>"), 0 when none.
pid_t mount_owner(const mount_entry& entry);

// One line "dokan1: ..." on standard error.
void dokan_say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
