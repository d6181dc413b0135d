// The drive as a volume: its label, serial number and file-system values
// (FendoGetVolumeInformation) and its size and free space, which are the
// portal's quota as the account's folder records it (FendoGetDiskFreeSpace).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "account.h"
#include "config.h"
#include "encoding.h"
#include "log_line.h"
#include "platform/volume.h"
#include "vfs_sync.h"
#include "zv_vfs.h"

namespace {

// The leading decimal number of an account file; 0 without one.
uint64_t account_number(const Account& account, const char* file) {
  const std::string text = read_account_file(account.server, account.login, file);
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

// Copies text into a buffer of size characters, cut to fit, terminated.
void copy_wide(const std::u16string& text, LPWSTR buffer, DWORD size) {
  if (!buffer || size == 0) return;
  const size_t n = std::min<size_t>(text.size(), size - 1);
  text.copy(buffer, n);
  buffer[n] = 0;
}

}  // namespace

NTSTATUS FendoGetVolumeInformation(LPWSTR VolumeNameBuffer, DWORD VolumeNameSize, DWORD* VolumeSerialNumber,
                                   DWORD* MaximumComponentLength, DWORD* FileSystemFlags, LPWSTR FileSystemNameBuffer,
                                   DWORD FileSystemNameSize, DOKAN_FILE_INFO*) {
  const Account* account = vfs_account();
  std::string label = "Zelvora: " + (account ? account->login : std::string()) + " @ " +
                      (account ? account->server : std::string());
  if (label.size() > VFS_LABEL_MAX) {
    // Cut at a character's start.
    size_t n = VFS_LABEL_MAX;
    while (n > 0 && (static_cast<unsigned char>(label[n]) & 0xC0) == 0x80) --n;
    label.resize(n);
  }
  copy_wide(utf8_to_wide(label).value_or(std::u16string()), VolumeNameBuffer, VolumeNameSize);
  if (VolumeSerialNumber) *VolumeSerialNumber = VFS_SERIAL;
  if (MaximumComponentLength) *MaximumComponentLength = 255;
  if (FileSystemFlags) *FileSystemFlags = VFS_FS_FLAGS;
  uint32_t max_component = 0, flags = 0;
  std::string fs_name;
  if (int err = zv::volume_information(vfs_cache_dir(), &max_component, &flags, &fs_name)) {
    LOG_ERROR("GetVolumeInformation: unable to query underlying fs, using defaults.  Last error = %u",
              static_cast<unsigned>(err));
    copy_wide(u"NTFS", FileSystemNameBuffer, FileSystemNameSize);
    return STATUS_SUCCESS;
  }
  if (MaximumComponentLength) *MaximumComponentLength = max_component;
  if (FileSystemFlags) *FileSystemFlags &= flags;
  copy_wide(utf8_to_wide(fs_name).value_or(u"NTFS"), FileSystemNameBuffer, FileSystemNameSize);
  return STATUS_SUCCESS;
}

NTSTATUS FendoGetDiskFreeSpace(ULONGLONG* FreeBytesAvailable, ULONGLONG* TotalNumberOfBytes,
                               ULONGLONG* TotalNumberOfFreeBytes, DOKAN_FILE_INFO*) {
  uint64_t total = 0, used = 0;
  if (const Account* account = vfs_account()) {
    total = account_number(*account, "/.diskSpaceTotal");
    used = total != 0 ? account_number(*account, "/.diskSpaceUsed") : account_number(*account, "/.zvd_st_size");
  }
  if (total == 0) total = VFS_DEFAULT_SIZE;
  // A quota exceeded leaves nothing free (never a wrapped figure).
  const uint64_t free_bytes = used < total ? total - used : 0;
  if (TotalNumberOfBytes) *TotalNumberOfBytes = total;
  if (FreeBytesAvailable) *FreeBytesAvailable = free_bytes;
  if (TotalNumberOfFreeBytes) *TotalNumberOfFreeBytes = free_bytes;
  return STATUS_SUCCESS;
}
