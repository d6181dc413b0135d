// Local folders and folder links for remote folders.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "account.h"
#include "download.h"
#include "file_info_upd.h"
#include "file_win.h"
#include "file_win_links.h"
#include "file_win_trash.h"
#include "fs_event2_db.h"
#include "local_guard.h"
#include "log_line.h"
#include "md5.h"
#include "notify.h"
#include "path_rules.h"
#include "process.h"

namespace {

using ull = unsigned long long;
using ojson = nlohmann::ordered_json;

constexpr int DIR_NOT_EMPTY = 145;
constexpr int INVALID_PARAMETER = 87;

// The error object is an ordered_json, so its keys go out in the order they are set here: status,
// code, message. The item is a plain json, which sorts its keys.
void report_delete_error(const Account& a, const std::string& rel, int code, const char* message) {
  nlohmann::json item;
  item["isDirectory"] = true;
  item["path"] = rel;
  item["name"] = path_basename(rel.c_str());
  ojson error;
  error["status"] = "error";
  error["code"] = code;
  error["message"] = message;
  NotifyDirDeleteError(a.server, rel, item, code, notify_json_text(error));
}

// The record is marked only once the link exists. On failure the error goes back with the record
// untouched, so the item does not pass for synced.
int link_to(dl_status* st, const std::string& target) {
  LOG_TRACE("Creating SYMLINK %s -> %s", st->local_path.c_str(), target.c_str());
  const int e = utf8_symlink(target.c_str(), st->local_path.c_str());
  if (e != 0) {
    LOG_ERROR("Create SYMLINK (%s) failed, err=%i", st->local_path.c_str(), e);
    return e;
  }
  dl_mark_and_refresh(*st);
  return 0;
}

}  // namespace

// Success is judged by looking at the disk after the creation walk, not by the walk's result
// alone. A return of 0 still does not prove that the folder exists: the branch for names ending in
// a space returns 0 without one.
int create_local_directory(db_env* db, const std::string& rel_path, const std::string& local_path) {
  LOG_TRACE("CLD:%s", rel_path.c_str());
  // The walk makes the parents of the path it is given, so the added file name turns local_path
  // itself into a parent: for "/s/a" it gets "/s/a/dummy.txt" and creates "/s/a". No dummy.txt is
  // made.
  int err = create_parent_dirs_err((local_path + "/dummy.txt").c_str());
  // The creation walk takes any existing entry for a folder; a file there
  // is the "already exists" of a file standing in the way.
  if (err == 0 && !utf8_IsDirectory(local_path.c_str())) err = 183;
  if (err == 0) return 0;
  // A " /" means that a folder above the last name ends in a space, as in "/Docs /a"; "/Docs "
  // alone does not match. Such an item is marked synced and reported as done although nothing was
  // created, so it does not fail again on each pass.
  if ((err == 2 || err == 3) && rel_path.find(" /") != std::string::npos) {
    LOG_ERROR("BUG#94424 workaround2 (%s)", rel_path.c_str());
    mark_db_item_as_synced(db, rel_path, MARK_AFTER_DOWNLOAD, "R");
    return 0;
  }
  LOG_ERROR("err=%i, %s", err, rel_path.c_str());
  // 183 comes from the check above or from the walk itself, so the folder is looked for once more:
  // one that is there by now counts as success.
  if (err == 183) {
    if (utf8_IsDirectory(local_path.c_str())) {
      LOG_TRACE("Directory already exists (%s)", local_path.c_str());
      return 0;
    }
    LOG_ERROR("*** Fixme: file->folder mutation (%s)", local_path.c_str());
    mark_db_item_as_synced(db, rel_path, MARK_AFTER_DOWNLOAD, "R");
    return 183;
  }
  return err;
}

int delete_local_directory(Account& account, const std::string& rel_path) {
  LOG_TRACE("DLD (***should not be used):%s", rel_path.c_str());
  // With an empty sync_dir the path below would be the bare record path, so "/Docs" would name a
  // folder at the root of the file system.
  if (!is_safe_record_path(rel_path) || account.sync_dir.empty()) {
    LOG_ERROR("Will not remove (%s): not a folder below the synchronised folder", rel_path.c_str());
    return INVALID_PARAMETER;
  }
  const std::string path = account.sync_dir + rel_path;
  struct stat sb {};
  // lstat does not follow links, so a folder link fails the S_ISDIR test below and the content
  // check never walks into the link's target.
  if (lstat(path.c_str(), &sb) != 0) return 0;  // already gone

  // Everything inside must be content the engine synced and open nowhere;
  // the rest is the user's and keeps the folder where it is.
  if (S_ISDIR(sb.st_mode)) {
    std::string first;
    switch (guard_local_tree(account, rel_path, path, "delete_local_directory", &first)) {
      case GUARD_GO:
        break;
      case GUARD_KEEP:
        LOG_ERROR("Folder (%s) holds unsynced content, first (%s); not removed", path.c_str(), first.c_str());
        report_delete_error(account, rel_path, DIR_NOT_EMPTY, "local changes pending");
        return DIR_NOT_EMPTY;
      case GUARD_WAIT:
        LOG_ERROR("Folder (%s) holds a file open in another program (%s); not removed now", path.c_str(),
                  first.c_str());
        report_delete_error(account, rel_path, GUARD_SHARING_VIOLATION, "file is open");
        return GUARD_SHARING_VIOLATION;
      // A tree that could not be examined is treated like one with unsynced content: it stays, and
      // the caller gets 5.
      default:
        LOG_ERROR("Can't list (%s), not removed", path.c_str());
        report_delete_error(account, rel_path, 5, "failed to delete");
        return 5;
    }
  }
  // Our own delete: the watcher's notice of it is no delete of the user's.
  uint64_t ev_id = 0;
  const bool is_dir = S_ISDIR(sb.st_mode);
  // Registered before the move, so the entry is already there when the watcher reports the
  // deletion.
  register_action(now_ms(), rel_path.c_str(), is_dir ? 0x20200 : 0x10200, is_dir ? "ItemIsDir" : "ItemIsFile", is_dir,
                  false, 0, 0, "", "", &ev_id, "", "", 1, 0, "", "", "", 0, "X", "delete_local_directory");
  const int e = utf8_MoveToTrash(path.c_str());
  // 2 means the item vanished between the lstat and the move, which is the wanted end state.
  if (e != 0 && e != 2) {
    LOG_ERROR("Can't move (%s) to the trash, err=%i", path.c_str(), e);
    report_delete_error(account, rel_path, e, "failed to delete");
    return e;
  }
  return 0;
}

int create_local_symlink_iterator(db_env* db, const std::string& path, dl_status* st) {
  item_parts parts;
  // A candidate without both a local and a remote side is passed over with 0, which is not an
  // error.
  if (!FI_Find2(db, path, &parts, "create_local_symlink_iterator") || !parts.local_info || !parts.remote_info)
    return 0;
  if (parts.remote_info->is_symlink) {
    LOG_TRACE("%s is symlink itself, SKIP", path.c_str());
    return 0;
  }
  if (!is_safe_record_path(path)) {
    LOG_ERROR("Unsafe link target path (%s)", path.c_str());
    return INVALID_PARAMETER;
  }
  const Account& a = *st->account;
  const std::string target = a.sync_dir + path;
  if (utf8_IsDirectory(target.c_str())) return link_to(st, target);
  LOG_TRACE("Target for SYMLINK found (%s), but it not exists or is not a directory, will create", target.c_str());
  if (a.mode == 1) {
    LOG_ERROR("***fixme, create both (%s)->(%s)", st->local_path.c_str(), target.c_str());
    return 0;
  }
  // The folder test after this call decides, not res, because create_local_directory can return 0
  // without having made a folder.
  const int res = create_local_directory(db, path, target);
  if (utf8_IsDirectory(target.c_str())) return link_to(st, target);
  LOG_ERROR("Create target directory (%s) failed, err=%i", target.c_str(), res);
  return res;
}

// parts.remote_info and st->account must be set; both are dereferenced unchecked.
int download_dir(dl_status* st, const item_parts& parts, const item_strings& rs) {
  Account& a = *st->account;
  const file_info& R = *parts.remote_info;
  const bool folder_mode = a.mode == 0;
  LOG_TRACE("%s is a directory", st->rel_path.c_str());
  if (utf8_IsDirectory(st->local_path.c_str())) {
    if (R.is_deleted) return delete_local_directory(a, st->rel_path);
    LOG_TRACE("DIR %s already exists", st->local_path.c_str());
    dl_mark_and_refresh(*st);
    return 0;
  }
  // Deleted on the portal and absent here: only the record has to catch up.
  if (R.is_deleted) {
    LOG_TRACE("DIR %s already deleted", st->local_path.c_str());
    dl_mark_and_refresh(*st);
    return 0;
  }

  int res = 0;
  bool skipped = false;
  if (R.is_symlink == 1) {
    // With the parts 12, 34 and 56 the id is "st12|34|s56".
    const std::string target_id = "st" + rs.extra_iblockId + "|" + rs.extra_sectionId + "|s" + rs.extra_linkSectionId;
    LOG_TRACE("%s is a SYMLINK to %s", st->rel_path.c_str(), target_id.c_str());
    const uint64_t found = for_each_name_of_id(
        st->files_db, target_id.c_str(), [st](db_env* db, int, uint64_t, std::string_view, std::string_view path) {
          return create_local_symlink_iterator(db, std::string(path), st);
        });
    LOG_TRACE("%llu SYMLINK targets found by id=%s", ull(found), target_id.c_str());
    // link_to has already marked the item for a link it made, so the mark and the notice below are
    // skipped. When no record carries the id, an ordinary folder is made in the link's place.
    if (found > 0) return 0;
    res = create_local_directory(st->files_db, st->rel_path, st->local_path);
  } else {
    uint64_t hr_time = 0;
    // The second lookup runs only when the first finds nothing, and goes by path and version
    // alone. A hit matters only in folder mode; otherwise the folder is created anyway.
    uint64_t ev = was_uploaded(st->id.c_str(), st->rel_path.c_str(), st->version, st->ots, st->etag.c_str(), &hr_time);
    if (!ev) ev = child_uploaded(st->rel_path.c_str(), st->version, &hr_time);
    const std::string parent = path_dirname(st->local_path.c_str());
    uint64_t moved = 0, moved_time = 0;
    if (ev && folder_mode) {
      LOG_TRACE("SKIP download (CLD) <%llu> [%s]:%llu (%s) - echo of upload", ull(ev), st->id.c_str(),
                ull(st->version), st->rel_path.c_str());
      skipped = true;
    } else if (folder_mode && !utf8_IsDirectory(parent.c_str()) &&
               (moved = was_renamed_or_deleted("-", path_dirname(st->rel_path.c_str()).c_str(), st->version, st->ots,
                                               &moved_time)) != 0 &&
               moved_time >= st->started_ms) {
      LOG_TRACE("SKIP download (CLD) <%llu> [%s]:%llu (%s) - parent folder moved", ull(moved), st->id.c_str(),
                ull(st->version), st->rel_path.c_str());
      skipped = true;
    } else {
      res = create_local_directory(st->files_db, st->rel_path, st->local_path);
    }
  }
  if (res != 0) return res;
  // Skipped items are marked too, otherwise they would stay pending; a failed creation has already
  // returned above.
  dl_mark_and_refresh(*st);
  if (!skipped) {
    ojson j;
    j["isDirectory"] = true;
    // Ids go out as signed 32-bit text, so 4294967295 is sent as "-1".
    j["createdBy"] = std::to_string(static_cast<int32_t>(R.created_by));
    j["modifiedBy"] = std::to_string(static_cast<int32_t>(R.modified_by));
    NotifyDirCreate(a.server, st->rel_path, notify_json_text(j), 0, st->local_path);
  }
  return 0;
}
