// The up-sync rename: a local move carried to the portal as a move, so the
// item keeps its id and history and nothing is uploaded again.
//
// The records move only after the portal accepted the move (an id in the
// reply); a move the portal refuses finishes its row with the reason and
// leaves the records naming the item where the portal still has it. A
// move that did not reach the portal (no reply, try again) writes no
// status and ends the pass: the row is taken again first on the next one,
// before any later move that may take the name it frees.
#include "account.h"
#include "delete.h"
#include "file_info_db.h"
#include "file_status.h"
#include "file_win.h"
#include "local_change.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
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

// Where the portal holds, or is to hold, a path: a folder above it that the
// portal moved, and that the down-sync has yet to move here, puts it below
// that folder's new name (a move into it must not make the folder anew
// under its old name).
std::string portal_place(db_env* db, const std::string& path, int depth = 0) {
  if (depth > 16) return path;
  for (size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0; cut = path.rfind('/', cut - 1)) {
    const old_record r = read_record(db, path.substr(0, cut));
    if (!r.found || !r.R() || !r.R()->is_renamed || r.rs.renamed_to.empty()) continue;
    const file_info* L = r.parts.local_info ? &*r.parts.local_info : nullptr;
    if (L && (L->is_renamed || L->is_deleted)) continue;  // made here already
    return portal_place(db, r.rs.renamed_to + path.substr(cut), depth + 1);
  }
  return path;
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
    } else {
      // A failed delete does not stop the move: the portal then refuses
      // the taken name and the row says so.
      delete_target(a, db, path, target_id);
    }
  }

  const std::string place = portal_place(db, path);
  if (place != path) LOG_TRACE("A folder above (%s) moved on the portal: the move goes to (%s)", path.c_str(), place.c_str());
  LOG_TRACE("Rename %s at the server [%s]:%llu (%s)->(%s)", Rold.is_dir ? "DIR" : "FILE", old_id.c_str(),
            ull(Rold.version), old_path.c_str(), place.c_str());
  std::string id_buf;
  int transport = 0;
  uint64_t reply_version = 0;
  const int result = rename_remote_item(a, db, old_path, place, full.c_str(), old_id.c_str(), Rold.is_dir, &id_buf,
                                        SYNC_UP_ID_SIZE, &transport, &reply_version);
  LOG_TRACE("Rename result = %i, [%s] (%s)", result, id_buf.c_str(), place.c_str());

  if (!id_buf.empty()) {
    item_parts np;
    FI_Find2(db, place, &np, "rename");
    if (!np.remote_info || !np.remote_blob) {
      LOG_ERROR("Rename target (%s) not found in DB after successful rename!", place.c_str());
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
      const int add = db_put2(db, DB_IDS, ns.id, place, "", np.remote_info->is_dir, np.remote_info->is_symlink, "rename");
      LOG_TRACE("Add link [%s]->(%s) result = %i", ns.id.c_str(), place.c_str(), add);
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
