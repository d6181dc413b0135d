// The cache folder as the drive sees it: cache paths of drive paths and of
// server paths, and the deletions of cached copies (RPC reset, freeing
// space). The folder itself is the process-wide one of vfs_sync.h.
#include <string>

#include "account.h"
#include "encoding.h"
#include "file_info_db.h"
#include "file_win.h"
#include "log_line.h"
#include "path_rules.h"
#include "platform/win_file.h"
#include "process.h"
#include "subscr.h"
#include "vfs_sync.h"
#include "zv_vfs.h"

// Maps drive names and server paths to paths under the folder from vfs_cache_dir, and deletes
// cached copies there. Both deletion walks take a server path through vfs_cache_path and hand what
// they find to ed_del_file and ed_del_dir; ed_del_file first asks vfs_copy_must_stay whether an
// existing copy may go. vfs_publish_hooks passes these functions to the rest of the program as the
// drive's hooks, until vfs_clear_hooks takes them back.
bool GetFilePath(std::u16string& out, LPCWSTR FileName) {
  out.clear();
  const std::string dir = vfs_cache_dir();
  if (dir.empty() || !FileName) return false;
  const auto folder = utf8_to_wide(dir);
  if (!folder) return false;
  out = *folder;
  // Names are kept in one Unicode form (NFC), the portal's: a name written
  // decomposed is the same item.
  const std::u16string name = vfs_nfc_name(FileName);
  // Drive paths use "\" between names; the cache is a Linux folder.
  for (char16_t c : name) out.push_back(c == u'\\' ? u'/' : c);
  // One unit stays in reserve, so a path of exactly VFS_CACHE_PATH_UNITS units is refused. The
  // output is emptied on refusal, so no caller can pick up an overlong path.
  if (out.size() + 1 > VFS_CACHE_PATH_UNITS) {
    out.clear();
    return false;
  }
  return true;
}

std::string vfs_cache_path(const std::string& server_path) {
  const std::string dir = vfs_cache_dir();
  if (dir.empty()) return std::string();
  // The root skips the name check: an empty path gives the cache folder itself, which the reset
  // hook relies on.
  if (server_path.empty() || server_path == "/") return dir + server_path;
  if (!is_safe_record_path(server_path)) {
    LOG_ERROR("Refused drive path (%s)", server_path.c_str());
    return std::string();
  }
  return dir + server_path;
}

// Returns the reason to keep a copy; an empty string means it may be deleted. The server path is
// what follows the cache folder: with "/c" as the folder, "/c/a/b.txt" is looked up as "/a/b.txt".
std::string vfs_copy_must_stay(const std::string& cache_path) {
  const std::string dir = vfs_cache_dir();
  if (dir.empty() || cache_path.size() <= dir.size() || cache_path.compare(0, dir.size(), dir) != 0)
    return "outside the cache";
  const std::string server_path = cache_path.substr(dir.size());
  const std::string keep = vfs_copy_keep(server_path, true);
  if (!keep.empty()) return keep;
  db_env* db = vfs_db();
  // Without the database nothing shows what the portal holds, so the copy is kept.
  if (!db) return "no files database";
  item_parts parts;
  FI_Find2_ro(db, server_path, &parts, "vfs_delete_cache");
  return cached_copy_must_stay(parts.remote_info ? &*parts.remote_info : nullptr, cache_path);
}

// Returns 0 even when the path is refused, a copy is kept or a delete fails, so the result does
// not prove that the cache is empty.
int vfs_delete_cache(const std::string& server_path) {
  const std::string cache = vfs_cache_path(server_path);
  if (cache.empty()) return 0;
  LOG_TRACE("Delete in cache: %s", cache.c_str());
  if (!utf8_IsDirectory(cache.c_str())) {
    ed_del_file(cache, nullptr);
    return 0;
  }
  enum_directory(cache, [](const std::string& path) { ed_del_file(path, nullptr); },
                 [](const std::string& path) { ed_del_dir(path, nullptr); });
  // The folder itself goes last, after its contents.
  ed_del_dir(cache, nullptr);
  return 0;
}

// Unlike vfs_delete_cache, this leaves the top folder in place and counts what was removed.
int vfs_delete_cache2(const std::string& server_path) {
  const std::string cache = vfs_cache_path(server_path);
  if (cache.empty()) return 0;
  LOG_TRACE("Delete in cache: %s", cache.c_str());
  uint64_t counter = 0;
  if (utf8_IsDirectory(cache.c_str()))
    enum_directory(cache, [&](const std::string& path) { ed_del_file(path, &counter); },
                   [&](const std::string& path) { ed_del_dir(path, &counter); });
  else
    ed_del_file(cache, &counter);
  LOG_TRACE("Done (%llu items)", static_cast<unsigned long long>(counter));
  return 0;
}

void ed_del_file(const std::string& path, uint64_t* counter) {
  LOG_TRACE("%s", path.c_str());
  if (utf8_FileExists(path.c_str())) {
    const std::string why = vfs_copy_must_stay(path);
    if (!why.empty()) {
      LOG_TRACE("Kept in cache (%s): %s", why.c_str(), path.c_str());
      return;
    }
  }
  if (const int err = zv::delete_file(path)) {
    LOG_ERROR("Delete failed, err=%i (%s)", err, path.c_str());
  } else {
    LOG_ERROR("Delete OK (%s)", path.c_str());
    // Only real deletions count: of three files with one kept and one failing, the counter grows
    // by one.
    if (counter) ++*counter;
  }
}

void ed_del_dir(const std::string& path, uint64_t* counter) {
  LOG_TRACE("%s", path.c_str());
  if (const int err = zv::remove_directory(path)) {
    LOG_ERROR("Delete failed, err=%i (%s)", err, path.c_str());
  } else {
    LOG_ERROR("Delete OK (%s)", path.c_str());
    if (counter) ++*counter;
  }
}

int vfs_keep_local(const std::string& server_path) {
  const Account* account = vfs_account();
  if (!account) return 2;
  AddElasticSubscription(*account, server_path.c_str());
  return 0;
}

int vfs_unkeep_local(const std::string& server_path) {
  const Account* account = vfs_account();
  if (!account) return 2;
  DeleteElasticSubscription(*account, server_path.c_str());
  return 0;
}

bool is_cached(const std::string& path) {
  const std::string cache = vfs_cache_path(path);
  return !cache.empty() && utf8_FileExists(cache.c_str());
}

void vfs_publish_hooks() {
  vfs_drive_hooks drive;
  drive.is_cached = is_cached;
  drive.keep_local = vfs_keep_local;
  // The result of vfs_unkeep_local is ignored, so the copies are deleted even without an account.
  drive.free_up_space = [](const std::string& path) {
    vfs_unkeep_local(path);
    return vfs_delete_cache2(path);
  };
  drive.reset = [](const std::string& mount_point) {
    // The empty path selects the whole cache; copies that must stay survive this too.
    vfs_delete_cache("");
    vfs_unmount(mount_point);
  };
  drive.unmount = vfs_unmount;
  drive.retry_postponed = [] { vfs_retry_postponed_tmp(); };
  drive.rename_in_cache = vfs_cache_rename;
  drive.delete_in_cache = vfs_cache_delete;
  drive.content_replaced = vfs_notify_update;
  vfs_set_drive(std::move(drive));
}

void vfs_clear_hooks() { vfs_clear_drive(); }
