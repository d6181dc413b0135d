// Refused writes: an item the portal answers with access denied moves into
// the saved-files folder of the root, keeping its relative path below it.
// Nothing is deleted and no name that exists is taken over.
#include <cerrno>

#include "account.h"
#include "download.h"
#include "file_info_upd.h"
#include "file_win.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "merge_folders.h"
#include "path_rules.h"
#include "platform/fs_ops.h"
#include "upload.h"

namespace {

using ull = unsigned long long;

// The collision name of a file target: " <mtime>" before the extension.
std::string with_time(const std::string& path, uint64_t mtime) {
  const std::string stamp = " " + file_time_str(mtime);
  const size_t dot = extension_pos(path);
  if (dot == std::string::npos) return path + stamp;
  return path.substr(0, dot) + stamp + path.substr(dot);
}

}  // namespace

int move_to_saved_files(http_request* request, remote_write* w) {
  (void)request;
  Account& a = *w->account;
  LOG_TRACE("%s", w->path.c_str());
  const std::string saved = saved_files_path();
  const std::string saved_full = a.root() + saved;
  LOG_TRACE("%s", saved_full.c_str());
  create_local_directory(w->files_db, saved, saved_full);
  LOG_TRACE("%s", saved_full.c_str());
  if (!utf8_IsDirectory(saved_full.c_str())) {
    LOG_TRACE("Set read-only flag (%s)", w->path.c_str());
    utf8_set_ro(w->full_path.c_str());
    mark_db_item_as_synced(w->files_db, w->path, MARK_AFTER_UPLOAD, "R");
    return 2;
  }
  std::string target = saved_full + w->path;
  std::string target_rel = saved + w->path;
  if (!w->is_dir && utf8_FileExists(target.c_str())) {
    uint64_t mt = 0;
    int64_t size = 0;
    get_mtime_size(w->full_path.c_str(), &mt, &size);
    target = with_time(target, mt);
    target_rel = with_time(target_rel, mt);
    if (utf8_FileExists(target.c_str())) {
      // Refused twice within one second: the next free number.
      const std::string free = free_backup_name(target);
      if (!free.empty()) {
        target_rel = saved + free.substr(saved_full.size());
        target = free;
      }
    }
  }
  uint64_t ev_id = 0;
  register_action(now_ms(), target_rel.c_str(), (w->is_dir ? EV_ItemIsDir : EV_ItemIsFile) | EV_ItemRenamed,
                  w->is_dir ? "ItemIsDir ItemRenamed" : "ItemIsFile ItemRenamed", w->is_dir != 0, true, w->original_ts,
                  w->size, "", "", &ev_id, "", w->path.c_str(), 1, 0, "", "", "", w->base_version, "R",
                  "move_to_saved_files");
  create_parent_dirs(target.c_str());
  const int rc = zv::rename_noreplace(w->full_path.c_str(), target.c_str());
  if (rc == 0) {
    LOG_TRACE("rename OK");
    return 0;
  }
  LOG_ERROR("Rename to 'SavedFiles' failed, err=%i (%s)->(%s)", rc, w->full_path.c_str(), target.c_str());
  if ((rc == EEXIST || rc == ENOTEMPTY) && w->is_dir) {
    LOG_TRACE("Target (%s) already exists, will merge with (%s)", target.c_str(), w->full_path.c_str());
    const int merged = merge_folders(w->full_path, target, w->account);
    LOG_TRACE("Merge result = %i", merged);
  }
  return 0;
}
