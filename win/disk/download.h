// download: bringing one drive item from the portal to its local path.
//
// download_file decides from the item's record, the local file, its
// metadata stream and the local event queue whether a transfer is needed;
// most calls end in a skip rule that only refreshes the record and the
// stream. A transfer goes into a hidden temporary file beside the target
// ("<dir>/.<name>.<version>.part": same folder, so the final rename is
// atomic and nothing is written outside the synchronised folder), resumed
// with a Range request when a partial one exists. download_ok (the reply
// handler) puts the finished file in place, keeping unsynced local content
// under a backup name. Folders are made (or linked) instead of fetched.
//
// Invariants:
// - A record path becomes a local path only when is_safe_record_path holds.
// - The temporary file only ever holds a prefix of the portal's file: a
//   resume appends only a 206 reply whose Content-Range starts at the
//   partial length; a 200 reply replaces the partial bytes; anything else
//   written by a failed attempt is cut off again; a 416 or a range the
//   portal does not honour discards the file and the transfer starts over
//   once from zero.
// - The file is placed only when its size is the record's size, and the
//   record is marked synced only after it was placed (or found equal).
//   A failed rename leaves the item pending.
// - A local file whose content was never synced is renamed to a free backup
//   name before it is replaced; no backup, no replace. An older backup is
//   never thrown away.
// - A local folder is moved to the trash only when nothing inside it holds
//   unsynced content.
//
// Everything runs on the caller's thread (HTTP slot 1) and takes no lock of
// its own.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "auth.h"
#include "file_info_db.h"
#include "http.h"
#include "sdb.h"

struct Account;

// One download request; lives on download_file's stack. The dl_target base
// (temporary file, its path, the resume offset) is what the protocol error
// handler uses when an error body went into the file.
struct dl_status : dl_target {
  std::string rel_path;     // record path, leading "/"
  std::string local_path;   // target on disk; empty: into memory
  std::string locking_app;  // program holding the file when a rename failed
  std::string id;
  std::string etag;
  uint64_t version = 0;  // remote version and revision when the call began
  uint64_t revision = 0;
  // The remote record the call began with: the mark after placing names
  // this version even when the pull stored a newer one meanwhile.
  std::optional<file_info> placed;
  item_strings placed_strings;
  // The moment before the body took the target's name: the record's stamp
  // is read after the rename, and a write that came in between must still
  // be a change to the up-sync (its hash is then known_md5's).
  uint64_t placed_ms = 0;
  // The body got its times before it took the target's name: setting them
  // again after the rename would hide a write made in between.
  bool times_placed = false;
  uint64_t size = 0;
  uint64_t ots = 0;   // remote originalTimestamp, ms
  uint64_t ots2 = 0;  // the record's second timestamp (used when ots is 0)
  uint32_t created_by = 0;
  uint32_t modified_by = 0;
  // The temporary file was complete before the call: placed without a
  // request (temp_file stays null).
  bool skip_download = false;
  // The body was fetched ahead (download_prefetch.h) and is complete: placed
  // as a download that just ended (temp_file stays null).
  bool prefetched = false;
  // The MD5 of the body being placed, lower-case hex: known already (a body
  // checked against its etag), or taken before the rename for a small one;
  // else empty.
  std::string known_md5;
  db_env* files_db = nullptr;
  // The record as download_file read it, and when: the placing's later
  // looks at it read it again only when it may have changed since.
  item_parts record;
  db_read_mark record_mark;
  int32_t status = 0;  // placing result: 0, 22 bad reply or size, else the rename error
  Account* account = nullptr;
  uint64_t range_length = 0;  // bytes requested; 0 = to the end
  uint64_t range_end = 0;
  uint8_t is_dir = 0;
  std::string cmd_params;  // body of the Download request
  uint64_t started_ms = 0;
  // Set by the reply check: the reply did not continue the partial file.
  bool restart = false;
  // The reply was longer or shorter than the record's size.
  bool size_failed = false;
  // A JSON reply instead of the file settled the record (not found, access
  // denied, error): the call is done, whatever status says.
  bool settled = false;
};

// Waits of an item whose download failed (sync_backoff.h): the first,
// doubled after every further failure, at most an hour.
// Whether the download of the record path's version still waits after
// failed tries (*left_ms: how long). A new version waits for nothing.
bool dl_backoff_waiting(const std::string& rel_path, uint64_t version, uint64_t* left_ms);
// Notes a download's result: 0 ends the waits of the path, anything else
// makes the next try wait longer.
void dl_backoff_note(const std::string& rel_path, uint64_t version, int result);

// The temporary file of a target: "<dir>/.<name>.<version>.part".
std::string dl_temp_path(const std::string& target, uint64_t version);
// The Download request's error handler: the session rules, then only a
// body that continues the temporary file stays (a resend asks for the rest).
bool dl_error_handler(http_request* request, std::string* reply_buf, size_t reply_size, dl_status* st);
// Whether an etag has the form of an MD5 (32 hex digits): the content's
// hash, as the portal gives it.
bool dl_etag_is_md5(const std::string& etag);
// Whether a hex MD5 is the one the etag names (letter case aside).
bool dl_md5_matches(const std::string& md5, const std::string& etag);
// The URL of a Download request on the slot (logged in, with the storage
// token); session and token receive what it used.
std::string dl_request_url(uint32_t slot, Account& account, std::string& session, std::string& token);
// Whether a file name (no folder) has the form of such a temporary file.
bool dl_is_temp_name(std::string_view name);
// Whether a file name (no folder) is any partial download of ours:
// "." + name (+ "." + version) + ".part".
bool dl_is_partial_name(std::string_view name);

// Deletes the partial temporary files that other versions of the target
// left beside it (a download cut short while the portal moved on or deleted
// the item). Once the target holds a version, or is gone, they can never be
// resumed (a resume needs the same version) and nothing else would ever
// remove them. keep_version 0 keeps none.
void remove_stale_temps(const std::string& target, uint64_t keep_version);
// While it lives (a down-sync pass), remove_stale_temps on the calling
// thread lists each folder once and keeps what it found; outside, every
// call lists the folder. Nested scopes share the outermost one's listings.
class dl_listing_scope {
 public:
  dl_listing_scope();
  ~dl_listing_scope();
  dl_listing_scope(const dl_listing_scope&) = delete;
  dl_listing_scope& operator=(const dl_listing_scope&) = delete;

 private:
  bool owner_ = false;
};

// What a reply does to a partial temporary file of offset bytes.
enum class dl_resume {
  append,   // 206 starting at offset (or 200 with nothing partial): keep
  replace,  // 200 with a partial file: the body is the whole file
  refuse,   // 206 starting elsewhere or without Content-Range: start over
};
dl_resume dl_resume_check(int http_status, int64_t range_start, uint64_t offset);

// Result: 0 done or skipped, 2 nothing to download, 12 out of memory, 22 a
// record path that cannot be a local path or a reply of another size than
// the record's (HTTP_RESULT_TOO_LARGE when longer; nothing of it is kept),
// else the request's result (a transfer error or HTTP status), the placing
// error, or a file-creation error.
// moved_aside: the caller has just renamed the local file to a conflict
// copy, so the portal's version comes down even when it is the echo of an
// own upload. stale_copy: the drive found that its cached copy holds an
// older version than the portal's and nothing of its own: a copy time
// later than the portal's is no reason to keep it (a newer version may
// carry an older time).
int download_file(Account& account, db_env* db, const char* rel_path, const char* local_path, std::string* reply_buf,
                  size_t reply_size, bool moved_aside = false, bool stale_copy = false);

// --- placing (reply handler) -----------------------------------------------

// 0 handled (placed, kept, skipped, or failed with st->status set), 4 the
// session was renewed and the request must be sent again.
int32_t download_ok(http_request* request, std::string* reply_buf, size_t reply_size, dl_status* st);
// The backup name of a target: base + " (" + user name + ")" + extension, or
// base + "_" + login[@host] + extension; ".bak" when the name has no
// extension. The inserted name never carries a path separator or control
// character. 0, or 22 when the result would pass 100,000 bytes.
int backup_file_name(const Account& account, const std::string& target, std::string* out);
// Where a name's extension starts: the last "." of its last component, or
// npos when that component has none.
size_t extension_pos(const std::string& path);
// The text a backup or conflict copy's name carries: " (" + user name + ")"
// from "/.userInfo", else "_" + login (+ "@" + host when the login has
// none); never a path separator or control character.
std::string copy_name_piece(const Account& account);
// The first name of the backup row that nothing occupies: the name itself,
// then base + " (2)" + extension, ... Empty when none of 1000 is free.
std::string free_backup_name(const std::string& backup);
// True when the item was deleted on the portal during the download; the
// temporary file is then gone and the deletion reported.
bool check_delete(http_request* request, dl_status* st);
// --- folders ------------------------------------------------------------------

// 0 created or present, 183 a file stands where the folder belongs, else
// the creation error.
int create_local_directory(db_env* db, const std::string& rel_path, const std::string& local_path);
// Moves the local folder of the record path to the trash unless something
// inside holds unsynced content or is open elsewhere (local_guard). 0, 145
// when unsynced content was found, 32 when a file inside is open (nothing
// moved), 87 for a path that is no folder below the root, else
// the trash's error. Failures are reported to the desktop application.
int delete_local_directory(Account& account, const std::string& rel_path);
// Callback of the ids walk for a folder link: links st's item to the
// linked folder at path. 0 or an error.
int create_local_symlink_iterator(db_env* db, const std::string& path, dl_status* st);
// The folder branch of download_file (remote side a folder, local path
// given).
int download_dir(dl_status* st, const item_parts& parts, const item_strings& remote);

// --- metadata stream -----------------------------------------------------------

// Whether the local item's metadata stream proves it is the portal's
// current version (always false in drive mode).
bool xattr_match(const Account& account, const char* local_path, const file_info& remote, const char* id,
                 const char* etag);
// Brings the stream, the times and the read-only attribute of the local
// item up to its record's remote side (no stream in drive mode); up to
// placed instead when the pull stored a newer version since the caller
// placed that one (as mark_db_item_as_synced). 0, 2 no record, 3 a part
// missing, else the stream writer's result.
// known_md5: the placed content's hash when the caller knows it;
// keep_times: the file's times stay as they are (a placing that gave the
// body its times before the rename, or a file the user saved).
int db_to_xattr(const Account& account, db_env* db, const std::string& rel_path, const std::string& local_path,
                const file_info* placed = nullptr, const item_strings* placed_strings = nullptr,
                const std::string* known_md5 = nullptr, bool keep_times = false);
// Gives a file the portal's time of a version (whole seconds); 0 or errno.
int dl_set_times(const std::string& path, uint64_t ots, uint64_t version);
// Marks the item synced as after a download, then refreshes it.
void dl_mark_and_refresh(const dl_status& st);
// Writes times and stream from the request's own values (the record changed
// while the download ran). 0 in drive mode, else the stream writer's result.
int dl_to_xattr(const Account& account, const dl_status& st);
