// Remote folder creation: the Directory request for one folder, the walk
// that makes every missing folder of a path from the top down, and the
// parent parameters that place an item in a server folder.
#include <charconv>

#include <nlohmann/json.hpp>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "encoding.h"
#include "file_info_upd.h"
#include "fs_event2_db.h"
#include "history.h"
#include "log_line.h"
#include "messages.h"
#include "notify.h"
#include "path_rules.h"
#include "shell.h"
#include "snapshot.h"
#include "sync_backoff.h"
#include "upload.h"

namespace {

using ull = unsigned long long;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr size_t kMinFolderId = 5;        // a shorter id is no portal folder's
constexpr size_t kMinFolderParams = 6;    // nor shorter command parameters
// Added to the wanted path so that the first path_dirname in create_remote_path gives the target
// folder itself. No slash follows it, so the creating loop ends before it would ask for a folder
// of this name.
constexpr const char kDummyName[] = "/dummy.txt";

std::string text_member(const json& obj, const char* key) { return reply_member_text(obj, key); }

// Every value is percent-encoded and the text starts with "&", so it can be appended to a request
// body as it is. The result is not empty even when all arguments are, which matters because
// create_remote_dir reads empty parent parameters as "in the root".
std::string parent_params_of(const std::string& id, const std::string& extra_id, const std::string& iblock,
                             const std::string& section, const std::string& root_section, const std::string& name) {
  return "&parentId=" + url_encode(id) + "&parentExtra%5Bid%5D=" + url_encode(extra_id) +
         "&parentExtra%5BiblockId%5D=" + url_encode(iblock) + "&parentExtra%5BsectionId%5D=" + url_encode(section) +
         "&parentExtra%5BrootSectionId%5D=" + url_encode(root_section) + "&parentExtra%5Bname%5D=" + url_encode(name);
}

// What one level of the walk found of its folder on the portal.
struct level_info {
  // Set for a live portal record only. The id and parameters beside it may still be empty or too
  // short to use, so the caller checks their lengths as well.
  bool found = false;
  std::string id, cmd_params;
  // local_version also stays 0 when the record has no local part.
  uint64_t remote_version = 0, local_version = 0;
};

// Reads the records only and sends nothing to the portal. A deleted or renamed portal record
// counts as not found, so the walk goes on to the folder above and this level is made anew.
level_info look_up_level(db_env* db, const std::string& level_path) {
  level_info info;
  item_parts parts;
  if (FI_Find2(db, level_path, &parts, "create_remote_path") && parts.remote_info && parts.remote_blob &&
      !parts.remote_info->is_deleted && !parts.remote_info->is_renamed) {
    item_strings rs;
    FI_GetStrings(*parts.remote_blob, &rs);
    info.found = true;
    info.id = rs.id;
    info.cmd_params = rs.cmd_params;
    info.remote_version = parts.remote_info->version;
    if (parts.local_info) info.local_version = parts.local_info->version;
  }
  // This second lookup serves the log alone: info is returned unchanged, and the caller goes on as
  // if the folder were missing.
  if (info.id.empty()) {
    // Another letter case is another folder on this file system: a twin on
    // the portal is logged, never reused (the portal refuses a second one,
    // and the write answers 5 instead of landing in the twin).
    item_parts twin;
    if (FI_Find2_ci(db, level_path, &twin, "create_remote_path", true) && twin.remote_info &&
        !twin.remote_info->is_deleted && !twin.remote_info->is_renamed)
      LOG_TRACE("Letter-case twin of (%s) on the portal is another folder here, not reused", level_path.c_str());
  }
  return info;
}

}  // namespace

// A path relative to the root, with its leading slash. create_remote_dir compares it with a whole
// path and move_to_saved_files appends it to the root, so both depend on this form.
std::string saved_files_path() { return "/" + get_message(311); }

// Builds the parameters from the stored id alone, for a folder no reply is at hand for. The one
// section cut from the id serves as both section and root section, and the folder's path goes into
// the name field.
std::string known_parent_params(const std::string& id, const std::string& folder_path) {
  const item_id_parts parts = cut_id_parts(id);
  return parent_params_of(id, parts.object, parts.iblock, parts.section, parts.section, folder_path);
}

// The counterpart of known_parent_params for a folder just made: the same fields, taken from the
// portal's reply. A missing "extra", or one that is no object, is treated as an empty object.
std::string new_parent_params(const json& reply) {
  const json extra = reply.contains("extra") && reply["extra"].is_object() ? reply["extra"] : json::object();
  std::string out = parent_params_of(text_member(reply, "id"), text_member(extra, "id"),
                                     text_member(extra, "iblockId"), text_member(extra, "sectionId"),
                                     text_member(extra, "rootSectionId"), text_member(extra, "name"));
  // Repeats each member of "extra" under its own key; a value that is not a string leaves the key
  // with nothing after "=". For {"id":"7","n":3} this adds "&extra%5Bid%5D=7&extra%5Bn%5D=". When
  // update_remote_item appends this to a body that already has an extra id, cut_duplicate_extra_id
  // cuts the body at the second one.
  for (const auto& [key, value] : extra.items()) {
    out += "&extra%5B" + url_encode(key) + "%5D=";
    if (value.is_string()) out += url_encode(value.get_ref<const std::string&>());
  }
  return out;
}

// Handles the Directory reply while http_get runs. user_data must be a remote_write with account
// and files_db set; the outcome goes back through its fields, of which create_remote_dir reads
// answered, reply_id and new_parent_params.
int32_t xjson_dir(http_request* r, std::string* buf, size_t buf_size, void* user_data) {
  auto* w = static_cast<remote_write*>(user_data);
  w->request = r;
  json obj;
  // Both early returns leave answered false. If the transfer itself succeeded, create_remote_dir
  // then reports WRITE_RETRY instead of a refusal.
  if (const int32_t rc = xjson_obj(r, buf, buf_size, nullptr, obj); rc != 0) return rc;
  if (!obj.is_object()) return HTTP_REPLY_DONE;
  Account& a = *w->account;
  const std::string body = reply_text(r);
  const std::string status = text_member(obj, "status");
  if (obj.contains("status"))
    LOG_TRACE("UPDATE STATUS=%s (%s) <%llu> %s", status.c_str(), w->path.c_str(), ull(a.upsync_event_id.load()),
              body.c_str());
  w->answered = true;
  const auto id_it = obj.find("id");
  // The id decides here, not the status: it must be a non-empty JSON string, so a numeric id takes
  // the failure branch.
  if (id_it != obj.end() && id_it->is_string() && !id_it->get_ref<const std::string&>().empty()) {
    w->reply_id = id_it->get<std::string>();
    const auto dir_it = obj.find("isDirectory");
    const bool is_dir = dir_it != obj.end() && dir_it->is_boolean() && dir_it->get<bool>();
    // The version counts only when isDirectory is the JSON value true; the text "true" or a
    // missing member gives 0.
    w->reply_version = is_dir ? reply_member_u64(obj, "version") : 0;
    NotifyDirCreate(a.server, w->path, notify_json_text(obj), 1, a.mode == 1 ? std::string() : w->full_path);
    sync_log(a, w->reply_id.c_str(), w->reply_version, body.c_str());
    w->new_parent_params = new_parent_params(obj);
    LOG_TRACE("PRE %s, %p", w->path.c_str(), static_cast<void*>(w->files_db));
    const snapshot_item_fn cb = update_db_and_xattr;
    // The rows written by update_db_and_xattr go into one commit, with the origin set before the
    // first of them. If no transaction could be begun, the rows are still written, but there is
    // nothing to commit here.
    const bool txn = db_begin_transaction(w->files_db) == 0;
    w->files_db->item_origin = ITEM_ORIGIN_UPLOAD;
    get_fs_item_info2(obj, cb, ITEM_ORIGIN_UPLOAD, w, "xjson_dir", a.api_level.load());
    if (txn) db_commit_transaction(w->files_db);
    LOG_TRACE("POST %s", w->path.c_str());
    uint64_t ev_id = 0;
    const int reg = register_action(now_ms(), w->path.c_str(), EV_ItemIsDir, "ItemIsDir", true, true, w->reply_version,
                                    0, "", w->upload_token.c_str(), &ev_id, "", "", 1, 0, w->reply_id.c_str(),
                                    status.c_str(), body.c_str(), w->reply_version, "A", "xjson_dir");
    LOG_TRACE("reg=%i, ev_id=<%llu>", reg, ull(ev_id));
    w->result = 0;
  } else {
    uint64_t ev_id = 0;
    // This row carries the folder's modification time where the accepted one carries the reply's
    // version. It is the same time create_remote_dir passes to has_fatal_upload_errors before it
    // sends a request.
    const int reg = register_action(now_ms(), w->path.c_str(), EV_ItemIsDir, "ItemIsDir", true, true, w->original_ts,
                                    0, "", w->upload_token.c_str(), &ev_id, "", "", 1, 13, "", status.c_str(),
                                    body.c_str(), 0, "A", "xjson_dir");
    LOG_TRACE("reg=%i, ev_id=<%llu>", reg, ull(ev_id));
    w->result = WRITE_NO_FOLDER;
    if (status == "access_denied") {
      w->result = WRITE_DENIED;
      LOG_ERROR("ACCESS DENIED! (%s)", w->path.c_str());
      // Moves the local folder away while the request is still being handled, so afterwards
      // full_path may no longer exist. The caller learns only that no id came back.
      move_to_saved_files(r, w);
    }
  }
  return HTTP_REPLY_DONE;
}

// Returns the parent parameters for items inside the new folder, or nullopt when it was not made.
// may_pass is written only for a failure that may pass, so the caller has to zero it first, as
// create_remote_path does.
std::optional<std::string> create_remote_dir(Account& a, db_env* db, const std::string& name,
                                             const std::string& parent_params, const std::string& folder_path,
                                             int* may_pass) {
  std::string path = folder_path;
  // Drops one trailing slash but keeps a bare "/", so that records, notices and the saved-files
  // comparison see the same form of the path.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  LOG_TRACE("CREATE_DIR '%s' in '%s' (path=%s)", name.c_str(), parent_params.c_str(), path.c_str());
  remote_write w;
  w.path = path;
  w.full_path = write_root(a) + path;
  w.is_dir = 1;
  w.files_db = db;
  w.account = &a;
  uint64_t mt = 0;
  int64_t size = 0;
  get_mtime_size(w.full_path.c_str(), &mt, &size);
  // Without a modification time the check is skipped and the request goes out. When it stops the
  // request, may_pass is left as it was, so the caller sees a lasting failure.
  if (mt != 0 && has_fatal_upload_errors(path.c_str(), mt) != 0) {
    LOG_TRACE("Will not retry create (%s) mt=%llu", path.c_str(), ull(mt));
    if (a.mode == 0) ShellNotify(w.full_path, 'E', 26);
    return std::nullopt;
  }
  w.original_ts = mt;

  std::string session, token;
  login(HTTP_SLOT_SYNC, a, session);
  get_token_sid(HTTP_SLOT_SYNC, a, session, token);
  const std::string st = get_account_setting(a.server, a.login, "st");
  const std::string bi = get_account_setting(a.server, a.login, "bi");
  const std::string si = get_account_setting(a.server, a.login, "si");
  std::string body = "storageId=" + url_encode(st) + "&name=" + url_encode(name) +
                     "&inRoot=" + (parent_params.empty() ? "true" : "false") +
                     "&update=false&storageExtra%5BiblockId%5D=" + url_encode(bi) +
                     "&storageExtra%5BsectionId%5D=" + url_encode(si);
  // Matches only the whole path: a folder of the same name deeper in the tree is made as an
  // ordinary one.
  if (path == saved_files_path()) body += "&directoryType=saved_files";
  body += parent_params;
  LOG_TRACE("CREATE_DIR_CMD=%s\n", body.c_str());
  const std::string url = "http" + get_https_suffix(a.server, a.login, "s") + "://" + a.server +
                          "/desktop_app/storage.php?action=Directory&token_sid=" + url_encode(token);
  std::string reply;
  const int rc = http_get(HTTP_SLOT_SYNC, url.c_str(), &a, body.c_str(), body.size(), nullptr, xjson_dir,
                          zv_protocol_error_handler, nullptr, nullptr, 0, 0, &reply, 70000, &w);
  w.request = nullptr;  // it ended with the call
  LOG_TRACE("d_res=%s  DID=%s", reply.c_str(), w.reply_id.c_str());
  // An id alone is not enough: a reply that has one but also contains this exact error text counts
  // as failed, although xjson_dir has already recorded the item.
  if (rc != 0 || w.reply_id.empty() || reply.find("\"status\":\"error\"") != std::string::npos) {
    LOG_TRACE("Create dir error");
    // No answer, or one that asks to come back later: nothing was refused.
    const int pass = rc != 0 && transfer_failure_may_pass(rc) ? rc : (rc == 0 && !w.answered ? WRITE_RETRY : 0);
    if (pass != 0) LOG_TRACE("Folder (%s) not made, may pass (%i)", path.c_str(), pass);
    if (may_pass && pass != 0) *may_pass = pass;
    ojson notice;
    notice["size"] = 0;
    notice["originalTimestamp"] = std::to_string(now_sec() * 1000);
    notice["createdBy"] = std::to_string(a.user_id.load());
    notice["modifiedBy"] = std::to_string(a.user_id.load());
    notice["path"] = path;
    notice["name"] = path_basename(path.c_str());
    notice["isNew"] = true;
    NotifyDirCreateError(a.server, path, json(notice), 0, reply);
    return std::nullopt;
  }
  LOG_TRACE("Created RDIR [%s] %s", w.reply_id.c_str(), name.c_str());
  return w.new_parent_params;
}

// Works in two passes: upwards to the nearest folder with a usable record, then downwards making
// what is missing. The result places an item directly inside path. On the first failure it returns
// nullopt, and the folders made before that stay on the portal.
std::optional<std::string> create_remote_path(Account& a, db_env* db, const std::string& path, int* may_pass) {
  if (may_pass) *may_pass = 0;
  LOG_TRACE("CREATE_REMOTE_PATH: %s", path.c_str());
  const std::string full = path + kDummyName;
  std::string level_path = full;
  std::string found_path;
  level_info found;
  int found_level = -1;
  // For "/a/b" the walk starts from "/a/b/dummy.txt", so level 0 is "/a/b" and level 1 is "/a".
  // found_level 0 therefore means the target itself is known and no request is needed.
  for (int level = 0;; ++level) {
    level_path = path_dirname(level_path.c_str());
    if (level_path.empty()) break;
    const level_info info = look_up_level(db, level_path);
    LOG_TRACE("%i: dirname=%s [%s] %s", level, level_path.c_str(), info.id.c_str(), info.cmd_params.c_str());
    if (info.found && info.id.size() >= kMinFolderId && info.cmd_params.size() >= kMinFolderParams) {
      found = info;
      found_path = level_path;
      found_level = level;
      break;
    }
    if (level_path.size() <= 1) break;
  }
  LOG_TRACE("ID=[%s], CMD_PARAMS=[%s]", found.id.c_str(), found.cmd_params.c_str());

  std::string params;
  size_t rest_start = 0;
  if (found_level >= 0) {
    params = known_parent_params(found.id, found_path);
    // Skips the found folder and the slash after it: with "/a" found, the rest of "/a/b/dummy.txt"
    // starts at index 3, the "b".
    rest_start = found_path.size() + 1;
    if (found_level == 0) {
      LOG_TRACE("Target folder already exists [%s](%s)", found.id.c_str(), path.c_str());
      if (found.remote_version == 0 && found.local_version == 0)
        mark_db_item_as_synced(db, path, MARK_AFTER_UPLOAD, nullptr);
      return params;
    }
  }
  const std::string rest = full.substr(rest_start);
  if (!path_dirname(rest.c_str()).empty())
    LOG_TRACE("Create '%s' in [%s] %s (%s)\r\n", path_dirname(rest.c_str()).c_str(), found.id.c_str(),
              found_path.c_str(), found.cmd_params.c_str());
  // From the top down: each folder under its full path, in the folder made
  // (or found) before it. The last segment is the dummy name.
  std::string segment;
  // With "/a" found and "/a/b/c" wanted, the slash at index 4 makes "b" as "/a/b" and the one at
  // index 6 makes "c" as "/a/b/c", using the parameters returned for "b".
  for (size_t i = rest_start; i < full.size(); ++i) {
    if (full[i] != '/') {
      segment += full[i];
      continue;
    }
    // Passes over the leading slash when nothing was found and the scan starts at 0, and over
    // doubled slashes.
    if (segment.empty()) continue;
    std::optional<std::string> made = create_remote_dir(a, db, segment, params, full.substr(0, i), may_pass);
    // A deeper folder cannot be placed without its parent's parameters, so the walk stops;
    // may_pass already holds what create_remote_dir reported.
    if (!made) return std::nullopt;
    params = std::move(*made);
    segment.clear();
  }
  // Empty when no folder was found and path held no segment to make; rename_remote_item treats
  // that like a failure.
  return params;
}
