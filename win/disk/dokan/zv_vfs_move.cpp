// Renames and moves on the drive: the cache copy is renamed first, as a
// local file system would (every open of the item and of the items below
// it follows: its close works on the new name), then the rename is carried
// to the files database and the portal, under the lock of both paths.
//
// A file put over a file the portal holds never loses a portal version
// that the drive has not shown: the cached bytes replace the target's
// content with the target's known version as their base (a portal that
// moved on answers a conflict, and both stay), the moved item's own portal
// item goes only when the cache held its latest version, and a portal-only
// file replaces the target by renames that move the target aside first and
// delete it only once the move succeeded.
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "account.h"
#include "delete.h"
#include "file_info_db.h"
#include "file_info_upd.h"
#include "file_win.h"
#include "file_win_trash.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "encoding.h"
#include "platform/fs_ops.h"
#include "platform/paths.h"
#include "platform/win_errors.h"
#include "sdb.h"
#include "upload.h"
#include "vfs_sync.h"
#include "zv_vfs.h"

namespace {

// rename(2) of the cache copy; replace = false never replaces an existing
// target. 0 or an errno value.
int rename_cache(const std::string& from, const std::string& to, bool replace) {
  create_parent_dirs(to.c_str());  // a portal-only folder not in the cache yet
  const int rc = replace ? std::rename(from.c_str(), to.c_str()) : zv::rename_noreplace(from.c_str(), to.c_str());
  return rc == 0 ? 0 : (replace ? errno : rc);
}

bool live_remote(const item_parts& parts) {
  return parts.remote_info && !parts.remote_info->is_deleted && !parts.remote_info->is_renamed;
}

std::string remote_id(const item_parts& parts) {
  if (!parts.remote_blob || !live_remote(parts)) return std::string();
  item_strings strings;
  FI_GetStrings(*parts.remote_blob, &strings);
  return strings.id;
}

// A portal-only file renamed over another portal file. The portal refuses
// a rename onto a taken name, so the target moves aside first (the portal
// refuses that too when the target moved on since the drive listed it),
// then the source takes the name; a failed step undoes what went before,
// or keeps the aside copy. *aside receives the aside name once the target
// went there: the caller removes it only when the replaced bytes are kept.
int replace_on_portal(Account& account, db_env* db, const std::string& old_server, const std::string& new_server,
                      const std::string& id, const item_parts& target, std::string* aside_out) {
  const std::string target_id = remote_id(target);
  const std::string aside = vfs_server_path_of(conflict_copy_name(account, vfs_cache_path(new_server)));
  if (target_id.empty() || aside.empty()) return WRITE_CONFLICT;
  std::string reply;
  uint64_t aside_version = 0;
  int rc = rename_remote_item(account, db, new_server, aside, nullptr, target_id.c_str(), 0, &reply,
                              RENAME_REPLY_SIZE, nullptr, &aside_version);
  LOG_TRACE("Target set aside (%s)->(%s), result=%i, [%s]", new_server.c_str(), aside.c_str(), rc, reply.c_str());
  if (rc != 0 || reply.empty()) return rc != 0 ? rc : WRITE_CONFLICT;
  // The aside name has no record of its own yet (the portal's answer is
  // not one): it takes the target's, so that it can be listed and deleted.
  if (target.remote_blob && target.local_blob && aside_version != 0) {
    // The same content under the version the rename gave it.
    file_info moved = *target.remote_info;
    item_strings strings;
    FI_GetStrings(*target.remote_blob, &strings);
    const std::string old_param = "version=" + std::to_string(moved.version);
    const size_t at = strings.cmd_params.find(old_param);
    if (at != std::string::npos)
      strings.cmd_params.replace(at, old_param.size(), "version=" + std::to_string(aside_version));
    moved.version = aside_version;
    const std::optional<std::string> remote = FI_CreateFrom(moved, strings, nullptr);
    const std::string state = remote ? FI_MakeState(&*remote, &*target.local_blob) : std::string();
    const int put = state.empty() ? 12
                                  : db_put2(db, DB_FILES, aside, state, target_id.c_str(), 0,
                                            target.remote_info->is_symlink, "replace_on_portal");
    if (put != 0) LOG_ERROR("No record for the aside copy (%s), err=%i", aside.c_str(), put);
  }
  *aside_out = aside;
  reply.clear();
  rc = rename_remote_item(account, db, old_server, new_server, nullptr, id.c_str(), 0, &reply, RENAME_REPLY_SIZE,
                          nullptr, nullptr);
  LOG_TRACE("Rename result = %i, [%s]", rc, reply.c_str());
  if (rc != 0 || reply.empty()) {
    std::string back;
    const int undo = rename_remote_item(account, db, aside, new_server, nullptr, target_id.c_str(), 0, &back,
                                        RENAME_REPLY_SIZE, nullptr, nullptr);
    if (undo != 0 || back.empty())
      LOG_ERROR("The replaced file stays as (%s) on the portal, err=%i", aside.c_str(), undo);
    else
      aside_out->clear();
    return rc != 0 ? rc : WRITE_CONFLICT;
  }
  return 0;
}

}  // namespace

NTSTATUS MirrorMoveFile(LPCWSTR FileName, LPCWSTR NewFileName, BOOL ReplaceIfExisting, DOKAN_FILE_INFO* info) {
  std::u16string new_wide;
  if (!GetFilePath(new_wide, NewFileName)) return STATUS_OBJECT_NAME_INVALID;
  auto* ctx = reinterpret_cast<ZvFileCtx*>(static_cast<uintptr_t>(info->Context));
  if (!ctx) return STATUS_INVALID_HANDLE;
  const std::string old_server = ZvGetServerPath(info, FileName, __func__, __LINE__);
  const std::string old_cache = ZvGetCachePath(info, FileName, __func__, __LINE__);
  const std::string new_server = vfs_server_path(NewFileName);
  const std::string new_cache = wide_to_utf8(new_wide).value_or(std::string());
  if (old_server.empty() || old_server == "/" || new_server.empty() || old_cache.empty() || new_cache.empty())
    return STATUS_OBJECT_NAME_INVALID;
  if (old_server == new_server) return STATUS_SUCCESS;
  // No transfer of either item (or of anything below them) runs meanwhile.
  vfs_path_lock lock(old_server, new_server);
  // A portal item in the way: never replaced unless asked, and never a
  // folder or by a folder (rename(2) may answer EEXIST for those).
  if (db_env* db = vfs_db()) {
    item_parts target;
    FI_Find2_ro(db, new_server, &target, "MirrorMoveFile");
    if (live_remote(target) && (!ReplaceIfExisting || target.remote_info->is_dir || info->IsDirectory))
      return STATUS_OBJECT_NAME_COLLISION;
  }
  // An item only on the portal has no cache copy to rename (its open holds
  // no handle); the rename goes to the portal alone.
  const bool cached = ZvGetHandle(info, __func__, __LINE__) != zv::NO_FILE ||
                      zv::file_attributes(old_cache) != INVALID_FILE_ATTRIBUTES;
  if (cached) {
    const bool replaced = zv::file_attributes(new_cache) != INVALID_FILE_ATTRIBUTES;
    if (int err = rename_cache(old_cache, new_cache, ReplaceIfExisting != FALSE))
      return vfs_status(zv::win_error_from_errno(err));
    // Opens of a replaced file keep its bytes, as on Linux; nothing of it
    // is sent any more.
    if (replaced) vfs_unlink_contexts(new_server);
    vfs_follow_rename(old_server, new_server);
  } else if (!ReplaceIfExisting && zv::file_attributes(new_cache) != INVALID_FILE_ATTRIBUTES) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  vfs_move_started();
  const NTSTATUS status = ZvMoveFile(info, old_server, old_cache, new_server, new_cache, cached);
  LOG_TRACE("Move return");
  vfs_move_ended();
  if (status != STATUS_SUCCESS && cached) {
    // Refused: the cache copy goes back, with everything that follows it.
    if (int err = rename_cache(new_cache, old_cache, false))
      LOG_ERROR("Can't undo the cache rename (%s)->(%s), err=%i", new_cache.c_str(), old_cache.c_str(), err);
    else
      vfs_follow_rename(new_server, old_server);
  }
  return status;
}

NTSTATUS ZvMoveFile(DOKAN_FILE_INFO* info, const std::string& old_server, const std::string& /*old_cache*/,
                    const std::string& new_server, const std::string& new_cache, bool cached) {
  ZvSetNewPath(info, vfs_server_path_wide(new_server).c_str());
  LOG_TRACE("MoveFile (%s)->(%s) h=%p", old_server.c_str(), new_server.c_str(),
            reinterpret_cast<void*>(static_cast<intptr_t>(ZvGetHandle(info, __func__, __LINE__))));
  Account* account = vfs_account();
  db_env* db = vfs_db();
  if (!account || !db) return STATUS_SUCCESS;

  item_parts target;
  FI_Find2_ro(db, new_server, &target, "ZvMoveFile");
  int folder = 0;
  if (!target.remote_info) {
    LOG_TRACE("Target NOT exists in DB (%s)", new_server.c_str());
  } else if (target.remote_info->is_deleted) {
    LOG_TRACE("Target was previously %s (%s)", target.remote_info->is_renamed ? "renamed" : "deleted",
              new_server.c_str());
  } else if (target.remote_info->is_renamed) {
    LOG_TRACE("Target was previously %s (%s)", "renamed", new_server.c_str());
  } else {
    LOG_TRACE("Target exists in DB (%s)", new_server.c_str());
  }
  if (target.remote_info) folder = target.remote_info->is_dir;

  item_parts source;
  FI_Find2(db, old_server, &source, "ZvMoveFile");
  std::string id;
  if (source.remote_info) {
    if (target.remote_info && target.remote_info->is_dir != source.remote_info->is_dir)
      LOG_ERROR("WARNING: file/dir type mismatch, %i!=%i", source.remote_info->is_dir, target.remote_info->is_dir);
    folder = source.remote_info->is_dir;
    if (source.remote_blob && !source.remote_info->is_deleted) {
      item_strings strings;
      FI_GetStrings(*source.remote_blob, &strings);
      id = strings.id;
    }
  }
  if (id.empty()) LOG_ERROR("Unknown ID (%s)", old_server.c_str());

  const int api = get_api_level(*account);
  const bool old_excluded = is_excluded(old_server.c_str(), api);
  const bool excluded = is_excluded(new_server.c_str(), api);
  const bool is_dir = utf8_IsDirectory(new_cache.c_str());
  const bool office = is_office_temp_file(new_cache.c_str()) != 0;
  const bool short_name = is_short_name(new_cache.c_str());
  LOG_TRACE("i=%i ex=%i dir=%i dos=%i (%s)", excluded ? 1 : 0, office ? 1 : 0, is_dir ? 1 : 0, short_name ? 1 : 0,
            new_cache.c_str());
  // A file put over a file the portal holds (an editor's save through a
  // temporary file, rsync): the target's content is replaced, its item
  // kept; the close of this open sends the content under the new name.
  const bool over_file = live_remote(target) && !target.remote_info->is_dir && !folder;
  const bool replaces = over_file && cached;
  const bool local_only = excluded || (office && !is_dir) || short_name || id.empty() || old_excluded || replaces;

  uint64_t size = 0;
  const DWORD attributes = zv::file_attributes(new_cache);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
    struct stat st{};
    if (!folder && stat(new_cache.c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
  }
  const auto update_db = [&] {
    UpdateDB(*account, db, new_server, new_cache, static_cast<uint64_t>(time(nullptr)) * 1000, size, 1, folder, "VFS");
  };

  // The target's version as the drive knew it, before the records change.
  const vfs_base target_base = replaces ? vfs_base_of(new_server, true) : vfs_base{};
  if (local_only) {
    update_db();
    LOG_TRACE("Skip server rename (%s)->(%s)", old_server.c_str(), new_server.c_str());
    NotifyGone(account->server, old_server);
    vfs_postponed_gone(old_server);
    if (replaces) {
      // The bytes take the target's place: based on the target's version
      // as the drive knew it, so a newer one on the portal is never
      // overwritten (its upload then keeps both).
      if (!vfs_copy_unsent(new_server)) {
        if (const int err = vfs_copy_mark_unsent(new_server, target_base)) LOG_ERROR("Not marked, err=%i", err);
      } else {
        vfs_copy_rebase(new_server, target_base);
      }
      // The source's own item goes only when the cache held its latest
      // version (its bytes now live on as the target's); otherwise the
      // portal's newer version stays where it is.
      const bool in_step = source.local_info && source.remote_info &&
                           source.local_info->version == source.remote_info->version;
      if (!id.empty() && in_step) {
        std::string message;
        const int res = delete_remote(*account, db, old_server.c_str(), &message, RENAME_REPLY_SIZE);
        LOG_TRACE("Delete replaced source result=%i, [%s] (%s)", res, message.c_str(), old_server.c_str());
      } else if (!id.empty()) {
        LOG_TRACE("Kept on the portal: its version %llu was not in the cache (%s)",
                  static_cast<unsigned long long>(source.remote_info->version), old_server.c_str());
      }
    } else {
      int err = 0;
      if (mark_snapshot_db_item_as_renamed(db, old_server, old_server, new_server, &err) == 0)
        mark_snapshot_db_children_as_renamed(db, old_server, new_server);
      // The name is not on the portal: its bytes are owed to it.
      if (cached && !is_dir && !vfs_copy_unsent(new_server)) vfs_copy_mark_unsent(new_server, vfs_base{});
    }
    // The close of this open sends the copy under its new name.
    ZvDirtyCtx(info);
    if (old_excluded) {
      LOG_TRACE("Delete tmp (%s) from DB", old_server.c_str());
      db_del(db, DB_FILES, old_server, std::nullopt);
    }
    return STATUS_SUCCESS;
  }

  if (over_file) {
    // A portal-only file put over another.
    std::string aside;
    const int res = replace_on_portal(*account, db, old_server, new_server, id, target, &aside);
    if (res != 0) {
      LOG_ERROR("MoveFile error (can't rename at server)");
      return STATUS_ACCESS_DENIED;
    }
    // A cached copy of the replaced file is no copy of the moved item. The
    // aside copy on the portal goes only when its bytes are kept here: in
    // the trash, or in a copy not sent yet (which goes up as a conflict
    // copy); otherwise it stays, listed on the drive.
    const std::string stale = vfs_cache_path(new_server);
    bool kept = false;
    if (!stale.empty() && utf8_FileExists(stale.c_str())) {
      const std::string keep = vfs_copy_keep(new_server);
      if (keep.empty())
        kept = utf8_MoveToTrash(stale.c_str()) == 0;
      else
        kept = keep == "not sent yet";
    }
    if (!aside.empty()) {
      if (kept)
        vfs_delete_on_portal(aside, remote_id(target));
      else
        LOG_TRACE("The replaced file stays as (%s): its bytes are kept nowhere else", aside.c_str());
    }
    NotifyGone(account->server, old_server);
    vfs_postponed_gone(old_server);
    return STATUS_SUCCESS;
  }
  LOG_TRACE("Rename %s at the server [%s] (%s)->(%s)", folder ? "DIR" : "FILE", id.c_str(), old_server.c_str(),
            new_server.c_str());
  const uint64_t known_version = source.remote_info ? source.remote_info->version : 0;
  std::string reply;
  int transport = 0;
  uint64_t version = 0;
  const int res = rename_remote_item(*account, db, old_server, new_server, new_cache.c_str(), id.c_str(), folder,
                                     &reply, RENAME_REPLY_SIZE, &transport, &version);
  LOG_TRACE("Rename result = %i, [%s]", res, reply.c_str());
  if (res != 0 || reply.empty()) {
    // Refused: the records stay as they were and the program that renamed
    // is told (the caller puts the cache copy back).
    LOG_ERROR("MoveFile error (can't rename at server)");
    ZvSetNewPath(info, vfs_server_path_wide(old_server).c_str());
    return STATUS_ACCESS_DENIED;
  }
  // (Only now: a refused rename leaves the records as they were.)
  if (!target.remote_info) update_db();
  // Bytes not sent yet were based on the version the rename moved: the
  // portal's new version holds the same content.
  vfs_base base;
  if (!folder && version != 0 && vfs_copy_unsent(new_server, &base) && base.known && base.version == known_version) {
    base.version = version;
    vfs_copy_rebase(new_server, base);
  }
  NotifyGone(account->server, old_server);
  vfs_postponed_gone(old_server);
  return STATUS_SUCCESS;
}
