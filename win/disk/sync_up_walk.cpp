// The up-sync's judgement of one queued row (events_iterator1) and its
// delete step.
#include <cstring>

#include "account.h"
#include "config.h"
#include "delete.h"
#include "file_info_db.h"
#include "file_info_upd.h"
#include "file_status.h"
#include "file_win.h"
#include "file_win_trash.h"
#include "http_upload.h"
#include "local_change.h"
#include "local_guard.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "postponed.h"
#include "subscr.h"
#include "sync_up.h"

namespace {

using ull = unsigned long long;

constexpr uint64_t kKnownVersion = 1001;  // versions from 1001 on are the portal's
constexpr uint64_t kRestoredMarker = 1000;

const char* or_dash(const char* s) { return s && *s ? s : "-"; }
bool is(const char* a, const char* b) { return std::strcmp(a ? a : "", b) == 0; }

uint64_t age_ms(const fs_event& ev) {
  const uint64_t now = now_ms();
  return now > ev.hr_time ? now - ev.hr_time : 0;
}

// The status of a row the walk finishes.
void status(const fs_event& ev, const std::string& path, const char* word, int processed, int ior,
            const std::string& id = "", uint64_t version = 0, const char* by = "events_iterator1") {
  update_status(ev.ev_id, processed, ior, id.c_str(), path.c_str(), word, "", version, by);
}

// Calls hit for the path, then each folder above it up to the first "/";
// true when any answered true.
template <typename F>
bool any_level(std::string path, F&& hit) {
  bool found = false;
  while (!path.empty()) {
    if (hit(path)) found = true;
    const size_t cut = path.rfind('/');
    path.resize(cut == std::string::npos ? 0 : cut);
  }
  return found;
}

// A deleted item whose folder above went too and waits for its own delete
// goes with that folder: one request for the whole tree. The folder of
// that row: a gone folder the portal holds, else "".
std::string deleting_folder_above(Account& a, db_env* db, const std::string& path) {
  std::string folder = path;
  for (;;) {
    const size_t cut = folder.rfind('/');
    if (cut == std::string::npos || cut == 0) return "";
    folder.resize(cut);
    if (utf8_FileExists((a.sync_dir + folder).c_str())) return "";
    if (has_pending_local_delete(folder.c_str()) == 0) continue;
    int err = 0;
    const std::optional<std::string> state = db_get_ro(db, DB_FILES, folder, &err);
    item_parts parts;
    if (state) FI_Split(*state, &parts);
    const bool on_portal = parts.remote_info && !parts.remote_info->is_deleted && !parts.remote_info->is_renamed;
    return on_portal ? folder : "";
  }
}

// A copy left under the old name of an item the portal moved, after the
// down-sync placed the item under its new name (a move out of a folder the
// same pull renamed): the same item, untouched here since it was placed,
// whose bytes lie at its new place. It goes to the trash and its stale
// record goes; anything else is left as it is.
void drop_stale_copy(Account& a, db_env* db, const std::string& path, const std::string& full, const file_info& R,
                     const file_info* L, const item_strings& rs, const std::string& stream_id) {
  if (R.is_dir || rs.renamed_to.empty() || rs.renamed_to == path || stream_id != rs.id || !L || L->version == 0 ||
      L->is_deleted || L->is_renamed || !local_file_unchanged(a, db, path, full, *L))
    return;
  int err = 0;
  const std::optional<std::string> there = db_get_ro(db, DB_FILES, rs.renamed_to, &err);
  item_parts tp;
  if (there) FI_Split(*there, &tp);
  if (!tp.remote_info || tp.remote_info->is_deleted || tp.remote_info->is_renamed || !tp.local_info ||
      tp.local_info->version == 0 || !tp.remote_blob || FI_GetString(*tp.remote_blob, "id") != rs.id)
    return;
  std::string there_id, there_name;
  if (!FS_get_id_name((a.sync_dir + rs.renamed_to).c_str(), &there_id, &there_name) || there_id != rs.id) return;
  LOG_TRACE("Stale copy of [%s] (%s): the item is at (%s) now, the copy goes to the trash", rs.id.c_str(),
            path.c_str(), rs.renamed_to.c_str());
  if (const int e = utf8_MoveToTrash(full.c_str()); e != 0) {
    LOG_ERROR("Can't move (%s) to the trash, err=%i; left as it is", full.c_str(), e);
    return;
  }
  db_del(db, DB_FILES, path, std::nullopt);
  db_del(db, DB_IDS, rs.id, std::string_view(path));
  db_stat_del(db, path);
}

// The item's metadata stream as the walk reads it.
struct stream_info {
  std::string id;
  uint64_t version = 0;
  bool valid = false;  // a stream of this account
};

stream_info read_stream(const Account& a, const std::string& full) {
  stream_info s;
  if (std::optional<std::string> id = FS_get_id(full.c_str())) s.id = std::move(*id);
  uint64_t mt = 0;
  std::string md5;
  const std::string owner = fs_account_text(a.login.c_str(), a.host.c_str());
  s.valid = FS_get_version_mt_hash(full.c_str(), owner.c_str(), &s.version, &mt, &md5) == 0;
  if (!s.valid) s.version = 0;
  return s;
}

// In the portal version's own second only the bytes tell: the file's
// metadata stream names other bytes than it holds (an edit in the second
// of the download). Without a stream the time decides as before.
bool stream_names_other_bytes(const Account& a, const std::string& path, const std::string& full,
                              const std::string& id) {
  bool has_stream = false;
  const bool synced = local_copy_synced(a, path, full, id.c_str(), "", &has_stream);
  return has_stream && !synced;
}

// The branch of an item that existed when the change was recorded: 0, or a
// status already written (the caller goes on to the "system" check).
void existing_item(fs_event& ev, Account& a, db_env* db, const std::string& path, const std::string& full,
                   const std::string& judged, const item_parts& parts, const item_strings& rs, bool readable,
                   uint64_t mt, uint64_t size) {
  const file_info* R = parts.remote_info ? &*parts.remote_info : nullptr;
  const file_info* L = parts.local_info ? &*parts.local_info : nullptr;
  if (!readable) {
    status(ev, path, "gone", 0, 2);
    return;
  }
  if (R && !R->is_deleted && !R->is_renamed) {
    // Against what the disk held at the last sync, by the exact stamp and
    // the hash: whole-second times miss an edit within the second of the
    // last sync.
    std::string why;
    // In the portal version's own second the metadata stream can also tell:
    // it names other bytes than the file holds.
    const bool changed = !R->is_dir && (local_file_changed(a, db, path, full, *R, L, &why) ||
                                        stream_names_other_bytes(a, path, full, rs.id));
    if (!R->is_dir) LOG_TRACE("Change test (%s): %s (%s)", path.c_str(), changed ? "changed" : "unchanged", why.c_str());
    // Without a local side the portal's version came down here only when it
    // is our own upload (the down-sync marks it later); any other the
    // down-sync, which keeps both, decides.
    uint64_t upload_time = 0;
    const bool own_upload =
        !L && was_uploaded(rs.id.c_str(), path.c_str(), R->version, R->original_ts, rs.etag.c_str(), &upload_time) != 0;
    if (changed && ((!L && !own_upload) || (L && R->revision > L->revision))) {
      LOG_TRACE("File changed, but download pending (%s) rev: %llu->%llu", path.c_str(), ull(L ? L->revision : 0),
                ull(R->revision));
      status(ev, path, "download_pending", 1, 0, rs.id, R->version);
    } else if (changed) {
      LOG_TRACE("UPLOAD NEW VERSION [%s] (%s) <%llu> m:%llu->%llu, s:%llu->%llu, e:%s", or_dash(rs.id.c_str()),
                path.c_str(), ull(ev.ev_id), ull(R->original_ts), ull(mt), ull(R->size), ull(size), rs.etag.c_str());
      sync_up::upload_row(a, db, path, full, ev.ev_id, judged);
    } else {
      status(ev, path, "synced", 1, 0, rs.id, R->version);
      if (is_real_folder(full)) {
        LOG_TRACE("Scan: %s", full.c_str());
        scan_dir(a, full);
      } else {
        LOG_TRACE("Synced: cmt=%llu, emt=%llu, rmt=%llu, lmt=%llu (%s)", ull(mt), ull(ev.modtime),
                  ull(R->original_ts), ull(L ? L->original_ts : 0), path.c_str());
      }
    }
    return;
  }

  const stream_info s = read_stream(a, full);
  LOG_TRACE("Metadata from xattr (upn): [%s]:%llu", or_dash(s.id.c_str()), ull(s.version));
  if (s.version > ev.version) ev.version = s.version;
  const bool stream_known = !s.id.empty() && s.version != 0;
  if (R) {
    if (R->is_renamed && stream_known && R->version >= kKnownVersion && mt <= R->renamed_ts + SYNC_UP_ECHO_MS) {
      LOG_TRACE("SKIP upload, echo (r) [%s]:%llu (%s) lmt=%llu rn=%llu evv=%llu", rs.id.c_str(), ull(R->version),
                path.c_str(), ull(mt), ull(R->renamed_ts), ull(ev.version));
      status(ev, path, "synced", 1, 0, rs.id, R->version);
      drop_stale_copy(a, db, path, full, *R, L, rs, s.id);
      return;
    }
    if (R->is_deleted && R->version >= kKnownVersion && stream_known && !is(ev.src, "S") &&
        (mt <= R->deleted_ts + SYNC_UP_ECHO_MS || ev.version - 1 < R->version) && R->is_dir) {
      LOG_TRACE("SKIP upload, echo (d) [%s]:%llu (%s)", rs.id.c_str(), ull(R->version), path.c_str());
      status(ev, path, "synced", 1, 0, rs.id, R->version);
      return;
    }
    if (ev.version != 0 && R->is_deleted && L && !L->is_deleted && R->version >= ev.version &&
        R->deleted_ts > ev.modtime && !is(ev.src, "M") && R->original_ts != kRestoredMarker) {
      LOG_TRACE("SKIP UPLOAD (should delete) %s (%s) ev_id=%llu, ev_version=%llu, m=%llu, rt=%llu, dt=%llu",
                ev.isdir ? "DIR" : "FILE", path.c_str(), ull(ev.ev_id), ull(ev.version), ull(mt), ull(R->renamed_ts),
                ull(R->deleted_ts));
      status(ev, path, "postponed_delete", 1, 0, rs.id, R->version);
      return;
    }
  }
  if (!is(ev.src, "M") && age_ms(ev) < SYNC_UP_SETTLE_MS) {
    LOG_TRACE("Postpone '%s' <%llu> (%s)", ev.src, ull(ev.ev_id), path.c_str());
    return;
  }
  if (is(ev.src, "S")) {
    const bool moves = any_level(path, [&](const std::string& p) {
      const uint64_t hit = has_pending_local_moves(p.c_str(), ev.hr_time);
      if (hit != 0)
        LOG_TRACE("Postpone upload (%s) - local changes pending <%llu> (%s)", path.c_str(), ull(hit), p.c_str());
      return hit != 0;
    });
    if (moves) return;
  }
  LOG_TRACE("UPLOAD NEW %s (%s) ev_id=%llu, ev_version=%llu, m=%llu, rt=%llu, dt=%llu", ev.isdir ? "DIR" : "FILE",
            path.c_str(), ull(ev.ev_id), ull(ev.version), ull(mt), ull(R ? R->renamed_ts : 0),
            ull(R ? R->deleted_ts : 0));
  sync_up::upload_row(a, db, path, full, ev.ev_id, judged);
}

}  // namespace

int sync_up::delete_remote(fs_event& ev, Account& a, db_env* db, const std::string& path, const file_info* R,
                           const std::string* remote_record) {
  if (R == nullptr || remote_record == nullptr) {
    LOG_TRACE("Deleted file was not synced (%s)", path.c_str());
    NotifyGone(a.server, path);
    update_status(ev.ev_id, 0, 0, "", path.c_str(), "gone", "", 0, "delete_remote");
    return 0;
  }
  item_strings rs;
  FI_GetStrings(*remote_record, &rs);
  // The echo of a delete the engine made here itself (of the item or of a
  // folder above it).
  bool echo = false;
  for (std::string p = path; !p.empty();) {
    uint64_t t = 0;
    if (was_deleted_l(rs.id.c_str(), p.c_str(), R->version, R->original_ts, &t) == 0) {
      const size_t cut = p.rfind('/');
      p.resize(cut == std::string::npos ? 0 : cut);
      continue;
    }
    if (ev.hr_time <= t + SYNC_UP_DELETE_ECHO_MS && a.mode == 0) {
      LOG_TRACE("SKIP delete [%s]:%llu (%s) - echo of our delete (L) <%llu> tdiff=%llu", rs.id.c_str(),
                ull(R->version), path.c_str(), ull(ev.ev_id), ull(ev.hr_time > t ? ev.hr_time - t : 0));
      echo = true;
    }
    break;  // only the nearest delete counts
  }
  if (echo) {
    update_status(ev.ev_id, 1, 2, rs.id.c_str(), path.c_str(), "echo", "", 0, "delete_remote");
    ev.ior = 2;
    return 0;
  }

  std::string reply;
  int rc = ::delete_remote(a, db, path.c_str(), &reply, SYNC_UP_ID_SIZE);
  LOG_TRACE("Delete item result=%i, [%s] (%s)", rc, reply.c_str(), path.c_str());
  if (rc == DELETE_RETRY) {
    LOG_TRACE("RETRY DELETE (%s)", path.c_str());
    rc = ::delete_remote(a, db, path.c_str(), &reply, SYNC_UP_ID_SIZE);
    LOG_TRACE("Retry delete item result=%i, [%s] (%s)", rc, reply.c_str(), path.c_str());
  }
  switch (rc) {
    case 0: {
      const int del = db_del(db, DB_IDS, rs.id, std::nullopt);
      LOG_TRACE("Delete links [%s]->(*) result = %i", rs.id.c_str(), del);
      update_status(ev.ev_id, 1, 0, rs.id.c_str(), path.c_str(), "", "", 0, "delete_remote");
      return 0;
    }
    case DELETE_ECHO:  // the portal does not hold it (any more)
      update_status(ev.ev_id, 1, 2, rs.id.c_str(), path.c_str(), "", "", 0, "delete_remote");
      ev.ior = 2;
      return 0;
    case DELETE_RETRY:
    case DELETE_NO_REPLY:
      // Tried again after the item's wait; later rows of the item wait
      // behind it, the others go on.
      sync_up::note_transient(path, rc);
      return rc;
    default:
      // Refused for good: finished with the reason, later rows go on.
      LOG_ERROR("Delete of (%s) refused (%i), not tried again", path.c_str(), rc);
      update_status(ev.ev_id, 0, rc, rs.id.c_str(), path.c_str(), "", "", 0, "delete_remote");
      ev.ior = rc;
      return 0;
  }
}

int events_iterator1(uint64_t index, fs_event& ev, Account& a) {
  if (is_sync_paused()) return 1;
  // No row while a pull pass stores its pages; the pull in turn waits for
  // the busy flag, which is let go meanwhile.
  const int busy = upload_busy_let_go(a);
  while (a.pull_busy.load() != 0)
    if (!zv::wait_ms(SYNC_UP_PULL_POLL_MS)) break;
  upload_busy_take_back(a, busy);
  if (is_shutting_down()) return 1;

  std::string path = ev.pathname ? ev.pathname : "";
  utf8_normalize_nfc(path);
  const std::string full = a.sync_dir + path;
  LOG_TRACE("%llu <%llu> %s %s p=(%s) %s %llu f=0x%x %s", ull(index), ull(ev.ev_id), ev.action, path.c_str(),
            ev.param, ev.src, ull(age_ms(ev)), ev.ev_type, ev.descr);
  a.upsync_event_id.store(ev.ev_id);

  if (utf8_IsBlacklisted(a, full.c_str())) {
    LOG_TRACE("Blacklisted: %s", full.c_str());
    status(ev, path, "blacklisted", 1, 0);
    return 0;
  }
  if (postponed_ops_count(path) != 0) return 0;

  db_env* db = sync_up_db(a);
  if (sync_up::refuse_link(a, db, ev.ev_id, path, full)) return 0;
  int err = 0;
  const std::optional<std::string> state = db_get_ro(db, DB_FILES, path, &err);
  item_parts parts;
  if (state) FI_Split(*state, &parts);
  if (!state)
    LOG_TRACE("not found in DB: %s", path.c_str());
  else if (!parts.local_info || !parts.remote_info)
    LOG_ERROR("incomplete record: %s", path.c_str());
  const file_info* R = parts.remote_info ? &*parts.remote_info : nullptr;
  const file_info* L = parts.local_info ? &*parts.local_info : nullptr;
  const std::string* remote_record = parts.remote_info ? &*parts.remote_blob : nullptr;
  item_strings rs;
  if (remote_record) FI_GetStrings(*remote_record, &rs);

  if (ev.action && *ev.action) {
    // A failure of these leaves its row pending (noted): the walk goes on.
    if (is(ev.action, "RENAME_FROM")) {
      sync_up::rename(ev, a, path, full, R, L, remote_record);
      return 0;
    }
    if (is(ev.action, "DELETE_TO")) {
      sync_up::delete_remote(ev, a, db, path, R, remote_record);  // pending when it may pass
      return 0;
    }
    if (is(ev.action, "CREATE_FROM")) {
      upload(a, db, path, full, ev.ev_id);
      return 0;
    }
    return 0;
  }

  uint64_t mt = 0;
  int64_t size = 0;
  const bool readable = get_mtime_size(full.c_str(), &mt, &size) == 0 && mt != 0;
  const uint64_t usize = size > 0 ? static_cast<uint64_t>(size) : 0;
  int result = 0;
  if (ev.exist) {
    if ((ev.ev_type & (EV_ItemXattrMod | EV_ItemRenamed | EV_ItemRemoved | EV_ItemCreated)) == EV_ItemRemoved) {
      LOG_TRACE("SKIP DELETE remote, item replaced <%llu> (%s) f=0x%x, mt=%llu", ull(ev.ev_id), path.c_str(),
                ev.ev_type, ull(mt));
      status(ev, path, "skip", 0, 0);
      return 0;
    }
    existing_item(ev, a, db, path, full, state.value_or(std::string()), parts, rs, readable, mt, usize);
  } else if (ev.ev_type & EV_ItemRenamed) {
    // The pair's RENAME_FROM row carries the move.
    status(ev, path, "rename_source", 1, 0);
  } else if (ev.ev_type & EV_ItemRemoved) {
    if (age_ms(ev) < SYNC_UP_DELETE_SETTLE_MS) {
      LOG_TRACE("Postpone DELETE <%llu> (%s)", ull(ev.ev_id), path.c_str());
      return 0;
    }
    if (readable) {
      LOG_TRACE("SKIP DELETE remote, item exists <%llu> (%s) f=0x%x, mt=%llu", ull(ev.ev_id), path.c_str(),
                ev.ev_type, ull(mt));
      status(ev, path, "skip_delete_existing", 0, 0);
      return 0;
    }
    LOG_TRACE("DELETE <%llu> (%s) f=0x%x", ull(ev.ev_id), path.c_str(), ev.ev_type);
    const std::string folder = R ? deleting_folder_above(a, db, path) : std::string();
    if (!folder.empty()) {
      LOG_TRACE("DELETE <%llu> (%s) goes with its folder (%s)", ull(ev.ev_id), path.c_str(), folder.c_str());
      status(ev, path, "delete_with_folder", 1, 0, rs.id);
    } else if (!R) {
      status(ev, path, "delete_not_synced", 1, 0);
    } else if (R->is_renamed) {
      // The portal moved the item away from this name: what went here is
      // an old copy, not the item at its new place.
      LOG_TRACE("SKIP DELETE remote, the portal moved the item to (%s) <%llu> (%s)", rs.renamed_to.c_str(),
                ull(ev.ev_id), path.c_str());
      status(ev, path, "renamed_on_portal", 1, 0, rs.id, R->version);
    } else if (!R->is_dir && !R->is_deleted && L && L->version != 0 && R->version > L->version) {
      // The portal holds a version of the file the disk never had: that
      // content is not deleted with the old one (the down-sync brings it).
      LOG_TRACE("SKIP DELETE remote, the portal's version %llu was never here (%llu) <%llu> (%s)", ull(R->version),
                ull(L->version), ull(ev.ev_id), path.c_str());
      status(ev, path, "portal_newer", 1, 0, rs.id, R->version);
    } else {
      // Not done (it may pass): the row stays pending, the walk goes on.
      if (sync_up::delete_remote(ev, a, db, path, R, remote_record) != 0) return 0;
      if (ev.ior == 0 && L && !L->is_deleted) {
        int e = 0;
        if (mark_snapshot_db_item_as_deleted(db, path, L->version, static_cast<int32_t>(R->deleted_by), &e, 0,
                                             nullptr)) {
          const uint64_t n =
              mark_snapshot_db_children_as_deleted(db, path, L->version, static_cast<int32_t>(R->deleted_by), 0, &e);
          LOG_TRACE("%llu childs of (%s) marked.", ull(n), path.c_str());
        }
      }
    }
  } else {
    LOG_ERROR("***fixme: UNKNOWN ACTION <%llu> e=%i", ull(ev.ev_id), ev.exist ? 1 : 0);
    if (readable)
      status(ev, path, "unknown_exists", 0, 0);
    else
      status(ev, path, "unknown_not_exists", 0, 2);
  }
  if (!state && is_ignored_name(path.c_str())) status(ev, path, "system", 1, 0);
  return result;
}
