// sync_up: the up-sync, which carries local changes to the portal.
//
// The directory watcher and the scans queue rows in the local event queue
// (fs_event2_db.h); the up-sync task (SyncUpTask) walks the queued rows pass
// after pass, in ev_id order: once right after its start-up, then every 5 s
// (its endpoint fendo_sync_up_ipc's receive time-out) or when a datagram
// wakes it. events_iterator1 judges one row and uploads (upload), deletes
// on the portal (sync_up::delete_remote), hands a move to the up-sync
// rename, or writes why nothing is to be done.
//
// Row states: processed NULL = pending, walked again next pass; 1 =
// finished; 0 = finished without the change being carried out. ior 2 = the
// item is gone or not on the portal; above 3 (but 5, a folder above that
// could not be made) = a failure that blocks the same version of the file
// (same path and modification time) from being tried again. Only a
// failure that may pass (no reply, transport failure, the portal's 5xx or
// 429, a try-again answer) leaves a row pending, and its item then waits
// a back-off of its own (doubling, at most an hour, ended by a new change
// of the item) while every other item goes on; a change the portal refuses
// for good finishes its row with the reason.
//
// Threads: everything here runs on the up-sync thread, except
// SyncUpTaskStop and the uploads of plain files, which the walk hands to
// its senders (sync_up_send.h, registry "upload_connections"; a later row
// of the same item, or of a folder above or an item below it, waits for
// them). upload_busy counts the walk while it handles a row and each
// sender while it uploads; the walk and the senders wait while pull_busy
// is set (a pull pass runs).
#pragma once
#include <cstdint>
#include <string>

#include "fs_event2_db.h"
#include "sdb.h"

struct Account;
struct file_info;
struct scan_context;
struct task_record;

// Waits of the task (through the clock seam).
constexpr uint64_t SYNC_UP_START_WAIT_MS = 5000;
constexpr uint64_t SYNC_UP_VERSION_WAIT_MS = 5000;  // + 1,000 per try
constexpr uint64_t SYNC_UP_SNAPSHOT_WAIT_MS = 1000;
constexpr uint64_t SYNC_UP_EXIT_WAIT_MS = 20000;
constexpr uint64_t SYNC_UP_PULL_POLL_MS = 100;

// Rules of the walk.
constexpr uint64_t SYNC_UP_SETTLE_MS = 2000;        // rows of scans wait this long after queued
constexpr uint64_t SYNC_UP_DELETE_SETTLE_MS = 100;  // deletes wait this long for a move's second half
constexpr uint64_t SYNC_UP_ECHO_MS = 3000;          // an own rename or delete comes back within this
constexpr uint64_t SYNC_UP_DELETE_ECHO_MS = 4999;   // an own local delete comes back within this
constexpr size_t SYNC_UP_ID_SIZE = 100;

// --- the task ----------------------------------------------------------------

// The run callback (the record's context is the Account): start-up waits,
// the pass loop, then a pause before the thread ends.
void SyncUpTask(task_record* record);
// Logs "SYNC_UP task CANCELED" (status -89) or "... STOPPED".
void SyncUpTaskStop(void* context, int32_t status);
// Passes until "stop" or shutdown: 1.
int sync_up_loop(Account& account);
// Tests only: the first port of the endpoint's range (0 = any free port; a
// negative value restores the fixed base).
void set_sync_up_endpoint_base(int base_port);
// The up-sync's files database (the process's one record, db_open).
db_env* sync_up_db(Account& account);
// Tests only: forgets the items' waits after failed tries.
void sync_up_backoff_clear();

// --- the walk ------------------------------------------------------------------

// One queued row (ev may have its version and ior changed): 0 to go on
// with the walk (also after a failure that may pass: the row stays
// pending); 1 while paused or stopping.
int events_iterator1(uint64_t index, fs_event& ev, Account& account);

namespace sync_up {
// The up-sync rename of a RENAME_FROM row (its path is the new path, its
// param the old one); R, L and remote_record are the new path's record
// parts (null when missing). The result of its upload, else 0; a failure
// that may pass is noted (note_transient) and leaves the row pending.
int rename(fs_event& ev, Account& account, const std::string& path, const std::string& full_path,
           const file_info* R, const file_info* L, const std::string* remote_record);
// The delete step: carries a local delete to the portal and finishes the
// row. 0 (row finished: deleted, not on the portal, echo of our own delete,
// or refused for good with the answer as its ior), or the portal delete's
// failure that may pass (no reply 5, try again 11), which leaves the row
// pending (noted with note_transient). remote_info null: the item never
// reached the portal.
int delete_remote(fs_event& ev, Account& account, db_env* db, const std::string& path, const file_info* remote_info,
                  const std::string* remote_record);
// One entry of scan_dir's walk (is_dir 1 for a folder): a row of source
// 'S' unless the portal holds the entry as it is or it must not go up.
void ed_add_item(int is_dir, const std::string& full_path, scan_context* ctx);
// An excluded name, an office application's lock file or a short 8.3
// alias never goes to the portal: the row is finished as "target_ignored"
// (by the writer `by`), the desktop application is told and the file gets
// the shell letter. True when the name was refused so.
bool refuse_by_name_rules(Account& account, int api, uint64_t ev_id, const std::string& path,
                          const std::string& full_path, const char* by, char letter);
// A failure that may pass (no reply, a 5xx or 429, a folder not made
// because of them, try again): the row stays pending and its item waits
// its back-off (sync_backoff.h) while the walk goes on with other items.
void note_transient(const std::string& path, int code);
// The upload of a row the walk decided to send: on one of the walk's
// senders when it runs them and the item is a plain file in a folder the
// portal holds (sync_up_send.h), else at once on this thread. judged: the
// item's record as the walk read it (empty: none); a sender that finds
// another one (a pull stored a change of the item meanwhile) sends
// nothing and leaves the row for the walk to judge again.
void upload_row(Account& account, db_env* db, const std::string& path, const std::string& full_path,
                uint64_t ev_id, const std::string& judged);
// A symbolic link, or an item reached through one, is never followed nor
// sent: the link is reported once (scan_link_once) and the row finished
// as "symlink". True when the path was refused so.
bool refuse_link(Account& account, db_env* db, uint64_t ev_id, const std::string& path, const std::string& full_path);
}  // namespace sync_up

// --- upload dispatch and folder scan ----------------------------------------------

// One item to the portal after the name rules and the earlier fatal
// failures: the result of the write, 0 when a rule refused it.
int upload(Account& account, db_env* db, const std::string& path, const std::string& full_path, uint64_t ev_id);
// A local item the down-sync keeps although the portal deleted it (it
// changed here since its record): its record is marked restored, so that
// the portal's delete is not tried here again, and a file is queued once
// for the up-sync, which sends it as a new item.
void keep_local_edit(Account& account, db_env* db, const std::string& rel_path, const std::string& place,
                     bool is_dir);
// Queues a row of source 'S' for everything below the folder that the
// portal does not hold as it is. 0.
int scan_dir(Account& account, const std::string& full_path);
// A name with characters the portal refuses: the desktop application gets
// the denial record. 0.
int notify_forbidden_name(Account& account, const std::string& path, const std::string& full_path);
