// Renames and moves of known items on the portal: the new parent folder
// first, then the item's Update or Directory with its new name and parent;
// the records follow only a move the portal accepted.
#include <cerrno>
#include <optional>

#include "account.h"
#include "encoding.h"
#include "file_info_upd.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "upload.h"

namespace {

using ull = unsigned long long;

constexpr size_t kNewItemParamsMin = 15;  // shorter command parameters: never synchronised

// Both parts of the old record, and of everything below a folder, now
// name the new path.
void mark_moved(db_env* db, const std::string& old_path, const std::string& new_path) {
  int err = 0;
  if (mark_snapshot_db_item_as_renamed(db, old_path, old_path, new_path, &err))
    mark_snapshot_db_children_as_renamed(db, old_path, new_path);
  if (mark_local_db_item_as_renamed(db, old_path, old_path, new_path, &err))
    mark_local_db_children_as_renamed(db, old_path, new_path);
}

}  // namespace

int rename_remote_item(Account& a, db_env* db, const std::string& old_path, const std::string& new_path,
                       const char* full_path, const char* expected_id, int is_dir, std::string* reply_buf,
                       size_t reply_size, int* out_transport, uint64_t* out_version) {
  const char* want_id = expected_id ? expected_id : "";
  LOG_TRACE("RENAME REMOTE %s [%s] (%s) -> (%s)", is_dir ? "DIR" : "FILE", want_id, old_path.c_str(),
            new_path.c_str());
  if (!is_safe_record_path(old_path) || !is_safe_record_path(new_path)) {
    LOG_ERROR("Not a record path (%s)->(%s)", old_path.c_str(), new_path.c_str());
    return EINVAL;
  }
  const std::string parent = path_dirname(new_path.c_str());

  remote_write w;
  w.files_db = db;
  w.account = &a;
  w.path = new_path;
  w.is_dir = is_dir ? 1 : 0;
  w.old_path = old_path;
  if (parent.size() > 1) {
    std::optional<std::string> params = create_remote_path(a, db, parent);
    if (!params || params->empty()) {
      // Nothing was sent: the records keep naming the old path, so the
      // move is still known for what it is.
      LOG_TRACE("ERROR: Can't create directory for %s", new_path.c_str());
      return WRITE_NO_FOLDER;
    }
    w.parent_params = std::move(*params);
  }

  w.full_path = full_path && *full_path ? full_path : write_root(a) + new_path;
  int64_t size = 0;
  get_mtime_size(w.full_path.c_str(), &w.original_ts, &size);
  w.size = size > 0 ? static_cast<uint64_t>(size) : 0;

  item_parts parts;
  FI_Find2(db, old_path, &parts, "rename_remote_item");
  if (!parts.remote_info || !parts.local_info || !parts.remote_blob) {
    LOG_ERROR("Can't get DB data for %s", old_path.c_str());
    return 0;
  }
  const file_info R = *parts.remote_info;
  const file_info L = *parts.local_info;
  if (!R.is_deleted && !R.is_renamed && expected_id) w.base_version = R.version;
  if (w.original_ts == 0) w.original_ts = L.original_ts != 0 ? L.original_ts : R.original_ts;

  item_strings rs;
  FI_GetStrings(*parts.remote_blob, &rs);
  // The portal changed the file's content since the disk took it: after
  // the move the portal's item is that content, not what lies here, which
  // the down-sync then replaces.
  if (a.mode == 0 && !R.is_dir && L.version != 0 && R.version > L.version) {
    const std::string local_etag = parts.local_blob ? FI_GetString(*parts.local_blob, "etag") : std::string();
    w.content_behind = rs.etag.empty() || local_etag != rs.etag;
    if (w.content_behind) LOG_TRACE("The portal's content of (%s) is newer than the disk's", old_path.c_str());
  }
  if (rs.cmd_params.size() < kNewItemParamsMin) {
    LOG_TRACE("Cancel rename (old name was not synced), will upload (%s) as new file", new_path.c_str());
    db_del(db, DB_FILES, old_path, std::nullopt);
    return upload_file(a, db, new_path.c_str(), full_path, reply_buf, reply_size, nullptr, nullptr);
  }

  std::string own_reply;
  if (!reply_buf) {
    reply_buf = &own_reply;
    reply_size = RENAME_REPLY_SIZE;
  }
  // Counted from before the request until the records moved: the pull
  // stores no page it asked for before then (pull.cpp, store_pages).
  struct move_in_flight {
    Account& a;
    explicit move_in_flight(Account& acc) : a(acc) { a.portal_moves_in_flight.fetch_add(1); }
    ~move_in_flight() {
      a.portal_moves_done.fetch_add(1);
      a.portal_moves_in_flight.fetch_sub(1);
    }
  };
  std::optional<move_in_flight> in_flight(std::in_place, a);
  const int result = update_remote_item(a, &w, &*parts.remote_blob, &R, &L, reply_buf, reply_size);
  LOG_TRACE("Rename remote result=%i,%i, %s", result, w.result, reply_buf->c_str());
  if (out_transport) *out_transport = w.transport_result;
  if (out_version) *out_version = w.reply_version;

  const std::string returned(skip_bom(*reply_buf));
  if (expected_id && !returned.empty() && returned != expected_id)
    LOG_ERROR("WARNING: id mismatch: %s, %s", expected_id, returned.c_str());
  if (returned.empty()) LOG_ERROR("***FIXME:[%s] rename result ID shouldn't be empty", want_id);

  // Only a move the portal carried out moves the records; any other answer
  // leaves them naming the item where the portal still has it.
  const bool accepted = result == 0 && w.transport_result == 0 && !returned.empty();
  if (accepted) mark_moved(db, old_path, new_path);
  in_flight.reset();

  zv::wait_ms(RENAME_SETTLE_MS);

  if (!accepted) {
    LOG_ERROR("UPDATE ERROR=%i", w.result);
    return result;
  }
  const std::string notice =
      notify_rename_text(R.size, R.original_ts, a.user_id.load(), new_path, old_path, want_id, R.version);
  if (R.is_dir)
    NotifyDirRename(a.server, new_path, old_path, notice, 1, w.full_path);
  else
    NotifyFileRename(a.server, new_path, old_path, notice, 1);
  return result;
}
