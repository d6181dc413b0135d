// The per-handle data callbacks: read, write, flush and file information
// over the open's cache object. Without a usable handle (no context) a
// handle is opened for the one call. Every successful write counts one
// write of the open, which makes its close upload the file.
#include <string>

#include "encoding.h"
#include "zv_vfs.h"

namespace {

// What a listing entry says of an item, as GetFileInformation reports it.
void information_of(const WIN32_FIND_DATAW& find, BY_HANDLE_FILE_INFORMATION* out) {
  out->dwFileAttributes = find.dwFileAttributes;
  out->ftCreationTime = find.ftCreationTime;
  out->ftLastAccessTime = find.ftLastAccessTime;
  out->ftLastWriteTime = find.ftLastWriteTime;
  out->nFileSizeHigh = find.nFileSizeHigh;
  out->nFileSizeLow = find.nFileSizeLow;
}

// The cache path of a drive path in UTF-8; empty when it has none.
std::string cache_of(LPCWSTR FileName) {
  std::u16string wide;
  if (!GetFilePath(wide, FileName)) return std::string();
  return wide_to_utf8(wide).value_or(std::string());
}

// A handle for this call only, closed when the call ends.
struct call_handle {
  zv::file_handle handle = zv::NO_FILE;
  bool own = false;
  ~call_handle() {
    if (own) zv::close_file(handle);
  }
  // The open's handle, or one opened here; 0 or the Win32 error.
  int get(DOKAN_FILE_INFO* info, LPCWSTR FileName, const char* caller, int line, ACCESS_MASK access, DWORD flags) {
    handle = ZvGetHandle(info, caller, line);
    if (handle != zv::NO_FILE) return 0;
    const std::string path = cache_of(FileName);
    if (path.empty()) return 3;  // ERROR_PATH_NOT_FOUND
    if (int err = zv::create_file(path, access, OPEN_EXISTING, flags, &handle)) return err;
    own = true;
    return 0;
  }
};

}  // namespace

NTSTATUS MirrorReadFile(LPCWSTR FileName, void* Buffer, DWORD BufferLength, DWORD* ReadLength, LONGLONG Offset,
                        DOKAN_FILE_INFO* info) {
  *ReadLength = 0;
  call_handle h;
  if (int err = h.get(info, FileName, "MirrorReadFile", __LINE__, GENERIC_READ, 0)) return vfs_status(err);
  if (int err = zv::read_file(h.handle, Buffer, BufferLength, static_cast<uint64_t>(Offset), ReadLength))
    return vfs_status(err);
  return STATUS_SUCCESS;
}

NTSTATUS MirrorWriteFile(LPCWSTR FileName, const void* Buffer, DWORD NumberOfBytesToWrite,
                         DWORD* NumberOfBytesWritten, LONGLONG Offset, DOKAN_FILE_INFO* info) {
  *NumberOfBytesWritten = 0;
  // Marked unsent before the first byte lands in the copy.
  if (NTSTATUS st = ZvWillWrite(info)) return st;
  call_handle h;
  if (int err = h.get(info, FileName, "MirrorWriteFile", __LINE__, GENERIC_WRITE, 0)) return vfs_status(err);
  uint64_t offset = static_cast<uint64_t>(Offset);
  DWORD length = NumberOfBytesToWrite;
  // The size only where the write depends on it.
  uint64_t size = 0;
  if (info->WriteToEndOfFile || info->PagingIo)
    if (int err = zv::file_size(h.handle, &size)) return vfs_status(err);
  if (info->WriteToEndOfFile) {
    offset = size;
  } else if (info->PagingIo) {
    // Paging writes never make the file longer.
    if (offset >= size) return STATUS_SUCCESS;
    if (offset + length > size) length = static_cast<DWORD>(size - offset);
  }
  if (int err = zv::write_file(h.handle, Buffer, length, offset, NumberOfBytesWritten)) return vfs_status(err);
  ZvDirtyCtx(info);
  return STATUS_SUCCESS;
}

NTSTATUS MirrorFlushFileBuffers(LPCWSTR, DOKAN_FILE_INFO* info) {
  const zv::file_handle handle = ZvGetHandle(info, "MirrorFlushFileBuffers", __LINE__);
  if (handle == zv::NO_FILE) return STATUS_SUCCESS;
  if (int err = zv::flush_file(handle)) return vfs_status(err);
  return STATUS_SUCCESS;
}

NTSTATUS MirrorGetFileInformation(LPCWSTR FileName, BY_HANDLE_FILE_INFORMATION* Buffer, DOKAN_FILE_INFO* info) {
  call_handle h;
  // Metadata only: folders open too, and no read permission is needed.
  if (int err = h.get(info, FileName, "MirrorGetFileInformation", __LINE__, FILE_READ_ATTRIBUTES,
                      FILE_FLAG_BACKUP_SEMANTICS)) {
    // An item on the portal only: what its record says.
    WIN32_FIND_DATAW online;
    if (!vfs_placeholder_data(vfs_server_path(FileName), &online)) return vfs_status(err);
    *Buffer = BY_HANDLE_FILE_INFORMATION{};
    information_of(online, Buffer);
    Buffer->nNumberOfLinks = 1;
    return STATUS_SUCCESS;
  }
  if (zv::file_information(h.handle, Buffer) == 0) return STATUS_SUCCESS;
  const std::string path = cache_of(FileName);
  if (FileName[0] && !FileName[1]) {
    // The root: its attributes are enough.
    Buffer->dwFileAttributes = zv::file_attributes(path);
    return STATUS_SUCCESS;
  }
  WIN32_FIND_DATAW find;
  if (int err = zv::find_file(path, &find)) return vfs_status(err);
  information_of(find, Buffer);
  return STATUS_SUCCESS;
}
