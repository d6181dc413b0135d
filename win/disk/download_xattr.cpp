// The metadata stream check and refresh of the download module.
#include <cstring>

#include "account.h"
#include "download.h"
#include "file_info_upd.h"
#include "file_status.h"
#include "file_win.h"
#include "local_change.h"
#include "log_line.h"
#include "path_rules.h"

namespace {

using ull = unsigned long long;
using ll = long long;

}  // namespace

// File times follow the portal's timestamp; a marker (1000 or less) is no
// time, so the version stands in for it. Whole seconds on disk.
int dl_set_times(const std::string& path, uint64_t ots, uint64_t version) {
  // The value is in milliseconds and loses its fraction: 1700000000999 is stored as 1700000000
  // seconds. An ots of 1000 gives way to the version, while 1001 still counts as a time.
  const uint64_t t = ots > 1000 ? ots : version;
  utime_times times;
  times.actime = static_cast<int64_t>(t / 1000);
  times.modtime = times.actime;
  return utf8_utime(path.c_str(), &times);
}

// Tells whether the metadata stream already describes remote, by one of two routes. Equal version
// and timestamp lead to a check of the id and, for a file, of its time and size on disk; otherwise
// a given etag is compared together with the size. A value that can't be read counts as no match.
bool xattr_match(const Account& account, const char* local_path, const file_info& remote, const char* id,
                 const char* etag) {
  if (account.mode == 1 || !local_path) return false;
  const std::string acct = fs_account_text(account.login.c_str(), account.host.c_str());
  uint64_t version = 0, mt = 0;
  std::string md5;
  if (FS_get_version_mt_hash(local_path, acct.c_str(), &version, &mt, &md5) != 0) return false;

  // This route is final: a different id returns false even when the etag would have matched.
  if (version == remote.version && mt == remote.original_ts) {
    const std::optional<std::string> saved_id = FS_get_id(local_path);
    if (!saved_id || !id || *saved_id != id) return false;
    if (remote.is_dir) return true;
    uint64_t file_mt = 0;
    int64_t size = 0;
    if (get_mtime_size(local_path, &file_mt, &size) != 0) return false;
    return file_mt == remote.original_ts && static_cast<uint64_t>(size) == remote.size;
  }
  // Here the version or timestamp differs, so an equal etag and size stand for an unchanged body;
  // the time on disk is not compared.
  if (etag && !remote.is_dir) {
    const std::optional<std::string> saved = FS_get_etag(local_path);
    LOG_TRACE("Saved etag: %s", saved ? saved->c_str() : "-");
    if (!saved || *saved != etag) return false;
    uint64_t file_mt = 0;
    int64_t size = 0;
    if (get_mtime_size(local_path, &file_mt, &size) != 0) return false;
    return static_cast<uint64_t>(size) == remote.size;
  }
  return false;
}

// Returns 0 when the stream is current, 2 without a record, 3 for a record lacking a part,
// otherwise the result of FS_set_attr.
int db_to_xattr(const Account& account, db_env* db, const std::string& rel_path, const std::string& local_path,
                const file_info* placed, const item_strings* placed_strings, const std::string* known_md5,
                bool keep_times) {
  item_parts parts;
  if (!FI_Find2(db, rel_path, &parts, "db_to_xattr")) {
    LOG_ERROR("%s not found in DB", rel_path.c_str());
    return 2;
  }
  if (!parts.local_info || !parts.remote_info || !parts.remote_blob) {
    LOG_ERROR("%s incomplete DB record", rel_path.c_str());
    return 3;
  }
  // What is on disk: a version the pull stored since the caller placed
  // its own has not reached the file.
  const bool moved_on = placed && placed_strings && placed->version != parts.remote_info->version;
  // If version 7 was placed and the record has moved on to 8, the stream must say 7, or the old
  // body would pass for the new version. The strings have to come from the same side as R.
  const file_info& R = moved_on ? *placed : *parts.remote_info;
  item_strings s;
  if (moved_on)
    s = *placed_strings;
  else
    FI_GetStrings(*parts.remote_blob, &s);
  // A match also skips the times and the read-only flag. No etag is passed, so only an equal
  // version and timestamp can match.
  if (xattr_match(account, local_path.c_str(), R, s.id.c_str(), nullptr)) {
    LOG_TRACE("Xattr is up to date (%s, %llu)", local_path.c_str(), ull(R.original_ts));
    return 0;
  }
  const bool is_file = !parts.local_info->is_dir;
  if (is_file && !keep_times) {
    LOG_TRACE("UPDATE LOCAL FILE TIMESTAMP (DL) %s, %lli", local_path.c_str(), static_cast<ll>(R.original_ts));
    dl_set_times(local_path, R.original_ts, R.version);
  }
  int res = 0;
  // In mode 1 no stream is written and res stays 0, while the times above and the read-only flag
  // below still apply.
  if (account.mode != 1)
    res = FS_set_attr(local_path.c_str(), R.is_dir, R.size, 0, R.original_ts, R.original_ts, R.version, s.id.c_str(),
                      s.etag.c_str(), "db_to_xattr", s.cmd_params.c_str(), account.login.c_str(),
                      account.host.c_str(), 1, known_md5 ? known_md5->c_str() : nullptr);
  // Last: a file without write permission refuses a new stream on Linux.
  if (is_file && fi_permissions(R).rfind("R", 0) == 0) {
    LOG_TRACE("Set read-only flag");
    utf8_set_ro(local_path.c_str());
  }
  return res;
}

int dl_to_xattr(const Account& account, const dl_status& st) {
  if (!st.is_dir && !st.times_placed) {
    LOG_TRACE("UPDATE LOCAL FILE TIMESTAMP (DL_old) %s, %lli", st.local_path.c_str(), static_cast<ll>(st.ots));
    dl_set_times(st.local_path, st.ots, st.version);
  }
  if (account.mode == 1) return 0;
  return FS_set_attr(st.local_path.c_str(), st.is_dir, st.size, 0, st.ots, st.ots, st.version, st.id.c_str(),
                     st.etag.c_str(), "dl_to_xattr", st.cmd_params.c_str(), account.login.c_str(),
                     account.host.c_str(), 1, st.known_md5.c_str());
}

// local_stat_confirm has to run last, since db_to_xattr may set the file's times and a state taken
// before that would no longer fit the disk.
void dl_mark_and_refresh(const dl_status& st) {
  const file_info* placed = st.placed ? &*st.placed : nullptr;
  mark_db_item_as_synced(st.files_db, st.rel_path, MARK_AFTER_DOWNLOAD, nullptr, placed, &st.placed_strings);
  db_to_xattr(*st.account, st.files_db, st.rel_path, st.local_path, placed, &st.placed_strings, &st.known_md5,
              st.times_placed);
  // The placed file exactly as the file system gives it: what the local
  // side's change test compares with.
  if (!st.is_dir && !st.local_path.empty())
    local_stat_confirm(*st.account, st.files_db, st.rel_path, st.local_path, placed ? placed->version : st.version,
                       st.known_md5, st.placed_ms);
}
