// Mounts as the tests see them: whether FUSE can be used here, and what is
// mounted at a folder (from /proc/self/mountinfo, without touching the
// folder itself, which may be a dead mount).
#pragma once
#include <chrono>
#include <string>

namespace zvtest {

// The file-system type of the drive's mounts.
constexpr const char* DRIVE_FS_TYPE = "fuse.zv_dokan";

// Whether /dev/fuse can be opened for reading and writing.
bool fuse_usable();
// The message of a skipped FUSE test.
constexpr const char* NO_FUSE = "/dev/fuse is missing or not usable here: FUSE mounts cannot be tested";

// The type of the topmost mount at the folder; empty when none.
std::string mount_type_at(const std::string& point);
// Waits until the topmost mount at the folder has the type ("" = until no
// mount is there); false when the deadline passes first.
bool wait_mount_type(const std::string& point, const std::string& type,
                     std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace zvtest
