#include "vfs_sync.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account.h"
#include "file_info_db.h"
#include "file_win.h"
#include "file_win_trash.h"
#include "log_line.h"
#include "merge_folders.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "sdb.h"
#include "upload.h"
#include "zv_vfs.h"

namespace {

std::atomic<uint64_t> g_last_fs_event{0};

constexpr int kTargetExistsWin = 183;
constexpr int kTargetExistsCrt = 17;
constexpr int kInvalid = 22;

std::mutex g_mutex;  // guards everything below
std::string g_cache_dir;
vfs_merge_fn g_merge;
// A generation tells a pass that an entry it acted on was not replaced
// meanwhile.
struct postponed_entry {
  vfs_postponed_op op;
  uint64_t generation = 0;
};
std::map<std::string, postponed_entry> g_postponed;
uint64_t g_generation = 0;

bool refused(const std::string& path) {
  if (is_safe_record_path(path)) return false;
  LOG_ERROR("Refused drive path (%s)", path.c_str());
  return true;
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

int vfs_rename_in_cache(const std::string& old_path, const std::string& new_path, const std::string& id,
                        const std::string& etag) {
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
    vfs_postpone_op(VFS_OP_RENAME, old_path, to.c_str(), from, "open for writing", id.c_str(), etag.c_str());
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
  if (result != 0) vfs_postpone_op(VFS_OP_RENAME, old_path, to.c_str(), from, "rename error", id.c_str(), etag.c_str());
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
    vfs_postpone_op(VFS_OP_DELETE, path, nullptr, cached, "open for writing", nullptr, nullptr);
    return 0;
  }
  LOG_TRACE("(%s)", cached.c_str());
  const int result = DeleteItem(cached.c_str());
  if (result != 0) vfs_postpone_op(VFS_OP_DELETE, path, nullptr, cached, "delete error", nullptr, nullptr);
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
  return it->second.op;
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

// --- postponed cache operations --------------------------------------------------

std::string vfs_server_path_of(const std::string& cache_path) {
  const std::string dir = vfs_cache_dir();
  if (dir.empty() || cache_path.size() <= dir.size() || cache_path.compare(0, dir.size(), dir) != 0 ||
      cache_path[dir.size()] != '/')
    return "";
  return cache_path.substr(dir.size());
}

int vfs_postpone_op(int32_t operation, const std::string& path, const char* new_cache_path,
                    const std::string& cache_path, const char* reason, const char* id, const char* etag) {
  LOG_TRACE("Postponing (%s) and (%s)", path.c_str(), new_cache_path ? new_cache_path : "");
  vfs_postponed_op op;
  op.reason = reason ? reason : "";
  op.cache_path = cache_path;
  op.new_cache_path = new_cache_path ? new_cache_path : "";
  op.operation = operation;
  op.id = id ? id : "";
  op.etag = etag ? etag : "";
  int64_t size = 0;
  if (get_mtime_size(cache_path.c_str(), &op.mtime, &size) != 0) {
    op.mtime = 0;
    size = 0;
  }
  op.size = static_cast<uint64_t>(std::max<int64_t>(size, 0));
  op.is_folder = utf8_IsDirectory(cache_path.c_str());
  std::lock_guard<std::mutex> lock(g_mutex);
  g_postponed[path] = {std::move(op), ++g_generation};
  return 0;
}

size_t vfs_postponed_ops_count(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto own = g_postponed.find(path);
  if (own != g_postponed.end()) {
    LOG_TRACE("Postponed on error: (%s) %s", path.c_str(), own->second.op.reason.c_str());
    return 1;
  }
  // Only the path's own ancestors block it: a folder's key is a prefix
  // that ends at a separator.
  size_t count = 0;
  for (const auto& [key, entry] : g_postponed) {
    const std::string folder = key + "/";
    if (path.compare(0, folder.size(), folder) != 0) continue;
    LOG_TRACE("Postponed on error: (%s)[%s] %s", path.c_str(), folder.c_str(), entry.op.reason.c_str());
    ++count;
  }
  return count;
}

size_t vfs_postponed_gone(const std::string& path) {
  LOG_TRACE("(%s)", path.c_str());
  return vfs_postponed_remove(path);
}

int vfs_postponed_closed(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_postponed.find(path);
  if (it == g_postponed.end()) return 0;
  it->second.op.closed_ms = now_ms();
  LOG_TRACE("Closed (%s) %llu", path.c_str(), static_cast<unsigned long long>(it->second.op.closed_ms));
  return 0;
}

namespace {

using ull = unsigned long long;

// What a pass did with one entry.
enum class retry_outcome { keep, drop };

uint64_t close_grace_ms() { return zv::scaled_ms(5000); }

// The portal side of the path's record, and its "id".
std::optional<file_info> remote_of(db_env* db, const std::string& path, std::string* id) {
  item_parts parts;
  if (!db || !FI_Find2(db, path, &parts, "vfs_retry_postponed")) return std::nullopt;
  if (id && parts.remote_blob) {
    item_strings strings;
    FI_GetStrings(*parts.remote_blob, &strings);
    *id = strings.id;
  }
  return parts.remote_info;
}

void report_delete(const Account* account, db_env* db, const std::string& key, const vfs_postponed_op& op) {
  if (!account) return;
  std::string id;
  const std::optional<file_info> R = remote_of(db, key, &id);
  const int32_t by = R ? static_cast<int32_t>(R->deleted_by) : account->user_id.load();
  const std::string notice = notify_json_text(delete_notice(id, op.is_folder, 0, R ? R->original_ts : 0, by, by, key));
  NotifyGone(account->server, key);
  if (op.is_folder)
    NotifyDirDelete(account->server, key, notice, 0);
  else
    NotifyFileDelete(account->server, 'X', key, notice, 0);
}

void report_rename(const Account* account, db_env* db, const std::string& key, const std::string& new_path,
                   const vfs_postponed_op& op, bool folder) {
  if (!account) return;
  std::string id;
  const std::optional<file_info> R = remote_of(db, new_path, &id);
  const std::optional<file_info> old_R = remote_of(db, key, nullptr);
  const int32_t by = old_R ? static_cast<int32_t>(old_R->renamed_by) : account->user_id.load();
  const std::string notice = notify_rename_text(R ? R->size : 0, R ? R->original_ts : 0, by, escape_quotes(new_path),
                                                escape_quotes(key), id, R ? R->version : 0);
  NotifyGone(account->server, new_path);
  if (folder)
    NotifyDirRename(account->server, new_path, key, notice, 0, op.new_cache_path);
  else
    NotifyFileRename(account->server, new_path, key, notice, 0);
}

retry_outcome retry_delete(const std::string& key, const vfs_postponed_op& op, const std::string& trigger,
                           bool trigger_folder, int32_t value, uint64_t mtime, uint64_t size) {
  LOG_TRACE("Retry delete (%s) (closed %s) %i %llu->%llu %llu->%llu %i", op.cache_path.c_str(), trigger.c_str(),
            trigger_folder ? 1 : 0, ull(op.mtime), ull(mtime), ull(op.size), ull(size), value);
  // The trigger's own item, or one of another kind, waits for a folder open.
  const bool elsewhere = key != trigger && op.is_folder == trigger_folder;
  bool act = value == -1 || (elsewhere && (value != 0 || op.is_folder));
  if (!act) {
    LOG_TRACE("Pospone delete (%s)", key.c_str());
    return retry_outcome::keep;
  }
  if (!op.is_folder && mtime > op.mtime) {
    LOG_TRACE("Skip delete - file modified: %llu->%llu (%s)", ull(op.mtime), ull(mtime), op.cache_path.c_str());
    return retry_outcome::drop;
  }
  if (DeleteItem(op.cache_path.c_str()) != 0) return retry_outcome::keep;
  report_delete(vfs_account(), vfs_db(), key, op);
  return retry_outcome::drop;
}

retry_outcome retry_rename(const std::string& key, const vfs_postponed_op& op, const std::string& trigger) {
  uint64_t target_mtime = 0;
  int64_t target_size = 0;
  if (get_mtime_size(op.new_cache_path.c_str(), &target_mtime, &target_size) != 0) target_mtime = 0;
  db_env* db = vfs_db();
  if (!op.is_folder) {
    if (op.closed_ms > 0 && op.mtime < target_mtime) {
      LOG_TRACE("Skip retry rename (%s)->(%s) - the target is newer than source", op.cache_path.c_str(),
                op.new_cache_path.c_str());
      utf8_MoveToTrash(op.cache_path.c_str());
      if (db) {
        db_del(db, DB_FILES, key, std::nullopt);
        if (!op.id.empty()) {
          const int res = db_del(db, DB_IDS, op.id, key);
          LOG_TRACE("Delete link [%s]->(%s) result = %i", op.id.c_str(), key.c_str(), res);
        }
      }
      return retry_outcome::drop;
    }
    if (op.closed_ms == 0 || now_ms() < op.closed_ms + close_grace_ms()) {
      LOG_TRACE("Postponed rename (%s) %llu", key.c_str(), ull(op.closed_ms));
      return retry_outcome::keep;
    }
  }
  LOG_TRACE("Retry rename (%s)->(%s) (closed %s)", op.cache_path.c_str(), op.new_cache_path.c_str(), trigger.c_str());
  create_parent_dirs(op.new_cache_path.c_str());
  if (utf8_rename(op.cache_path.c_str(), op.new_cache_path.c_str()) != 0) {
    int err = get_rename_errno();
    LOG_ERROR("(Retry) rename in cache failed, err=%i (%s)->(%s) fe=%i", err, op.cache_path.c_str(),
              op.new_cache_path.c_str(), utf8_FileExists(op.cache_path.c_str()) ? 1 : 0);
    if (err == 17 || err == 41 || err == kTargetExistsWin) {
      LOG_TRACE("Target (%s) already exists, will merge with (%s)", op.new_cache_path.c_str(), op.cache_path.c_str());
      err = merge(op.cache_path, op.new_cache_path);
      LOG_TRACE("Merge result = %i", err);
    }
    if (err != 0) return retry_outcome::keep;
  }
  const std::string new_path = vfs_server_path_of(op.new_cache_path);
  Account* account = vfs_account();
  if (new_path.empty() || !account) return retry_outcome::drop;
  report_rename(account, db, key, new_path, op, op.is_folder);
  vfs_move_pending_uploads(*account, key, new_path);
  if (db) {
    std::string reply;
    upload_file(*account, db, new_path.c_str(), op.new_cache_path.c_str(), &reply, 100, nullptr, nullptr);
  }
  return retry_outcome::drop;
}

}  // namespace

void vfs_retry_postponed(const std::string& trigger, int32_t value) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_postponed.empty()) return;
  }
  // The transfer lock first: the pass renames, deletes and uploads, as the
  // drive's own transfers do; the table's lock is held only to read and
  // update the table.
  std::lock_guard<std::recursive_mutex> transfer(vfs_transfer_lock());
  std::vector<std::pair<std::string, postponed_entry>> entries;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    entries.assign(g_postponed.begin(), g_postponed.end());
  }
  const std::string trigger_cache = vfs_cache_path(trigger);
  const bool trigger_folder = !trigger_cache.empty() && utf8_IsDirectory(trigger_cache.c_str());
  std::vector<std::pair<std::string, uint64_t>> dropped;
  for (const auto& [key, entry] : entries) {
    const vfs_postponed_op& op = entry.op;
    retry_outcome outcome = retry_outcome::keep;
    if (!utf8_FileExists(op.cache_path.c_str())) {
      if (op.closed_ms > 0 && now_ms() > op.closed_ms + close_grace_ms()) outcome = retry_outcome::drop;
    } else if (vfs_copy_is_written(op.cache_path)) {
      // Its last writer's close carries it out.
      LOG_TRACE("Open for writing, later (%s)", key.c_str());
    } else {
      uint64_t mtime = 0;
      int64_t size = 0;
      if (get_mtime_size(op.cache_path.c_str(), &mtime, &size) != 0) mtime = size = 0;
      if (op.operation == VFS_OP_DELETE)
        outcome = retry_delete(key, op, trigger, trigger_folder, value, mtime,
                               static_cast<uint64_t>(std::max<int64_t>(size, 0)));
      else if (op.operation == VFS_OP_RENAME)
        outcome = retry_rename(key, op, trigger);
    }
    if (outcome == retry_outcome::drop) dropped.emplace_back(key, entry.generation);
  }
  Account* account = vfs_account();
  for (const auto& [key, generation] : dropped) {
    LOG_TRACE("Delete from postponed ops list (%s)", key.c_str());
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      auto it = g_postponed.find(key);
      // One stored again meanwhile is a new operation.
      if (it == g_postponed.end() || it->second.generation != generation) continue;
      g_postponed.erase(it);
    }
    if (account) NotifyGone(account->server, key);
  }
}

int vfs_retry_postponed_tmp() {
  vfs_retry_postponed("/.tmp/", 0);
  return 0;
}
