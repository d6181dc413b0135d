#include "platform/volume.h"

#include <cerrno>
#include <sys/statvfs.h>

#include "platform/win_errors.h"

namespace zv {

namespace {

uint32_t fold(const struct statvfs& sv) {
  const uint64_t id = static_cast<uint64_t>(sv.f_fsid);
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

}  // namespace zv
