// The up-sync rename: a local move carried to the portal as a move, so the
// item keeps its id and history and nothing is uploaded again.
//
// The records move only after the portal accepted the move (an id in the
// reply); a move the portal refuses finishes its row with the reason and
// leaves the records naming the item where the portal still has it. A
// move that did not reach the portal (no reply, try again) writes no
// status and ends the pass: the row is taken again first on the next one,
// before any later move that may take the name it frees.
#include <vector>

#include "account.h"
#include "delete.h"
#include "download.h"
#include "fs_event2_db.h"
#include "file_info_db.h"
#include "file_status.h"
#include "file_win.h"
#include "local_change.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "platform/fs_ops.h"
#include "sdb.h"
#include "shell.h"
#include "sync_up.h"
#include "upload.h"

namespace {

using ull = unsigned long long;

constexpr uint64_t kFolderSettleMs = 1000;  // after a folder's move, before the next row
constexpr size_t kMinIdLength = 2;

const char* or_dash(const std::string& s) { return s.empty() ? "-" : s.c_str(); }

void status(const fs_event& ev, const std::string& path, const char* word, int processed, int ior,
            const std::string& id, uint64_t version) {
  update_status(ev.ev_id, processed, ior, id.c_str(), path.c_str(), word, "", version, "rename");
}

void scan_if_folder(Account& a, const std::string& full) {
  if (!is_real_folder(full)) return;
  LOG_TRACE("Scan: %s", full.c_str());
  scan_dir(a, full);
}

// The record of a path as the up-sync reads it.
struct old_record {
  bool found = false;
  item_parts parts;
  item_strings rs;
  const file_info* R() const { return parts.remote_info ? &*parts.remote_info : nullptr; }
  // The portal holds the item under this path.
  bool on_portal() const { return R() && !R()->is_deleted && !R()->is_renamed; }
};

old_record read_record(db_env* db, const std::string& path) {
  old_record r;
  int err = 0;
  const std::optional<std::string> state = db_get_ro(db, DB_FILES, path, &err);
  if (!state) return r;
  r.found = true;
  FI_Split(*state, &r.parts);
  if (r.parts.remote_blob) FI_GetStrings(*r.parts.remote_blob, &r.rs);
  return r;
}

// Deletes the item that holds the new name on the portal; 0 when it went.
int delete_target(Account& a, db_env* db, const std::string& path, const std::string& target_id) {
  std::string reply;
  const int rc = ::delete_remote(a, db, path.c_str(), &reply, SYNC_UP_ID_SIZE);
  LOG_TRACE("Delete target name result=%i, %s (%s) [%s]", rc, reply.c_str(), path.c_str(), target_id.c_str());
  if (rc == 0) {
    const int del = db_del(db, DB_IDS, target_id, std::nullopt);
    LOG_TRACE("Delete links [%s]->(*) result = %i", target_id.c_str(), del);
  }
  return rc;
}

// Where a path lies on the portal now: a folder above it whose record says
// the portal renamed it moves it along, through every later rename (the
// down-sync may have followed some of them here already), so that a move
// into it does not make the folder anew under an older name.
std::string portal_place_of(db_env* db, const std::string& path, int depth = 16) {
  for (std::string folder = path_dirname(path.c_str()); folder.size() > 1 && depth > 0;
       folder = path_dirname(folder.c_str())) {
    const old_record r = read_record(db, folder);
    if (!r.R() || !r.R()->is_renamed || r.rs.renamed_to.empty() || r.rs.renamed_to == folder) continue;
    const file_info* L = r.parts.local_info ? &*r.parts.local_info : nullptr;
    if (L && L->is_deleted) continue;  // deleted here: nothing to follow
    const std::string moved = r.rs.renamed_to + path.substr(folder.size());
    if (!is_safe_record_path(moved)) return path;
    return portal_place_of(db, moved, depth - 1);
  }
  return path;
}

// Moves the files the portal holds below a folder into another folder of
// the portal (missing folders on the way are made), then deletes the
// emptied folder. The number of files that did not move.
int merge_into_portal_folder(Account& a, db_env* db, const std::string& from, const std::string& to) {
  std::vector<std::string> files;
  db_for_each(
      db, DB_FILES, std::string_view(from + "/"), 0,
      [&](db_env*, int, uint64_t, std::string_view p, std::string_view value) {
        item_parts parts;
        FI_Split(value, &parts);
        const file_info* R = parts.remote_info ? &*parts.remote_info : nullptr;
        if (R && !R->is_dir && !R->is_deleted && !R->is_renamed) files.emplace_back(p);
        return 0;
      },
      nullptr);
  int failed = 0;
  for (const std::string& file : files) {
    const old_record r = read_record(db, file);
    const std::string dest = to + file.substr(from.size());
    std::string id_buf;
    int transport = 0;
    rename_remote_item(a, db, file, dest, (a.sync_dir + dest).c_str(), r.rs.id.c_str(), 0, &id_buf, SYNC_UP_ID_SIZE,
                       &transport, nullptr);
    LOG_TRACE("Merge: (%s)->(%s) [%s]", file.c_str(), dest.c_str(), id_buf.c_str());
    if (id_buf.empty()) {
      ++failed;
      continue;
    }
    db_del(db, DB_FILES, file, std::nullopt);
    db_del(db, DB_IDS, r.rs.id, std::string_view(file));
    db_put2(db, DB_IDS, r.rs.id, dest, "", 0, 0, "rename");
  }
  if (failed == 0) {
    std::string reply;
    const int rc = ::delete_remote(a, db, from.c_str(), &reply, SYNC_UP_ID_SIZE);
    LOG_TRACE("Merged folder (%s) deleted on the server, result=%i", from.c_str(), rc);
  }
  return failed;
}

// The portal's version of the path's item was here (the local side took
// it), so replacing it loses nothing the user has not seen.
bool portal_item_seen_here(db_env* db, const std::string& path) {
  const old_record r = read_record(db, path);
  const file_info* L = r.parts.local_info ? &*r.parts.local_info : nullptr;
  return r.R() && L && L->version != 0 && L->version >= r.R()->version;
}

// The local item of another kind than the portal's at its name: it moves
// to a name of its own (a copy made here: the watcher's row of that move
// sends it up as a new item) and the portal's item comes down under the
// name.
int keep_local_aside(Account& a, db_env* db, const fs_event& ev, const std::string& path, const std::string& full) {
  std::string aside;
  if (backup_file_name(a, full, &aside) != 0 || (aside = free_backup_name(aside)).empty()) return 0;
  const std::string aside_rel = path_dirname(path.c_str()) + "/" + path_basename(aside.c_str());
  const bool dir = utf8_IsDirectory(full.c_str());
  uint64_t ev_id = 0;
  register_action(now_ms(), aside_rel.c_str(), (dir ? EV_ItemIsDir : EV_ItemIsFile) | EV_ItemRenamed,
                  dir ? "ItemIsDir ItemRenamed" : "ItemIsFile ItemRenamed", dir, true, 0, 0, "", "", &ev_id, "",
                  path.c_str(), 1, 0, "", "", "", 0, "C", "rename");
  const int e = zv::rename_noreplace(full.c_str(), aside.c_str());
  LOG_TRACE("Target name (%s) is another kind of item on the server, local item kept as (%s), err=%i", path.c_str(),
            aside.c_str(), e);
  if (e != 0) return 0;  // the row stays and is tried again
  status(ev, path, "conflict", 1, 0, "", 0);
  wait_for_portal_version(db, path);
  return 0;
}

}  // namespace

int sync_up::rename(fs_event& ev, Account& a, const std::string& path, const std::string& full,
                    const file_info* R, const file_info*, const std::string* remote_record) {
  std::string old_path = ev.param ? ev.param : "";
  utf8_normalize_nfc(old_path);
  const int api = get_api_level(a);
  const std::string row_id = ev.id ? ev.id : "";

  // The down-sync's own download put in place under its name.
  if (ends_with_ci(old_path.c_str(), ".part")) {
    status(ev, path, "synced", 1, 0, "", R ? R->version : 0);
    return 0;
  }

  // The echo of a rename this program made itself (down-sync, conflict copy).
  const uint64_t v = std::max(R ? R->version : 0, ev.version);
  if (was_renamed_l(row_id.c_str(), path.c_str(), old_path.c_str(), v) != 0 && !is_excluded(old_path.c_str(), api)) {
    LOG_TRACE("SKIP rename, echo (%s)->(%s) [%s]:%llu", old_path.c_str(), path.c_str(), row_id.c_str(), ull(v));
    if ((!R || R->is_deleted || R->is_renamed) && utf8_FileExists(full.c_str()) &&
        was_copied_l(path.c_str(), old_path.c_str()) != 0) {
      // A copy made here (a backup or conflict copy): the portal's item
      // keeps its name, and the copy's bytes go up as a new item.
      LOG_TRACE("(%s) is a copy made here, it goes up as a new item", path.c_str());
      return upload(a, sync_up_db(a), path, full, ev.ev_id);
    }
    status(ev, path, "synced", 1, 0, "", v);
    scan_if_folder(a, full);
    return 0;
  }

  LOG_TRACE("RENAME REMOTE (%s)->(%s) [%s]:%llu", old_path.c_str(), path.c_str(), row_id.c_str(), ull(ev.version));
  NotifyGone(a.server, old_path);

  if (sync_up::refuse_by_name_rules(a, api, ev.ev_id, path, full, "rename", 'I')) return 0;
  const bool dir = utf8_IsDirectory(full.c_str());

  db_env* db = sync_up_db(a);
  if (is_excluded(old_path.c_str(), api)) {
    LOG_TRACE("Old name (%s) ignored, should upload (%s)", old_path.c_str(), path.c_str());
    return upload(a, db, path, full, ev.ev_id);
  }
  if (!utf8_FileExists(full.c_str()))
    LOG_TRACE("* note: New name (%s) is not exists locally, will check old remote.", path.c_str());

  // What the portal holds under the new name.
  std::string target_id;
  bool target_must_go = false;
  if (R && remote_record && !R->is_deleted && !R->is_renamed) {
    item_strings ts;
    FI_GetStrings(*remote_record, &ts);
    target_id = ts.id;
    if (!target_id.empty() && target_id == row_id) {
      if (R->version >= ev.version && (dir || ev.modtime <= R->original_ts)) {
        LOG_TRACE("Target name (%s) [%s]:%llu already exists, id & version match - echo of rename", path.c_str(),
                  target_id.c_str(), ull(R->version));
        status(ev, path, "synced", 1, 0, target_id, R->version);
        scan_if_folder(a, full);
        return 0;
      }
      LOG_TRACE("Target name (%s) [%s]:%llu already exists, id match, version mismatch (event version %llu, mt %llu)",
                path.c_str(), target_id.c_str(), ull(R->version), ull(ev.version), ull(ev.modtime));
    }
    LOG_TRACE("Target name (%s) [%s]:%llu already exists, need delete before rename", path.c_str(), target_id.c_str(),
              ull(R->version));
    target_must_go = true;
  }

  // Where the portal holds the item: the old name, or the place its
  // metadata stream names when the old name is unknown there.
  old_record old = read_record(db, old_path);
  if (!old.on_portal()) {
    LOG_TRACE("Source (%s) is not exists at the server, unable to rename to (%s)", old_path.c_str(), path.c_str());
    std::string stream_id, stream_name;
    FS_get_id_name(full.c_str(), &stream_id, &stream_name);
    LOG_TRACE("Metadata from xattr (sne2): [%s] (%s)", or_dash(stream_id), or_dash(stream_name));
    if (!stream_id.empty() && !stream_name.empty()) {
      const std::string& root = a.sync_dir_slash.empty() ? a.sync_dir : a.sync_dir_slash;
      old_path = stream_name.size() > root.size() && stream_name.compare(0, root.size(), root) == 0
                     ? stream_name.substr(root.size())
                     : stream_name;
      old = read_record(db, old_path);
    }
  }
  if (old_path == path) {
    LOG_TRACE("Item name not changed (%s)", path.c_str());
    return upload(a, db, path, full, ev.ev_id);
  }

  const std::string old_id = old.rs.id;
  if (!old.on_portal()) {
    LOG_TRACE("Source not exists at server, uploading as NEW: %s", path.c_str());
    if (!target_id.empty() && target_must_go && utf8_FileExists(full.c_str())) {
      // A file saved the way editors save (a new file renamed over it):
      // the portal's file takes the content as its next version and keeps
      // its id, history and shares; only an item of the other kind goes.
      if (!R->is_dir && !dir) {
        LOG_TRACE("Target name (%s) [%s] takes the new content as its next version", path.c_str(), target_id.c_str());
      } else if (R->is_dir && dir) {
        // A portal folder is never deleted to make room: it may hold items
        // not pulled yet. The local folder's contents go up into it and
        // its own contents come down: the two folders merge.
        LOG_TRACE("Target DIR (%s) [%s] exists on the server, merged with the local folder", path.c_str(),
                  target_id.c_str());
      } else if (!portal_item_seen_here(db, path)) {
        // Another kind of item whose portal version never reached this
        // side: it stays, and the local item becomes a new item beside it.
        return keep_local_aside(a, db, ev, path, full);
      } else if (delete_target(a, db, path, target_id) == 0) {
        LOG_TRACE("Remove deleted name of [%s] (%s) from DB", target_id.c_str(), path.c_str());
        db_del(db, DB_FILES, path, std::nullopt);
      }
    }
    return upload(a, db, path, full, ev.ev_id);
  }

  const file_info& Rold = *old.R();
  if (!target_id.empty() && target_must_go) {
    if (R->is_dir) {
      int err = 0;
      const std::optional<std::string> state = db_get_ro(db, DB_FILES, path, &err);
      item_parts np;
      if (state) FI_Split(*state, &np);
      const file_info* Ln = np.local_info ? &*np.local_info : nullptr;
      LOG_TRACE("Warning: target DIR exists (%s) d:%i,%i r:%i,%i %llu,%llu", path.c_str(), R->is_deleted,
                Ln ? Ln->is_deleted : 0, R->is_renamed, Ln ? Ln->is_renamed : 0, ull(R->record_ts),
                ull(Ln ? Ln->record_ts : 0));
      if (Rold.is_dir && dir) {
        // The portal's folder stays with what it holds (items this side
        // may not have pulled yet): the moved folder's items go into it,
        // then the emptied folder goes.
        const int failed = merge_into_portal_folder(a, db, old_path, path);
        if (failed == 0) {
          status(ev, path, "merged", 1, 0, target_id, R->version);
          scan_if_folder(a, full);
        } else {
          LOG_ERROR("Merge of (%s) into (%s) on the server left %i item(s) behind", old_path.c_str(), path.c_str(),
                    failed);
          status(ev, path, "merge_incomplete", 1, WRITE_CONFLICT, target_id, R->version);
        }
        return 0;
      }
    } else {
      // A failed delete does not stop the move: the portal then refuses
      // the taken name and the row says so.
      delete_target(a, db, path, target_id);
    }
  }

  // A folder above the new name may have been renamed on the portal, and
  // this side not have followed yet: the move goes to where that folder is
  // now (the down-sync then renames the local folder with the item in it).
  const std::string dest = portal_place_of(db, path);
  if (dest != path) LOG_TRACE("(%s) lies in a folder the portal renamed: moved to (%s)", path.c_str(), dest.c_str());
  LOG_TRACE("Rename %s at the server [%s]:%llu (%s)->(%s)", Rold.is_dir ? "DIR" : "FILE", old_id.c_str(),
            ull(Rold.version), old_path.c_str(), dest.c_str());
  std::string id_buf;
  int transport = 0;
  uint64_t reply_version = 0;
  const int result = rename_remote_item(a, db, old_path, dest, full.c_str(), old_id.c_str(), Rold.is_dir, &id_buf,
                                        SYNC_UP_ID_SIZE, &transport, &reply_version);
  LOG_TRACE("Rename result = %i, [%s] (%s)", result, id_buf.c_str(), dest.c_str());

  if (!id_buf.empty()) {
    item_parts np;
    FI_Find2(db, dest, &np, "rename");
    if (!np.remote_info || !np.remote_blob) {
      LOG_ERROR("Rename target (%s) not found in DB after successful rename!", dest.c_str());
      update_status(ev.ev_id, 0, result, id_buf.c_str(), path.c_str(), "", "", 0, "rename");
      return 0;
    }
    item_strings ns;
    FI_GetStrings(*np.remote_blob, &ns);
    if (ns.id.size() >= kMinIdLength) {
      LOG_TRACE("Delete old name of [%s] (%s) from DB", ns.id.c_str(), old_path.c_str());
      db_del(db, DB_FILES, old_path, std::nullopt);
      const int del = db_del(db, DB_IDS, ns.id, std::string_view(old_path));
      LOG_TRACE("Delete link [%s]->(%s) result = %i", ns.id.c_str(), old_path.c_str(), del);
      const int add = db_put2(db, DB_IDS, ns.id, dest, "", np.remote_info->is_dir, np.remote_info->is_symlink, "rename");
      LOG_TRACE("Add link [%s]->(%s) result = %i", ns.id.c_str(), dest.c_str(), add);
    }
    update_status(ev.ev_id, 1, result, id_buf.c_str(), path.c_str(), "", "", np.remote_info->version, "rename");
    ShellNotify(full, result == 0 ? 'S' : 'E', 29);
    scan_if_folder(a, full);
    if (np.remote_info->is_dir) zv::wait_ms(kFolderSettleMs);
    return 0;
  }
  if (transport != 0 || result == WRITE_RETRY) {
    // Later rows of these names wait behind it (a move after this one may
    // take the name it frees); the others go on.
    LOG_ERROR("Network error=%i, will retry later (%s)", transport, path.c_str());
    sync_up::note_transient(path, transport != 0 ? transport : result);
    return 0;
  }
  LOG_ERROR("Can't rename at server");
  update_status(ev.ev_id, 1, result, "", path.c_str(), "", "", 0, "rename");
  ShellNotify(full, 'E', 28);
  return 0;
}
