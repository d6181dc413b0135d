// The keep-local loop: every pass of the drive's main loop walks the
// keep-local subscriptions and downloads into the cache each subscribed
// item, and each item below a subscribed folder, whose copy is missing or
// older than the portal's, one batch of notices per subscription.
//
// A copy that an open may be writing, or that holds bytes not sent yet, is
// never replaced: its changes have not reached the portal.
#include <string>
#include <string_view>
#include <vector>

#include "account.h"
#include "download.h"
#include "file_info_db.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "sdb.h"
#include "shell.h"
#include "subscr.h"
#include "zv_vfs.h"

namespace {

using ull = unsigned long long;

// The downloads of one subscription; the loop's thread only.
struct download_queue {
  std::vector<std::string> items;
  uint64_t count = 0;
  uint64_t total_size = 0;
} g_queue;

struct loop_context {
  Account* account = nullptr;
  db_env* db = nullptr;
};

}  // namespace

void vfs_queue_download(const std::string& server_path, uint64_t size) {
  g_queue.items.push_back(server_path);
  ++g_queue.count;
  g_queue.total_size += size;
}

int vfs_dl_sync_item(std::string_view path, const std::string_view* state) {
  if (!state) {
    LOG_ERROR("obj=NULL");
    return 0;
  }
  item_parts parts;
  FI_Split(*state, &parts);
  if (!parts.remote_info || !parts.local_info) {
    LOG_ERROR("Incomplete data! %p, %p", static_cast<const void*>(parts.remote_info ? &*parts.remote_info : nullptr),
              static_cast<const void*>(parts.local_info ? &*parts.local_info : nullptr));
    return 0;
  }
  const file_info& R = *parts.remote_info;
  const file_info& L = *parts.local_info;
  if (R.is_deleted || L.is_deleted || R.is_renamed || L.is_renamed || R.version <= 1000 || R.is_dir) return 0;
  item_strings rs;
  if (parts.remote_blob) FI_GetStrings(*parts.remote_blob, &rs);
  if (rs.id.size() <= 4) return 0;
  const std::string server_path(path);
  const std::string cache = vfs_cache_path(server_path);
  if (cache.empty()) return 0;
  uint64_t cache_time = 0;
  int64_t cache_size = 0;
  if (get_mtime_size(cache.c_str(), &cache_time, &cache_size) != 0) cache_time = 0;
  // The version first: a newer version may carry an older time.
  if (cache_time != 0 && (L.version == R.version || (L.version == 0 && cache_time >= R.original_ts))) return 0;
  // Local changes not on the portal yet stay.
  if (cache_time != 0 && !vfs_copy_keep(server_path).empty()) return 0;
  LOG_TRACE("Download required (%s) %llu->%llu", server_path.c_str(), static_cast<ull>(cache_time),
            static_cast<ull>(R.original_ts));
  vfs_queue_download(server_path, R.size);
  return 0;
}

int download_queue_items(Account& account, db_env* db) {
  if (g_queue.items.empty()) return 0;
  Notify(account.server, "disk_start", "");
  NotifyListStart(account.server, 0, g_queue.count, 0, g_queue.total_size);
  int failed = 0;
  for (const std::string& server_path : g_queue.items) {
    std::string message;
    const std::string cache = vfs_cache_path(server_path);
    const std::string user_path = vfs_mount_path(server_path);
    ShellNotify(user_path, 'R', 6);
    int res = 11;
    {
      vfs_path_lock lock(server_path);
      // Checked again under the lock: an open may have begun writing.
      if ((!utf8_FileExists(cache.c_str()) || vfs_copy_keep(server_path).empty()) &&
          vfs_copy_begin_transfer(server_path)) {
        vfs_download_slot slot;
        res = download_file(account, db, server_path.c_str(), cache.c_str(), &message, VFS_DOWNLOAD_MESSAGE_SIZE,
                            false, utf8_FileExists(cache.c_str()));
        vfs_copy_end_transfer(server_path);
      }
    }
    ShellNotify(user_path, res != 0 ? 'E' : 'A', 7);
    if (res == 0) vfs_notify_update(server_path);
    if (res != 0) ++failed;
    LOG_TRACE("DOWNLOAD RESULT=%i, %s", res, message.c_str());
  }
  NotifyListStop(account.server);
  Notify(account.server, "disk_stop", "");
  g_queue = download_queue{};
  return failed;
}

namespace {

int vfs_sync_loop_cb(void* arg, int argc, char** argv, char** names) {
  if (argc != 1) {
    LOG_ERROR("Wrong fields count!");
    return 2;
  }
  if (!argv) {
    LOG_ERROR("Wrong values pointer!");
    return 3;
  }
  if (!names) {
    LOG_ERROR("Wrong names pointer!");
    return 4;
  }
  if (!names[0] || std::string_view(names[0]) != "pathname") {
    LOG_ERROR("Wrong field name!");
    return 5;
  }
  if (!argv[0]) return 0;
  auto* ctx = static_cast<loop_context*>(arg);
  const std::string path = argv[0];
  int err = 0;
  const std::optional<std::string> state = db_get_ro(ctx->db, DB_FILES, path, &err);
  if (state) {
    const std::string_view view(*state);
    vfs_dl_sync_item(path, &view);
  } else {
    vfs_dl_sync_item(path, nullptr);
  }
  const std::string prefix = path == "/" ? path : path + "/";
  int rc = 0;
  db_for_each(
      ctx->db, DB_FILES, std::string_view(prefix), 0,
      [](db_env*, int, uint64_t, std::string_view key, std::string_view value) {
        return vfs_dl_sync_item(key, &value);
      },
      &rc);
  download_queue_items(*ctx->account, ctx->db);
  return 0;
}

}  // namespace

void vfs_keep_local_pass(Account& account) {
  db_env* db = vfs_db();
  if (!db) return;
  loop_context ctx{&account, db};
  ForEachElasticSubscription(account, vfs_sync_loop_cb, &ctx);
}
