// The up-sync's upload dispatch, the scan of a folder new on the portal,
// and the notice of a name the portal refuses.
#include <cerrno>

#include <nlohmann/json.hpp>

#include "account.h"
#include "config.h"
#include "file_info_upd.h"
#include "file_status.h"
#include "file_win.h"
#include "fs_enum.h"
#include "local_change.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "process.h"
#include "shell.h"
#include "sync_up.h"
#include "upload.h"

namespace {

using ull = unsigned long long;

constexpr int kOpenFailed = 14;  // SQLite's "unable to open"

}  // namespace

// Turns one directory entry of a scan into an event row for the walk, unless the entry is gone, a
// link, already known as it is or left out by the name rules. Nothing is uploaded here.
void sync_up::ed_add_item(int is_dir, const std::string& full, scan_context* ctx) {
  Account& a = *ctx->account;
  ++ctx->items;
  // Only entries strictly below the sync folder count; what follows the folder's own path is the
  // key of the item's record.
  if (full.size() <= a.sync_dir.size() || full.compare(0, a.sync_dir.size(), a.sync_dir) != 0) return;
  const std::string rel = full.substr(a.sync_dir.size());
  // The entry itself: a link is never followed.
  zv::file_stamp stamp;
  const int err = zv::read_stamp(full.c_str(), &stamp);
  if (err == ENOENT) {
    LOG_TRACE("(%s) gone", full.c_str());
    return;
  }
  // Nanoseconds are cut to whole seconds and given in milliseconds: 1700000000987654321 becomes
  // 1700000000000. A time within the first second of the epoch therefore gives 0 and counts as
  // unavailable below.
  const uint64_t mt = stamp.mtime_ns / 1000000000ULL * 1000;
  const int64_t size = static_cast<int64_t>(stamp.size);
  if (mt == 0) {
    LOG_TRACE("(%s) unawailable (err=%i)", full.c_str(), err);
    return;
  }
  // Opened at the first entry that needs it and kept in ctx for the rest of the scan. After a
  // failed open the pointer stays null, so the next entry tries again.
  if (ctx->db == nullptr) {
    ctx->db = db_open(ctx->db_path, ctx->account, "ed_add_item");
    if (ctx->db == nullptr) {
      LOG_ERROR("Can't open DB, err=%i", kOpenFailed);
      return;
    }
  }
  if (stamp.kind == zv::file_stamp::link) {
    scan_link_once(a, ctx->db, rel, full, stamp);
    return;
  }
  int db_err = 0;
  const std::optional<std::string> state = db_get(ctx->db, DB_FILES, rel, &db_err);
  if (db_err != 0) LOG_TRACE("db_get ERR=%i", db_err);
  item_parts parts;
  if (state) FI_Split(*state, &parts);
  // An item known as it is gets no new row, which keeps repeated scans from queueing it again. It
  // is shown as synced only when the local and remote versions are equal.
  if (scan_known_as_is(a, ctx->db, rel, full, parts)) {
    if (parts.local_info && parts.local_info->version == parts.remote_info->version) ShellNotify(full, 'S', 32);
    return;
  }
  const int api = get_api_level(a);
  if (is_office_temp_file(full.c_str()) || is_short_name(full.c_str()) || scan_left_out(a, rel, full, mt, api)) return;

  const int flags = is_dir ? EV_ItemIsDir : EV_ItemIsFile;
  uint64_t version = 0;
  std::string id, name;
  // The id and version found in the item's metadata go into the row, so an item that has been
  // synced before can be recognised when the row is judged.
  scan_stream(a, full, &version, &id, &name);
  LOG_TRACE("Metadata from xattr (scan): [%s]:%llu (%s)", id.empty() ? "-" : id.c_str(), ull(version),
            name.empty() ? "-" : name.c_str());
  uint64_t ev_id = 0;
  const int reg = register_event(now_ms(), rel.c_str(), flags, fs_event_flags_str(flags).c_str(), is_dir != 0, true,
                                 mt, size > 0 ? static_cast<uint64_t>(size) : 0, "", id.c_str(), version, &ev_id, "",
                                 "", "S", "ed_add_item");
  LOG_TRACE("reg=%i, ev_id=<%llu>", reg, ull(ev_id));
}

// Files a notice only when the last part of the path itself holds a refused character. For a good
// file name under a badly named folder the path fails but the base name passes, so the folder is
// reported and not each item in it. The result is 0 either way.
int notify_forbidden_name(Account& a, const std::string& path, const std::string& full) {
  const int api = get_api_level(a);
  const std::string base = path_basename(path.c_str());
  if (!has_invalid_chars(path.c_str(), api) || is_temp_name(full.c_str()) || !has_invalid_chars(base.c_str(), api))
    return 0;
  const bool is_dir = utf8_IsDirectory(full.c_str());
  const int64_t size = is_dir ? 0 : utf8_FileSize(full.c_str());
  const std::string user = std::to_string(a.user_id.load());
  nlohmann::ordered_json j;
  j["isDirectory"] = is_dir;
  j["size"] = size > 0 ? size : 0;
  // The time of this notice in whole seconds, written as milliseconds; it is not the file's own
  // time.
  j["originalTimestamp"] = std::to_string(now_sec() * 1000);
  j["createdBy"] = user;
  j["modifiedBy"] = user;
  j["path"] = path;
  j["name"] = base;
  j["status"] = "denied";
  j["message"] = "File/Directory name should not have [disabled chars]";
  std::string record = notify_json_text(j);
  // The desktop application's reader takes no single quote.
  for (char& c : record)
    if (c == '\'') c = '`';
  NotifyFileSkip(a.server, NOTIFY_KIND_UPLOAD, path, now_ms(), record);
  return 0;
}

// Keeps an item that was changed here after the portal deleted it. rel names the record to mark as
// restored, place is where the item lies on disk; the two are passed separately because they can
// differ.
void keep_local_edit(Account& a, db_env* db, const std::string& rel, const std::string& place, bool is_dir) {
  const std::string full = a.sync_dir + place;
  uint64_t mt = 0;
  int64_t size = 0;
  get_mtime_size(full.c_str(), &mt, &size);
  int err = 0;
  mark_local_db_item_as_restored(db, rel, mt, static_cast<uint64_t>(size > 0 ? size : 0), &err);
  LOG_TRACE("Kept (%s): changed here after the portal's delete%s", place.c_str(),
            is_dir ? "" : ", goes up as a new item");
  if (is_dir) return;  // what it holds goes up with its own rows
  uint64_t ev_id = 0;
  // The empty id and version 0 make the file go up as a new item instead of a new version of the
  // deleted one.
  const int reg = register_event(now_ms(), place.c_str(), EV_ItemIsFile, fs_event_flags_str(EV_ItemIsFile).c_str(),
                                 false, true, mt, static_cast<uint64_t>(size > 0 ? size : 0), "", "", 0, &ev_id, "",
                                 "", "F", "keep_local_edit");
  LOG_TRACE("reg=%i, ev_id=<%llu>", reg, ull(ev_id));
}

// Both callbacks share one context, so the database is opened at most once for a successful scan
// and the item count covers files and folders together.
int scan_dir(Account& a, const std::string& full) {
  scan_context ctx;
  ctx.account = &a;
  ctx.db_path = account_path(a.server, a.login, "/files.mdb");
  enum_directory(
      full, [&](const std::string& p) { sync_up::ed_add_item(0, p, &ctx); },
      [&](const std::string& p) { sync_up::ed_add_item(1, p, &ctx); });
  LOG_TRACE("Scan done (%llu items)", ull(ctx.items));
  return 0;
}

// True means the row has been finished as "target_ignored" and the caller must stop; false means
// nothing was written and the upload may go on.
bool sync_up::refuse_by_name_rules(Account& a, int api, uint64_t ev_id, const std::string& path,
                                   const std::string& full, const char* by, char letter) {
  const bool excluded = is_excluded(path.c_str(), api);
  const bool office = is_office_temp_file(full.c_str()) != 0;
  const bool dir = utf8_IsDirectory(full.c_str());
  const bool dos = is_short_name(full.c_str());
  LOG_TRACE("i=%i ex=%i dir=%i dos=%i (%s)", excluded, office, dir, dos, path.c_str());
  // An office temp name rules out files only: a folder with such a name passes unless it is also
  // excluded or a short name.
  if (!excluded && !dos && !(office && !dir)) return false;
  LOG_TRACE("Ignored (%s)", path.c_str());
  update_status(ev_id, 1, 0, "", path.c_str(), "target_ignored", "", 0, by);
  notify_forbidden_name(a, path, full);
  ShellNotify(full, letter, 26);
  return true;
}

// The link found may be the item itself or a folder above it. The link is recorded under its own
// path, while the status goes to the row of the item behind it. The walk asks this too, but
// upload() may run later on a sender, when the path can have changed.
bool sync_up::refuse_link(Account& a, db_env* db, uint64_t ev_id, const std::string& path, const std::string& full) {
  const std::string link = link_on_the_way(a.sync_dir, full);
  if (link.empty()) return false;
  LOG_TRACE("Symbolic link on the way (%s): not followed (%s)", link.c_str(), path.c_str());
  zv::file_stamp stamp;
  if (zv::read_stamp(link.c_str(), &stamp) == 0) scan_link_once(a, db, link.substr(a.sync_dir.size()), link, stamp);
  update_status(ev_id, 1, 0, "", path.c_str(), "symlink", "", 0, "events_iterator1");
  return true;
}

// Returns 0 when the item went up or its row was finished without a transfer, else the result of
// the last attempt. The refusals come first, so a refused item causes no traffic.
int upload(Account& a, db_env* db, const std::string& path, const std::string& full, uint64_t ev_id) {
  if (sync_up::refuse_link(a, db, ev_id, path, full)) return 0;
  const int api = get_api_level(a);
  if (sync_up::refuse_by_name_rules(a, api, ev_id, path, full, "upload", is_excluded(full.c_str(), api) ? 'I' : 'E'))
    return 0;
  uint64_t mt = 0;
  get_mtime_size(full.c_str(), &mt, nullptr);
  // Earlier fatal failures are looked up by path and modification time, so an edit that changes
  // the time gives the file a new chance. With an unreadable time (0) the lookup is skipped.
  if (mt != 0 && has_fatal_upload_errors(path.c_str(), mt) != 0) {
    LOG_TRACE("Will not retry upload (%s) mt=%llu", path.c_str(), ull(mt));
    update_status(ev_id, 1, 0, "", path.c_str(), "previous_fatals", "", 0, "upload");
    ShellNotify(full, 'E', 26);
    return 0;
  }
  ShellNotify(full, 'L', 8);
  std::string id;
  int error = 0;
  uint64_t version = 0;
  int rc = upload_file(a, db, path.c_str(), full.c_str(), &id, SYNC_UP_ID_SIZE, &error, &version);
  LOG_TRACE("#UP_RES %i %i [%s] %s", rc, error, id.c_str(), path.c_str());
  if (rc == WRITE_RETRY) {
    LOG_TRACE("RETRY UPLOAD (%s)", path.c_str());
    // The second attempt is judged alone: an error left from the first would send a successful
    // retry down the network branch below.
    error = 0;
    rc = upload_file(a, db, path.c_str(), full.c_str(), &id, SYNC_UP_ID_SIZE, &error, &version);
    LOG_TRACE("RETRY #UP_RES %i [%s] %s", rc, id.c_str(), path.c_str());
  }
  // A network error outweighs rc. Here and in the branch below no status is written, so the row
  // stays pending and the item waits for its back-off.
  if (error != 0) {
    LOG_ERROR("Network error=%i, will retry later (%s)", error, path.c_str());
    sync_up::note_transient(path, error);
  } else if (rc == WRITE_RETRY) {
    // Still busy or changing: a temporary state, never a failure that
    // blocks this version of the file.
    LOG_TRACE("Will retry later (%s)", path.c_str());
    sync_up::note_transient(path, rc);
  } else {
    if (rc == 0) {
      std::string stream_id, stream_name;
      FS_get_id_name(full.c_str(), &stream_id, &stream_name);
      // If the upload gave no id, the one in the file's metadata is used, cut to the same size
      // limit. A mismatch is only logged, and the id from the upload is kept.
      if (id.empty())
        id = stream_id.substr(0, SYNC_UP_ID_SIZE);
      else if (stream_id.empty())
        LOG_ERROR("Xattr not updated? no ID");
      else if (stream_id != id)
        LOG_ERROR("ID mismatch: R:%s X:%s", id.c_str(), stream_id.c_str());
      uint64_t stream_version = 0, stream_mt = 0;
      std::string md5;
      const std::string owner = fs_account_text(a.login.c_str(), a.host.c_str());
      if (FS_get_version_mt_hash(full.c_str(), owner.c_str(), &stream_version, &stream_mt, &md5) != 0)
        stream_version = 0;
      LOG_TRACE("Metadata from xattr (up): [%s]:%llu (%s) vs [%s]:%llu", stream_id.empty() ? "-" : stream_id.c_str(),
                ull(stream_version), stream_name.empty() ? "-" : stream_name.c_str(), id.c_str(), ull(version));
      // A version read back from the file takes precedence over the one the upload returned; 0
      // means none could be read.
      if (stream_version != 0) version = stream_version;
    }
    // Success marks the row processed; a failure leaves it unprocessed with rc as the reason.
    update_status(ev_id, rc == 0 ? 1 : 0, rc, id.c_str(), path.c_str(), "", "", version, "upload");
    ShellNotify(full, rc == 0 ? 'S' : 'E', 19);
  }
  // Reached after failed attempts as well: the contents of a folder get rows of their own,
  // whatever became of the folder's upload.
  if (is_real_folder(full)) {
    LOG_TRACE("Scan: %s", full.c_str());
    scan_dir(a, full);
  }
  return rc;
}
