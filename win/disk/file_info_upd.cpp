/*
 * Updates rows of the files database after a transfer, rename, delete or restore. A row joins a
 * remote part (side 0) and a local part (side 1). The local and snapshot rename and delete
 * functions are thin wrappers that pick the side for one shared routine, which reads the row under
 * the row lock, checks whether the mark still applies, edits one part and writes both back. Folder
 * variants list the child paths first and then run the same routine on each child. Rename and
 * delete marks return the folder flag, so 0 also stands for a skip or failure, and err tells a
 * failure apart. Drive and desktop notices for a rename go out after the lock is released.
 */
#include "file_info_upd.h"

#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "account.h"
#include "file_info_db.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "vfs_copies.h"

namespace {

// Written into original_ts in place of a real time, so code reading that field must expect 1000 as
// well as a file's own timestamp.
constexpr uint64_t kMarkerTs = 1000;  // original_ts marker of delete and restore marks
constexpr uint64_t kNoticePauseMs = 1000;

using ull = unsigned long long;

// A stored id of 0 means no thread is registered, so it never matches the caller.
bool on_thread(const std::atomic<uint64_t>& thread) {
  const uint64_t id = thread.load();
  return id != 0 && id == current_thread_id();
}

const char* id_or_dash(const std::string& id) { return id.empty() ? "-" : id.c_str(); }

// The side must be 0 or 1. Callers reach the opposite part with 1 - side, here and in blob_of and
// info_of.
const char* part_key(int side) { return side == 0 ? "remote" : "local"; }
const char* dir_or_file(const file_info& fi) { return fi.is_dir ? "DIR" : "FILE"; }

// Access to one side of a split row.
const std::optional<std::string>& blob_of(const item_parts& p, int side) {
  return side == 0 ? p.remote_blob : p.local_blob;
}
// Returns a reference into the item_parts passed in, so the result is valid only while that object
// lives. The mark routines copy what they need later before their locked block ends.
const std::optional<file_info>& info_of(const item_parts& p, int side) {
  return side == 0 ? p.remote_info : p.local_info;
}

// A copy of a part without any rename or delete mark and without a name.
std::optional<std::string> clean_copy(const std::string& blob, const file_info& fi, uint32_t is_local_part) {
  // The flags come from fi, but the strings are read back from the blob, so both must describe the
  // same part. An empty result is treated by the callers as error 12.
  file_info c = fi;
  c.is_deleted = 0;
  c.is_renamed = 0;
  c.deleted_ts = 0;
  c.renamed_ts = 0;
  c.renamed_by = 0;
  c.is_local_part = is_local_part;
  item_strings s;
  FI_GetStrings(blob, &s);
  s.renamed_to.clear();
  return FI_CreateFrom(c, s, nullptr);
}

// A null remote or local pointer stands for a side the row does not have. The row is written as a
// whole, so a caller changing one part must pass the other one too or it is lost. An empty state
// is reported as 12 before the database is touched.
int put_state(db_env* db, const std::string& path, const std::string* remote, const std::string* local,
              const std::string& id, const file_info& flags, const char* src) {
  const std::string state = FI_MakeState(remote, local);
  if (state.empty()) return 12;
  return db_put2(db, DB_FILES, path, state, id.c_str(), flags.is_dir, flags.is_symlink, src);
}

// Same contract as put_state, but stores through db_put_state. The download mark uses it.
int put_state_in_place(db_env* db, const std::string& path, const std::string* remote, const std::string* local,
                       const std::string& id, const file_info& flags, const char* src) {
  const std::string state = FI_MakeState(remote, local);
  if (state.empty()) return 12;
  return db_put_state(db, path, state, id.c_str(), flags.is_dir, flags.is_symlink, src);
}

// What the rename mark tells the desktop application and the drive once the
// rows are written.
struct rename_done {
  // Copies, because the rows they come from go out of scope with the lock. old_fi is the marked
  // part as it was before the mark. target_fi belongs to the new root, so for a child of a renamed
  // folder it describes the folder and not the child's own new row.
  std::string path, new_path, id, etag;
  file_info old_fi{}, notice_fi{}, target_fi{};
};

void register_rename_action(const rename_done& r, const char* src) {
  uint64_t ev_id = 0;
  // A file gives 0x10800 and a folder 0x10800 + 0x10000 = 0x20800.
  const int type = 0x10800 + (r.notice_fi.is_dir ? 0x10000 : 0);
  register_action(now_ms(), r.new_path.c_str(), type,
                  r.old_fi.is_dir ? "ItemIsDir ItemRenamed" : "ItemIsFile ItemRenamed", r.old_fi.is_dir != 0, true,
                  r.old_fi.original_ts, r.old_fi.size, "", "", &ev_id, "", r.path.c_str(), 1, 0, r.id.c_str(), "", "",
                  r.old_fi.version, src, "mark_db_item_as_renamed");
}

// Carries a rename that the pull found over to the drive's cache and tells the desktop application
// how it went. It blocks in the final wait, so it must run without the row lock.
void drive_rename(Account& owner, const rename_done& r) {
  nlohmann::ordered_json notice = {
      {"size", r.notice_fi.size},
      {"originalTimestamp", std::to_string(r.notice_fi.original_ts)},
      {"createdBy", std::to_string(static_cast<int32_t>(r.target_fi.created_by))},
      {"modifiedBy", std::to_string(static_cast<int32_t>(r.target_fi.modified_by))},
      {"path", r.new_path},
      {"name", path_basename(r.new_path.c_str())},
      {"old_path", r.path},
      {"old_name", path_basename(r.path.c_str())},
      {"id", r.id},
      {"version", std::to_string(r.notice_fi.version)},
  };
  // The check keys on id, both paths and the version of the old part. It comes before the cache
  // rename, so a repeated event neither moves the item twice nor sends a second notice, and it
  // skips the pause as well.
  if (was_renamed_l(r.id.c_str(), r.new_path.c_str(), r.path.c_str(), r.old_fi.version) != 0) {
    LOG_TRACE("SKIP duplicate rename event [%s]:%llu (%s)->(%s)", r.id.c_str(),
              static_cast<unsigned long long>(r.old_fi.version), r.path.c_str(), r.new_path.c_str());
    return;
  }
  LOG_TRACE("rename in cache");
  const int res = vfs_rename_in_cache(r.path, r.new_path, r.id, r.etag);
  const std::string text = notify_json_text(notice);
  // These three results are reported as a local access failure, with the code inside the error
  // text. Other nonzero results still send the ordinary rename notice, but without the
  // invalidation and the registered action, which need a result of 0.
  if (res == 5 || res == 13 || res == 32) {
    const nlohmann::ordered_json error = {
        {"status", "local_access_denied"}, {"code", res}, {"message", "failed to rename"}, {"isDownloaded", true}};
    if (r.old_fi.is_dir)
      NotifyDirRenameError(owner.server, r.new_path, r.path, nlohmann::json(notice), 0, notify_json_text(error));
    else
      NotifyFileRenameError(owner.server, r.new_path, r.path, nlohmann::json(notice), 0, notify_json_text(error));
  } else {
    if (res == 0) {
      // Both names and both parent folders are invalidated, since a rename changes two listings:
      // moving /a/x to /b/x affects /a as well as /b.
      vfs_invalidate(r.path);
      vfs_invalidate(path_dirname(r.path.c_str()));
      vfs_invalidate(r.new_path);
      vfs_invalidate(path_dirname(r.new_path.c_str()));
      register_rename_action(r, "R");
    }
    if (r.notice_fi.is_dir)
      NotifyDirRename(owner.server, r.new_path, r.path, text, 0, "");
    else
      NotifyFileRename(owner.server, r.new_path, r.path, text, 0);
  }
  zv::wait_ms(kNoticePauseMs);
}

// Calls mark for every child until one reports an error; the rows walked.
template <typename Mark>
uint64_t walk_children(db_env* db, const std::string& folder, int* err, const Mark& mark) {
  if (err) *err = 0;
  uint64_t n = 0;
  for (const std::string& child : child_paths(db, folder)) {
    int e = 0;
    mark(child, &e);
    if (e != 0) {
      if (err) *err = e;
      break;
    }
    ++n;
  }
  return n;
}

// old_folder and new_folder are passed on unchanged as the roots, and each child's new path is
// worked out from them in mark_db_item_as_renamed.
uint64_t children_renamed(db_env* db, const std::string& old_folder, const std::string& new_folder, int side,
                          int* err) {
  return walk_children(db, old_folder, err, [&](const std::string& child, int* e) {
    mark_db_item_as_renamed(db, child, old_folder, new_folder, side, e);
  });
}

}  // namespace

// The paths under a folder, fixed before any of them is changed.
std::vector<std::string> child_paths(db_env* db, const std::string& folder) {
  std::vector<std::string> paths;
  if (folder.empty()) return paths;  // "/" alone would take every row
  db_for_each(
      db, DB_FILES, std::string_view(folder + "/"), 0,
      [&](db_env*, int, uint64_t, std::string_view path, std::string_view) {
        paths.emplace_back(path);
        return 0;
      },
      nullptr);
  return paths;
}

// --- transfer mark ---------------------------------------------------------

int mark_db_item_as_synced(db_env* db, const std::string& path, int type, const char* permissions,
                           const file_info* placed, const item_strings* placed_strings) {
  auto lock = db_lock_rows(db);
  item_parts p;
  if (!FI_Find2(db, path, &p, "mark_db_item_as_synced")) {
    LOG_ERROR("%s not found in DB", path.c_str());
    return 2;
  }
  if (!p.local_info || !p.remote_info) {
    LOG_ERROR("%s incomplete DB record", path.c_str());
    return 3;
  }
  if (permissions) LOG_TRACE("Update permissions to '%s'", permissions);
  const file_info& local = *p.local_info;
  const file_info& remote = *p.remote_info;
  item_strings ls, rs;
  FI_GetStrings(*p.local_blob, &ls);
  FI_GetStrings(*p.remote_blob, &rs);

  std::string remote_blob = *p.remote_blob, local_blob = *p.local_blob, id;
  if (type == MARK_AFTER_UPLOAD) {
    file_info fi = remote;
    // The remote part keeps the version it already had. Only a 0 is replaced, by 1000.
    if (fi.version == 0) fi.version = 1000;
    fi.original_ts = local.original_ts;
    fi.size = local.size;
    fi.deleted_ts = 0;
    fi.is_local_part = 0;
    fi_set_permissions(fi, permissions);
    // The strings, id included, come from the local part, because the upload made that the current
    // content. Only cmd_params falls back to the remote value when the local one is empty.
    item_strings s = ls;
    if (s.cmd_params.empty()) s.cmd_params = rs.cmd_params;
    auto rec = FI_CreateFrom(fi, s, path.c_str());
    if (!rec) return 12;
    LOG_TRACE("* ul_mark, remote_bin, v=%llu, id=[%s], s=%llu, cmd_params=%s", static_cast<unsigned long long>(fi.version),
              ls.id.empty() ? "-" : ls.id.c_str(), static_cast<unsigned long long>(local.size), s.cmd_params.c_str());
    remote_blob = std::move(*rec);
    id = ls.id;
  } else if (type == MARK_AFTER_DOWNLOAD) {
    // The disk holds what the caller placed; a version the pull stored
    // since then has not reached it yet.
    const bool moved_on = placed && placed_strings && placed->version != remote.version;
    if (moved_on)
      LOG_TRACE("(%s) version %llu placed, the portal's is %llu by now: that one is still to come", path.c_str(),
                static_cast<unsigned long long>(placed->version), static_cast<unsigned long long>(remote.version));
    const file_info& from = moved_on ? *placed : remote;
    const item_strings& from_s = moved_on ? *placed_strings : rs;
    file_info fi = from;
    fi.deleted_ts = 0;
    fi.is_local_part = 1;
    fi_set_permissions(fi, permissions);
    auto rec = FI_CreateFrom(fi, from_s, path.c_str());
    if (!rec) return 12;
    LOG_TRACE("* dl_mark, local_bin, v=%llu, id=[%s], s=%llu, cmd_params=%s",
              static_cast<unsigned long long>(from.version), from_s.id.empty() ? "-" : from_s.id.c_str(),
              static_cast<unsigned long long>(from.size), from_s.cmd_params.c_str());
    local_blob = std::move(*rec);
    id = from_s.id;
  }
  // A placed file's row keeps its keys: written in place.
  const int rc = type == MARK_AFTER_DOWNLOAD
                     ? put_state_in_place(db, path, &remote_blob, &local_blob, id, remote, "mark_db_item_as_synced")
                     : put_state(db, path, &remote_blob, &local_blob, id, remote, "mark_db_item_as_synced");
  LOG_TRACE("update: %s, %i", path.c_str(), rc);
  if (rc != 0) LOG_ERROR("mark_db_item_as_synced: Can't update DB, err=%i", rc);
  return rc;
}

// --- rename marks ------------------------------------------------------------

int mark_db_item_as_renamed(db_env* db, const std::string& path, const std::string& old_root,
                            const std::string& new_root, int side, int* err) {
  if (err) *err = 0;
  const bool sub_item = path != old_root;
  LOG_TRACE("Rename%i (in DB) %s%s (%s -> %s)", side, sub_item ? "sub-item " : "", path.c_str(), old_root.c_str(),
            new_root.c_str());
  const char* kept_key = part_key(1 - side);
  auto fail = [&](int e) {
    if (err) *err = e;
    return 0;
  };

  rename_done done;
  {
    auto lock = db_lock_rows(db);
    item_parts row, target;
    if (!FI_Read(db, path, &row, nullptr) || !FI_Read(db, new_root, &target, nullptr)) return 0;
    const auto& old_blob = blob_of(row, side);
    const auto& old_info = info_of(row, side);
    if (!old_blob || !old_info || !blob_of(target, side) || !info_of(target, side)) return 0;
    const file_info& old_fi = *old_info;
    const file_info& target_fi = *info_of(target, side);
    item_strings old_s;
    FI_GetStrings(*old_blob, &old_s);

    if (old_fi.is_deleted) {
      LOG_TRACE("(%s) [%s] will not rename deleted item", path.c_str(), id_or_dash(old_s.id));
      return 0;
    }
    if (old_fi.is_renamed) {
      LOG_TRACE("(%s) [%s] already renamed", path.c_str(), id_or_dash(old_s.id));
      return 0;
    }
    // For side 0 this is the part just checked. The test matters for side 1, where a remote part
    // already deleted or renamed stops the local part from being marked.
    if (row.remote_info && row.remote_info->is_deleted) {
      LOG_TRACE("SKIP deleted (%s) [%s]", path.c_str(), id_or_dash(old_s.id));
      return 0;
    }
    if (row.remote_info && row.remote_info->is_renamed) {
      LOG_TRACE("SKIP renamed (%s) [%s]", path.c_str(), id_or_dash(old_s.id));
      return 0;
    }
    // Without an id nothing is marked or written, yet the folder flag is returned, so a caller can
    // still go on to the children.
    if (old_s.id.empty()) return old_fi.is_dir;

    // Only a true child keeps its place below the new root.
    if (sub_item && path.compare(0, old_root.size() + 1, old_root + "/") != 0) {
      LOG_ERROR("(%s) is not under (%s)", path.c_str(), old_root.c_str());
      return 0;
    }
    // Swaps the root and keeps the rest: with /a renamed to /x, the item /a/b/c.txt becomes
    // /x/b/c.txt. The check above is what makes the substr valid, as /ab/c would otherwise be cut
    // in the wrong place.
    const std::string new_path = sub_item ? new_root + path.substr(old_root.size()) : new_root;

    file_info renamed_fi = old_fi;
    renamed_fi.is_deleted = 0;
    renamed_fi.is_renamed = 1;
    renamed_fi.deleted_ts = 0;
    // The rename is stamped with the new root's version, for children too: if the new folder has
    // version 42, each child marked under it gets renamed_ts 42. The author differs, since a child
    // keeps its own modified_by.
    renamed_fi.renamed_ts = target_fi.version;
    renamed_fi.renamed_by = sub_item ? old_fi.modified_by : target_fi.modified_by;
    renamed_fi.is_local_part = static_cast<uint32_t>(side);
    item_strings renamed_s = old_s;
    renamed_s.renamed_to = new_path;
    const auto renamed = FI_CreateFrom(renamed_fi, renamed_s, nullptr);
    if (!renamed) return fail(12);

    std::optional<std::string> kept;
    const auto& kept_blob = blob_of(row, 1 - side);
    const auto& kept_info = info_of(row, 1 - side);
    if (kept_blob && kept_info) {
      // The opposite part loses its own rename and delete marks as well. This one copy goes into
      // the row at the old path and, where one is written, into the row at the new path.
      kept = clean_copy(*kept_blob, *kept_info, static_cast<uint32_t>(1 - side));
      if (!kept) return fail(12);
    } else {
      LOG_ERROR("Unknown %s side of %s", kept_key, path.c_str());
    }

    // The old part as it stands, for a row at the new path.
    auto write_target = [&]() {
      const auto old_clean = clean_copy(*old_blob, old_fi, static_cast<uint32_t>(side));
      if (!old_clean) return 12;
      const std::string* remote = side == 0 ? &*old_clean : (kept ? &*kept : nullptr);
      const std::string* local = side == 1 ? &*old_clean : (kept ? &*kept : nullptr);
      const int rc = put_state(db, new_path, remote, local, old_s.id, old_fi, "mark_db_item_as_renamed");
      if (rc != 0) LOG_ERROR("Can't update DB, err=%i", rc);
      return rc;
    };
    item_parts at_new;
    // A failed read must not pass for a missing row, or the branch below would write over a row
    // that may exist.
    int read_err = 0;
    const bool new_exists = FI_Read(db, new_path, &at_new, &read_err).has_value();
    if (read_err != 0) return fail(read_err);
    if (new_exists) {
      // A live row at the new path is left alone, since it already describes the item there. Only
      // one whose part on this side is deleted or renamed is replaced by the moved record.
      const auto& m = info_of(at_new, side);
      if (m && (m->is_deleted || m->is_renamed)) {
        LOG_TRACE("Rename target was previously renamed or deleted (%s)", new_path.c_str());
        if (int rc = write_target(); rc != 0) return fail(rc);
        LOG_TRACE("Replace target (%s)", new_path.c_str());
      }
    } else if (sub_item) {
      if (int rc = write_target(); rc != 0) return fail(rc);
      LOG_TRACE("Added target (%s)", new_path.c_str());
      if (int rc = db_put2(db, DB_IDS, old_s.id, new_path, "", 0, 0, "mark_db_item_as_renamed"); rc != 0) {
        LOG_ERROR("Can't update DB(2), err=%i", rc);
        return fail(rc);
      }
    }

    if (!kept) LOG_ERROR("Incorrect %s side of %s", kept_key, path.c_str());
    const std::string* remote = side == 0 ? &*renamed : (kept ? &*kept : nullptr);
    const std::string* local = side == 1 ? &*renamed : (kept ? &*kept : nullptr);
    // The old row is marked last. If an earlier write fails, it stays unmarked and a later call is
    // not turned away by the already-renamed check.
    if (int rc = put_state(db, path, remote, local, old_s.id, old_fi, "mark_db_item_as_renamed"); rc != 0) {
      LOG_ERROR("Can't update DB, err=%i", rc);
      return fail(rc);
    }
    LOG_TRACE("(%s) marked as renamed to (%s)", path.c_str(), new_path.c_str());

    done.path = path;
    done.new_path = new_path;
    done.id = old_s.id;
    done.etag = old_s.etag;
    done.old_fi = old_fi;
    // A record without a remote part reports its marked part.
    done.notice_fi = row.remote_info ? *row.remote_info : old_fi;
    done.target_fi = target_fi;
  }

  // Runs after the lock is gone, because drive_rename calls into the cache and then waits. The
  // up-sync thread only registers the action for a side 0 mark, while the pull thread in mode 1
  // performs the rename in the cache for either side.
  if (Account* owner = db->owner) {
    if (side == 0 && on_upsync_thread(*owner)) register_rename_action(done, "N");
    if (owner->mode == 1 && on_thread(owner->pull_thread)) drive_rename(*owner, done);
  }
  return done.old_fi.is_dir;
}

// Marks side 0, the remote part, although the name says local. The snapshot variant below marks
// side 1, the local part.
int mark_local_db_item_as_renamed(db_env* db, const std::string& path, const std::string& old_root,
                                  const std::string& new_root, int* err) {
  return mark_db_item_as_renamed(db, path, old_root, new_root, 0, err);
}

int mark_snapshot_db_item_as_renamed(db_env* db, const std::string& path, const std::string& old_root,
                                     const std::string& new_root, int* err) {
  return mark_db_item_as_renamed(db, path, old_root, new_root, 1, err);
}

uint64_t mark_local_db_children_as_renamed(db_env* db, const std::string& old_folder, const std::string& new_folder,
                                           int* err) {
  return children_renamed(db, old_folder, new_folder, 0, err);
}

uint64_t mark_snapshot_db_children_as_renamed(db_env* db, const std::string& old_folder,
                                              const std::string& new_folder, int* err) {
  return children_renamed(db, old_folder, new_folder, 1, err);
}

// --- delete marks ------------------------------------------------------------

int mark_db_item_as_deleted(db_env* db, const std::string& path, uint64_t dv, int32_t user_id, int side, int* err,
                            int monitor, const char* requested_id) {
  if (err) *err = 0;
  const char* key = part_key(side);
  const char* opp_key = part_key(1 - side);
  Account* owner = db ? db->owner : nullptr;
  const bool upsync = owner && on_upsync_thread(*owner);
  file_info fi{};
  std::string cid;
  {
    auto lock = db_lock_rows(db);
    item_parts row;
    if (!FI_Read(db, path, &row, nullptr)) return 0;
    const auto& blob = blob_of(row, side);
    if (!blob || !info_of(row, side)) return 0;
    std::string marked = *blob;
    fi = *info_of(row, side);
    item_strings s;
    FI_GetStrings(marked, &s);
    cid = s.id;

    // An item changed after the delete survives it: with version 12 and dv 9 the mark is skipped
    // and only an echo action is registered. A dv of 0 cannot be compared and passes.
    if (monitor == 0 && dv != 0 && dv < fi.version) {
      LOG_TRACE("Current version %llu is newer than requested to delete %llu, SKIP this change (%s)[%s]",
                static_cast<ull>(fi.version), static_cast<ull>(dv), path.c_str(), id_or_dash(cid));
      uint64_t ev_id = 0;
      const int reg = register_action(fi.version, path.c_str(), 0x10200 + (fi.is_dir ? 0x10000 : 0),
                                      fi.is_dir ? "ItemIsDir" : "ItemIsFile", fi.is_dir != 0, false, fi.original_ts,
                                      fi.size, "", "", &ev_id, "", "", 1, 0, cid.c_str(), "echo", "", fi.version, "D",
                                      "mark_db_item_as_deleted");
      LOG_TRACE("reg=%i, ev_id=<%llu>", reg, static_cast<ull>(ev_id));
      return 0;
    }
    // The path may by now belong to another item. The check applies only when both ids are known,
    // so a record without an id can still be marked.
    if (!cid.empty() && requested_id && *requested_id && cid != requested_id) {
      LOG_TRACE("Delete ID mismatch: ri=[%s], ci=[%s] SKIP this change (%s)", requested_id, cid.c_str(), path.c_str());
      return 0;
    }
    // A repeated delete is let through only if it is newer than the stored one: with deleted_ts 9,
    // a dv of 9 is skipped and 10 marks again. A part that is also renamed is not marked again.
    if (fi.is_deleted && monitor == 0 && (dv <= fi.deleted_ts || fi.is_renamed)) {
      LOG_TRACE("Already marked (%s) as DELETED at %llu (dv=%llu, cdv=%llu) [%s]", path.c_str(),
                static_cast<ull>(fi.record_ts), static_cast<ull>(dv), static_cast<ull>(fi.deleted_ts),
                id_or_dash(cid));
      return 0;
    }
    // A renamed part lives on under its new path, so a delete of the old name must not replace the
    // rename mark.
    if (!fi.is_deleted && fi.is_renamed && monitor == 0) {
      LOG_TRACE("Will not mark (%s) as DELETED at %llu (dv=%llu, cdv=%llu) [%s] - it was renamed", path.c_str(),
                static_cast<ull>(fi.record_ts), static_cast<ull>(dv), static_cast<ull>(fi.deleted_ts),
                id_or_dash(cid));
      return 0;
    }

    LOG_TRACE("Marking %s %s (%s) as DELETED (dv=%llu, cv=%llu) [%s] mon=%i", key, dir_or_file(fi), path.c_str(),
              static_cast<ull>(dv), static_cast<ull>(fi.version), id_or_dash(cid), monitor);
    fi.is_deleted = 1;
    fi.deleted_ts = dv;
    fi.deleted_by = static_cast<uint32_t>(user_id);
    fi.record_ts = now_ms();
    const auto& opp = info_of(row, 1 - side);
    // The delete is marked after the other side's record was written, and
    // the down-sync tells which came last by these stamps: a record of the
    // same millisecond (a rename moved it just now) must not read as newer.
    if (opp && fi.record_ts <= opp->record_ts) fi.record_ts = opp->record_ts + 1;
    if (opp) {
      // Side 0 gets the marker time when the local part is already deleted or the up-sync thread
      // makes the mark. Side 1 instead raises deleted_ts to the remote version: dv 7 with remote
      // version 9 is stored as 9, and a dv of 0 becomes the remote version.
      if (side == 0) {
        if (opp->is_deleted || upsync) fi.original_ts = kMarkerTs;
      } else if (opp->version > fi.deleted_ts) {
        fi.deleted_ts = opp->version;
      }
      LOG_TRACE("Opp(%s) D=%i", opp_key, opp->is_deleted);
    } else {
      LOG_ERROR("Can't get opp_status");
    }
    if (!FI_Store(marked, fi)) {
      if (err) *err = 12;
      return 0;
    }
    // The other part goes back exactly as it was read. Unlike a rename mark, a delete mark does
    // not clean it.
    const auto& opp_blob = blob_of(row, 1 - side);
    const std::string* remote = side == 0 ? &marked : (opp_blob ? &*opp_blob : nullptr);
    const std::string* local = side == 1 ? &marked : (opp_blob ? &*opp_blob : nullptr);
    if (int rc = put_state(db, path, remote, local, cid, fi, "mark_db_item_as_deleted"); rc != 0) {
      LOG_ERROR("Can't update DB, err=%i", rc);
      if (err) *err = rc;
      return 0;
    }
    // The links of the id go once both parts are deleted, or at once on the up-sync thread. While
    // the other part is still live they are kept. A failure here is only logged, since the delete
    // mark is already stored.
    if (!cid.empty() && ((opp && opp->is_deleted) || upsync)) {
      const int rc = db_del(db, DB_IDS, cid, std::nullopt);
      LOG_TRACE("Delete links [%s]->(*) result = %i", cid.c_str(), rc);
    }
  }
  // Reached only when a mark was written. The return value cannot show that, because 0 stands for
  // a marked file as well as for a skipped item.
  if (owner) {
    ++owner->item_deletes;
    ++owner->walk_deletes;
  }
  return fi.is_dir;
}

int mark_local_db_item_as_deleted(db_env* db, const std::string& path, uint64_t dv, int32_t user_id, int* err,
                                  const char* requested_id) {
  return mark_db_item_as_deleted(db, path, dv, user_id, 0, err, 0, requested_id);
}

int mark_local_db_item_and_children_as_deleted(db_env* db, const std::string& path, uint64_t dv, int32_t user_id,
                                               int* err, const char* requested_id) {
  // Children are walked only if the folder itself was marked. A folder skipped as newer, renamed
  // or already deleted returns 0 and keeps its children untouched.
  const int is_dir = mark_local_db_item_as_deleted(db, path, dv, user_id, err, requested_id);
  if (is_dir) mark_local_db_children_as_deleted(db, path, dv, user_id, err);
  return is_dir;
}

uint64_t mark_local_db_children_as_deleted(db_env* db, const std::string& folder, uint64_t dv, int32_t user_id,
                                           int* err) {
  return walk_children(db, folder, err, [&](const std::string& child, int* e) {
    // No id is requested, because the one the caller has belongs to the folder. Each child is
    // still compared with dv by its own version, so a child newer than the delete is skipped while
    // the walk goes on.
    mark_db_item_as_deleted(db, child, dv, user_id, 0, e, 0, nullptr);
  });
}

int mark_snapshot_db_item_as_deleted(db_env* db, const std::string& path, uint64_t dv, int32_t user_id, int* err,
                                     int monitor, const char* requested_id) {
  return mark_db_item_as_deleted(db, path, dv, user_id, 1, err, monitor, requested_id);
}

uint64_t mark_snapshot_db_children_as_deleted(db_env* db, const std::string& folder, uint64_t dv, int32_t user_id,
                                              int monitor, int* err) {
  // The flag travels with this walk alone, so walks of other threads keep theirs.
  return walk_children(db, folder, err, [&](const std::string& child, int* e) {
    mark_db_item_as_deleted(db, child, dv, user_id, 1, e, monitor, nullptr);
  });
}

// --- restore marks -------------------------------------------------------------

namespace {

// Reads both parts, lets change() edit their file_info and writes them back.
template <typename Change>
int restore(db_env* db, const std::string& path, int* err, bool short_write, const Change& change) {
  if (err) *err = 0;
  auto lock = db_lock_rows(db);
  item_parts row;
  if (!FI_Read(db, path, &row, nullptr) || !row.local_info || !row.remote_info) return 0;
  std::string remote = *row.remote_blob, local = *row.local_blob;
  file_info rfi = *row.remote_info, lfi = *row.local_info;
  change(rfi, lfi);
  int result = lfi.is_dir;
  // If either store fails, both blobs are put back, so the row never mixes one edited part with
  // one old part. The result is then 0.
  if (!FI_Store(remote, rfi) || !FI_Store(local, lfi)) {
    LOG_ERROR("Failed to copy status!");
    remote = *row.remote_blob;
    local = *row.local_blob;
    result = 0;
  }
  const std::string state = FI_MakeState(&remote, &local);
  if (state.empty()) {
    if (err) *err = 12;
    return 0;
  }
  const int rc = short_write ? db_put(db, DB_FILES, path, state)
                             : db_put2(db, DB_FILES, path, state, "", lfi.is_dir, lfi.is_symlink,
                                       "mark_local_db_item_as_restored");
  if (rc != 0) {
    LOG_ERROR("Can't update DB, err=%i", rc);
    if (err) *err = rc;
    return 0;
  }
  return result;
}

}  // namespace

int mark_local_db_item_as_restored(db_env* db, const std::string& path, uint64_t original_ts, uint64_t size,
                                   int* err) {
  return restore(db, path, err, false, [&](file_info& remote, file_info& local) {
    LOG_TRACE("Marking %s (%s) as RESTORED (ots=%llu).", dir_or_file(local), path.c_str(),
              static_cast<ull>(original_ts));
    // Only the local part is restored here, with the time and size the caller gives. The remote
    // part keeps its delete flag and gets the marker time.
    remote.original_ts = kMarkerTs;
    local.is_deleted = 0;
    local.deleted_ts = 0;
    local.original_ts = original_ts;
    local.size = size;
    local.record_ts = now_ms();
  });
}

int mark_snapshot_db_item_as_restored(db_env* db, const std::string& path, int* err) {
  // The remote part loses its delete flag and gets a new record stamp, and the local part is left
  // as it is. deleted_ts keeps its value, but the already-deleted check looks at it only while the
  // flag is set.
  return restore(db, path, err, true, [&](file_info& remote, file_info& local) {
    LOG_TRACE("Marking %s (%s) as RESTORED.", dir_or_file(local), path.c_str());
    remote.is_deleted = 0;
    remote.record_ts = now_ms();
  });
}
