/*
 * Compares an item's remote record R with its local record L to decide whether the item must go
 * up, come down or be deleted. The upload and delete rules need only the records, the account's
 * user id and the clock. The longer download rule asks the shorter one first, then checks the file
 * on disk and the event history, and may itself mark the item as synced.
 */
#include "sync_rules.h"

#include "account.h"
#include "download.h"
#include "file_info_upd.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "path_rules.h"

namespace {

using ull = unsigned long long;

// The local side's never-synced file already equals the remote one: a
// counting pass counts it as work left, a working pass lets the download
// only mark it.
bool equal_file_answer(bool counting, uint64_t* work_left) {
  if (!counting) return true;
  if (work_left) ++*work_left;
  return false;
}

}  // namespace

bool upload_required(const Account& account, const char* remote_id, const file_info& R, const file_info& L,
                     int64_t* time_diff, bool* shifted_out) {
  // A gap of exactly two SYNC_HOUR_MS leaves remainder 0 below, so timestamps that differ by whole
  // hours are not taken for an edit.
  const int64_t td = static_cast<int64_t>(L.original_ts - R.original_ts);
  // C++'s remainder takes the sign of td: a local time behind the remote
  // one is never a shift.
  const bool shifted = td % static_cast<int64_t>(SYNC_HOUR_MS) >= static_cast<int64_t>(SYNC_MIN_CHANGE_MS);
  if (time_diff) *time_diff = td;
  if (shifted_out) *shifted_out = shifted;

  const bool keep = L.is_dir == 1 && !R.is_deleted && !R.is_renamed && R.version != 0;
  bool changed;
  if (R.original_ts == 0) {
    // With no remote timestamp to compare, the remote version stands in as the time reference.
    changed = L.original_ts > R.version + SYNC_OTS_MARKER;
  } else {
    // Unsigned on purpose: a local time in the future counts as old enough.
    changed = shifted && now_sec() * 1000 - L.original_ts > 1000;
  }

  // known_item ends in "no upload" when the server has an id and a version for the item;
  // final_checks skips that exit, so an edited file can still go up.
  enum { check_keep, known_item, final_checks } step;
  if (changed) {
    step = check_keep;
  } else if (R.is_deleted == 1 && !L.is_deleted && shifted && L.original_ts > R.deleted_ts) {
    // An edit too fresh for the one-second age test still counts if it is later than the remote
    // deletion.
    step = check_keep;
  } else if (R.is_renamed == 1 && !L.is_renamed) {
    // A local record no newer than the remote rename still describes the item under its old name;
    // a later one may be a new item there.
    step = (L.record_ts <= R.renamed_ts || keep) ? known_item : final_checks;
  } else {
    step = known_item;
  }
  if (step == check_keep) step = keep ? known_item : final_checks;
  if (step == known_item && remote_id && *remote_id && R.version != 0) return false;

  if (L.is_deleted || L.is_renamed) return false;
  if (R.locked_by != 0 && static_cast<int32_t>(R.locked_by) != account.user_id.load()) return false;
  if (R.is_dir == 1 && R.is_deleted == 1 && R.deleted_ts > R.version && R.original_ts != SYNC_OTS_MARKER)
    return false;
  // Remote version 7 over local 5 means the newer content must come down first; a remote deletion
  // has no content to lose.
  if (R.version > L.version && R.is_deleted != 1) return false;
  if (fi_has_marker(R, "R")) return false;
  if (fi_has_marker(R, "ETAG")) return false;
  return true;
}

bool download_required(const file_info& R, const file_info& L) {
  if (R.version <= L.version) {
    // A higher revision alone is enough, even when the version has not grown.
    if (R.revision <= L.revision) return false;
    LOG_TRACE("New revision: %llu->%llu", ull(L.revision), ull(R.revision));
  }
  if (R.version < SYNC_MIN_VERSION) return false;
  // Versions are compared with times here: a local deletion at or after the remote version wins
  // over it.
  if (L.is_deleted == 1 && R.version <= L.deleted_ts) return false;
  if (R.is_deleted) return false;
  if (fi_has_marker(L, "NF") || fi_has_marker(L, "AD") || fi_has_marker(L, "ERR")) return false;
  return true;
}

bool download_required(const Account& account, db_env* db, const std::string& path, const std::string& local_path,
                       const file_info& R, const file_info& L, const char* remote_id, const char* remote_etag,
                       bool counting, uint64_t* work_left) {
  if (!download_required(R, L)) return false;
  const char* id = remote_id ? remote_id : "";
  const char* etag = remote_etag ? remote_etag : "";

  // Never synced: only the file on disk can show that the content is already here.
  if (L.version == 0) {
    uint64_t mt = 0;
    int64_t size = 0;
    if (get_mtime_size(local_path.c_str(), &mt, &size) == 0) {
      const bool same_size = static_cast<uint64_t>(size) == R.size;
      if ((mt == R.original_ts || mt == R.version) && same_size) return equal_file_answer(counting, work_left);
      if (xattr_match(account, local_path.c_str(), R, id, nullptr) && same_size)
        return equal_file_answer(counting, work_left);
    }
    return true;
  }

  // Returns before the echo and pending-change checks below.
  if (L.is_renamed) return true;

  uint64_t hr_time = 0;
  if (const uint64_t ev = was_uploaded(id, path.c_str(), R.version, R.original_ts, etag, &hr_time);
      ev && account.mode == 0) {
    LOG_TRACE("SKIP download <%llu> [%s]:%llu (%s) %s - echo of upload", ull(ev), id, ull(R.version), path.c_str(),
              etag);
    if (work_left) ++*work_left;
    // The bytes came from this side, so the record is brought up to date without a transfer, in a
    // counting pass too.
    mark_db_item_as_synced(db, path, MARK_AFTER_DOWNLOAD, nullptr);
    return false;
  }

  // A pending local change of the item or of any folder above it.
  for (std::string p = path; !p.empty(); p = path_dirname(p.c_str())) {
    if (const uint64_t ev = has_local_changes(p.c_str(), R.version)) {
      LOG_TRACE("SKIP download <%llu> [%s]:%llu (%s) %s - local changes pending (%s)", ull(ev), id, ull(R.version),
                path.c_str(), etag, p.c_str());
      if (work_left) ++*work_left;
      return false;
    }
  }
  return true;
}

bool delete_required(const file_info& R, const file_info& L) {
  if (R.is_deleted == L.is_deleted) return false;
  // A marker on either side blocks the deletion.
  for (const file_info* fi : {&R, &L})
    if (fi_has_marker(*fi, "NF") || fi_has_marker(*fi, "AD")) return false;
  return true;
}
