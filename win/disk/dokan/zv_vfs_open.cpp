// Opens and creates on the drive (the library's ZwCreateFile): the drive's
// own steps around MirrorCreateFile, the pass-through open of the cache
// object.
#include <string>

#include "encoding.h"
#include "file_win.h"
#include "log_line.h"
#include "path_rules.h"
#include "platform/win_errors.h"
#include "zv_vfs.h"

NTSTATUS CheckDownload(DOKAN_FILE_INFO*, const std::string& server_path, const std::string& cache_path, ACCESS_MASK,
                       ULONG, ULONG) {
  if (server_path.empty() || cache_path.empty()) {
    LOG_ERROR("Unknown paths");
    return STATUS_SUCCESS;
  }
  // The download on open is not built yet: the open acts on the cache as
  // it is.
  return STATUS_SUCCESS;
}

NTSTATUS ZvCreateFile(LPCWSTR FileName, DOKAN_IO_SECURITY_CONTEXT* SecurityContext, ACCESS_MASK DesiredAccess,
                      ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
                      DOKAN_FILE_INFO* info) {
  const uint64_t start = now_ms();
  const std::u16string name = FileName ? FileName : u"";
  // Repository folders of a version-control tool are never part of the drive.
  if (name.find(u"/.hg") != std::u16string::npos || name.find(u"\\.hg") != std::u16string::npos)
    return vfs_status(zv::ERROR_FILE_NOT_FOUND);
  const bool open_request = CreateDisposition == FILE_OPEN || CreateDisposition == FILE_OPEN_IF;
  NTSTATUS status = STATUS_SUCCESS;
  if (open_request) {
    const std::string cache = ZvGetCachePath(info, FileName, __func__, __LINE__);
    const std::string server = ZvGetServerPath(info, FileName, __func__, __LINE__);
    status = CheckDownload(info, server, cache, DesiredAccess, CreateDisposition, CreateOptions);
  }
  const std::string server = ZvGetServerPath(info, FileName, __func__, __LINE__);
  if (status == STATUS_SUCCESS) {
    const std::string cache = ZvGetCachePath(info, FileName, __func__, __LINE__);
    const bool existed = !cache.empty() && utf8_FileExists(cache.c_str());
    if (CreateDisposition == FILE_OVERWRITE_IF && !existed)
      LOG_TRACE("CREATE_ALWAYS: (%s) ex=%i %s", server.c_str(), 0, "");
    // Postponed operations of a folder are retried here once they are built.
    status = MirrorCreateFile(FileName, SecurityContext, DesiredAccess, FileAttributes, ShareAccess,
                              CreateDisposition, CreateOptions, info);
    // A cache file or folder made by this open counts as one write.
    if (!existed && !cache.empty() && utf8_FileExists(cache.c_str())) ZvDirtyCtx(info);
  }
  if (status == STATUS_SUCCESS)
    zv::set_last_error(0);
  else if (status == STATUS_SHARING_VIOLATION)
    zv::set_last_error(zv::ERROR_SHARING_VIOLATION);
  LOG_TRACE("%s%s: h=%p (%s) status=%x, last err=%i, DoC=%i {%llu}", open_request ? "Open" : "Create",
            info->IsDirectory ? "Directory" : "File",
            reinterpret_cast<void*>(static_cast<intptr_t>(ZvGetHandle(info, __func__, __LINE__))), server.c_str(),
            static_cast<unsigned>(status), zv::get_last_error(), info->DeleteOnClose,
            static_cast<unsigned long long>(now_ms() - start));
  // A failed open gets no Cleanup: its context goes now. A name collision
  // keeps an item open only when the disposition opens existing items.
  const bool open_now = status == STATUS_SUCCESS ||
                        (status == STATUS_OBJECT_NAME_COLLISION && CreateDisposition != FILE_CREATE);
  if (!open_now) ZvCloseCtx(info, __func__, __LINE__);
  return status;
}

NTSTATUS MirrorCreateFile(LPCWSTR FileName, DOKAN_IO_SECURITY_CONTEXT*, ACCESS_MASK DesiredAccess,
                          ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
                          DOKAN_FILE_INFO* info) {
  (void)ShareAccess;  // the library keeps the share modes
  ACCESS_MASK access = 0;
  DWORD flags = 0, creation = 0;
  if (g_dokan.MapKernelToUserCreateFileFlags)
    g_dokan.MapKernelToUserCreateFileFlags(DesiredAccess, FileAttributes, CreateOptions, CreateDisposition, &access,
                                           &flags, &creation);
  std::u16string wide;
  if (!GetFilePath(wide, FileName)) return STATUS_OBJECT_NAME_INVALID;
  const std::string path = wide_to_utf8(wide).value_or(std::string());
  if (path.empty()) return STATUS_OBJECT_NAME_INVALID;

  const DWORD attributes = zv::file_attributes(path);
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (CreateOptions & FILE_NON_DIRECTORY_FILE) return STATUS_FILE_IS_A_DIRECTORY;
    info->IsDirectory = 1;
  }

  zv::file_handle handle = zv::NO_FILE;
  if (info->IsDirectory) {
    if (creation == CREATE_NEW || creation == OPEN_ALWAYS) {
      const int err = zv::create_directory(path);
      if (err != 0 && (err != zv::ERROR_ALREADY_EXISTS || creation == CREATE_NEW)) return vfs_status(err);
    }
    if (exists && !(attributes & FILE_ATTRIBUTE_DIRECTORY) && (CreateOptions & FILE_DIRECTORY_FILE))
      return STATUS_NOT_A_DIRECTORY;
    if (int err = zv::create_file(path, access, OPEN_EXISTING, flags | FILE_FLAG_BACKUP_SEMANTICS, &handle))
      return vfs_status(err);
    ZvInitCtx(info, FileName);
    ZvSetHandle(info, handle);
    return creation == OPEN_ALWAYS && exists ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
  }

  if (exists && (creation == TRUNCATE_EXISTING || creation == CREATE_ALWAYS) &&
      (((attributes & FILE_ATTRIBUTE_HIDDEN) && !(FileAttributes & FILE_ATTRIBUTE_HIDDEN)) ||
       ((attributes & FILE_ATTRIBUTE_SYSTEM) && !(FileAttributes & FILE_ATTRIBUTE_SYSTEM))))
    return STATUS_ACCESS_DENIED;
  if (((exists && (attributes & FILE_ATTRIBUTE_READONLY)) || (FileAttributes & FILE_ATTRIBUTE_READONLY)) &&
      (flags & FILE_FLAG_DELETE_ON_CLOSE))
    return STATUS_CANNOT_DELETE;
  if (creation == TRUNCATE_EXISTING) access |= GENERIC_WRITE;
  bool existed = false;
  if (int err = zv::create_file(path, access, creation, flags, &handle, &existed)) return vfs_status(err);
  if (creation == TRUNCATE_EXISTING && exists) zv::set_file_attributes(path, FileAttributes | attributes);
  ZvInitCtx(info, FileName);
  ZvSetHandle(info, handle);
  if ((creation == OPEN_ALWAYS || creation == CREATE_ALWAYS) && existed) return STATUS_OBJECT_NAME_COLLISION;
  return STATUS_SUCCESS;
}
