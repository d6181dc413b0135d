// Conflict copies: when the portal holds another version of a written file
// (or refuses it while locked, or for a duplicate or a letter-case twin),
// the local content is renamed to a copy beside it before anything of the
// portal's comes down. The copy never replaces a file; without a copy,
// nothing is downloaded.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "account.h"
#include "config.h"
#include "download.h"
#include "file_info_snapshot.h"
#include "file_status.h"
#include "file_win.h"
#include "file_win_links.h"
#include "file_win_trash.h"
#include "fs_event2_db.h"
#include "ipc.h"
#include "local_guard.h"
#include "log_line.h"
#include "md5.h"
#include "notify.h"
#include "path_rules.h"
#include "process.h"
#include "platform/fs_ops.h"
#include "pull.h"
#include "snapshot.h"
#include "upload.h"
#include "vfs_copies.h"

namespace {

using ull = unsigned long long;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr const char kConflictSuffix[] = ".conflict";
constexpr const char kWriteEndpoint[] = "fendo_write_ipc";

// Uses lstat, so a symbolic link counts as an entry even when its target is gone. Every lstat
// failure counts as no entry, not just a missing name.
bool entry_exists(const std::string& path) {
  struct stat sb {};
  return lstat(path.c_str(), &sb) == 0;
}

// Cuts the root off a full path and keeps the leading slash: with the root "/r/Drive",
// "/r/Drive/a.txt" gives "/a.txt". The test for a slash after the root keeps "/r/Drive2/a.txt"
// from being taken for an item inside it. A path outside the root, the root itself, or an empty
// root gives the path back unchanged.
std::string relative_to_root(const Account& a, const std::string& full) {
  const std::string& root = write_root(a);
  if (!root.empty() && full.size() > root.size() && full.compare(0, root.size(), root) == 0 && full[root.size()] == '/')
    return full.substr(root.size());
  return full;
}

// Builds the description that the conflict and upload notices carry. The id and version go in only
// when the id is longer than one character, so a copy the portal does not know is described
// without them. Version, time and user ids are written as decimal strings, size as a number. The
// ordered JSON type keeps the keys in the order they are set here.
ojson copy_description(const Account& a, const std::string& id, uint64_t version, uint64_t size, uint64_t mtime,
                       const std::string& copy_rel) {
  ojson j;
  if (id.size() > 1) {
    j["id"] = id;
    j["version"] = std::to_string(version);
  }
  j["size"] = size;
  j["originalTimestamp"] = std::to_string(mtime);
  j["createdBy"] = std::to_string(a.user_id.load());
  j["modifiedBy"] = std::to_string(a.user_id.load());
  j["path"] = copy_rel;
  j["name"] = path_basename(copy_rel.c_str());
  return j;
}

// The portal holds the written file's bytes under the twin's name: its
// item takes the written name. The portal keeps one item for both names,
// so the twin's identical local copy goes to the trash (its record with
// it), or the two names would take the item from each other for ever.
void take_twin_name(db_env* db, const std::string& twin_path, const std::string& twin_full,
                    const item_parts& parts, remote_write* w) {
  // Both remote parts are dereferenced without a test, so the caller must have checked that the
  // twin's row has them, as find_same_names does.
  Account& a = *w->account;
  item_strings rs;
  FI_GetStrings(*parts.remote_blob, &rs);
  const file_info& R = *parts.remote_info;
  NotifyFileStop(a.server, NOTIFY_KIND_UPLOAD, w->path, w->size, R"({"status":"success"})");
  LOG_TRACE("Rename %s at the server [%s]:%llu (%s)->(%s)", R.is_dir ? "DIR" : "FILE", rs.id.c_str(),
            ull(R.version), twin_path.c_str(), w->path.c_str());
  std::string reply;
  const int rc = rename_remote_item(a, db, twin_path, w->path, w->full_path.c_str(), rs.id.c_str(), R.is_dir, &reply,
                                    RENAME_REPLY_SIZE, nullptr, nullptr);
  LOG_TRACE("Rename result = %i, [%s] (%s)", rc, reply.c_str(), w->path.c_str());
  // A result of 0 with an empty reply means the portal did not carry out the rename. The twin's
  // file and records then stay, and w->result keeps the refusal it came in with; only a nonzero
  // code replaces it.
  if (rc != 0 || reply.empty()) {
    if (rc != 0) w->result = rc;
    return;
  }
  w->result = 0;
  w->reply_id = reply;
  NotifyGone(a.server, twin_path);
  db_del(db, DB_FILES, twin_path, std::nullopt);
  // The id goes on living under the written name, so this delete names the twin's path along with
  // the id.
  db_del(db, DB_IDS, rs.id, std::string_view(twin_path));
  if (const int e = utf8_MoveToTrash(twin_full.c_str()); e != 0)
    LOG_ERROR("Can't move the twin (%s) to the trash, err=%i", twin_full.c_str(), e);
}

// Compares two files by content. An empty hash is never a match, so two files that both gave no
// hash are not taken for equal; callers trash or delete a file on a true answer.
bool same_md5(const std::string& a, const std::string& b) {
  std::string ha, hb;
  md5_file(a, ha);
  md5_file(b, hb);
  if (!ha.empty() && ha == hb) return true;
  LOG_TRACE("But hashes differs (%s, %s), conflict.", ha.c_str(), hb.c_str());
  return false;
}

}  // namespace

// Builds the name only and does not look whether the plain form is taken; rename_conflicting_copy
// does that. For "/d/x.txt" the dot is at 4, so "/d/x", the piece and ".txt" are joined. The
// numbered form comes from free_backup_name and may be empty, which callers must check.
std::string conflict_copy_name(const Account& account, const std::string& full_path) {
  const std::string piece = copy_name_piece(account);
  if (path_basename(full_path.c_str()).find(piece) != std::string::npos) {
    // Already a copy: a numbered name, never the same piece again.
    LOG_ERROR("(%s) already has (%s) in the name, breaking the loop", full_path.c_str(), piece.c_str());
    return free_backup_name(full_path);
  }
  const size_t dot = extension_pos(full_path);
  if (dot == std::string::npos) return full_path + piece + kConflictSuffix;
  return full_path.substr(0, dot) + piece + full_path.substr(dot);
}

// Walks from the item's folder up to, but not including, the root: for the root "/r" and
// "/r/a/b/c.txt" it looks at "/r/a/b", then "/r/a". The first link met decides the answer and ends
// the walk. A junction ends it too, but with false. An empty root or a path outside the root gives
// false.
bool is_under_symlink(const std::string& root, const std::string& full_path) {
  if (root.empty() || full_path.size() <= root.size() + 1 || full_path.compare(0, root.size(), root) != 0 ||
      full_path[root.size()] != '/')
    return false;
  // From the item's folder up: only the nearest link counts.
  for (std::string dir = path_dirname(full_path.c_str()); dir.size() > root.size();
       dir = path_dirname(dir.c_str())) {
    int kind = 0, err = 0;
    const std::string target = utf8_readlink(dir.c_str(), &kind, &err);
    if (kind != LINK_KIND_SYMLINK && kind != LINK_KIND_JUNCTION) continue;
    LOG_TRACE("%s: %i, 0x%x %s -> %s", dir.c_str(), err, kind, kind == LINK_KIND_JUNCTION ? "mount point" : "symlink",
              target.c_str());
    if (target.empty()) {
      LOG_TRACE("File %s is under symlink %s->?", full_path.c_str(), dir.c_str());
      return kind == LINK_KIND_SYMLINK;
    }
    // A link whose target folder is gone ends the walk with false; links further up are not looked
    // at.
    if (!utf8_IsDirectory(dir.c_str())) {  // follows the link
      LOG_TRACE("Sync dir link target doesn't exists (%s)", target.c_str());
      return false;
    }
    LOG_TRACE("File %s is under symlink %s->%s?", full_path.c_str(), dir.c_str(), target.c_str());
    return kind == LINK_KIND_SYMLINK;
  }
  return false;
}

// The row lock is taken before the read and held past the write, so the record is changed from the
// state that was read. A path without a record, or without a remote part, is left alone.
void wait_for_portal_version(db_env* db, const std::string& path) {
  auto lock = db_lock_rows(db);
  item_parts parts;
  if (!FI_Read(db, path, &parts, nullptr) || !parts.remote_blob || !parts.remote_info) return;
  // Without a local part (a new file that met another one on the portal)
  // the remote part stands in for it.
  const bool had_local = parts.local_blob && parts.local_info;
  std::string local = had_local ? *parts.local_blob : *parts.remote_blob;
  file_info L = had_local ? *parts.local_info : *parts.remote_info;
  // Version and revision 0 make the local part differ from any real portal version, which is what
  // lets a later pass fetch it. The deleted mark is cleared so the missing file does not read as a
  // delete. The local mark must be set because the blob may be a copy of the remote part.
  L.version = 0;
  L.revision = 0;
  L.is_deleted = 0;
  L.is_local_part = 1;
  if (!FI_Store(local, L)) return;
  item_strings rs;
  FI_GetStrings(*parts.remote_blob, &rs);
  // The remote part is written back as it was read; only the local part changes.
  const int rc = db_put2(db, DB_FILES, path, FI_MakeState(&*parts.remote_blob, &local), rs.id.c_str(),
                         parts.remote_info->is_dir, parts.remote_info->is_symlink, "wait_for_portal_version");
  LOG_TRACE("(%s) waits for the portal's version, rc=%i", path.c_str(), rc);
}

// Call it only after the local content was moved aside, since the download goes to w->full_path. A
// null buf is replaced by a local string, for callers that do not need the text.
int fetch_after_copy(remote_write* w, std::string* buf, size_t buf_size) {
  std::string msg;
  const int rc = download_file(*w->account, w->files_db, w->path.c_str(), w->full_path.c_str(), buf ? buf : &msg,
                               buf ? buf_size : RENAME_REPLY_SIZE, true);
  // A download that reports 0 but leaves no file also puts the record into waiting. The value
  // returned is still the download's own.
  if (rc != 0 || !utf8_FileExists(w->full_path.c_str())) {
    LOG_ERROR("Download of the server's version failed (%i), a later pass fetches it (%s)", rc, w->path.c_str());
    wait_for_portal_version(w->files_db, w->path);
  } else if (w->account->mode == 1) {
    vfs_drive_content_replaced(w->path);
  }
  return rc;
}

// Picks a free name, asks the guard whether the file may be moved, reads its metadata, registers
// the move and then renames. Failures before the rename have their own codes: 17 when no free name
// is found, GUARD_SHARING_VIOLATION when the guard says wait, 2 when the file is gone, otherwise
// the guard's error or 5.
int rename_conflicting_copy(Account& account, const std::string& full_path, std::string* copy_path) {
  std::string copy = conflict_copy_name(account, full_path);
  if (copy.empty()) return 17;
  LOG_TRACE("RENAME CONFLICTING VERSION (%s) to %s", full_path.c_str(), copy.c_str());
  // An earlier copy of that name stays (it may hold bytes that are nowhere
  // else): the next free name.
  if (entry_exists(copy)) copy = free_backup_name(copy);
  if (copy.empty()) return 17;
  // Moved, not removed; but never under a program that has it open.
  local_guard guard;
  guard_target target;
  target.full_path = full_path;
  target.rel_path = relative_to_root(account, full_path);
  target.known = GUARD_UNSENT;
  // The guard object lives until the function returns, so it spans the rename below. The refusing
  // cases empty copy_path, which tells conflict that no copy name was involved.
  switch (guard_local_file(account, target, "rename_conflicting_copy", &guard)) {
    case GUARD_WAIT:
      if (copy_path) copy_path->clear();
      return GUARD_SHARING_VIOLATION;
    case GUARD_GONE:
      if (copy_path) copy_path->clear();
      return 2;
    case GUARD_FAIL:
      if (copy_path) copy_path->clear();
      return guard.error ? guard.error : 5;
    default:
      break;
  }
  // Time, size and the id and version from the extended attributes are read now, while full_path
  // still names the file; after the rename that path is empty.
  uint64_t mtime = 0;
  int64_t size = 0;
  get_mtime_size(full_path.c_str(), &mtime, &size);
  const std::string acct = fs_account_text(account.login.c_str(), account.host.c_str());
  uint64_t version = 0, mt = 0, stream_size = 0;
  std::string md5;
  std::string id;
  if (FS_get_version_mt_hash_size(full_path.c_str(), acct.c_str(), &version, &mt, &md5, &stream_size) == 0) {
    id = FS_get_id(full_path.c_str()).value_or("");
    LOG_TRACE("Metadata from xattr: [%s]:%llu", id.c_str(), ull(version));
  } else {
    // Without readable metadata the move is registered with version 0 and an empty id.
    version = 0;
  }
  const std::string rel = relative_to_root(account, full_path);
  const std::string copy_rel = relative_to_root(account, copy);
  uint64_t ev_id = 0;
  register_action(now_ms(), copy_rel.c_str(), EV_ItemIsFile | EV_ItemRenamed, "ItemIsFile ItemRenamed", false, true,
                  mtime, static_cast<uint64_t>(size), "", "", &ev_id, "", rel.c_str(), 1, 0, id.c_str(), "", "",
                  version, "C", "rename_conflicting_copy");
  // The earlier entry_exists test cannot rule out that another process creates the name in
  // between. This rename fails with EEXIST instead of replacing it, and one more name is then
  // tried.
  int rc = zv::rename_noreplace(full_path.c_str(), copy.c_str());
  if (rc == EEXIST) {
    // Taken meanwhile: the next free name.
    copy = free_backup_name(copy);
    rc = copy.empty() ? EEXIST : zv::rename_noreplace(full_path.c_str(), copy.c_str());
  }
  LOG_TRACE("rename result = %i", rc);
  // Set after a failed rename too: the caller gets the name that was tried, or an empty string
  // when no free one was left.
  if (copy_path) *copy_path = copy;
  if (rc == 0 && account.mode == 1) {
    send_to_endpoint(account.server, account.login, kWriteEndpoint, "upload_file", copy_rel + "|" + copy);
    // No task serves that endpoint: the drive sends the copy as one of its
    // unsent copies.
    vfs_copy_moved_aside(rel, copy_rel);
  }
  return rc;
}

// Expects the reply handler to have filled w->reply_version. The order matters: the portal's state
// is recorded, the local file is renamed to its copy, and only then is the portal's version
// fetched into the emptied path.
void conflict(http_request* r, const json& reply, std::string* buf, size_t buf_size, remote_write* w) {
  Account& a = *w->account;
  // An id that is missing or is not a string becomes empty, which leads to the pull further down
  // instead of a download.
  const std::string id = reply.contains("id") && reply["id"].is_string() ? reply["id"].get<std::string>() : "";
  LOG_ERROR("CONFLICT! (%s)", id.empty() ? "-" : id.c_str());
  const uint64_t version = w->reply_version;
  // The local part keeps saying the portal's version is not here yet until
  // it has come down.
  record_server_state(reply, w, "conflict");

  // The size is taken before the rename because it is compared with the downloaded file's size
  // later.
  uint64_t mtime = 0;
  int64_t size = 0;
  get_mtime_size(w->full_path.c_str(), &mtime, &size);
  std::string copy;
  const int rc = rename_conflicting_copy(a, w->full_path, &copy);
  const std::string copy_rel = relative_to_root(a, copy);
  const ojson description = copy_description(a, id, version, static_cast<uint64_t>(size), mtime, copy_rel);
  const std::string description_text = notify_json_text(description);
  const std::string body = reply_text(r);
  // Without a copy the function ends here, before any download, so the local file keeps its place.
  // If something exists under the copy's name, the conflict is announced; otherwise a program
  // holding the file is looked for and named in the notice.
  if (rc != 0) {
    LOG_ERROR("Rename failed, ERR=%i", rc);
    if (!copy.empty() && entry_exists(copy)) {
      NotifyConflict(a.server, copy_rel, json::parse(description_text), body);
    } else {
      const std::string app = get_locking_app(w->full_path.c_str());
      if (!app.empty()) {
        LOG_ERROR("Uploaded file (%s) is locked by (%s)", w->full_path.c_str(), app.c_str());
        ojson lock;
        lock["status"] = "local_access_denied";
        lock["application"] = app;
        NotifyFileError(a.server, NOTIFY_KIND_UPLOAD, w->path, static_cast<uint64_t>(size), notify_json_text(lock),
                        w->full_path);
      }
    }
    return;
  }
  if (id.size() > 0) {
    LOG_TRACE("Downloading actual version (%s)->(%s)", w->path.c_str(), w->full_path.c_str());
    // The result can be ignored: on failure the call has already marked the record as waiting, and
    // the size check below finds no file to compare.
    fetch_after_copy(w, buf, buf_size);
    uint64_t dl_mt = 0;
    int64_t dl_size = -1;
    // Sizes are compared first, so both files are hashed only when they are equal. If the local
    // file and the portal's both have 2048 bytes and the same MD5, the copy holds nothing new: it
    // is deleted and no conflict is announced.
    if (get_mtime_size(w->full_path.c_str(), &dl_mt, &dl_size) == 0 && dl_size == size) {
      LOG_TRACE("Size match (%llu) (%s) (%s)", ull(size), copy.c_str(), w->full_path.c_str());
      if (same_md5(copy, w->full_path)) {
        LOG_TRACE("... and hashes match (%s), deleting renamed copy.", copy.c_str());
        utf8_unlink(copy.c_str());
        return;
      }
    }
    NotifyFileStart(a.server, NOTIFY_KIND_UPLOAD, copy_rel, static_cast<uint64_t>(size), description_text);
    NotifyProgress(a.server, copy_rel, 10, 10000, static_cast<double>(size), static_cast<double>(size));
    NotifyFileError(a.server, NOTIFY_KIND_UPLOAD, copy_rel, static_cast<uint64_t>(size), body, w->full_path);
  } else {
    LOG_TRACE("Can't download conflicting copy, ID is unknown (%s), requesting full snapshot", w->path.c_str());
    // The record is marked as waiting before the pull is requested, so the empty path is not taken
    // for a local delete in the meantime.
    wait_for_portal_version(w->files_db, w->path);
    save_max_version(a.server, a.login, 0, 0);
    request_pull(a);
  }
  // As the down-sync's notice: the kept copy's description, then the text
  // of the version that took the name.
  NotifyConflict(a.server, copy_rel, json::parse(description_text), body);
}

// Called for each row of a walk; returning 0 in every case lets the walk go on after an error or a
// match. For the written path "/Docs/a.txt" a row "/docs/A.txt" matches, since both give
// "/docs/a.txt" in lower case. An identical twin may hand its name over; a different one makes the
// written file a conflict copy.
int find_same_names(db_env* db, std::string_view row_path, std::string_view row_value, remote_write* w,
                    const std::string& lower_path) {
  const std::string path(row_path);
  // The written item may have a row of its own. Without this skip the file would be compared with
  // itself and pass for an identical twin.
  if (path == w->path) {
    LOG_TRACE("Skip self (%s)", path.c_str());
    return 0;
  }
  const std::string lower = utf8_lowercase(path);
  if (lower != lower_path) return 0;
  LOG_TRACE("Found alternative name for same file: %s", path.c_str());
  Account& a = *w->account;
  const std::string other_full = write_root(a) + path;
  uint64_t other_mt = 0, mt = 0;
  int64_t other_size = 0, size = 0;
  // A twin that has a record but no readable local file is passed over, and the written file is
  // not renamed on its account.
  if (int err = get_mtime_size(other_full.c_str(), &other_mt, &other_size)) {
    LOG_ERROR("Can't get file metadata, err=%i", err);
    return 0;
  }
  get_mtime_size(w->full_path.c_str(), &mt, &size);
  if (size == other_size) {
    LOG_TRACE("Size match (%llu) (%s) (%s)", ull(size), w->full_path.c_str(), other_full.c_str());
    if (same_md5(w->full_path, other_full)) {
      LOG_TRACE("... and hashes match (%s)", other_full.c_str());
      item_parts parts;
      FI_Split(row_value, &parts);
      // The name is taken over only while the write still stands refused for a case twin. A
      // successful takeover sets the result to 0, so a second identical twin in the same walk does
      // not start another. With other results both identical files stay as they are.
      if (w->result == WRITE_CASE_TWIN && parts.remote_info && parts.remote_blob)
        take_twin_name(db, path, other_full, parts, w);
      return 0;
    }
  }
  item_parts parts;
  FI_Split(row_value, &parts);
  item_strings rs;
  if (parts.remote_blob) FI_GetStrings(*parts.remote_blob, &rs);
  std::string copy;
  // If the copy cannot be made, no conflict is announced and the written file stays under its
  // name.
  if (int rc = rename_conflicting_copy(a, w->full_path, &copy)) {
    LOG_ERROR("Rename failed, ERR=%i", rc);
    return 0;
  }
  const std::string copy_rel = relative_to_root(a, copy);
  // The empty id leaves id and version out: the copy is a new item to the portal.
  const std::string description =
      notify_json_text(copy_description(a, "", 0, static_cast<uint64_t>(size), mt, copy_rel));
  ojson other;
  other["id"] = rs.id;
  // A row without a remote part is still reported, with an empty id, version 0 and user ids 0.
  other["version"] = std::to_string(parts.remote_info ? parts.remote_info->version : 0);
  other["size"] = other_size;
  other["originalTimestamp"] = std::to_string(other_mt);
  other["createdBy"] = std::to_string(parts.remote_info ? parts.remote_info->created_by : 0);
  other["modifiedBy"] = std::to_string(parts.remote_info ? parts.remote_info->modified_by : 0);
  // This is the twin's full local path, while the copy's description carries its path below the
  // root.
  other["path"] = other_full;
  other["name"] = path_basename(other_full.c_str());
  NotifyConflict(a.server, copy_rel, json::parse(description), notify_json_text(other));
  (void)db;
  return 0;
}
