// Volume serial numbers (GetVolumeInformation): the file-system id of the
// volume that holds a path, folded to 32 bits. Stable for a mounted volume;
// two paths on one volume give the same number.
#pragma once
#include <cstdint>
#include <string>

namespace zv {

// 0 or a Win32 error (2 / 3 for a missing path).
int volume_serial(const std::string& path, uint32_t* serial);
// The volume of an open descriptor (O_PATH ones too).
int fd_volume_serial(int fd, uint32_t* serial);
// The volume of the current directory.
int current_volume_serial(uint32_t* serial);

}  // namespace zv
