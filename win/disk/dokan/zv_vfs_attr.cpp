// The drive's callbacks that act on the cache copy as a local file system
// would: the delete checks (the deletes themselves run at Cleanup), the
// attributes, times and size of an item.
#include <string>
#include <vector>

#include "encoding.h"
#include "file_win.h"
#include "log_line.h"
#include "platform/win_errors.h"
#include "zv_vfs.h"

namespace {

bool valid(zv::file_handle h) { return h != zv::NO_FILE; }

std::string cache_of(LPCWSTR FileName) {
  std::u16string wide;
  if (!GetFilePath(wide, FileName)) return std::string();
  return wide_to_utf8(wide).value_or(std::string());
}

}  // namespace

NTSTATUS MirrorDeleteFile(LPCWSTR FileName, DOKAN_FILE_INFO*) {
  const DWORD attributes = zv::file_attributes(cache_of(FileName));
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return STATUS_ACCESS_DENIED;
  // The delete itself follows at Cleanup, with DeleteOnClose.
  return STATUS_SUCCESS;
}

NTSTATUS MirrorDeleteDirectory(LPCWSTR FileName, DOKAN_FILE_INFO* info) {
  if (!info->DeleteOnClose) return STATUS_SUCCESS;
  const std::string folder = cache_of(FileName);
  std::vector<WIN32_FIND_DATAW> entries;
  const int err = zv::find_files(folder, entries);
  if (err != 0 && err != zv::ERROR_PATH_NOT_FOUND && err != zv::ERROR_FILE_NOT_FOUND) return vfs_status(err);
  for (const WIN32_FIND_DATAW& e : entries) {
    const std::u16string name(e.cFileName);
    if (name != u"." && name != u"..") return STATUS_DIRECTORY_NOT_EMPTY;
  }
  // Items of the folder that live on the portal only count too.
  if (vfs_folder_has_items(vfs_server_path(FileName))) return STATUS_DIRECTORY_NOT_EMPTY;
  return STATUS_SUCCESS;
}

NTSTATUS MirrorSetFileAttributes(LPCWSTR FileName, DWORD FileAttributes, DOKAN_FILE_INFO*) {
  if (FileAttributes == 0) return STATUS_SUCCESS;  // unchanged
  if (int err = zv::set_file_attributes(cache_of(FileName), FileAttributes)) return vfs_status(err);
  return STATUS_SUCCESS;
}

NTSTATUS MirrorSetFileTime(LPCWSTR, const FILETIME* CreationTime, const FILETIME* LastAccessTime,
                           const FILETIME* LastWriteTime, DOKAN_FILE_INFO* info) {
  const zv::file_handle h = ZvGetHandle(info, __func__, __LINE__);
  if (!valid(h)) return STATUS_INVALID_HANDLE;
  if (int err = zv::set_file_time(h, CreationTime, LastAccessTime, LastWriteTime)) return vfs_status(err);
  return STATUS_SUCCESS;
}

NTSTATUS MirrorSetEndOfFile(LPCWSTR, LONGLONG ByteOffset, DOKAN_FILE_INFO* info) {
  const zv::file_handle h = ZvGetHandle(info, __func__, __LINE__);
  if (!valid(h)) return STATUS_INVALID_HANDLE;
  if (ByteOffset < 0) return STATUS_INVALID_PARAMETER;
  if (NTSTATUS st = ZvWillWrite(info)) return st;
  if (int err = zv::set_end_of_file(h, static_cast<uint64_t>(ByteOffset))) return vfs_status(err);
  // A new size is a change of the content: the close sends it.
  ZvDirtyCtx(info);
  return STATUS_SUCCESS;
}

NTSTATUS MirrorSetAllocationSize(LPCWSTR, LONGLONG AllocSize, DOKAN_FILE_INFO* info) {
  const zv::file_handle h = ZvGetHandle(info, __func__, __LINE__);
  if (!valid(h)) return STATUS_INVALID_HANDLE;
  uint64_t size = 0;
  if (int err = zv::file_size(h, &size)) return vfs_status(err);
  if (AllocSize < 0 || static_cast<uint64_t>(AllocSize) >= size) return STATUS_SUCCESS;
  if (NTSTATUS st = ZvWillWrite(info)) return st;
  if (int err = zv::set_end_of_file(h, static_cast<uint64_t>(AllocSize))) return vfs_status(err);
  ZvDirtyCtx(info);
  return STATUS_SUCCESS;
}
