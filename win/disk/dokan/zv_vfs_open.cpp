// Opens and creates on the drive (the library's ZwCreateFile): the download
// of a portal file into the cache before it is opened (CheckDownload,
// SkipDownload), and MirrorCreateFile, the pass-through open of the cache
// object.
//
// An open that only looks at an item (a stat: no data access) of a file
// that lives on the portal only keeps it there: it is served from the
// item's record without a cache object (its context has no handle).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "account.h"
#include "download.h"
#include "encoding.h"
#include "file_info_db.h"
#include "file_win.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "platform/proc_files.h"
#include "platform/win_errors.h"
#include "process.h"
#include "pull.h"
#include "shell.h"
#include "zv_vfs.h"
#include "vfs_sync.h"

namespace {

using ull = unsigned long long;

// The process last found to be the file manager, and when.
struct explorer_cache {
  std::mutex mutex;
  ULONG pid = 0;
  uint64_t found_ms = 0;
} g_explorer;

// The pull pass (pull_pass_count() + 1) that already kept an open waiting
// for the whole bound; 0 when none.
std::atomic<uint64_t> g_pull_wait_spent{0};

bool opens_existing(ULONG disposition) { return disposition == FILE_OPEN || disposition == FILE_OPEN_IF; }

bool truncates(ULONG disposition) {
  return disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF;
}

// Waits while a pull pass writes the files database, so that the open sees
// the portal's latest state; bounded, and over at shutdown.
void wait_for_pull_pass(const Account& account) {
  if (account.pull_busy.load() != 1) return;
  const uint64_t pass = static_cast<uint64_t>(pull_pass_count()) + 1;
  if (g_pull_wait_spent.load() == pass) return;
  const uint64_t start = zv::mono_ms();
  const uint64_t end = start + zv::scaled_ms(VFS_PULL_WAIT_MAX_MS);
  while (account.pull_busy.load() == 1) {
    if (zv::mono_ms() >= end) {
      g_pull_wait_spent = pass;
      LOG_TRACE("Pull pass still running after %llu ms, opens go on", static_cast<ull>(zv::mono_ms() - start));
      return;
    }
    if (!zv::wait_ms(VFS_PULL_POLL_MS)) return;
  }
}

void report_failed_download(const Account& account, const std::string& server_path, uint64_t size, int result) {
  LOG_ERROR("Download on open failed, err=%i (%s)", result, server_path.c_str());
  // The transfer reports a file the portal no longer has itself.
  if (result == 403 || result == 404) return;
  nlohmann::ordered_json error;
  error["status"] = "error";
  error["code"] = result;
  error["message"] = "The file could not be downloaded";
  NotifyFileError(account.server, NOTIFY_KIND_DOWNLOAD, server_path, size, notify_json_text(error), "");
}

}  // namespace

std::string GetProcessName(ULONG pid) {
  {
    std::lock_guard<std::mutex> lk(g_explorer.mutex);
    if (pid != 0 && pid == g_explorer.pid && zv::mono_ms() - g_explorer.found_ms < VFS_EXPLORER_CACHE_MS)
      return "explorer.exe";
  }
  const std::string image = zv::process_image_name(static_cast<int>(pid));
  if (image.empty()) return std::string();
  LOG_TRACE("pid %d %s", static_cast<int>(pid), image.c_str());
  std::string name = utf8_lowercase(image);
  if (name == "explorer.exe") {
    std::lock_guard<std::mutex> lk(g_explorer.mutex);
    g_explorer.pid = pid;
    g_explorer.found_ms = zv::mono_ms();
  }
  return name;
}

NTSTATUS SkipDownload(DOKAN_FILE_INFO* info, const std::string& server_path, const std::string& cache_path,
                      ACCESS_MASK DesiredAccess, ULONG CreateDisposition, ULONG CreateOptions, bool open_flag) {
  const std::string process = GetProcessName(info->ProcessId);
  const char* shown = process.empty() ? "-" : process.c_str();
  LOG_TRACE("%s%s: %s (from %s) 0x%x 0x%x 0x%x", open_flag ? "Open" : "Create", info->IsDirectory ? "Directory" : "File",
            server_path.c_str(), shown, static_cast<unsigned>(DesiredAccess), static_cast<unsigned>(CreateDisposition),
            static_cast<unsigned>(CreateOptions));
  if (open_flag && !(DesiredAccess & VFS_DATA_ACCESS))
    LOG_TRACE("Open existing, but w/o read/write/execute access (%s) from %s", server_path.c_str(), shown);
  if (info->IsDirectory || utf8_FileExists(cache_path.c_str())) return STATUS_SUCCESS;
  bool refuse;
  if (process == "explorer.exe")
    refuse = !(CreateOptions & FILE_SEQUENTIAL_ONLY);
  else
    refuse = process == "msmpeng.exe" ||
             ((process == "sihost.exe" || process == "dllhost.exe") && (DesiredAccess & READ_CONTROL));
  if (!refuse) return STATUS_SUCCESS;
  LOG_TRACE("Skip download (%s) for %s", server_path.c_str(), shown);
  return STATUS_SHARING_VIOLATION;
}

NTSTATUS CheckDownload(DOKAN_FILE_INFO* info, const std::string& server_path, const std::string& cache_path,
                       ACCESS_MASK DesiredAccess, ULONG CreateDisposition, ULONG CreateOptions) {
  if (server_path.empty() || cache_path.empty()) {
    LOG_ERROR("Unknown paths");
    return STATUS_SUCCESS;
  }
  if (server_path == "/") return STATUS_SUCCESS;
  const bool open_flag = opens_existing(CreateDisposition);
  LOG_TRACE("%s%s: %s (0x%x 0x%x 0x%x)", open_flag ? "Open" : "Create", info->IsDirectory ? "Directory" : "File",
            server_path.c_str(), static_cast<unsigned>(DesiredAccess), static_cast<unsigned>(CreateDisposition),
            static_cast<unsigned>(CreateOptions));
  Account* account = vfs_account();
  db_env* db = vfs_db();
  if (!account || !db) return STATUS_SUCCESS;  // no drive: the cache as it is
  wait_for_pull_pass(*account);
  const bool excluded = is_excluded(server_path.c_str(), get_api_level(*account));
  if (IsBlacklisted(server_path)) return STATUS_SUCCESS;

  std::string message;
  std::string user_path = vfs_mount_path(server_path);
  // A long download must not be cut by the library's time-out.
  if (g_dokan.ResetTimeout) g_dokan.ResetTimeout(VFS_REQUEST_TIMEOUT_MS, info);
  uint64_t cache_time = 0;
  int64_t cache_size = 0;
  get_mtime_size(cache_path.c_str(), &cache_time, &cache_size);
  LOG_TRACE("%i %llu %llu (%s)", 1, static_cast<ull>(cache_time), static_cast<ull>(cache_time), server_path.c_str());

  item_parts parts;
  FI_Find2(db, server_path, &parts, "CheckDownload");
  if (!parts.remote_info) return STATUS_SUCCESS;
  const file_info& R = *parts.remote_info;
  // A missing local side: version 0, neither deleted nor renamed.
  const file_info L = parts.local_info ? *parts.local_info : file_info{};
  LOG_TRACE("%i %llu %llu O:%llu:%llu V:%llu:%llu", 1, static_cast<ull>(cache_time), static_cast<ull>(cache_time),
            static_cast<ull>(R.original_ts), static_cast<ull>(L.original_ts), static_cast<ull>(R.version),
            static_cast<ull>(L.version));

  // What the copy holds that the portal does not is never replaced: the
  // open serves it, and its upload meets the portal's version (a conflict
  // copy then keeps both).
  const std::string keep = cache_time != 0 ? vfs_copy_keep(server_path) : std::string();
  if (cache_time != 0) {
    if (R.is_dir || excluded) return STATUS_SUCCESS;
    if (parts.local_info) {
      // The version first: a newer version of the portal may carry an
      // older time than the copy (or the copy a time in the future).
      if (L.version == R.version) return STATUS_SUCCESS;
    } else if (R.original_ts <= cache_time) {
      return STATUS_SUCCESS;
    }
    if (!keep.empty()) {
      LOG_TRACE("Portal version %llu waits: the copy is %s (%s)", static_cast<ull>(R.version), keep.c_str(),
                server_path.c_str());
      return STATUS_SUCCESS;
    }
  } else {
    const int moves = vfs_moves_in_progress();
    LOG_TRACE("%s not exists locally: %s (%i)", R.is_dir ? "DIR" : "FILE", server_path.c_str(), moves);
    if (L.is_deleted || L.is_renamed == 1) {
      LOG_TRACE("Renamed at cache: %s, r=%llu, d=%llu", server_path.c_str(), static_cast<ull>(L.renamed_ts),
                static_cast<ull>(L.deleted_ts));
      return STATUS_SUCCESS;
    }
    if (R.is_deleted || R.is_renamed == 1) {
      LOG_TRACE("%s at server: %s", R.is_deleted ? "Deleted" : "Renamed", server_path.c_str());
      return STATUS_SUCCESS;
    }
    if (R.is_dir && !info->IsDirectory && moves != 0) {
      LOG_TRACE("Skip file operations with dir (%i,%i,%i,%i): %s", R.is_deleted, R.is_renamed, L.is_deleted,
                L.is_renamed, server_path.c_str());
      return STATUS_SUCCESS;
    }
    if (R.is_dir) {
      LOG_TRACE("Create missing folder in cache (%s)", cache_path.c_str());
      create_local_directory(db, server_path, cache_path);
      return STATUS_SUCCESS;
    }
    if (excluded) return STATUS_SUCCESS;
  }

  // A stat looks at the item: the record answers it, nothing is fetched;
  // an open that replaces the whole content needs none of it.
  if (!(DesiredAccess & VFS_COPY_ACCESS)) return STATUS_SUCCESS;
  LOG_TRACE("Will download (%s) update %llu -> %llu, size %llu -> %llu", server_path.c_str(),
            static_cast<ull>(cache_time), static_cast<ull>(R.original_ts), static_cast<ull>(cache_size),
            static_cast<ull>(R.size));
  if (NTSTATUS skip =
          SkipDownload(info, server_path, cache_path, DesiredAccess, CreateDisposition, CreateOptions, open_flag))
    return skip;
  int res;
  {
    // Only opens of this file wait for its download; the others go on.
    vfs_path_lock lock(server_path);
    // Fetched (or written) meanwhile by another open of it?
    item_parts now;
    FI_Find2(db, server_path, &now, "CheckDownload");
    uint64_t t = 0;
    int64_t sz = 0;
    const bool have = get_mtime_size(cache_path.c_str(), &t, &sz) == 0;
    if (have && (!vfs_copy_keep(server_path).empty() ||
                 (now.remote_info && now.local_info && now.local_info->version == now.remote_info->version)))
      return STATUS_SUCCESS;
    if (!vfs_copy_begin_transfer(server_path)) return STATUS_SUCCESS;
    {
      vfs_download_slot slot;
      // A download that fails answers within a bound; the next open
      // tries again.
      zv::wait_deadline bound(std::max(zv::scaled_ms(VFS_DOWNLOAD_BOUND_MS), VFS_DOWNLOAD_BOUND_MIN_MS));
      // A copy here holds nothing of its own (asked above): an older
      // version, whatever its time says.
      res = download_file(*account, db, server_path.c_str(), cache_path.c_str(), &message, VFS_DOWNLOAD_MESSAGE_SIZE,
                          false, have);
    }
    vfs_copy_end_transfer(server_path);
  }
  // Portal operations held while it ran.
  if (vfs_postponed_get(server_path)) vfs_retry_postponed(server_path, -1);
  const bool had_copy = cache_time != 0;
  const bool readable = get_mtime_size(cache_path.c_str(), &cache_time, &cache_size) == 0;
  if (res == 0 && readable) {
    ShellRefreshFile(user_path);
    // An older copy the kernel may keep pages and a size of.
    if (had_copy) vfs_notify_update(server_path);
  }
  LOG_TRACE("DOWNLOAD RESULT=%i, %s", res, message.c_str());
  // 2: nothing newer to fetch; the copy in the cache is the file.
  if (res == 0 || (res == 2 && readable)) return STATUS_SUCCESS;
  report_failed_download(*account, server_path, R.size, res);
  return STATUS_IO_DEVICE_ERROR;
}

NTSTATUS ZvCreateFile(LPCWSTR FileName, DOKAN_IO_SECURITY_CONTEXT* SecurityContext, ACCESS_MASK DesiredAccess,
                      ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
                      DOKAN_FILE_INFO* info) {
  const uint64_t start = now_ms();
  const std::u16string name = FileName ? FileName : u"";
  // Repository folders of a version-control tool are never part of the drive.
  if (name.find(u"/.hg") != std::u16string::npos || name.find(u"\\.hg") != std::u16string::npos)
    return vfs_status(zv::ERROR_FILE_NOT_FOUND);
  const bool open_request = opens_existing(CreateDisposition);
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
    // An item that lives on the portal only.
    WIN32_FIND_DATAW online{};
    const bool online_only = !existed && (open_request || CreateDisposition == FILE_OVERWRITE) &&
                             vfs_placeholder_data(server, &online);
    ULONG disposition = CreateDisposition;
    // Overwriting a portal file needs none of its bytes: its copy is made new.
    if (online_only && disposition == FILE_OVERWRITE) disposition = FILE_OVERWRITE_IF;
    if (disposition == FILE_OVERWRITE_IF && !existed)
      LOG_TRACE("CREATE_ALWAYS: (%s) ex=%i %s", server.c_str(), 0, "");
    // Opening a folder is a chance for postponed cache operations.
    if (info->IsDirectory && !server.empty()) vfs_retry_postponed(server, -1);
    if (online_only && open_request && !(DesiredAccess & VFS_COPY_ACCESS)) {
      const bool folder = online.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      if (folder && (CreateOptions & FILE_NON_DIRECTORY_FILE))
        status = STATUS_FILE_IS_A_DIRECTORY;
      else if (!folder && (CreateOptions & FILE_DIRECTORY_FILE))
        status = STATUS_NOT_A_DIRECTORY;
      else
        info->IsDirectory = folder ? 1 : 0;  // the context made for the paths has no handle
    } else {
      // An open that makes the item or empties it changes what the portal
      // has: the copy is marked unsent before the cache object changes.
      const bool creates = disposition == FILE_CREATE || disposition == FILE_OPEN_IF ||
                           disposition == FILE_OVERWRITE_IF || disposition == FILE_SUPERSEDE;
      const bool changes = truncates(disposition) || (!existed && creates);
      bool marked = false;
      vfs_base base{};
      if (changes && !server.empty() && server != "/" && !vfs_copy_unsent(server)) {
        if (!info->IsDirectory) base = vfs_base_of(server, false);
        if (const int err = vfs_copy_mark_unsent(server, base)) {
          LOG_ERROR("Can't mark (%s) as not sent yet, err=%i", server.c_str(), err);
          status = vfs_status(zv::win_error_from_errno(err));
        } else {
          marked = true;
        }
      }
      if (status == STATUS_SUCCESS)
        status = MirrorCreateFile(FileName, SecurityContext, DesiredAccess, FileAttributes, ShareAccess, disposition,
                                  CreateOptions, info);
      const bool opened =
          status == STATUS_SUCCESS || (status == STATUS_OBJECT_NAME_COLLISION && disposition != FILE_CREATE);
      // A cache object made by this open, or a file it emptied, counts as
      // one write: the close sends it to the portal.
      const bool made = !existed && !cache.empty() && utf8_FileExists(cache.c_str());
      if (opened && (made || (truncates(disposition) && !info->IsDirectory))) {
        // The retry of unsent copies may have looked between the mark and
        // the making of the cache object, found none and dropped the mark.
        if (marked && !vfs_copy_unsent(server) && vfs_copy_mark_unsent(server, base) != 0)
          LOG_ERROR("Can't mark (%s) as not sent yet again", server.c_str());
        ZvDirtyCtx(info);
        if (auto* ctx = reinterpret_cast<ZvFileCtx*>(static_cast<uintptr_t>(info->Context))) ctx->marked = true;
      } else if (marked && !made && !(opened && truncates(disposition))) {
        // Nothing was made or emptied after all.
        vfs_copy_drop(server);
      }
    }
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
  if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) ZvSetWriter(info);
  if ((creation == OPEN_ALWAYS || creation == CREATE_ALWAYS) && existed) return STATUS_OBJECT_NAME_COLLISION;
  return STATUS_SUCCESS;
}
