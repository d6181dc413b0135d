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

// GetVolumeInformationW of the volume that holds the path: the longest
// name it takes, its Win32 file-system flags (case-sensitive search, case
// kept, Unicode names) and its file-system name ("ext4", "tmpfs", ...;
// "fuse" for any FUSE file system, the type number in hexadecimal for an
// unknown one). 0 or a Win32 error.
int volume_information(const std::string& path, uint32_t* max_component, uint32_t* flags, std::string* fs_name);

}  // namespace zv
