// upload: every write to the portal. One chain, called by everything that
// changes the drive (up-sync, renames, the drive's close, the pub mode):
//
//   upload_file            one local item: folders are created, files are
//                          sent in parts (Upload) and committed
//   create_remote_path     the server folders above an item, created from
//                          the top down; gives the parent parameters
//   update_remote_item     the commit of a write record (Update for a file,
//                          Directory for a folder); xjson_update reads the
//                          portal's answer and acts on it
//   update_db_and_xattr    the records after an accepted write
//   rename_remote_item     a rename or move of a known item (Update or
//                          Directory with its new name and parent; the
//                          new parent folder is made first)
//   move_to_saved_files    a refused item moved to the saved-files folder
//   conflict, rename_conflicting_copy, find_same_names
//                          the local copy kept aside when the portal holds
//                          another version or refuses the name
//
// What callers get back (write results):
//   0   the portal accepted the write (or there was nothing to send: a
//       folder or an unchanged file already on the portal)
//   2   the local item does not exist, or waits for its parent's rename or
//       for its own (the portal moved it, the down-sync has yet to move it)
//   5   a server folder is missing and could not be created
//   11  try again later (file busy or changing, no token, a retry asked)
//   13  refused: read-only file, access denied (the item then moved to the
//       saved-files folder), or a refusal without a known reason (the
//       record then carries the marker "W", or "RSYM" below a link)
//   16  conflict: the portal holds another version; the local file is kept
//       as a conflict copy before the portal's version comes down (no
//       copy, nothing comes down)
//   17  the name was refused for a letter-case twin on the portal; the
//       local file was kept as a conflict copy
//   22  error  28 no space  36 locked on the server
//   40  a symbolic link, or an item below one: never followed, never sent
//   any other value: the transport code or HTTP status of the request,
//   passed through unchanged (42 aborted: pause, shutdown, file changed).
// A result is 0 only when the portal's reply said so. No reply, or a reply
// without a status, is never taken for an accepted write.
//
// Invariants:
// - Everything a write learns (new id, version, etag, folder parameters)
//   lives in its remote_write and its result, never in shared variables:
//   any number of writes may run at once on different threads (each on
//   its own HTTP slot 1 handle).
// - A local file is replaced by the portal's version only after it was
//   renamed to its conflict copy; when that rename fails nothing is
//   overwritten and the item stays pending.
// - A refused item is moved, never deleted; a name that exists is never
//   overwritten by a move.
// - Folders are reused on the portal by their exact name only: on this
//   file system "/Docs" and "/docs" are two folders, so a letter-case twin
//   on the portal is not taken for the asked folder (the portal then
//   refuses the new one and the write answers 5).
// - Notices to the desktop application are built with the JSON writer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "file_info_db.h"
#include "http.h"
#include "sdb.h"
#include "snapshot_item.h"

struct Account;

// Write results besides 0 and the pass-through codes.
constexpr int WRITE_NOT_FOUND = 2;
constexpr int WRITE_NO_FOLDER = 5;
constexpr int WRITE_RETRY = 11;
constexpr int WRITE_DENIED = 13;
constexpr int WRITE_CONFLICT = 16;
constexpr int WRITE_CASE_TWIN = 17;
constexpr int WRITE_ERROR = 22;
constexpr int WRITE_NO_SPACE = 28;
constexpr int WRITE_LOCKED = 36;
constexpr int WRITE_LINK = 40;  // a symbolic link, or an item below one: never followed, never sent

constexpr uint64_t UPLOAD_TOKEN_BUFFER = 100000;
constexpr size_t PUB_REPLY_BUFFER = 300000;
constexpr uint64_t ACCESS_DENIED_WAIT_MS = 1000;

// One write to the portal: the commit of an upload, a folder creation, a
// rename or a move. Owned by the caller of update_remote_item.
struct remote_write {
  std::string path;          // record path, "/"-prefixed
  std::string full_path;     // the local item
  std::string upload_token;  // the last part's token; empty for renames and folders
  std::string known_etag;    // etag of the server version the write is based on
  std::string content_md5;   // MD5 of the bytes sent, when they were hashed (else empty)
  bool restore_attempt = false;  // the body was built for a restore
  uint64_t size = 0;
  uint64_t original_ts = 0;   // ms, sent as originalTimestamp
  uint64_t base_version = 0;  // server version the write is based on
  // The caller named the base (and its etag): only that etag on the
  // portal makes the write the item's; no etag, no claim.
  bool base_fixed = false;
  std::string cmd_params;     // the item's command parameters, or empty
  std::string parent_params;  // places the item in its server folder; cleared by update_remote_item
  uint8_t restore = 0;
  uint8_t is_dir = 0;
  db_env* files_db = nullptr;
  Account* account = nullptr;
  std::string old_path;  // previous path of a rename or move, or empty
  // A move of a file whose content on the portal is newer than the disk's:
  // the reply is the portal's state only (as a pull's), no echo of an own
  // upload, so the down-sync brings that content.
  bool content_behind = false;

  // Filled by the reply handlers.
  http_request* request = nullptr;  // during the request only
  bool answered = false;       // the reply carried a status that was acted on
  bool accepted = false;       // the portal answered "success": the reply's item is recorded
  int result = 0;
  int transport_result = 0;    // the request's own failure, 0 when it went through
  uint64_t reply_version = 0;  // "version" of the reply
  std::string reply_id;        // "id" of the reply
  std::string reply_etag;      // "etag" of the reply
  std::string new_parent_params;  // xjson_dir: parameters of the created folder
};

// The folder the write chain's local full paths lie in: the synchronised
// folder, or the drive's cache folder.
const std::string& write_root(const Account& account);

// --- upload (one item) --------------------------------------------------------

// The portal version a change of a file's content was based on (the
// drive's unsent copies carry theirs). version 0: the change made a new
// item, which never takes the place of another item on the portal.
struct write_base {
  uint64_t version = 0;
  std::string etag;
};

// Sends one local item. path: record path; full_path: the local item, or
// null for the synchronised folder's own. reply_buf (may be null) receives
// the item's id on success. out_error: the chunk transfer's code or the
// commit's transport result; out_version: the version of the commit's reply.
// base (may be null: the record's remote version): the commit names it, so
// a portal that moved on answers a conflict (16, the local file kept as a
// conflict copy) instead of taking the bytes over the newer version.
// sent (may be null): true only when the portal accepted content this call
// sent (false when the portal held it already, or on any failure).
int upload_file(Account& account, db_env* db, const char* path, const char* full_path, std::string* reply_buf,
                size_t reply_size, int* out_error, uint64_t* out_version, const write_base* base = nullptr,
                bool* sent = nullptr);
// The command parameters of an item with another version named.
std::string cmd_params_with_version(const std::string& cmd_params, uint64_t version);
// Reply handler of every Upload part (user data: the remote_write): the next
// token into token_buf, or token_buf emptied to end the transfer.
int32_t xjson_upload(http_request* request, std::string* token_buf, size_t token_size, void* user_data);

// --- commit -------------------------------------------------------------------

// Builds and sends the Update or Directory request of the write.
// remote_record, R and L: the item's record parts, when known.
int update_remote_item(Account& account, remote_write* w, const std::string* remote_record, const file_info* R,
                       const file_info* L, std::string* reply_buf, size_t reply_size);
// Reply handler of the commit (user data: the remote_write).
int32_t xjson_update(http_request* request, std::string* reply_buf, size_t reply_size, void* user_data);
// Records the reply's item as the portal's state, into the remote part
// only (as a pull would): the local part keeps saying what is here.
void record_server_state(const nlohmann::json& reply, remote_write* w, const char* tag);
// The request bodies (pure).
std::string update_new_item_body(const std::string& st, const std::string& name, uint64_t ots,
                                 const std::string& token, const std::string& bi, const std::string& si, bool in_root);
std::string update_existing_item_body(const std::string& name, uint64_t ots, const std::string& token, bool in_root,
                                      const std::string& cmd_params);
// Cuts a body before a second "extra%5Bid%5D=" (the same key sent twice).
void cut_duplicate_extra_id(std::string& body);
// The notice text of a commit that got no reply.
std::string transport_failure_text(int code, const std::string& url, const std::string& reply);

// --- records after an accepted write --------------------------------------------

// Item callback of the reply's item (item.context: the remote_write).
int update_db_and_xattr(const snapshot_item& item);
// The same item under another path linked to its id.
int update_snapshot_db_item_fe(db_env* db, const snapshot_item& item, std::string_view other_path,
                               const remote_write* w);

// --- renames and moves ------------------------------------------------------------

// The reply buffer size callers hand to rename_remote_item.
constexpr size_t RENAME_REPLY_SIZE = 100;
constexpr uint64_t RENAME_SETTLE_MS = 1000;  // after each rename request

// Carries a local rename or move of old_path to new_path to the portal.
// full_path: the item's local path (null or empty: the root + new_path);
// expected_id: the id the caller knows the item by, or null.
//   the result of update_remote_item: the request was sent; the portal
//       accepted the move only when it is 0 and reply_buf holds the id
//       (a rename answered "error" is 0 with no id: not carried out)
//   5   the new parent folder could not be made on the portal: nothing sent
//   the result of upload_file: the portal never had the item (its record
//       has no command parameters); it was uploaded under new_path instead
//   0   old_path has no complete record: nothing sent, reply_buf untouched
//   22  a path that is no record path
// The records move (old_path and everything below it marked renamed on
// both sides) only when the portal accepted the move; otherwise they stay
// as they were. out_transport and out_version (may be null) are set after
// a sent request: its transport failure (0 when it went through; then the
// move is worth trying again) and the reply's version.
int rename_remote_item(Account& account, db_env* db, const std::string& old_path, const std::string& new_path,
                       const char* full_path, const char* expected_id, int is_dir, std::string* reply_buf,
                       size_t reply_size, int* out_transport, uint64_t* out_version);

// --- folders ------------------------------------------------------------------

// The parent parameters for items inside the folder path (made on the portal
// with its missing parents); nullopt when a folder cannot be made. may_pass
// (may be null) receives the failure that may pass (transfer_failure_may_pass:
// no reply, 5xx, 429, a reply without a status) that kept a folder from
// being made, 0 for a refusal.
std::optional<std::string> create_remote_path(Account& account, db_env* db, const std::string& path,
                                              int* may_pass = nullptr);
// Creates one folder (path: its record path) in the folder the parent
// parameters name (empty: the root). Its own parameters, or nullopt.
std::optional<std::string> create_remote_dir(Account& account, db_env* db, const std::string& name,
                                             const std::string& parent_params, const std::string& path,
                                             int* may_pass = nullptr);
// Reply handler of Directory (user data: the remote_write).
int32_t xjson_dir(http_request* request, std::string* reply_buf, size_t reply_size, void* user_data);
// Parent parameters of a folder the files database knows (id, its path).
std::string known_parent_params(const std::string& id, const std::string& folder_path);
// Parent parameters of a folder just created (the Directory reply).
std::string new_parent_params(const nlohmann::json& reply);
// "/" + the name of the saved-files folder in the user's language.
std::string saved_files_path();

// --- refused writes -----------------------------------------------------------

// Moves the refused item below the saved-files folder of the root: 0 when
// moved or merged (or the move failed once the folder existed), 2 when that
// folder could not be made and the item was made read-only instead.
int move_to_saved_files(http_request* request, remote_write* w);

// --- conflict copies ------------------------------------------------------------

// The conflict copy's full path of a file: the user's piece of
// copy_name_piece (download.h) before the extension,
// or the piece and ".conflict" without one. A name that already carries the
// piece gets a numbered free name instead ("x (Ann) (2).txt").
std::string conflict_copy_name(const Account& account, const std::string& full_path);
// Renames the file to its conflict copy (copy_path receives it): 0 when
// renamed, else the rename's error. Nothing is ever overwritten.
int rename_conflicting_copy(Account& account, const std::string& full_path, std::string* copy_path);
// The write conflicts with another version on the portal: the local file
// becomes a conflict copy, the portal's version comes down.
void conflict(http_request* request, const nlohmann::json& reply, std::string* reply_buf, size_t reply_size,
              remote_write* w);
// The portal's version of the written file comes down after its local
// content went to the conflict copy: the download's result. When it fails
// the path stays empty and waits (wait_for_portal_version).
int fetch_after_copy(remote_write* w, std::string* buf, size_t buf_size);
// The record of a path whose local content was moved aside: its local part
// names no version, so the down-sync fetches the portal's version on a
// later pass, and nothing takes the empty path for a local delete.
void wait_for_portal_version(db_env* db, const std::string& path);
// Walk callback for a name refused for a letter-case twin (lower_path: the
// written path in lower case). Always 0.
int find_same_names(db_env* db, std::string_view row_path, std::string_view row_value, remote_write* w,
                    const std::string& lower_path);
// The request's reply body after a byte-order mark.
std::string reply_text(const http_request* request);
// True when the nearest symbolic link among the folders between the root
// (the root itself not counted: the synchronised folder may be a link) and
// the item leads to an existing folder, or its target cannot be read.
bool is_under_symlink(const std::string& root, const std::string& full_path);
