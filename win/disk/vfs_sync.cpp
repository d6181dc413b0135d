#include "vfs_sync.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "file_info_db.h"
#include "file_win.h"
#include "file_win_trash.h"
#include "log_line.h"
#include "merge_folders.h"
#include "path_rules.h"
#include "zv_vfs.h"

namespace {

std::atomic<uint64_t> g_last_fs_event{0};

constexpr int kTargetExistsWin = 183;
constexpr int kTargetExistsCrt = 17;
constexpr int kInvalid = 22;

std::mutex g_mutex;  // guards everything below
std::string g_cache_dir;
vfs_merge_fn g_merge;
std::map<std::string, vfs_postponed_op> g_postponed;

bool refused(const std::string& path) {
  if (is_safe_record_path(path)) return false;
  LOG_ERROR("Refused drive path (%s)", path.c_str());
  return true;
}

void postpone(const std::string& path, vfs_postponed_op op) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_postponed[path] = std::move(op);
}

int merge(const std::string& from, const std::string& to) {
  vfs_merge_fn fn;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    fn = g_merge;
  }
  return fn ? fn(from, to) : merge_folders(from, to);
}

}  // namespace

int vfs_invalidate(const std::string&) {
  LOG_TRACE("stub");
  return 0;
}

int vfs_new_item(const std::string& path) {
  LOG_TRACE("stub (%s)", path.c_str());
  return 0;
}

int vfs_rename_in_cache(const std::string& old_path, const std::string& new_path, const std::string&,
                        const std::string&) {
  if (refused(old_path) || refused(new_path)) return kInvalid;
  const std::string from = vfs_cache_path(old_path);
  const std::string to = vfs_cache_path(new_path);
  if (from.empty() || !utf8_FileExists(from.c_str())) {
    LOG_TRACE("Not exists: (%s)", from.empty() ? old_path.c_str() : from.c_str());
    return 0;
  }
  // A copy an open is writing moves when its last writer closes: renamed
  // now, those writes would never reach the portal.
  if (vfs_copy_is_written(from)) {
    LOG_TRACE("Held while open for writing: (%s)->(%s)", from.c_str(), to.c_str());
    postpone(old_path, {"rename", "open for writing", new_path, 0});
    return 0;
  }
  create_parent_dirs(to.c_str());
  if (utf8_rename(from.c_str(), to.c_str()) == 0) return 0;
  int result = get_rename_errno();
  LOG_ERROR("Rename in cache failed, err=%i (%s)->(%s) fe=%i", result, from.c_str(), to.c_str(),
            utf8_FileExists(to.c_str()) ? 1 : 0);
  if (result == kTargetExistsWin || result == kTargetExistsCrt) {
    LOG_TRACE("Target (%s) already exists, will merge with (%s)", to.c_str(), from.c_str());
    result = merge(from, to);
    LOG_TRACE("Merge result = %i", result);
  }
  if (result != 0) postpone(old_path, {"rename", "rename error", new_path, result});
  return result;
}

int vfs_delete_in_cache(const std::string& path) {
  if (refused(path)) return kInvalid;
  const std::string cached = vfs_cache_path(path);
  if (cached.empty() || !utf8_FileExists(cached.c_str())) {
    LOG_TRACE("Not exists: (%s)", cached.empty() ? path.c_str() : cached.c_str());
    return 0;
  }
  if (vfs_copy_is_written(cached)) {
    // Decided at the last writer's close: written, the file goes back to
    // the portal; else it is deleted then.
    LOG_TRACE("Held while open for writing: (%s)", cached.c_str());
    postpone(path, {"delete", "open for writing", "", 0});
    return 0;
  }
  LOG_TRACE("(%s)", cached.c_str());
  const int result = DeleteItem(cached.c_str());
  if (result != 0) postpone(path, {"delete", "delete error", "", result});
  return result;
}

void vfs_set_cache_dir(const std::string& dir) {
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_cache_dir = std::move(folder);
}

std::string vfs_cache_dir() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_cache_dir;
}

void vfs_set_merge(vfs_merge_fn fn) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_merge = std::move(fn);
}

std::optional<vfs_postponed_op> vfs_postponed_get(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_postponed.find(path);
  if (it == g_postponed.end()) return std::nullopt;
  return it->second;
}

size_t vfs_postponed_remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_postponed.erase(path);
}

size_t vfs_postponed_count() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_postponed.size();
}

void set_last_fs_event_time(uint64_t ms) { g_last_fs_event.store(ms); }
uint64_t get_last_fs_event_time() { return g_last_fs_event.load(); }

std::string cached_copy_must_stay(const file_info* remote, const std::string& cache_path) {
  if (!remote || remote->is_deleted || remote->is_renamed || remote->is_dir || remote->version == 0)
    return "not on the portal";
  uint64_t mtime = 0;
  int64_t size = 0;
  if (get_mtime_size(cache_path.c_str(), &mtime, &size) != 0) return "";
  if (static_cast<uint64_t>(size) != remote->size || mtime > remote->original_ts) return "changed, not uploaded";
  return "";
}
