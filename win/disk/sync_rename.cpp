// Local renames that follow renames on the portal, and what happens when
// one fails.
#include <nlohmann/json.hpp>

#include <vector>

#include "account.h"
#include "download.h"
#include "file_info_db.h"
#include "file_status.h"
#include "file_win.h"
#include "file_win_trash.h"
#include "fs_event2_db.h"
#include "local_guard.h"
#include "log_line.h"
#include "md5.h"
#include "merge_folders.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "postponed.h"
#include "process.h"
#include "sync.h"

namespace {

using ull = unsigned long long;
using ojson = nlohmann::ordered_json;

constexpr int kNotFound = 2;
constexpr int kExistsCrt = 17;
constexpr int kNotEmpty = 41;
constexpr int kExistsWin = 183;
constexpr uint64_t kAfterRenameWaitMs = 1000;

bool target_in_the_way(int e) { return e == kExistsCrt || e == kExistsWin || e == kNotEmpty; }

// The processed row of the old folder's removal, so that the watcher's
// notice of it is known as our own.
void register_folder_removal(const std::string& old_path, const char* id, uint64_t version, uint64_t ots,
                             uint64_t size, const char* fn) {
  uint64_t ev_id = 0;
  const int reg = register_action(now_ms(), old_path.c_str(), 0x20200, "ItemIsDir", true, false, ots, size, "", "",
                                  &ev_id, "", "", 1, 0, id ? id : "", "", "", version, "X", fn);
  LOG_TRACE("reg=%i, ev_id=<%llu>", reg, ull(ev_id));
}

void send_rename_notice(const Account& a, bool is_dir, const std::string& new_path, const std::string& old_path,
                        const std::string& json, const std::string& new_local) {
  if (is_dir)
    NotifyDirRename(a.server, new_path, old_path, json, 0, new_local);
  else
    NotifyFileRename(a.server, new_path, old_path, json, 0);
}

// The processed row of a file the engine moved to the trash itself, so
// that the watcher's notice of it is no delete of the user's.
void register_file_removal(const std::string& rel, const std::string& id, uint64_t version, uint64_t ots,
                           uint64_t size, const char* fn) {
  uint64_t ev_id = 0;
  const int reg = register_action(now_ms(), rel.c_str(), 0x10200, "ItemIsFile", false, false, ots, size, "", "",
                                  &ev_id, "", "", 1, 0, id.c_str(), "", "", version, "X", fn);
  LOG_TRACE("reg=%i, ev_id=<%llu>", reg, ull(ev_id));
}

// A file rename never replaces a file at the new place: a target with the
// same bytes makes the old copy redundant, any other target stays and the
// rename fails as "exists". The file is held while it moves: one open in a
// program waits (a sharing violation, as on Windows).
int rename_file(const Account& a, const std::string& old_rel, const std::string& from, const std::string& to,
                const std::string& id, const file_info& R0) {
  // Compared before the file is held: the hash reads it by its path.
  std::string x, y;
  const bool target_there = utf8_FileExists(to.c_str());
  const bool same = target_there && !utf8_IsDirectory(to.c_str()) &&
                    utf8_FileSize(from.c_str()) == utf8_FileSize(to.c_str()) && md5_file(from, x) == 0 &&
                    md5_file(to, y) == 0 && !x.empty() && x == y;
  local_guard guard;
  guard_target t;
  t.full_path = from;
  t.rel_path = old_rel;
  t.id = id;
  t.known = GUARD_UNSENT;  // moved, not removed: no proof needed, only the lease
  switch (guard_local_file(a, t, "DL_check_rename", &guard)) {
    case GUARD_WAIT:
      return GUARD_SHARING_VIOLATION;
    case GUARD_GONE:
      return kNotFound;
    case GUARD_FAIL:
      return guard.error == EISDIR ? kExistsCrt : 5;
    default:
      break;
  }
  if (target_there || utf8_FileExists(to.c_str())) {
    if (same) {
      LOG_TRACE("Target (%s) already holds the same content", to.c_str());
      register_file_removal(old_rel, id, R0.version, R0.original_ts, R0.size, "DL_check_rename");
      const int e = utf8_MoveToTrash(from.c_str());
      return e == kNotFound ? 0 : e;
    }
    LOG_ERROR("Target (%s) already exists, will not replace it", to.c_str());
    return kExistsCrt;
  }
  if (utf8_rename(from.c_str(), to.c_str()) == 0) return 0;
  const int e = get_rename_errno();
  return e != 0 ? e : 5;
}

int rename_folder(const std::string& from, const std::string& to) {
  if (utf8_rename(from.c_str(), to.c_str()) == 0) return 0;
  const int e = get_rename_errno();
  return e != 0 ? e : 5;
}

// The record of a merge that left part of the source behind, for the
// desktop application: not an access problem.
std::string merge_incomplete_text(int code) { return notify_item_error_text("error", code, "folders merged in part"); }

// The stream's id of a local item, when it names one.
bool other_item(const std::string& local, const std::string& id) {
  if (id.empty()) return false;
  const std::optional<std::string> stream_id = FS_get_id(local.c_str());
  return stream_id && !stream_id->empty() && *stream_id != id;
}

std::string place_of(db_env* db, const Account& a, const std::string& rel, const std::string& id, int depth) {
  const std::string local = a.sync_dir + rel;
  if (utf8_FileExists(local.c_str())) return other_item(local, id) ? std::string() : rel;
  if (depth == 0) return std::string();
  for (std::string folder = path_dirname(rel.c_str()); !folder.empty(); folder = path_dirname(folder.c_str())) {
    item_parts parts;
    if (!FI_Read(db, folder, &parts, nullptr) || !parts.remote_info || !parts.remote_blob ||
        !parts.remote_info->is_renamed)
      continue;
    item_strings s;
    FI_GetStrings(*parts.remote_blob, &s);
    if (s.renamed_to.empty() || s.renamed_to == folder) continue;
    const std::string moved = s.renamed_to + rel.substr(folder.size());
    if (!is_safe_record_path(moved)) continue;
    std::string found = place_of(db, a, moved, id, depth - 1);
    if (!found.empty()) return found;
  }
  // Or under an older name of the item itself that the portal renamed to
  // this one (renames in a row, or a rename and then a delete, while this
  // side had not followed).
  if (id.empty()) return std::string();
  std::vector<std::string> names;
  for_each_name_of_id(db, id.c_str(), [&](db_env*, int, uint64_t, std::string_view, std::string_view name) {
    if (name != rel) names.emplace_back(name);
    return 0;
  });
  for (const std::string& name : names) {
    item_parts parts;
    if (!FI_Read(db, name, &parts, nullptr) || !parts.remote_info || !parts.remote_blob ||
        !parts.remote_info->is_renamed || !is_safe_record_path(name))
      continue;
    if (FI_GetString(*parts.remote_blob, "renamed_to") != rel) continue;
    std::string found = place_of(db, a, name, id, depth - 1);
    if (!found.empty()) return found;
  }
  return std::string();
}

// The file that moves against the new record: whether the portal's content
// moved on from the content the file was last synced with (its metadata
// stream's etag, or without etags the old record's version when both
// records name the same size): then it still has to be downloaded. And
// whether the file holds a local edit of what it was synced with: that
// goes up from the new name. A local edit never makes a download by
// itself, so no conflict copy comes of a rename alone.
struct moved_bytes {
  bool portal_changed = true;
  bool local_edited = false;
};

moved_bytes judge_moved_bytes(const Account& a, const std::string& old_rel, const std::string& old_local,
                              const std::string& id, const file_info& R0, const item_strings& rs0,
                              const rename_check_context& ctx) {
  moved_bytes m;
  m.local_edited = !local_copy_synced(a, old_rel, old_local, id.c_str(), std::string(), nullptr);
  const std::string acct = fs_account_text(a.login.c_str(), a.host.c_str());
  uint64_t version = 0, stream_mt = 0, stream_size = 0;
  std::string md5;
  if (FS_get_version_mt_hash_size(old_local.c_str(), acct.c_str(), &version, &stream_mt, &md5, &stream_size) != 0)
    return m;
  if (!ctx.etag.empty()) {
    const std::optional<std::string> etag = FS_get_etag(old_local.c_str());
    m.portal_changed = !(etag && *etag == ctx.etag);
  } else {
    m.portal_changed = !(rs0.etag.empty() && version == R0.version && R0.size == ctx.size && stream_size == ctx.size);
  }
  return m;
}

// Files of a folder the engine moved here that hold bytes the portal may
// lack (an edit made just before the move, whose own notice named the old
// place): they go up from their new place.
void queue_local_edits(const Account& a, const std::string& folder_rel, const std::string& folder) {
  enum_directory(
      folder,
      [&](const std::string& file) {
        if (dl_is_partial_name(path_basename(file.c_str()))) return;
        const std::string rel = folder_rel + file.substr(folder.size());
        if (local_copy_synced(a, rel, file, nullptr, std::string(), nullptr)) return;
        uint64_t mt = 0;
        int64_t size = 0;
        if (get_mtime_size(file.c_str(), &mt, &size) != 0) return;
        LOG_TRACE("(%s) holds a local edit, it goes up from its new place", rel.c_str());
        uint64_t ev_id = 0;
        register_event(now_ms(), rel.c_str(), EV_ItemIsFile, "ItemIsFile", false, true, mt,
                       size > 0 ? static_cast<uint64_t>(size) : 0, "", "", 0, &ev_id, "", "", "S", "DL_check_rename");
      },
      nullptr);
}

}  // namespace

std::string local_place_of(db_env* db, const Account& account, const std::string& rel_path, const std::string& id) {
  constexpr int kMaxRenamedFolders = 16;
  if (!is_safe_record_path(rel_path)) return std::string();
  return place_of(db, account, rel_path, id, kMaxRenamedFolders);
}

bool handle_local_rename_error(Account& a, const std::string& old_path, const std::string& new_path,
                               const std::string& old_local, const std::string& new_local, int error,
                               const char* id, uint64_t version, uint64_t ots, uint64_t size, bool is_dir,
                               const std::string& rename_json) {
  if (postponed_ops_count(old_path) != 0) return false;
  std::string error_text;
  if (is_dir && target_in_the_way(error)) {
    register_folder_removal(old_path, id, version, ots, size, "handle_local_rename_error");
    LOG_TRACE("Target (%s) already exists, will merge with (%s)", new_local.c_str(), old_local.c_str());
    const int merged = merge_folders(old_local, new_local, &a);
    LOG_TRACE("Merge result = %i", merged);
    if (merged == 0) return true;
    error_text = merged == MERGE_INCOMPLETE ? merge_incomplete_text(merged)
                                            : notify_item_error_text("error", merged, "failed to rename");
    NotifyFileError(a.server, 'R', old_path, size, error_text, new_local);
  } else if (error == kNotFound) {
    uint64_t mt = 0;
    int64_t sz = 0;
    get_mtime_size(old_local.c_str(), &mt, &sz);
    LOG_ERROR("Item (%s) is not found (%llu, %llu)", old_local.c_str(), ull(mt), ull(static_cast<uint64_t>(sz)));
    return false;
  } else {
    if (error == MERGE_INCOMPLETE) {
      error_text = merge_incomplete_text(error);
    } else {
      std::string app = get_locking_app(old_local.c_str());
      if (app.empty()) app = get_locking_app(new_local.c_str());
      ojson e;
      e["status"] = "local_access_denied";
      if (!app.empty()) {
        LOG_ERROR("Target item (%s) is locked by (%s)", new_local.c_str(), app.c_str());
        e["application"] = app;
        e["isDownloaded"] = true;
        e["version"] = std::to_string(version);
        error_text = notify_json_text(e);
      } else {
        error_text = notify_item_error_text("local_access_denied", error, "failed to rename");
      }
    }
    const nlohmann::json json = nlohmann::json::parse(rename_json, nullptr, false);
    if (is_dir)
      NotifyDirRenameError(a.server, new_path, old_path, json, 0, error_text);
    else
      NotifyFileRenameError(a.server, new_path, old_path, json, 0, error_text);
  }
  LOG_TRACE("Postponing (%s) and (%s)", old_path.c_str(), new_path.c_str());
  postponed_op_add(old_path, error_text);
  return false;
}

int DL_check_rename(db_env* db, const char* id_c, const std::string& old_path, rename_check_context* ctx) {
  const std::string id = id_c ? id_c : "";
  const std::string new_path = ctx->path ? ctx->path : "";
  if (old_path == new_path) return 0;
  if (postponed_parent_ops_count(old_path) != 0) {
    LOG_TRACE("POSTPONED: Filename for id [%s] : %s", id.c_str(), old_path.c_str());
    ctx->postponed = 1;
    return 1;
  }
  item_parts parts;
  if (!FI_Find2(db, old_path, &parts, "DL_check_rename") || !parts.remote_info || !parts.local_info) return 0;
  LOG_TRACE("Filename for id [%s] : %s", id.c_str(), old_path.c_str());
  const file_info& R0 = *parts.remote_info;
  item_strings rs0;
  FI_GetStrings(*parts.remote_blob, &rs0);
  const std::string renamed_to = rs0.renamed_to.empty() ? "-" : rs0.renamed_to;
  if (renamed_to != new_path) {
    LOG_TRACE("Not match: rrt:(%s) nn:(%s)", renamed_to.c_str(), new_path.c_str());
    return 0;
  }
  LOG_TRACE("Found old filename for (%s) [%s] : %s. Ver=O:%llu,N:%llu, Ots=O:%llu,N:%llu", new_path.c_str(),
            id.c_str(), old_path.c_str(), ull(R0.version), ull(ctx->version), ull(R0.original_ts), ull(ctx->ots));
  if (!is_safe_record_path(old_path) || !is_safe_record_path(new_path)) {
    LOG_ERROR("Unsafe rename (%s)->(%s), SKIP", old_path.c_str(), new_path.c_str());
    return 0;
  }
  Account& a = *ctx->account;
  // The old item may have moved with a folder above it that was renamed
  // on disk already (several renames in one pull).
  std::string old_rel = local_place_of(db, a, old_path, id);
  const bool exists = !old_rel.empty();
  if (!exists) old_rel = old_path;
  if (old_rel != old_path) LOG_TRACE("Old item (%s) is at (%s) after a folder rename", old_path.c_str(), old_rel.c_str());
  const std::string old_local = a.sync_dir + old_rel;
  const std::string new_local = a.sync_dir + new_path;

  bool from_same_ots;
  if (R0.original_ts == ctx->ots) {
    if (!exists) {
      LOG_TRACE("OTS match (%llu), but original item (%s) doesn't exists, SKIP", ull(ctx->ots), old_path.c_str());
      return 0;
    }
    if (const uint64_t ev = was_renamed_r(id.c_str(), new_path.c_str(), old_path.c_str(), R0.version)) {
      LOG_TRACE("SKIP local rename (%s)->(%s) [%s]:%llu - echo of our rename at server <%llu>", old_path.c_str(),
                new_path.c_str(), id.c_str(), ull(R0.version), ull(ev));
      return 0;
    }
    LOG_TRACE("OTS match (%llu), original item exists, perform local rename (%s)->(%s) [%s]:%llu", ull(ctx->ots),
              old_path.c_str(), new_path.c_str(), id.c_str(), ull(R0.version));
    from_same_ots = true;
    // A timestamp in whole seconds does not tell content apart, and the old
    // record may name a version that never reached the disk: the moved file
    // is the new version only when its own stream says so.
    if (!R0.is_dir) {
      const moved_bytes m = judge_moved_bytes(a, old_rel, old_local, id, R0, rs0, *ctx);
      if (m.portal_changed) {
        LOG_TRACE("Content changed with the rename (size %llu->%llu, etag %s->%s), will download (%s)", ull(R0.size),
                  ull(ctx->size), rs0.etag.c_str(), ctx->etag.c_str(), new_path.c_str());
        ctx->content_changed = 1;
      } else if (m.local_edited) {
        LOG_TRACE("Renamed file holds a local edit, it goes up from (%s)", new_path.c_str());
        ctx->local_edited = 1;
      }
    }
  } else if (R0.is_dir) {
    if (!exists) {
      LOG_TRACE("Original directory (%s) doesn't exists, SKIP", old_path.c_str());
      return 0;
    }
    LOG_TRACE("Original directory exists, perform local rename (%s)->(%s)", old_path.c_str(), new_path.c_str());
    from_same_ots = false;
  } else {
    LOG_TRACE("File OTS doesn't match, skip rename (%s), will download new file (%s) and delete old one (%s)",
              old_path.c_str(), new_path.c_str(), old_path.c_str());
    if (exists && old_rel == new_path) {
      // Moved to the new name with a folder renamed above it: the file
      // there is the old content, which the download replaces under the
      // placing rule. Nothing is removed here.
      LOG_TRACE("(%s) is at its new name already, the download replaces it", old_path.c_str());
    } else if (exists) {
      // Only a copy the engine synced is older content of the portal's
      // file; local edits, and files open in a program, stay where they are.
      local_guard guard;
      guard_target t;
      t.full_path = old_local;
      t.rel_path = old_rel;
      t.id = id;
      switch (guard_local_file(a, t, "DL_check_rename", &guard)) {
        case GUARD_GO:
          break;
        case GUARD_WAIT:
          guard_report_wait(a, NOTIFY_KIND_DOWNLOAD, old_path, old_local, guard, R0.version);
          ctx->error = GUARD_SHARING_VIOLATION;
          return 0;
        case GUARD_GONE:
          break;
        case GUARD_KEEP: {
          // Both sides changed it: the portal's item went on under the new
          // name, the local edit stays here and goes up as an item of its
          // own (its record no longer names the portal's item).
          LOG_TRACE("WARNING: old local file (%s) has local changes, kept as a new item", old_local.c_str());
          guard.release();
          uint64_t mt = 0;
          int64_t size = 0;
          get_mtime_size(old_local.c_str(), &mt, &size);
          uint64_t ev_id = 0;
          register_event(now_ms(), old_rel.c_str(), EV_ItemIsFile, "ItemIsFile", false, true, mt,
                         size > 0 ? static_cast<uint64_t>(size) : 0, "", "", 0, &ev_id, "", "", "S", "DL_check_rename");
          break;
        }
        default:
          LOG_TRACE("WARNING: old local file (%s) can't be read, kept", old_local.c_str());
          return 0;
      }
      if (guard.answer == GUARD_GO) {
        register_file_removal(old_rel, id, R0.version, R0.original_ts, R0.size, "DL_check_rename");
        if (const int e = utf8_MoveToTrash(old_local.c_str()); e != 0 && e != kNotFound) {
          LOG_ERROR("Can't move (%s) to the trash, err=%i", old_local.c_str(), e);
          return 0;
        }
      }
    }
    db_del(db, DB_FILES, old_path, std::nullopt);
    if (!id.empty()) {
      const int rc = db_del(db, DB_IDS, id, std::string_view(old_path));
      LOG_TRACE("Delete link [%s]->(%s) result = %i", id.c_str(), old_path.c_str(), rc);
    }
    return 0;
  }

  const bool is_dir = R0.is_dir != 0;
  uint64_t ev_id = 0;
  register_action(now_ms(), new_path.c_str(), is_dir ? 0x20800 : 0x10800,
                  is_dir ? "ItemIsDir ItemRenamed" : "ItemIsFile ItemRenamed", is_dir, true, ctx->ots, R0.size, "",
                  "", &ev_id, "", old_rel.c_str(), 1, 0, id.c_str(), "", "", ctx->version, "R", "DL_check_rename");
  // A folder renamed above it earlier in this pull may have carried the
  // item to its new name already: only the records move then.
  int err = 0;
  if (old_rel == new_path)
    LOG_TRACE("(%s) is at its new name already", new_path.c_str());
  else
    err = is_dir ? rename_folder(old_local, new_local) : rename_file(a, old_rel, old_local, new_local, id, R0);
  if (is_dir && (err == kExistsWin || err == kExistsCrt)) {
    LOG_TRACE("Target folder (%s) already exists, will merge with (%s)", new_local.c_str(), old_local.c_str());
    register_folder_removal(old_rel, id.c_str(), R0.version, R0.original_ts, R0.size, "DL_check_rename");
    err = merge_folders(old_local, new_local, &a);
    LOG_TRACE("Merge result = %i", err);
  }
  ctx->error = err;

  const std::string json =
      notify_rename_text(R0.size, R0.original_ts, a.user_id.load(), new_path, old_path, id, R0.version);
  if (err == 0) {
    LOG_TRACE("Renamed OK");
    // A partial download of the old name can never resume now.
    if (!is_dir) remove_stale_temps(old_local, 0);
    if (!id.empty()) {
      int rc = db_del(db, DB_IDS, id, std::string_view(old_path));
      LOG_TRACE("Delete link [%s]->(%s) result = %i", id.c_str(), old_path.c_str(), rc);
      postponed_op_remove(old_path);
      rc = db_put2(db, DB_IDS, id, new_path, "", R0.is_dir, R0.is_symlink, "DL_check_rename");
      LOG_TRACE("Add link [%s]->(%s) result = %i", id.c_str(), new_path.c_str(), rc);
    } else {
      postponed_op_remove(old_path);
    }
    ctx->renamed = 1;
    if (is_dir && old_rel != new_path) queue_local_edits(a, new_path, new_local);
    if (from_same_ots) zv::wait_ms(kAfterRenameWaitMs);
    send_rename_notice(a, is_dir, new_path, old_path, json, new_local);
    if (!from_same_ots) zv::wait_ms(kAfterRenameWaitMs);
    return 0;
  }
  LOG_TRACE("Rename failed, err=%i", err);
  if (handle_local_rename_error(a, old_path, new_path, old_local, new_local, err, id.c_str(), R0.version,
                                R0.original_ts, R0.size, is_dir, json)) {
    ctx->renamed = 1;
    send_rename_notice(a, is_dir, new_path, old_path, json, new_local);
    if (!from_same_ots) zv::wait_ms(kAfterRenameWaitMs);
  }
  return 0;
}
