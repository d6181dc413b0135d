#include "vfs_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account.h"
#include "file_info_db.h"
#include "file_win.h"
#include "file_win_trash.h"
#include "fs_enum.h"
#include "process.h"
#include "log_line.h"
#include "delete.h"
#include "download.h"
#include "merge_folders.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "platform/fs_ops.h"
#include "sdb.h"
#include "upload.h"
#include "zv_vfs.h"

namespace {

using ull = unsigned long long;

constexpr int kTargetExistsWin = 183;
constexpr int kTargetExistsCrt = 17;
constexpr int kInvalid = 22;

std::mutex g_merge_mutex;
vfs_merge_fn g_merge;

bool refused(const std::string& path) {
  if (is_safe_record_path(path)) return false;
  LOG_ERROR("Refused drive path (%s)", path.c_str());
  return true;
}

int merge(const std::string& from, const std::string& to) {
  vfs_merge_fn fn;
  {
    std::lock_guard<std::mutex> lock(g_merge_mutex);
    fn = g_merge;
  }
  return fn ? fn(from, to) : merge_folders(from, to);
}

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0;
}

// A copy with bytes not sent yet that cannot take its new name (another
// item holds it): it goes beside that item under its conflict-copy name,
// as a new item of its own, so that its bytes still reach the portal.
int set_aside(const std::string& path, const std::string& from, const std::string& to_path) {
  const Account* account = vfs_account();
  const std::string target = vfs_cache_path(to_path);
  if (!account || target.empty()) return kTargetExistsCrt;
  std::string copy = conflict_copy_name(*account, target);
  if (copy.empty()) return kTargetExistsCrt;
  if (exists(copy)) copy = free_backup_name(copy);
  if (copy.empty()) return kTargetExistsCrt;
  if (const int err = zv::rename_noreplace(from.c_str(), copy.c_str())) return err;
  const std::string copy_path = vfs_server_path_of(copy);
  LOG_TRACE("Not sent yet, set aside as (%s) (%s)", copy_path.c_str(), path.c_str());
  vfs_follow_rename(path, copy_path);
  vfs_base fresh;
  vfs_copy_rebase(copy_path, fresh);
  return 0;
}

// The cache rename of old_path (cache path from) to new_path (to); the
// target is never replaced while it holds what must stay. 0 or the error
// (a Win32-style 183 or errno 17 when the target is in the way).
int move_copy(const std::string& old_path, const std::string& new_path, const std::string& from,
              const std::string& to) {
  create_parent_dirs(to.c_str());
  int err = zv::rename_noreplace(from.c_str(), to.c_str());
  if (err == 0) {
    vfs_follow_rename(old_path, new_path);
    return 0;
  }
  LOG_ERROR("Rename in cache failed, err=%i (%s)->(%s) fe=%i", err, from.c_str(), to.c_str(), exists(to) ? 1 : 0);
  if (err != EEXIST && err != ENOTEMPTY) return err;
  const bool from_dir = utf8_IsDirectory(from.c_str());
  const bool to_dir = utf8_IsDirectory(to.c_str());
  LOG_TRACE("Target (%s) already exists, will merge with (%s)", to.c_str(), from.c_str());
  if (from_dir && to_dir) {
    // Folders merge, unless something in either must stay as it is.
    const std::string why = vfs_copy_keep(old_path).empty() ? vfs_copy_keep(new_path) : vfs_copy_keep(old_path);
    if (!why.empty()) {
      LOG_TRACE("Merge waits (%s)", why.c_str());
      return kTargetExistsCrt;
    }
    err = merge(from, to);
    LOG_TRACE("Merge result = %i", err);
    if (err == 0) vfs_follow_rename(old_path, new_path);
    return err;
  }
  if (from_dir || to_dir) return kTargetExistsCrt;  // a file never takes a folder's place, nor the reverse
  const std::string target_keeps = vfs_copy_keep(new_path);
  const std::string source_keeps = vfs_copy_keep(old_path);
  if (!target_keeps.empty()) {
    if (source_keeps.empty()) {
      // The source is a copy of what the portal holds now at new_path: it
      // may go; the file in the way meets the portal's item when it is
      // sent (a conflict copy then keeps both).
      LOG_TRACE("Target (%s) kept (%s); the cached source goes (%s)", to.c_str(), target_keeps.c_str(), from.c_str());
      return zv::delete_file(from) == 0 ? 0 : kTargetExistsCrt;
    }
    if (source_keeps == "not sent yet") return set_aside(old_path, from, new_path);
    return kTargetExistsCrt;
  }
  // A stale copy in the way (its bytes are not this drive's to keep): it
  // goes to the trash, never lost.
  if (const int e = utf8_MoveToTrash(to.c_str()); e != 0) {
    LOG_ERROR("Can't move (%s) to the trash, err=%i", to.c_str(), e);
    return kTargetExistsCrt;
  }
  err = zv::rename_noreplace(from.c_str(), to.c_str());
  if (err == 0) vfs_follow_rename(old_path, new_path);
  return err;
}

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

}  // namespace

int vfs_cache_rename(const std::string& old_path, const std::string& new_path, const std::string& id,
                     const std::string& etag) {
  if (refused(old_path) || refused(new_path)) return kInvalid;
  const std::string from = vfs_cache_path(old_path);
  const std::string to = vfs_cache_path(new_path);
  if (from.empty() || !exists(from)) {
    LOG_TRACE("Not exists: (%s)", from.empty() ? old_path.c_str() : from.c_str());
    return 0;
  }
  // A transfer of the copy (or of one below it) moves it when it ends.
  if (vfs_copy_keep(old_path) == "transfer running") {
    LOG_TRACE("Held while a transfer runs: (%s)->(%s)", from.c_str(), to.c_str());
    vfs_postpone_op(VFS_OP_RENAME, old_path, to.c_str(), from, "transfer running", id.c_str(), etag.c_str());
    return 0;
  }
  const int result = move_copy(old_path, new_path, from, to);
  if (result != 0) vfs_postpone_op(VFS_OP_RENAME, old_path, to.c_str(), from, "rename error", id.c_str(), etag.c_str());
  return result;
}

int vfs_cache_delete(const std::string& path) {
  if (refused(path)) return kInvalid;
  const std::string cached = vfs_cache_path(path);
  if (cached.empty() || !exists(cached)) {
    LOG_TRACE("Not exists: (%s)", cached.empty() ? path.c_str() : cached.c_str());
    return 0;
  }
  const std::string why = vfs_copy_keep(path);
  if (why.empty()) {
    LOG_TRACE("(%s)", cached.c_str());
    const int result = DeleteItem(cached.c_str());
    if (result != 0) vfs_postpone_op(VFS_OP_DELETE, path, nullptr, cached, "delete error", nullptr, nullptr);
    return result;
  }
  if (!utf8_IsDirectory(cached.c_str())) {
    if (why == "not sent yet") {
      // Its upload brings the item back: the change outlives the delete.
      LOG_TRACE("Kept in cache (not sent yet): (%s)", cached.c_str());
      return 0;
    }
    LOG_TRACE("Held while %s: (%s)", why.c_str(), cached.c_str());
    vfs_postpone_op(VFS_OP_DELETE, path, nullptr, cached, why.c_str(), nullptr, nullptr);
    return 0;
  }
  // A folder: what in it may go goes; the rest stays, with its folders.
  LOG_TRACE("(%s) keeps what must stay (%s)", cached.c_str(), why.c_str());
  const std::string dir = vfs_cache_dir();
  enum_directory(
      cached,
      [&](const std::string& file) {
        const std::string rel = vfs_server_path_of(file);
        const std::string keep = rel.empty() ? std::string("outside") : vfs_copy_keep(rel);
        if (keep.empty()) {
          if (const int e = zv::delete_file(file)) LOG_ERROR("Delete failed, err=%i (%s)", e, file.c_str());
        } else if (keep == "not sent yet") {
          LOG_TRACE("Kept in cache (not sent yet): (%s)", file.c_str());
        } else {
          vfs_postpone_op(VFS_OP_DELETE, rel, nullptr, file, keep.c_str(), nullptr, nullptr);
        }
      },
      [](const std::string& folder) { zv::remove_directory(folder); });
  zv::remove_directory(cached);
  return 0;
}

void vfs_set_merge(vfs_merge_fn fn) {
  std::lock_guard<std::mutex> lock(g_merge_mutex);
  g_merge = std::move(fn);
}

std::optional<vfs_postponed_op> vfs_postponed_get(const std::string& path) { return vfs_held_op(path); }

size_t vfs_postponed_remove(const std::string& path) { return vfs_release_op(path); }

size_t vfs_postponed_count() { return vfs_held_count(); }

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
  vfs_hold_op(path, op);
  return 0;
}

size_t vfs_postponed_ops_count(const std::string& path) { return vfs_held_ops_count(path); }

size_t vfs_postponed_gone(const std::string& path) {
  LOG_TRACE("(%s)", path.c_str());
  return vfs_release_op(path);
}

int vfs_postponed_closed(const std::string& path) { return vfs_held_closed(path, now_ms()); }

namespace {

// What a pass did with one entry.
enum class retry_outcome { keep, drop };

uint64_t close_grace_ms() { return zv::scaled_ms(5000); }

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
  // The paths as they are: the JSON writer escapes them, once.
  const std::string notice =
      notify_rename_text(R ? R->size : 0, R ? R->original_ts : 0, by, new_path, key, id, R ? R->version : 0);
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
  const bool act = value == -1 || (elsewhere && (value != 0 || op.is_folder));
  if (!act) {
    LOG_TRACE("Pospone delete (%s)", key.c_str());
    return retry_outcome::keep;
  }
  if (!op.is_folder && mtime > op.mtime) {
    LOG_TRACE("Skip delete - file modified: %llu->%llu (%s)", ull(op.mtime), ull(mtime), op.cache_path.c_str());
    return retry_outcome::drop;
  }
  // Asked again: the copy may have been written since the pass began.
  if (!vfs_copy_keep(key).empty() || DeleteItem(op.cache_path.c_str()) != 0) return retry_outcome::keep;
  report_delete(vfs_account(), vfs_db(), key, op);
  return retry_outcome::drop;
}

// 0 deleted or gone, 1 to wait, otherwise the delete's error.
int portal_delete(const std::string& path, const std::string& id) {
  Account* account = vfs_account();
  db_env* db = vfs_db();
  if (!account || !db || id.empty()) return 1;
  std::string now_id;
  const std::optional<file_info> R = remote_of(db, path, &now_id);
  if (!R || R->is_deleted || R->is_renamed || now_id != id) {
    LOG_TRACE("(%s) [%s] is no longer there, nothing to delete", path.c_str(), id.c_str());
    return 0;
  }
  const std::string cached = vfs_cache_path(path);
  if (!cached.empty() && exists(cached)) {
    // The drive put a copy of its own under the name: the item stays,
    // listed there, and the copy goes up beside it.
    LOG_ERROR("(%s) [%s] stays on the portal: the drive has a copy by its name", path.c_str(), id.c_str());
    return 0;
  }
  if (!vfs_copy_keep(path, true).empty()) {
    LOG_TRACE("(%s) is in use on the drive, its delete waits", path.c_str());
    return 1;
  }
  int del = DELETE_RETRY;
  // The first answer may name the portal's newer version (recorded): once again.
  for (int attempt = 0; attempt < 2 && del == DELETE_RETRY; ++attempt) {
    std::string message;
    del = delete_remote(*account, db, path.c_str(), &message, RENAME_REPLY_SIZE);
    LOG_TRACE("Delete on the portal result=%i, [%s] (%s)", del, message.c_str(), path.c_str());
  }
  return del == DELETE_REFUSED ? 0 : del;
}

retry_outcome retry_portal_delete(const std::string& key, const vfs_postponed_op& op, const std::string& trigger) {
  // Only the drive's own pass, which holds no path lock.
  if (trigger != "/") return retry_outcome::keep;
  vfs_path_lock lock(key, vfs_path_lock::try_tag{});
  if (!lock.held()) return retry_outcome::keep;
  const int rc = portal_delete(key, op.id);
  if (rc == 0) return retry_outcome::drop;
  if (rc != 1) LOG_ERROR("(Retry) delete on the portal failed, err=%i (%s)", rc, key.c_str());
  return retry_outcome::keep;
}

retry_outcome retry_rename(const std::string& key, const vfs_postponed_op& op, const std::string& trigger) {
  uint64_t target_mtime = 0;
  int64_t target_size = 0;
  if (get_mtime_size(op.new_cache_path.c_str(), &target_mtime, &target_size) != 0) target_mtime = 0;
  db_env* db = vfs_db();
  const std::string new_path = vfs_server_path_of(op.new_cache_path);
  if (!op.is_folder) {
    if (op.closed_ms > 0 && op.mtime < target_mtime) {
      LOG_TRACE("Skip retry rename (%s)->(%s) - the target is newer than source", op.cache_path.c_str(),
                op.new_cache_path.c_str());
      if (vfs_copy_keep(key) == "not sent yet") {
        // Its bytes are not on the portal: kept beside the target.
        if (new_path.empty() || set_aside(key, op.cache_path, new_path) != 0) return retry_outcome::keep;
        return retry_outcome::drop;
      }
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
  if (new_path.empty()) return retry_outcome::drop;
  if (const int err = move_copy(key, new_path, op.cache_path, op.new_cache_path)) {
    LOG_ERROR("(Retry) rename in cache failed, err=%i (%s)->(%s) fe=%i", err, op.cache_path.c_str(),
              op.new_cache_path.c_str(), exists(op.cache_path) ? 1 : 0);
    return retry_outcome::keep;
  }
  report_rename(vfs_account(), db, key, new_path, op, op.is_folder);
  // Bytes not sent yet went along with their marks: the drive's pending
  // uploads send them under the new name.
  return retry_outcome::drop;
}

}  // namespace

void vfs_retry_postponed(const std::string& trigger, int32_t value) {
  const auto entries = vfs_held_ops();
  if (entries.empty()) return;
  const std::string trigger_cache = vfs_cache_path(trigger);
  const bool trigger_folder = !trigger_cache.empty() && utf8_IsDirectory(trigger_cache.c_str());
  std::vector<std::pair<std::string, uint64_t>> dropped;
  for (const auto& [key, held] : entries) {
    const vfs_postponed_op& op = held.first;
    retry_outcome outcome = retry_outcome::keep;
    const std::string keep = vfs_copy_keep(key);
    if (op.operation == VFS_OP_PORTAL_DELETE) {
      outcome = retry_portal_delete(key, op, trigger);
    } else if (!exists(op.cache_path)) {
      if (op.closed_ms > 0 && now_ms() > op.closed_ms + close_grace_ms()) outcome = retry_outcome::drop;
    } else if (keep == "open for writing" || keep == "transfer running") {
      // Its last writer's close, or the transfer's end, comes first.
      LOG_TRACE("%s, later (%s)", keep.c_str(), key.c_str());
    } else if (op.operation == VFS_OP_DELETE && keep == "not sent yet") {
      // Written since: its upload brings the item back.
      LOG_TRACE("Held delete dropped, the file was written (%s)", key.c_str());
      outcome = retry_outcome::drop;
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
    if (outcome == retry_outcome::drop) dropped.emplace_back(key, held.second);
  }
  Account* account = vfs_account();
  for (const auto& [key, number] : dropped) {
    LOG_TRACE("Delete from postponed ops list (%s)", key.c_str());
    // One stored again meanwhile is a new operation.
    if (!vfs_release_op_if(key, number)) continue;
    if (account) NotifyGone(account->server, key);
  }
}

int vfs_delete_on_portal(const std::string& path, const std::string& id) {
  const int rc = portal_delete(path, id);
  if (rc == 0) return 0;
  LOG_ERROR("Delete on the portal held (%s), err=%i", path.c_str(), rc);
  vfs_postponed_op op;
  op.operation = VFS_OP_PORTAL_DELETE;
  op.reason = "delete error";
  op.id = id;
  vfs_hold_op(path, op);
  return rc;
}

int vfs_retry_postponed_tmp() {
  vfs_retry_postponed("/.tmp/", 0);
  return 0;
}
