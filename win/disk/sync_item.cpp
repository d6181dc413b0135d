// Per-item down-sync: what one record needs, and the search for the new
// place of a locally deleted item.
#include <vector>

#include "account.h"
#include "binn.h"
#include "delete.h"
#include "download.h"
#include "download_prefetch.h"
#include "file_info_upd.h"
#include "file_status.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "path_rules.h"
#include "placing.h"
#include "postponed.h"
#include "subscr.h"
#include "sync.h"
#include "sync_internal.h"
#include "sync_rules.h"
#include "upload.h"
#include "config.h"

namespace {

using ull = unsigned long long;

constexpr size_t kReplySize = 100;
constexpr uint64_t kBatchedTransferBytes = 1 << 20;

const char* or_dash(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

// The names linked to an id, read before any of them is changed.
std::vector<std::string> names_of(db_env* db, const std::string& id) {
  std::vector<std::string> names;
  if (id.empty()) return names;
  for_each_name_of_id(db, id.c_str(), [&](db_env*, int, uint64_t, std::string_view, std::string_view path) {
    names.emplace_back(path);
    return 0;
  });
  return names;
}

void choose(delete_rename_context* ctx, std::string_view path) {
  ctx->new_path = std::string(path);
  ctx->found = 1;
  LOG_TRACE(" -> Using %s", ctx->new_path->c_str());
}

// The download side of sync_item (step 7).
void download_side(db_env* db, Account& a, const std::string& path, const std::string& local_path,
                   const file_info& R, const file_info& L, const item_strings& rs, const item_strings& ls,
                   int64_t td, bool shifted, bool count_only) {
  down_sync_state& s = down_sync();
  if (utf8_IsBlacklisted(a, local_path.c_str())) return;
  ++s.records_unsettled;
  LOG_TRACE("DL%s: %s: ots=R:%llu,L:%llu, D:%i(%llu), N=R:%i,L:%i, TD:%lli, TDN:%lli, VL:%llu, VR:%llu, ID:%s, M:%i, "
            "TO:(%s),(%s)",
            count_only ? "c" : "d", path.c_str(), ull(R.original_ts), ull(L.original_ts), L.is_deleted,
            ull(L.deleted_ts), R.is_renamed, L.is_renamed, static_cast<long long>(td),
            static_cast<long long>(now_sec() * 1000 - L.original_ts), ull(L.version), ull(R.version), or_dash(rs.id),
            shifted ? 1 : 0, rs.renamed_to.c_str(), ls.renamed_to.c_str());

  rename_check_context rc;
  rc.path = path.c_str();
  rc.ots = R.original_ts;
  rc.version = R.version;
  rc.size = R.size;
  rc.etag = rs.etag;
  rc.account = &a;
  for (const std::string& name : names_of(db, rs.id)) DL_check_rename(db, rs.id.c_str(), name, &rc);
  if (rc.postponed) {
    LOG_ERROR("Postponed (%s)", path.c_str());
    return;
  }
  if (!rc.renamed && rc.error != 0) {
    LOG_ERROR("Failed to rename (err=%i), will retry later (%s)", rc.error, path.c_str());
    return;
  }
  if (rc.renamed && !rc.content_changed) {
    LOG_TRACE("Renamed (%s)", path.c_str());
    mark_db_item_as_synced(db, path, MARK_AFTER_DOWNLOAD, nullptr, &R, &rs);
    if (rc.local_edited) {
      // The stream keeps describing the synced content, so the edit stays
      // an edit; the up-sync takes it from the new name.
      uint64_t mt = 0;
      int64_t size = 0;
      get_mtime_size(local_path.c_str(), &mt, &size);
      uint64_t ev_id = 0;
      register_event(now_ms(), path.c_str(), EV_ItemIsFile, "ItemIsFile", false, true, mt,
                     size > 0 ? static_cast<uint64_t>(size) : 0, "", rs.id.c_str(), R.version, &ev_id, "", "", "S",
                     "download_side");
      return;
    }
    // The moved item's stream and times follow its new record.
    db_to_xattr(a, db, path, local_path, &R, &rs);
    return;
  }
  // Renamed with older content: the new content is downloaded over it.
  uint64_t wait_left = 0;
  if (!R.is_dir && dl_backoff_waiting(path, R.version, &wait_left)) {
    // Not counted as work: the pass loop does not spin for it.
    LOG_TRACE("Download of (%s) waits %llu ms after failed tries", path.c_str(), ull(wait_left));
    return;
  }
  if (!R.is_dir) {
    ++s.counts.downloads;
    s.counts.download_bytes += R.size;
  }
  if (count_only) {
    // The working pass that follows fetches the bodies ahead.
    dl_prefetcher* ahead = dl_prefetch_current();
    if (ahead && !R.is_dir && !R.is_deleted && R.is_renamed != 1 && R.size != 0 && !rs.cmd_params.empty()) {
      // A local file whose stream names this content already (placed, or
      // our own upload) ends in a skip rule: nothing to fetch for it.
      const std::string target = forward_slashes(local_path);
      const std::optional<std::string> saved =
          utf8_FileExists(target.c_str()) ? FS_get_etag(target.c_str()) : std::nullopt;
      if (!saved || saved->empty() || *saved != rs.etag)
        ahead->note({path, R.version, R.size});
    }
    return;
  }
  if (R.is_deleted || R.is_renamed == 1) {
    LOG_TRACE("SKIP download - item was %s - (%s)", R.is_deleted ? "deleted" : "renamed", path.c_str());
    mark_db_item_as_synced(db, path, MARK_AFTER_DOWNLOAD, nullptr);
    // No download of this name will come: a partial one can never resume.
    if (!R.is_dir) remove_stale_temps(forward_slashes(local_path), 0);
    return;
  }
  LOG_TRACE("Downloading (%s)", path.c_str());
  std::string reply;
  // The marks of a small file join the pass's batch; a large transfer
  // commits it first, so no other task waits for the transfer.
  if (R.size > kBatchedTransferBytes) db_batch_commit();
  db_batch_allow(R.size <= kBatchedTransferBytes);
  int res = 0;
  {
    placing_dirs_scope own_dirs;
    res = download_file(a, db, path.c_str(), forward_slashes(local_path).c_str(), &reply, kReplySize);
  }
  db_batch_allow(false);
  LOG_TRACE("Download result=%i (%s) [%s]", res, path.c_str(), or_dash(rs.id));
  if (!R.is_dir && res != 2) dl_backoff_note(path, R.version, res);
}

// Step 8.4: a local delete whose item the portal still has. A new place of
// the same item makes it a rename on the portal; without one the delete
// waits a little for the watcher, then goes to the portal.
void search_new_place(db_env* db, Account& a, const std::string& path, const file_info& L, const std::string& id,
                      bool exists, uint64_t mt, int64_t size, bool count_only) {
  down_sync_state& s = down_sync();
  delete_rename_context ctx;
  ctx.id = id.c_str();
  ctx.path = path.c_str();
  ctx.ots = L.original_ts;
  ctx.version = L.version;
  ctx.size = L.size;
  ctx.folder = L.is_dir;
  ctx.account = &a;
  for (const std::string& name : names_of(db, id)) DEL_check_rename(db, id.c_str(), name, &ctx);
  if (!ctx.found) {
    LOG_TRACE("Matching new items with ID=%s not found (%s)", id.c_str(), path.c_str());
    db_iterate(
        db, DB_FILES, std::nullopt, 0,
        [&](db_env* env, int kind, uint64_t index, std::string_view p, std::string_view v) {
          return pre_delete_checks_sync_iterator(env, kind, index, p, v, &a, &ctx);
        },
        nullptr);
  }
  if (ctx.found) {
    ++s.counts.remote_renames;
    if (!count_only) {
      // Refused or not sent, the records stay: a later pass tries again.
      std::string reply;
      rename_remote_item(a, db, path, *ctx.new_path, nullptr, id.c_str(), L.is_dir, &reply, RENAME_REPLY_SIZE,
                         nullptr, nullptr);
    }
    return;
  }
  const uint64_t now = now_ms();
  if (now - L.record_ts < SYNC_DELETE_SETTLE_MS) {
    ++pending_count;
    LOG_TRACE("Remote delete POSTPONED - waiting for other FS events (%s)", path.c_str());
  } else if (exists) {
    LOG_TRACE("undelete");
    int err = 0;
    mark_local_db_item_as_restored(db, path, mt, static_cast<uint64_t>(size), &err);
  } else {
    ++s.counts.remote_deletes;
    if (!count_only) {
      std::string reply;
      delete_remote(a, db, path.c_str(), &reply, kReplySize);
    }
  }
}

// The delete side of sync_item (step 8).
void delete_side(db_env* db, Account& a, const std::string& path, const std::string& local_path, const file_info& R,
                 const file_info& L, const std::string& id, bool shifted, bool count_only) {
  if (utf8_IsBlacklisted(a, local_path.c_str())) return;
  ++down_sync().records_unsettled;
  uint64_t mt = 0;
  int64_t size = 0;
  const bool exists = get_mtime_size(local_path.c_str(), &mt, &size) == 0;
  const int32_t user = a.user_id.load();
  int err = 0;
  if (!L.is_deleted) {
    if (R.is_deleted && R.deleted_ts > L.deleted_ts && (R.is_dir || R.deleted_ts >= L.original_ts) &&
        R.original_ts != SYNC_OTS_MARKER && R.record_ts > L.record_ts) {
      delete_local(a, db, path.c_str());
    } else if (exists) {
      // Restored already as it is: not written again every pass.
      if (R.original_ts != SYNC_OTS_MARKER || L.original_ts != mt || L.size != static_cast<uint64_t>(size)) {
        LOG_TRACE("Mark as restored (%s) %i %i", path.c_str(), shifted ? 1 : 0, 0);
        mark_local_db_item_as_restored(db, path, mt, static_cast<uint64_t>(size), &err);
      }
    } else if (mark_snapshot_db_item_as_deleted(db, path, R.deleted_ts, user, &err, 0, nullptr) != 0) {
      const uint64_t n = mark_snapshot_db_children_as_deleted(db, path, R.deleted_ts, user, 0, &err);
      LOG_TRACE("%llu childs of (%s) marked.", ull(n), path.c_str());
    }
    return;
  }
  if (R.is_renamed) return;
  if (R.deleted_ts < L.deleted_ts && L.version != 0 && L.original_ts != 0 && !id.empty() &&
      R.version <= L.deleted_ts) {
    search_new_place(db, a, path, L, id, exists, mt, size, count_only);
  } else if (R.version <= L.deleted_ts) {
    LOG_TRACE("Deleted file was not synced? (%s)", path.c_str());
    mark_local_db_item_as_deleted(db, path, 0, user, &err, id.c_str());
  }
}

}  // namespace

int sync_iterator(db_env* db, int, uint64_t, std::string_view path_view, std::string_view value, Account* account) {
  if (is_shutting_down()) return 0;
  const std::string path(path_view);
  if (path.empty() || path.front() != '/' || path.back() == '/') return 0;
  // A record left unseen keeps the pass from counting as one that found
  // nothing to do.
  if (is_sync_paused()) {
    ++down_sync().records_unsettled;
    return 0;
  }
  // The level was read once for the pass (SyncTaskTick).
  if (is_excluded(path.c_str(), account->api_level.load())) return 0;

  const std::string copy(value);
  item_parts parts;
  FI_Split(copy, &parts);
  if (parts.remote_info && parts.local_info) {
    sync_item(db, account, path, *parts.local_blob, *parts.remote_blob, *parts.remote_info, *parts.local_info);
    if (dl_prefetcher* ahead = dl_prefetch_current()) ahead->passed(path);
    db_batch_tick();
    return 0;
  }
  LOG_ERROR("incomplete record %s(%p,%i) (%p,%p), deleting...", path.c_str(), static_cast<const void*>(copy.data()),
            static_cast<int>(copy.size()), parts.remote_info ? static_cast<const void*>(&*parts.remote_info) : nullptr,
            parts.local_info ? static_cast<const void*>(&*parts.local_info) : nullptr);
  db_del(db, DB_FILES, path, std::nullopt);
  return 0;
}

int sync_item(db_env* db, Account* account, const std::string& path, const std::string& local_record,
              const std::string& remote_record, const file_info& R, const file_info& L) {
  Account& a = *account;
  down_sync_state& s = down_sync();
  const bool count_only = counting();
  if (!count_only && L.record_ts > s.pass_start_ms) {
    LOG_TRACE("Postpone (modified after packet start): %s", path.c_str());
    ++pending_count;
    return 0;
  }
  if (postponed_ops_count(path) != 0) return 0;

  // The decisions read only the remote id and etag; every text of both
  // records is read once a download is due.
  item_strings rs, ls;
  rs.id = FI_GetString(remote_record, "id");
  rs.etag = FI_GetString(remote_record, "etag");
  const std::string local_path = a.sync_dir + path;
  int64_t td = 0;
  bool shifted = false;
  const bool local_change =
      upload_required(a, rs.id.c_str(), R, L, &td, &shifted) && utf8_FileExists(local_path.c_str());
  if (!R.is_dir && !L.is_deleted && !R.is_deleted) {
    ++s.counts.files_total;
    s.counts.bytes_total += R.size;
  }
  if (local_change) return 0;
  // Nothing below ever turns a path that cannot stay inside the folder into
  // a local path.
  if (!is_safe_record_path(path)) return 0;

  if (download_required(a, db, path, local_path, R, L, rs.id.c_str(), rs.etag.c_str(), count_only,
                        &s.counts.work_left)) {
    FI_GetStrings(remote_record, &rs);
    FI_GetStrings(local_record, &ls);
    download_side(db, a, path, local_path, R, L, rs, ls, td, shifted, count_only);
    return 0;
  }
  if (L.is_deleted != R.is_deleted && !fi_has_marker(L, "NF") && !fi_has_marker(L, "AD") && !fi_has_marker(R, "NF") &&
      !fi_has_marker(R, "AD")) {
    delete_side(db, a, path, local_path, R, L, rs.id, shifted, count_only);
  }
  return 0;
}

int DEL_check_rename(db_env* db, const char*, const std::string& name, delete_rename_context* ctx) {
  if (name == ctx->path) return 0;
  item_parts parts;
  if (!FI_Find2(db, name, &parts, "DEL_check_rename") || !parts.remote_info || !parts.local_info) return 0;
  const file_info& R = *parts.remote_info;
  const file_info& L = *parts.local_info;
  LOG_TRACE("DCR:d:%i_%i,r:%i_%i %s", L.is_deleted, R.is_deleted, L.is_renamed, R.is_renamed, name.c_str());
  if (L.is_dir != ctx->folder || L.is_deleted || R.is_deleted || L.is_renamed || R.is_renamed) return 0;
  if (ctx->folder || (L.original_ts == ctx->ots && L.size == ctx->size)) choose(ctx, name);
  return 0;
}

int pre_delete_checks_sync_iterator(db_env*, int, uint64_t, std::string_view path, std::string_view value,
                                    Account* account, delete_rename_context* ctx) {
  if (path == ctx->path) {
    LOG_TRACE("Skip self");
    return 0;
  }
  item_parts parts;
  FI_Split(value, &parts);
  if (!parts.remote_info || !parts.local_info) return 0;
  const file_info& R = *parts.remote_info;
  const file_info& L = *parts.local_info;
  if (L.size != ctx->size && !L.is_dir) return 0;
  if (L.is_dir != ctx->folder || L.is_deleted || L.is_renamed) return 0;

  item_strings rs;
  rs.id = FI_GetString(*parts.remote_blob, "id");
  int64_t td = 0;
  bool shifted = false;
  const bool answer = upload_required(*account, rs.id.c_str(), R, L, &td, &shifted);
  const std::string p(path);
  LOG_TRACE("Candidate for rename: %s [%s] %i %i %i %i", p.c_str(), or_dash(rs.id), answer ? 1 : 0, shifted ? 1 : 0,
            R.is_deleted, R.is_renamed);
  if (!answer || !is_safe_record_path(p)) return 0;
  const std::optional<std::string> stream_id = FS_get_id((account->sync_dir + p).c_str());
  LOG_TRACE("Candidate for rename: ots=%llu,%llu %i %llu [%s]^[%s] %s", ull(ctx->ots), ull(L.original_ts), 1,
            ull(static_cast<uint64_t>(td)), or_dash(rs.id), stream_id ? or_dash(*stream_id) : "-", p.c_str());
  if (stream_id && *stream_id == ctx->id && (L.original_ts == ctx->ots || L.is_dir)) choose(ctx, path);
  return 0;
}
