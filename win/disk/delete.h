// delete: deletes on either side. delete_remote carries a local delete to
// the portal (storage action Delete) and records the portal's answer in the
// files database and the local event queue; delete_local carries a portal
// delete to the synchronised folder through the trash.
//
// Invariants:
// - A delete is reported and recorded as done only after the portal's
//   recognised answer: a request that brought no usable reply (transport
//   failure, HTTP error after the retries, no JSON, no or unknown status)
//   changes no record, sends an error notice and returns DELETE_NO_REPLY,
//   so the caller's change stays pending.
// - delete_local never deletes permanently: the item goes to the trash, a
//   file only when it is not newer or of another size than the portal's
//   version, a folder only when nothing inside it holds content the engine
//   did not sync. The processed 'X' row that marks the delete as our own is
//   written only after the item is gone.
// - Record paths become local paths only when is_safe_record_path holds.
// - A portal delete takes only content this side had: a file whose portal
//   version the local side never took is not deleted (it comes down), and
//   a folder holding such a file keeps it (delete_only_seen). An
//   "old_version" answer with other content makes the delete yield the
//   same way instead of being sent again.
//
// Both run on the caller's thread (HTTP slot 1 for the request) and take no
// lock of their own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sdb.h"
#include "snapshot_item.h"

struct Account;
struct http_request;

// Results of delete_remote.
constexpr int DELETE_ECHO = 2;        // the echo of an own local delete: skipped
constexpr int DELETE_RETRY = 11;      // the portal has a newer version; record updated, call again
constexpr int DELETE_REFUSED = 13;    // not_found, denied or access_denied
constexpr int DELETE_ERROR = 22;      // the portal answered "error"
constexpr int DELETE_NO_REPLY = 5;    // no usable answer: nothing was recorded

// Echo rows younger than this make delete_remote skip (ms).
constexpr uint64_t DELETE_ECHO_MS = 4999;

// The context of one remote delete, on delete_remote's stack.
struct del_status {
  std::string rel_path;
  db_env* files_db = nullptr;
  http_request* request = nullptr;  // set by the reply handler
  std::string id;
  uint64_t ots = 0;      // remote originalTimestamp, ms
  uint64_t version = 0;  // remote version before the delete
  uint64_t size = 0;
  uint8_t is_dir = 0;
  std::optional<std::string> status_text;  // the reply's "status"
  int32_t result = 0;
  Account* account = nullptr;
  bool answered = false;  // a recognised status was handled
  bool yielded = false;   // the portal holds other content than this side had: not deleted
};

// 0 done or nothing to do, DELETE_ECHO, DELETE_RETRY, DELETE_REFUSED,
// DELETE_ERROR or DELETE_NO_REPLY. reply_buf (may be null) receives the
// reply's "id".
int delete_remote(Account& account, db_env* db, const char* rel_path, std::string* reply_buf, size_t reply_size);

// A folder deleted here holds versions on the portal this side never had:
// the folder stays (made again here), those come down, and everything
// below it that this side had is deleted on the portal item by item.
void delete_only_seen(Account& account, db_env* db, const std::string& folder);

// Reply handler of the Delete request: 0, or xjson_obj's answer (4: the
// session was renewed, send again).
int32_t xjson_delete(http_request* request, std::string* reply_buf, size_t reply_size, del_status* st);

// Item callback for the item of an "old_version" reply (context = the
// del_status): writes the portal's current state into the record.
int del_update_db(const snapshot_item& item);

// Stub: logs "***fixme" and answers false.
bool IsUnderSymlink(const char* path);

// 0 done or skipped (kept because changed locally, echo, already gone),
// otherwise the trash's error; 22 for a record path that cannot be a local
// path.
int delete_local(Account& account, db_env* db, const char* rel_path);
