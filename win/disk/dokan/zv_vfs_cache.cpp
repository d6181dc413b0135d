// The cache folder as the drive sees it: cache paths of drive paths and of
// server paths, and the deletions of cached copies (RPC reset, freeing
// space). The folder itself is the process-wide one of vfs_sync.h.
#include <string>

#include "encoding.h"
#include "file_win.h"
#include "file_win_trash.h"
#include "log_line.h"
#include "path_rules.h"
#include "process.h"
#include "vfs_sync.h"
#include "platform/win_file.h"
#include "zv_vfs.h"

bool GetFilePath(std::u16string& out, LPCWSTR FileName) {
  out.clear();
  const std::string dir = vfs_cache_dir();
  if (dir.empty() || !FileName) return false;
  const auto folder = utf8_to_wide(dir);
  if (!folder) return false;
  out = *folder;
  // Drive paths use "\" between names; the cache is a Linux folder.
  for (const char16_t* p = FileName; *p; ++p) out.push_back(*p == u'\\' ? u'/' : *p);
  if (out.size() + 1 > VFS_CACHE_PATH_UNITS) {
    out.clear();
    return false;
  }
  return true;
}

std::string vfs_cache_path(const std::string& server_path) {
  const std::string dir = vfs_cache_dir();
  if (dir.empty()) return std::string();
  if (server_path.empty() || server_path == "/") return dir + server_path;
  if (!is_safe_record_path(server_path)) {
    LOG_ERROR("Refused drive path (%s)", server_path.c_str());
    return std::string();
  }
  return dir + server_path;
}

int vfs_delete_cache(const std::string& server_path) {
  const std::string cache = vfs_cache_path(server_path);
  if (cache.empty()) return 0;
  LOG_TRACE("Delete in cache: %s", cache.c_str());
  DeleteItem(cache.c_str());
  return 0;
}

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
  if (const int err = zv::delete_file(path)) {
    LOG_ERROR("Delete failed, err=%i (%s)", err, path.c_str());
  } else {
    LOG_ERROR("Delete OK (%s)", path.c_str());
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
