// pull: the pull task. It keeps the files database's remote side in step
// with the portal: each pass posts the Snapshot action page by page from the
// highest version the database already knows, writes the pages' items
// (snapshot reader + update_snapshot_db_item) in transactions of whole
// pages, then wakes the down-sync with "remote_update" and rewrites the
// folder list. Between passes it waits on its endpoint fendo_pull_ipc for a
// word or the two-hour time-out.
//
// Invariants:
// - A page is stored whole or not at all, in one transaction with the
//   pages received just before it: a page is read when it arrives and its
//   items wait in memory until PULL_BATCH_ITEMS items or PULL_BATCH_MS of
//   pages have gathered, or the pass has no page left; the lock of the
//   files database is held only while they are written, never across a
//   request. When an item cannot be stored the transaction is rolled back
//   (nothing of its pages was written), max_version goes back to its value
//   before them and the pass ends there; when a reply is no snapshot page
//   (not JSON, an HTML page, an error status) the pages before it are
//   stored and the pass ends at the version they reached. The version
//   saved never passes an item that was not stored, so the next pass asks
//   for it again; pages received and not stored when the pass is cut short
//   (shutdown, kill) are asked for again the same way, since the version is
//   saved only when the pass ends. Such a page is never sent again within
//   the pass.
// - Only a real snapshot page without items and without a page state (an
//   empty last page) moves the saved version to "now".
// - The pull thread is the only writer of pull_busy, the pass counter and
//   the tick flag; pull_busy is cleared however a pass ends (also by an
//   exception), so readers waiting on it never wait forever.
// - Other tasks act on the pull only through request_pull (a datagram) and
//   wait_for_pull_cycle (polling the pass counter).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "http.h"
#include "platform/udp_socket.h"

struct Account;
struct db_env;

// Waits of the pull (through the clock seam).
constexpr uint64_t PULL_UPLOAD_WAIT_MS = 5000;  // a page waits this long for upload_busy to drop
constexpr uint64_t PULL_CYCLE_WAIT_MS = 10000;  // wait_for_pull_cycle's bound
constexpr uint64_t PULL_POLL_MS = 50;
// Pages wait to be stored together until this many items or this long
// since the first of them arrived (a slow portal's pages go one by one).
constexpr size_t PULL_BATCH_ITEMS = 5000;
constexpr uint64_t PULL_BATCH_MS = 1000;
// The page cache of the files database while a batch is stored (SQLite's
// 2 MB does not hold the pages a batch of PULL_BATCH_ITEMS records
// touches); SQLite's default again after it.
constexpr int PULL_BATCH_CACHE_KIB = 8192;
// Longest page state taken from the portal (the pass keeps it in 1000 bytes).
constexpr size_t PULL_PAGE_STATE_MAX = 999;
// "sync_now" announces an update only when the down-sync's last pass began
// longer ago than this.
constexpr uint64_t PULL_SYNC_NOW_QUIET_MS = 5000;

// The body of the pull thread (the daemon's runner logs its result). 0, or
// the error of the database open.
int PullTask(Account* account);
// The loop of passes; 0.
int pull_loop(Account* account, db_env* env);
// One pass on the connection slot: 1 = done (also when skipped), 0 = ended
// by shutdown. A numbered exception (124, else 106) leaves it when the page
// loop threw.
int get_snapshot(uint32_t slot, Account* account, const http_reply_handler& handler, db_env* env);
// Reply handler of every Snapshot page (user data = the db_env): 0 ends the
// request, 4 after a renewed session (sent again), the session check's
// other answers as they are.
int32_t update_snapshot_db(http_request* request, std::string* reply_buf, size_t reply_size, void* user_data);

// Asks for a pass: "lsvc" = "0" and "pull <seconds>" to fendo_pull_ipc.
// The send's result (0, or the port lookup error: nothing sent).
int request_pull(Account& account);
// The same for a change that comes in bursts (the drive's deletes of a
// tree): asked at once unless a pass was asked for less than
// PULL_BURST_MS ago (real time); then it is owed, and flush_owed_pull asks for it once
// the burst is over. True when asked now.
constexpr uint64_t PULL_BURST_MS = 2000;
bool request_pull_in_burst(Account& account);
void flush_owed_pull(Account& account);
// Returns once a pass has ended after the call, or after about 10 s, or at
// shutdown.
void wait_for_pull_cycle();
// Asks for a pass and returns true once a pass begun after the call has
// ended (what the portal held before the call is in the records then);
// false after about 10 s, at shutdown, or without a running pull task. The
// caller lets go of upload_busy first (a pass waits for it).
bool wait_for_fresh_pull(Account& account);
// The highest remote version in the files database; *local_max (optional)
// the highest local original time (the larger of the local record's two).
uint64_t get_max_snapshot_version(db_env* env, uint64_t* local_max);
bool pull_task_running();
// Pull passes ended since the process started (a running pass is the one
// after them).
uint32_t pull_pass_count();
// Forgets the pull's database handle ("PTF"); the connection stays open.
void PullTaskFree();

// The shared "TIMEOUT" row handler of the wait-loop endpoints: 5.
int32_t on_timeout(const char* command, const zv::UdpAddr& sender, const char* args, size_t args_len,
                   void* user_data);

// The one first "scan_now" of the process: the pull sends it after its
// first empty last page in folder mode; the full-scan task reads the
// counter so it scans at once when the request came before it listened.
uint32_t first_scan_requested();
void set_first_scan_requested();

// The down-sync notes when a pass begins (UTC ms); "sync_now" on the pull
// endpoint reads it.
void set_down_sync_pass_start(uint64_t ms);
uint64_t get_down_sync_pass_start();

// Tests only: the first port of the pull endpoint's range (0 = any free
// port); a negative value restores the fixed base.
void set_pull_endpoint_base(int base_port);
// Tests only: the item count at which received pages are stored (0 restores
// PULL_BATCH_ITEMS).
void set_pull_batch_items(size_t items);
