#include "platform/volume.h"

#include <cerrno>
#include <sys/statvfs.h>

#include "platform/win_errors.h"

namespace zv {

int volume_serial(const std::string& path, uint32_t* serial) {
  struct statvfs sv {};
  if (statvfs(path.c_str(), &sv) != 0) return win_error_from_errno(errno);
  uint64_t id = static_cast<uint64_t>(sv.f_fsid);
  *serial = static_cast<uint32_t>(id ^ (id >> 32));
  return 0;
}

int current_volume_serial(uint32_t* serial) { return volume_serial(".", serial); }

}  // namespace zv
