/*
 * Describes the volume behind a path or descriptor, using statvfs for the serial number and statfs
 * for the name limit and type. Both serial variants fold the id in the same way, so they agree on
 * one volume. Failures return a Win32 number directly, without recording a last error, and leave
 * the outputs untouched.
 */
#include "platform/volume.h"

#include <cerrno>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cstdio>

#include "platform/win_errors.h"

namespace zv {

namespace {

uint32_t fold(const struct statvfs& sv) {
  const uint64_t id = static_cast<uint64_t>(sv.f_fsid);
  // XORs the upper half into the lower, so both count: 0x0000000100000002 becomes 3.
  return static_cast<uint32_t>(id ^ (id >> 32));
}

}  // namespace

int volume_serial(const std::string& path, uint32_t* serial) {
  struct statvfs sv {};
  if (statvfs(path.c_str(), &sv) != 0) return win_error_from_errno(errno);
  *serial = fold(sv);
  return 0;
}

int fd_volume_serial(int fd, uint32_t* serial) {
  struct statvfs sv {};
  if (fstatvfs(fd, &sv) != 0) return win_error_from_errno(errno);
  *serial = fold(sv);
  return 0;
}

int current_volume_serial(uint32_t* serial) { return volume_serial(".", serial); }

int volume_information(const std::string& path, uint32_t* max_component, uint32_t* flags, std::string* fs_name) {
  struct statfs sf {};
  // statfs is used here because it gives the numeric type that the table below is searched for.
  if (statfs(path.c_str(), &sf) != 0) return win_error_from_errno(errno);
  // FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK
  if (flags) *flags = 0x7;
  if (max_component) *max_component = static_cast<uint32_t>(sf.f_namelen);
  if (fs_name) {
    static const struct {
      unsigned long magic;
      const char* name;
    } kTypes[] = {{0xEF53, "ext4"},      {0x01021994, "tmpfs"}, {0x9123683E, "btrfs"}, {0x58465342, "xfs"},
                  {0x794C7630, "overlay"}, {0x6969, "nfs"},      {0x65735546, "fuse"},  {0x2FC12FC1, "zfs"},
                  {0x4D44, "vfat"},        {0x5346544E, "ntfs"}};
    const unsigned long type = static_cast<unsigned long>(sf.f_type);
    fs_name->clear();
    for (const auto& t : kTypes)
      if (t.magic == type) *fs_name = t.name;
    // Still empty means no row matched; a type of 0x1234 is then named "0x1234".
    if (fs_name->empty()) {
      char hex[32];
      snprintf(hex, sizeof hex, "0x%lx", type);
      *fs_name = hex;
    }
  }
  return 0;
}

}  // namespace zv
