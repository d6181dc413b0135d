/*
 * Stores the items of a drive listing in the files and ids tables and carries over what they imply
 * for other names. An item is either a delete, applied to each name linked to its id, or a row to
 * compare with the stored one and rewrite if it differs. A name that is new, or now has another
 * id, then has the id's other names tested as old names of it. The db_env carries the first error
 * and the highest version seen; its owner's counters tell the callers what a walk did. Desktop
 * notices come last, only in drive mode.
 */
#include "file_info_snapshot.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "account.h"
#include "file_info_db.h"
#include "file_info_upd.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "srv_event_db.h"
#include "vfs_copies.h"

namespace {

using ull = unsigned long long;

// A db_put2 result treated as fatal: it gets an ERROR line, and after a failed files write also
// the one-minute pause below (60000 ms).
constexpr int kFatal = 87;
constexpr uint64_t kFatalPauseMs = 60000;
// Milliseconds during which a repeated delete of the same item is ignored.
constexpr uint64_t kDuplicateDeleteMs = 4999;

// An id of 0 means that no thread is registered, so it matches no caller.
bool on_thread(const std::atomic<uint64_t>& thread) {
  const uint64_t id = thread.load();
  return id != 0 && id == current_thread_id();
}

// False without an owner, so code behind this test may use db->owner without a null check of its
// own.
bool drive_mode(const db_env* db) { return db->owner && db->owner->mode == 1; }

// The pointer belongs to text (or is a literal) and is valid only as long as text is.
const char* or_dash(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

// Records the page's first failure and hands the error back.
int failed(db_env* db, int rc) {
  // The exchange succeeds only while page_error is still 0: after errors 5 and then 12 it holds 5,
  // while each caller still gets its own rc back.
  int32_t none = 0;
  db->page_error.compare_exchange_strong(none, rc);
  return rc;
}

// Never lowers the value. A failed exchange reloads seen, so the loop ends as soon as another
// thread has stored an equal or higher version: with 90 stored, a call with 80 changes nothing.
void raise_max_version(db_env* db, uint64_t version) {
  uint64_t seen = db->max_version.load();
  while (version > seen && !db->max_version.compare_exchange_weak(seen, version)) {
  }
}

// The names linked to an id, read before any of them is changed (a mark may
// remove links of the id while they are being visited).
std::vector<std::string> names_of_id(db_env* db, const std::string& id) {
  std::vector<std::string> names;
  for_each_name_of_id(db, id.c_str(), [&](db_env*, int, uint64_t, std::string_view, std::string_view path) {
    names.emplace_back(path);
    return 0;
  });
  return names;
}

// The remote part of a snapshot item; the local part is the same with the
// given version, times and size and only the id and etag as texts.
struct built_parts {
  std::optional<std::string> remote, local;
};

// Fields not set here stay 0 from the initialiser, above all is_deleted and is_renamed: storing a
// listed item therefore clears such marks from the remote part. record_ts, second_ts and the text
// lengths are filled in by FI_CreateFrom. The permission is passed separately because the caller
// may replace the item's own.
file_info item_info(const snapshot_item& it, const std::string& permission) {
  file_info fi{};
  fi.version = it.version;
  fi.original_ts = it.originalTimestamp;
  fi.size = it.size;
  fi.is_dir = static_cast<uint8_t>(it.isDirectory != 0);
  fi.is_symlink = it.isSymlink;
  fi.is_shared = it.isShared;
  fi_set_permissions(fi, permission.c_str());
  fi.created_by = static_cast<uint32_t>(it.createdBy);
  fi.modified_by = static_cast<uint32_t>(it.modifiedBy);
  fi.deleted_by = static_cast<uint32_t>(it.deletedBy);
  fi.deleted_ts = it.delete_version;
  fi.locked_by = static_cast<uint32_t>(it.lock_createdBy);
  fi.locked_ts = it.lock_createTimestamp;
  fi.can_unlock = it.lock_canUnlock;
  fi.revision = it.revision;
  return fi;
}

// renamed_to is left empty, in step with the is_renamed of 0 in item_info.
item_strings item_texts(const snapshot_item& it) {
  item_strings s;
  s.id = it.id;
  s.etag = it.etag;
  s.storageId = it.storageId;
  s.parentId = it.parentId;
  s.extra_id = it.extra_id;
  s.extra_iblockId = it.extra_iblockId;
  s.extra_sectionId = it.extra_sectionId;
  s.extra_linkSectionId = it.extra_linkSectionId;
  s.extra_rootSectionId = it.extra_rootSectionId;
  s.extra_name = it.extra_name;
  s.cmd_params = it.cmd_params;
  return s;
}

// The text of the item notices (the JSON writer keeps any path valid).
std::string item_notice(const snapshot_item& it, const std::string& path, bool is_new) {
  nlohmann::ordered_json j = {
      {"size", it.size},
      {"originalTimestamp", std::to_string(it.originalTimestamp)},
      {"createdBy", std::to_string(it.createdBy)},
      {"modifiedBy", std::to_string(it.modifiedBy)},
      {"path", path},
      {"name", path_basename(path.c_str())},
      {"isNew", is_new},
      {"isDirectory", it.isDirectory != 0},
      {"noTransfer", true},
  };
  // An id of at most one character is left out, and the version with it, so a reader of the notice
  // must not count on either key.
  if (it.id.size() > 1) {
    j["id"] = it.id;
    j["version"] = std::to_string(it.version);
  }
  return notify_json_text(j);
}

// Start and stop are sent back to back with the same text, whose "noTransfer" is true: the item is
// announced as a finished download though no data moves here.
void notify_download(const Account& owner, const snapshot_item& it, const std::string& path,
                     const std::string& text) {
  NotifyFileStart(owner.server, NOTIFY_KIND_DOWNLOAD, path, it.size, text);
  NotifyFileStop(owner.server, NOTIFY_KIND_DOWNLOAD, path, it.size, text);
}

// How the stored row compares with the item.
struct decision {
  bool is_new = false;
  bool changed = false;
  std::string old_id;
  std::string permission;
};

}  // namespace

// Returns 0 for an item stored, skipped or already known, 22 without a db_env, else the error,
// which is also noted as the page's. The row is compared and written under the row lock; the
// rename walk and the notices follow after its release, working from the decision kept in d.
int update_snapshot_db_item(const snapshot_item& it) {
  db_env* db = static_cast<db_env*>(it.context);
  if (db == nullptr) return 22;
  // Must come before the name and path checks: a delete finds its names through the id and needs
  // no path.
  if (it.isDeleted) return delete_snapshot_db_items(it);
  if (it.tag.find(SNAPSHOT_BAD_NAME_TAG) != std::string::npos) {
    LOG_ERROR("BUG#94730 workaround (skip incorrect name in snapshot [id=%s])", it.id.c_str());
    return 0;
  }
  if (!it.path || it.path->empty()) {
    LOG_ERROR("Snapshot item without a path [id=%s]", it.id.c_str());
    return 0;
  }
  const std::string& path = *it.path;
  if (it.version > db->max_version.load())
    LOG_TRACE("First seen version %llu (%s)", static_cast<ull>(it.version), path.c_str());

  decision d;
  d.permission = it.permission;
  {
    // Held from the read to the second write, so that the parts written still match the row they
    // were decided on.
    auto lock = db_lock_rows(db);
    item_parts row;
    int read_err = 0;
    const bool found = FI_Read(db, path, &row, &read_err).has_value();
    if (read_err != 0) {
      // Taking an unreadable row for a new name would overwrite its local part.
      LOG_ERROR("update_snapshot_db_item: Can't read DB, err=%i", read_err);
      return failed(db, read_err);
    }
    bool compare = false;
    if (!found) {
      LOG_TRACE("NEW NAME: %s [%s] by=%i", path.c_str(), or_dash(it.id), it.modifiedBy);
      d.is_new = true;
    } else {
      LOG_TRACE("KNOWN: %s [%s]", path.c_str(), or_dash(it.id));
      // With a remote part that is missing or unreadable nothing can be compared: the remote part
      // is written anew and the stored local part is kept, as changed stays false.
      if (row.remote_blob && !row.remote_info) {
        LOG_ERROR("Failed to read old remote status!");
      } else if (row.remote_blob) {
        compare = true;
      }
    }

    if (compare) {
      const file_info& old = *row.remote_info;
      item_strings old_s;
      FI_GetStrings(*row.remote_blob, &old_s);
      d.old_id = old_s.id;
      bool permission_step = false;
      // An empty stored id always lands here, even if the item has none either. The old id loses
      // only its link to this path, not its other names, and only then is the local part reset; a
      // row that merely gains its first id keeps its local part.
      if (old_s.id.empty() || old_s.id != it.id) {
        LOG_TRACE("ID CHANGED [%s] -> [%s] (%s), etag: %s -> %s", old_s.id.c_str(), it.id.c_str(), path.c_str(),
                  old_s.etag.c_str(), it.etag.c_str());
        if (!old_s.id.empty()) {
          const int rc = db_del(db, DB_IDS, old_s.id, std::string_view(path));
          LOG_TRACE("Delete link [%s]->(%s) result = %i", old_s.id.c_str(), path.c_str(), rc);
          d.changed = true;
        }
        if (!old_s.etag.empty() && old_s.etag == it.etag)
          LOG_TRACE("ID changed, but ETAG not, skip download? (%s)", path.c_str());
      } else if (it.version > old.version) {
        // A newer version at a name marked renamed or deleted means the name is in use again, so
        // it is handled like a new one, rename walk included.
        if (old.is_renamed) {
          LOG_TRACE("REMOTE (was previously renamed to (%s)) NEW VERSION: %llu -> %llu", old_s.renamed_to.c_str(),
                    static_cast<ull>(old.version), static_cast<ull>(it.version));
          d.changed = d.is_new = true;
        } else if (old.is_deleted) {
          LOG_TRACE("REMOTE RESTORED NEW VERSION: %llu -> %llu", static_cast<ull>(old.version),
                    static_cast<ull>(it.version));
          d.changed = d.is_new = true;
        } else {
          LOG_TRACE("NEW VERSION: %llu -> %llu (%s), etag:%s%s", static_cast<ull>(old.version),
                    static_cast<ull>(it.version), path.c_str(), it.etag.c_str(),
                    it.etag == old_s.etag ? " (NOT changed)" : "");
          permission_step = true;
        }
      } else if (old.is_deleted && old.deleted_ts > it.version && !(old.original_ts < 1001)) {
        // The listing was made before the delete this record holds (a page
        // asked for before our own delete and stored after it): bringing
        // the item back would show a file the portal no longer has.
        LOG_TRACE("STALE VERSION: %llu below the delete %llu, kept deleted (%s)", static_cast<ull>(it.version),
                  static_cast<ull>(old.deleted_ts), path.c_str());
        return 0;
      } else if (old.is_deleted || old.original_ts < 1001) {
        LOG_TRACE("RECONNECTED VERSION: %llu <= %llu, D: %i:%llu->%i:%llu (%s)", static_cast<ull>(it.version),
                  static_cast<ull>(old.version), old.is_deleted, static_cast<ull>(old.deleted_ts), 0,
                  static_cast<ull>(it.delete_version), path.c_str());
        // is_new stays false: the row is rewritten and its local part reset, but this alone starts
        // no rename walk.
        d.changed = true;
      } else {
        if (!it.etag.empty() && old_s.etag.empty())
          LOG_TRACE("ETAG assigned: %s (%s) [%s]", it.etag.c_str(), path.c_str(), it.id.c_str());
        // At a version not above the stored one only a higher revision causes a write. With
        // version 12 and revision 3 stored, an item of 12 and 4 is written, while 12 and 3 only
        // raises the highest version seen.
        if (old.revision < it.revision) {
          LOG_TRACE("NEW REVISION of KNOWN VERSION: %llu <= %llu (%s), etag: %s -> %s, rev: %llu -> %llu",
                    static_cast<ull>(it.version), static_cast<ull>(old.version), path.c_str(), old_s.etag.c_str(),
                    it.etag.c_str(), static_cast<ull>(old.revision), static_cast<ull>(it.revision));
          permission_step = true;
        } else {
          LOG_TRACE("KNOWN VERSION: %llu <= %llu (%s), etag: %s -> %s, rev: %llu -> %llu",
                    static_cast<ull>(it.version), static_cast<ull>(old.version), path.c_str(), old_s.etag.c_str(),
                    it.etag.c_str(), static_cast<ull>(old.revision), static_cast<ull>(it.revision));
          raise_max_version(db, it.version);
          return 0;
        }
      }
      if (permission_step) {
        // "NF" in either the item or the stored local part is replaced by "W". As changed is set
        // too, the local part is rebuilt from the same block, which removes the marker from both
        // parts.
        if (it.permission == "NF" || (row.local_info && fi_permissions(*row.local_info) == "NF")) {
          LOG_TRACE("New version of 'not_found' item (%s), restoring permissions", path.c_str());
          d.permission = std::string("W");
          d.changed = true;
        } else {
          d.changed = false;
        }
      }
    }

    // Build the parts.
    file_info rfi = item_info(it, d.permission);
    item_strings rs = item_texts(it);
    built_parts parts;
    parts.remote = FI_CreateFrom(rfi, rs, nullptr);
    if (!parts.remote) return failed(db, 12);
    // The local part is rebuilt for an upload, for a row without one, or after a change. Only an
    // upload over an unchanged local part takes the item's values: version 12 and size 300 are
    // then recorded as on disk. In the other cases version, time and size are 0. Otherwise the
    // stored bytes are reused as they are, with any marks in them.
    if (it.origin == ITEM_ORIGIN_UPLOAD || !row.local_blob || d.changed) {
      file_info lfi = rfi;
      const bool keep = row.local_blob && !d.changed;
      lfi.version = keep ? it.version : 0;
      lfi.original_ts = keep ? it.originalTimestamp : 0;
      lfi.size = keep ? it.size : 0;
      lfi.is_local_part = 1;
      item_strings ls;
      ls.id = it.id;
      ls.etag = it.etag;
      parts.local = FI_CreateFrom(lfi, ls, nullptr);
      if (!parts.local) return failed(db, 12);
    } else {
      parts.local = row.local_blob;
    }

    const std::string state = FI_MakeState(&*parts.remote, &*parts.local);
    if (state.empty()) return failed(db, 12);
    int rc = db_put2(db, DB_FILES, path, state, it.id.empty() ? "-" : it.id.c_str(), rfi.is_dir, rfi.is_symlink,
                     "update_snapshot_db_item");
    if (rc != 0) {
      LOG_TRACE("update_snapshot_db_item: Can't update DB, err=%i", rc);
      if (rc == kFatal) {
        LOG_ERROR("DB fatal error");
        zv::wait_ms(kFatalPauseMs);
      }
      return failed(db, rc);
    }
    // Registered only once the files row is written, so a failed write leaves no event for an item
    // that was not stored.
    if (it.origin == ITEM_ORIGIN_SNAPSHOT) {
      uint64_t ev_id = 0;
      srv_event_db::register_event(now_ms(), path.c_str(), rfi.is_dir ? EV_ItemIsDir : EV_ItemIsFile,
                                   rfi.is_dir ? "ItemIsDir" : "ItemIsFile", rfi.is_dir != 0, false,
                                   it.originalTimestamp, it.size, "", it.id.c_str(), it.version, &ev_id, "", "", "P",
                                   it.tag.c_str());
    }
    // The link is written before the rename walk below, so that walk also meets this very path,
    // which check_rename passes over.
    if (!it.id.empty()) {
      rc = db_put2(db, DB_IDS, it.id, path, "", 0, 0, "update_snapshot_db_item");
      if (rc != 0) {
        LOG_TRACE("update_snapshot_db_item: Can't update DB(2), err=%i", rc);
        if (rc == kFatal) LOG_ERROR("DB fatal error");
        return failed(db, rc);
      }
    }
  }

  // The notice goes only to the drive's desktop notices.
  const std::string text = drive_mode(db) ? item_notice(it, path, d.is_new) : std::string();
  Account* owner = db->owner;
  // Limits the notices to items handled on the owner's pull thread; the same item stored from
  // another thread is written without them.
  const bool from_pull = owner && on_thread(owner->pull_thread);
  // An upload starts the walk only when it replaces a different, non-empty id. From other origins
  // a new name is enough.
  if ((d.is_new && it.origin != ITEM_ORIGIN_UPLOAD) || (!d.old_id.empty() && d.old_id != it.id)) {
    // check_rename reads the origin from db and counts into renames_found, so both must be set
    // before the walk.
    db->item_origin = it.origin;
    if (owner) owner->renames_found = 0;
    int rename_err = 0;
    uint64_t walked = 0;
    if (!it.id.empty()) {
      for (const std::string& other : names_of_id(db, it.id)) {
        ++walked;
        // The walk goes on after an error so that the remaining names are still tested; the first
        // error is the one reported.
        if (int e = check_rename(db, it.id, other, path); e != 0 && rename_err == 0) rename_err = e;
      }
    }
    // With an owner this is the renames found plus one for the item itself: no rename gives 1 and
    // the item counts as new below, one rename gives 2 and it does not. Without an owner the names
    // visited are counted, this path included.
    const uint64_t count = owner ? owner->renames_found.load() + 1 : walked;
    LOG_TRACE("Previous names count: %llu [%s] %i %s (us=%i)", static_cast<ull>(count ? count - 1 : 0), or_dash(it.id),
              d.is_new ? 1 : 0, d.old_id.empty() ? it.permission.c_str() : d.old_id.c_str(), it.origin);
    // The item itself is stored; an old name left unmarked fails the page.
    if (rename_err != 0) return failed(db, rename_err);
    if (drive_mode(db)) {
      vfs_invalidate(path);
      vfs_invalidate(path_dirname(path.c_str()));
      if (count < 2 && from_pull) {
        uint64_t hr = 0;
        if (was_uploaded(it.id.c_str(), path.c_str(), it.version, it.originalTimestamp, it.etag.c_str(), &hr) == 0 ||
            d.changed) {
          vfs_new_item(path);
          // While requested_version is 0 the item is still added to the drive, but without a
          // notice.
          if (db->requested_version.load() != 0) {
            if (it.isDirectory)
              NotifyDirCreate(owner->server, path, text, 0, "");
            else
              notify_download(*owner, it, path, text);
          }
        }
      }
    }
  }
  // A known file that gets this far has just been stored again, since an unchanged one returned
  // earlier. Directories and uploads get no notice here.
  if (drive_mode(db) && it.origin != ITEM_ORIGIN_UPLOAD && !d.is_new && !it.isDirectory && from_pull) {
    uint64_t hr = 0;
    if (was_uploaded(it.id.c_str(), path.c_str(), it.version, it.originalTimestamp, it.etag.c_str(), &hr) == 0)
      notify_download(*owner, it, path, text);
  }
  // Raised last, so an item that failed on the way does not move the highest version past itself.
  raise_max_version(db, it.version);
  return 0;
}

// Decides whether other, a second name of the id, is the old name of new_path or a copy that
// stays. Returns 0 for a copy or a name left alone, else the result of the marking. Relies on
// item_origin and renames_found as set by update_snapshot_db_item just before.
int check_rename(db_env* db, const std::string& id, const std::string& other, const std::string& new_path) {
  if (other == new_path) return 0;
  Account* owner = db->owner;
  const int origin = db->item_origin.load();
  auto rename = [&]() {
    LOG_TRACE("(%s) is a rename of (%s)", new_path.c_str(), other.c_str());
    int err = 0;
    // The children are marked only after the item itself was marked without error. The rename is
    // counted even if marking failed, and the error goes back to the caller.
    if (mark_db_item_as_renamed(db, other, other, new_path, 0, &err) && err == 0) {
      const uint64_t n = mark_local_db_children_as_renamed(db, other, new_path, &err);
      LOG_TRACE("%llu childs marked.", static_cast<ull>(n));
    }
    if (owner) ++owner->renames_found;
    return err;
  };
  // For an upload the old name decides: gone means renamed, still there means the tests below go
  // on. In drive mode "there" is a live local part in the database, otherwise a file in the sync
  // folder.
  if (owner && origin == ITEM_ORIGIN_UPLOAD) {
    bool exists;
    std::string where;
    if (owner->mode == 1) {
      item_parts p;
      exists = FI_Read(db, other, &p, nullptr) && p.local_info && !p.local_info->is_deleted &&
               !p.local_info->is_renamed;
      where = owner->mount_point + other;
    } else {
      where = owner->sync_dir + other;
      exists = utf8_FileExists(where.c_str());
    }
    LOG_TRACE("Old filename for id [%s] : %s (%s) %s", id.c_str(), other.c_str(), exists ? "EXISTS" : "NOT EXISTS",
              where.c_str());
    if (!exists) return rename();
  }
  if (!owner || (origin != 0 && origin != 2)) {
    LOG_TRACE("(%s) is a copy of (%s)", new_path.c_str(), other.c_str());
    return 0;
  }
  // In drive mode only a name whose remote part is still live can be renamed; one already marked
  // deleted or renamed is left as it is and not counted.
  if (owner->mode == 1) {
    item_parts p;
    if (!FI_Read(db, other, &p, nullptr) || !p.remote_info || p.remote_info->is_deleted ||
        p.remote_info->is_renamed)
      return 0;
  }
  return rename();
}

// Applies one delete to every name linked to the id; the item's path is not used. An item without
// an id cannot be matched to a row and is skipped with 0.
int delete_snapshot_db_items(const snapshot_item& it) {
  db_env* db = static_cast<db_env*>(it.context);
  if (db == nullptr) return 22;
  if (it.id.empty()) {
    log_plain("WARNING: file is marked as deleted, but ID is unknown.\n");
    return 0;
  }
  Account* owner = db->owner;
  if (owner) owner->walk_deletes = 0;
  const delete_request req{it.version, it.originalTimestamp, it.deletedBy};
  int err = 0;
  uint64_t walked = 0;
  for (const std::string& path : names_of_id(db, it.id)) {
    ++walked;
    err = delete_snapshot_db_item(db, it.id, path, req);
    // The first failure ends the walk: later names stay unmarked, the page is failed and the
    // highest version is not raised.
    if (err != 0) break;
  }
  LOG_TRACE("Deleted items count [%s]: %llu", it.id.c_str(),
            static_cast<ull>(owner ? owner->walk_deletes.load() : walked));
  if (err != 0) return failed(db, err);
  raise_max_version(db, it.version);
  return 0;
}

// Marks one name, and its children if it is a directory, as deleted, then removes it from the
// drive's cache and announces it. Returns the error of the marking alone; what the cache, the
// event or the notices report does not change it.
int delete_snapshot_db_item(db_env* db, const std::string& id, const std::string& path, const delete_request& req) {
  LOG_TRACE("Item by id [%s] : %s", id.c_str(), path.c_str());
  Account* owner = db->owner;
  // Set back before the marking, because a value still 0 afterwards means nothing was newly
  // deleted and ends the method before the cache and notices.
  if (owner) owner->item_deletes = 0;
  int err = 0;
  const int is_dir = mark_db_item_as_deleted(db, path, req.version, req.deleted_by, 0, &err, 0, id.c_str());
  if (is_dir && err == 0) {
    const uint64_t n = mark_local_db_children_as_deleted(db, path, req.version, req.deleted_by, &err);
    LOG_TRACE("%llu childs of (%s) marked as deleted.", static_cast<ull>(n), path.c_str());
  }
  if (!owner || owner->item_deletes.load() == 0 || owner->mode != 1) return err;

  uint64_t hr = 0;
  if (was_deleted_e(id.c_str(), path.c_str(), req.version, req.original_ts, &hr) != 0) {
    // hr is compared as the time of the delete found. With hr 100000, a repeat at 104999 is
    // skipped and one at 105000 is handled as a delete of its own. The rows are already marked in
    // both cases.
    if (now_ms() <= hr + kDuplicateDeleteMs) {
      LOG_TRACE("SKIP duplicate delete event [%s]:%llu (%s)", id.c_str(), static_cast<ull>(req.version),
                path.c_str());
      return err;
    }
  }
  LOG_TRACE("delete from cache");
  const int cache = vfs_delete_in_cache(path);
  vfs_invalidate(path);
  vfs_invalidate(path_dirname(path.c_str()));
  uint64_t ev_id = 0;
  // The action code is 0x10200 for a file and 0x20200 for a directory.
  const int reg = register_action(now_ms(), path.c_str(), 0x10200 + (is_dir ? 0x10000 : 0),
                                  is_dir ? "ItemIsDir" : "ItemIsFile", is_dir != 0, false, req.original_ts, 0, "", "",
                                  &ev_id, "", "", 1, 0, id.c_str(), "", "", req.version, "X",
                                  "delete_snapshot_db_item");
  LOG_TRACE("reg=%i, ev_id=<%llu>", reg, static_cast<ull>(ev_id));
  const nlohmann::ordered_json notice = {
      {"id", id},
      {"isDirectory", is_dir != 0},
      {"isDeleted", true},
      {"size", 0},
      {"originalTimestamp", std::to_string(req.original_ts)},
      {"deletedBy", std::to_string(req.deleted_by)},
      {"modifiedBy", std::to_string(req.deleted_by)},
      {"path", path},
      {"name", path_basename(path.c_str())},
  };
  // These two results are announced as an error with status "local_access_denied" and the code
  // itself. The error calls take the notice as a JSON value, the plain delete notice takes it as
  // text.
  if (cache == 32 || cache == 5) {
    const nlohmann::ordered_json error = {
        {"status", "local_access_denied"}, {"code", cache}, {"message", "failed to rename"}, {"isDownloaded", true}};
    if (is_dir)
      NotifyDirDeleteError(owner->server, path, nlohmann::json(notice), 0, notify_json_text(error));
    else
      NotifyFileDeleteError(owner->server, path, nlohmann::json(notice), 0, notify_json_text(error));
  } else {
    NotifyFileDelete(owner->server, NOTIFY_KIND_REMOVED, path, notify_json_text(notice), 0);
  }
  return err;
}
