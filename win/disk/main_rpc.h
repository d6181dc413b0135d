// main_rpc: the RPC endpoint "fendo_rpc", through which the file manager's
// extension, the desktop application and other local programs ask a running
// Fendo what it knows and tell it what to do. The task IpcServer serves one
// datagram at a time on its own thread; each row of its command table
// answers with one datagram to the sender (or none, where the row says so).
//
// Path arguments are taken relative to the account's root (the
// synchronised folder, or the mount point in drive mode): a leading root
// is removed only where it ends at a "/", the rest is normalised to NFC and
// looked up read-only in the files database.
//
// Replies that are JSON are written by the JSON writer. A reply that does
// not fit one datagram is refused (logged, "ERR"), never cut.
//
// The rows that act on the on-demand drive reach it through the drive's
// hooks in vfs_copies.h (is_cached, keep_local, free_up_space, reset),
// which the drive's start-up fills. Without them (the folder mode, or a
// drive not running in this process) those rows log why and answer "ERR";
// status letters in drive mode then read "not cached".
//
// Threads: the handlers, the subscriber list and the kept database handle
// belong to the endpoint's thread; the list is guarded so that tests may
// read it from other threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc.h"

struct Account;
struct db_env;
struct item_parts;
struct task_record;

constexpr uint32_t RPC_RECEIVE_TIMEOUT_MS = 3600000;  // an idle hour: TIMEOUT
constexpr size_t RPC_REPLY_BUFFER = 70000;
constexpr uint64_t RPC_RESET_STOP_PAUSE_MS = 500;
constexpr uint64_t RPC_RESET_DONE_PAUSE_MS = 1000;
constexpr uint64_t RPC_WHEREAREYOU_PAUSE_MS = 2000;

// One running endpoint's state, owned by IpcServer.
struct RpcContext {
  Account* account = nullptr;
  db_env* db = nullptr;
  std::string reply;  // the id lookups collect their reply here
  size_t reply_size = RPC_REPLY_BUFFER;
  int socket = 0;
  uint64_t last_rotation_ms = 0;  // monotonic time of the last log-size check
};

// The task body and runner (context = the Account): opens the endpoint
// (base port 20142, published as "fendo_rpc"), announces "fendo_port" to
// the desktop application, opens the files database and serves until
// "stop" or "shutdown".
void IpcServer(task_record* record);
void IpcServerStop(void* context, int32_t status);
// Logs "ITF" and forgets the kept database path and handle.
void IpcTaskFree();
// True while IpcServer serves its endpoint.
bool ipc_server_running();

// The command table, in row order, ending with the empty row.
const std::vector<UrpcCommand>& rpc_command_table();
// handle_events' dispatcher: the hourly log-size check is made here by
// elapsed time on every datagram, then the datagram is dispatched.
int32_t rpc_dispatch(const char* datagram, size_t len, const zv::UdpAddr& sender, const UrpcCommand* table,
                     size_t rows, void* user_data);

// The record path of a path argument (root removed where it ends at "/",
// NFC).
std::string rpc_record_path(const Account& account, const std::string& arg);

// The portal's item number in an id (the pages' objectId): after the second
// "|", without its first character; empty when the id has fewer than two
// "|" or nothing follows.
std::string item_number(const std::string& id);

// One handler per row, named like its word (the namespace keeps "stop",
// "shutdown" and "reset" apart from the C library's names). user_data is
// the RpcContext.
namespace rpc {
using row_handler = int32_t(const char* command, const zv::UdpAddr& sender, const char* args, size_t len,
                            void* user_data);
row_handler get_object_data_by_id;
row_handler find_path_by_part_of_id;
row_handler reset;
row_handler subscribe;
row_handler test_cmd;
row_handler test_cmd2;
row_handler timeout;
row_handler stop;
row_handler shutdown;
row_handler sync_folder;
row_handler menu_flags;
row_handler file_sync_status;
row_handler folder_list;
row_handler forward;
row_handler ZvrGetLink;
row_handler ZvrDiscuss;
row_handler ZvrOpenSite;
row_handler ZvrShareFolder;
row_handler ZvrLockFile;
row_handler ZvrUnlockFile;
row_handler ZvrFreeUpSpace;
row_handler ZvrAlwaysKeep;
row_handler switch_log;
row_handler whereareyou;

// The per-path step of get_object_data_by_id and ZvrGetLink: the first
// active path's JSON goes into ctx.reply. Always 0.
int get_data_iterator(RpcContext& ctx, std::string_view id, std::string_view path);
// The per-record step of subscribe: logs and deletes the record. 0.
int delete_for_refresh(db_env* db, std::string_view path, const item_parts& parts);
}  // namespace rpc

// --- subscribers of "forward" ---------------------------------------------

struct FinderExt {
  int32_t port = 0;    // host order
  int32_t socket = 0;  // the endpoint socket it registered through
  int32_t count = 0;
  uint64_t last_time = 0;  // seconds since 1970
  zv::UdpAddr address;
};
// Registers the sender, or refreshes an entry of the same port and socket.
void AddFinderExt(int socket, int port, const zv::UdpAddr& sender);
std::vector<FinderExt> finder_ext_list();

