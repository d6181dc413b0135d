/*
 * Serves one account's remote commands over a UDP socket. serve opens the endpoint, announces its
 * port through Notify, opens the files database and hands a stack-held RpcContext to
 * handle_events, which gets rpc_dispatch as its callback. From there a datagram goes to the
 * matching row of the command table, whose handler recovers the context from the user pointer and
 * replies to the sender through answer. Handlers return URPC_NOTHING to go on or URPC_LEAVE to end
 * the service, so a reply has to be sent before leaving: the socket is closed once the loop is
 * over. Apart from the context, the state is a remembered database handle, a serving flag and the
 * list of clients that forward sends to.
 */
#include "main_rpc.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account.h"
#include "auth.h"
#include "cmd_mode.h"
#include "config.h"
#include "encoding.h"
#include "file_info_db.h"
#include "file_win.h"
#include "folderlist.h"
#include "fs_event2_db.h"
#include "lock.h"
#include "log_line.h"
#include "main.h"
#include "main_status.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "plink.h"
#include "process.h"
#include "sdb.h"
#include "subscr.h"
#include "vfs_copies.h"
#include "ws.h"

namespace {

constexpr const char* kDbSuffix = "/files.mdb";
constexpr const char* kErr = "ERR";

// The kept database path and handle (IpcTaskFree forgets them).
std::mutex g_state_mutex;
// Written together with g_db under g_state_mutex: serve sets both once the database is open, and
// IpcTaskFree clears both.
std::string g_db_path;
db_env* g_db = nullptr;
// True just while handle_events runs. It is atomic because ipc_server_running reads it without
// taking g_state_mutex.
std::atomic<bool> g_serving{false};

std::mutex g_finder_mutex;
// Guarded by g_finder_mutex. An entry is identified by port and socket together, and is added when
// a client sends sync_folder.
std::vector<FinderExt> g_finder_ext;

RpcContext& ctx_of(void* user_data) { return *static_cast<RpcContext*>(user_data); }

// Sends one reply datagram; a text longer than one datagram is refused
// and "ERR" goes out instead.
void answer(const RpcContext& ctx, const zv::UdpAddr& to, const std::string& text) {
  // A cut-off reply could pass for a complete one, for instance a folder list that ends early, so
  // an oversized text is replaced as a whole. A text of exactly UDP_MAX_PAYLOAD bytes still goes
  // out.
  if (text.size() > zv::UDP_MAX_PAYLOAD) {
    LOG_ERROR("Reply of %zu bytes does not fit one datagram, not sent", text.size());
    send_reply(std::string_view(kErr), ctx.socket, &to);
    return;
  }
  send_reply(std::string_view(text), ctx.socket, &to);
}

// The lock and public-link flags of the account's portal settings.
void menu_flag_values(const Account& a, int* lock, int* publink) {
  // The two tests lean opposite ways, so a missing or unclear setting keeps the default: public
  // links count as on unless the text contains "false", locking counts as off unless it contains
  // "true". Two empty settings therefore give lock 0 and publink 1.
  const std::string pl = get_account_setting(a.server, a.login, "publink_enabled");
  const std::string lk = get_account_setting(a.server, a.login, "lock_enabled");
  *publink = pl.find("false") != std::string::npos ? 0 : 1;
  *lock = lk.find("true") != std::string::npos ? 1 : 0;
}

// no_id is kept apart from not_found because drive_word can work on an item that has no remote id
// yet, while the words that must answer with the id cannot.
enum class lookup { found, no_id, not_found };

// The item of a path argument. found: both parts and a remote "id".
lookup find_item(const RpcContext& ctx, const std::string& arg, const char* tag, std::string* path,
                 item_strings* remote) {
  *path = rpc_record_path(*ctx.account, arg);
  item_parts parts;
  FI_Find2_ro(ctx.db, *path, &parts, tag);
  // Both sides must have a record. An item known only locally or only remotely counts as not
  // found, even if the other side's data is complete.
  if (!parts.remote_info || !parts.local_info) return lookup::not_found;
  if (parts.remote_blob) FI_GetStrings(*parts.remote_blob, remote);
  // The id is only filled from the remote blob, so a record without a blob ends here as no_id.
  // Callers pass a fresh item_strings; an id left over from an earlier lookup would be taken for
  // this item's.
  return remote->id.empty() ? lookup::no_id : lookup::found;
}

// The rows that answer an item's id: "Unknown ID [%s]" / "Not found [%s]"
// and "ERR" when it has none. plain_not_found: the not-found line is a
// plain line (ZvrDiscuss).
bool reply_item_id(const RpcContext& ctx, const zv::UdpAddr& sender, const std::string& arg, const char* tag,
                   std::string* path, item_strings* remote, bool plain_not_found = false) {
  // Each outcome sends exactly one reply, the id or "ERR". A caller must not answer again
  // afterwards, whichever value it gets back.
  switch (find_item(ctx, arg, tag, path, remote)) {
    case lookup::found:
      answer(ctx, sender, remote->id);
      return true;
    case lookup::no_id:
      LOG_TRACE_IN(tag, "Unknown ID [%s]", arg.c_str());
      break;
    case lookup::not_found:
      if (plain_not_found)
        log_plain("Not found [%s]\n", arg.c_str());
      else
        LOG_TRACE_IN(tag, "Not found [%s]", arg.c_str());
      break;
  }
  answer(ctx, sender, kErr);
  return false;
}

// Asks the desktop application to open a portal page of the item.
void open_portal_page(const Account& a, const std::string& url) { Notify(a.server, "run_file_app", url); }

// A page of the portal's drive tool for the item.
int32_t open_site_page(const char* tag, const zv::UdpAddr& sender, const std::string& arg, void* user,
                       const char* extra) {
  RpcContext& ctx = ctx_of(user);
  std::string path;
  item_strings remote;
  // The client has its reply, the id, before the page is opened. If the id then turns out to hold
  // no number, no page opens and the client is not told.
  if (!reply_item_id(ctx, sender, arg, tag, &path, &remote)) return URPC_NOTHING;
  const std::string number = item_number(remote.id);
  if (number.empty()) return URPC_NOTHING;
  const Account& a = *ctx.account;
  // Only the number is URL-encoded; extra is appended as it stands, so it must already be valid
  // query text such as "&cmd=share". The "s" is handed to get_https_suffix, which thereby settles
  // between http and https for this server and login.
  open_portal_page(a, "http" + get_https_suffix(a.server, a.login, "s") + "://" + a.server +
                          "/zelvan/tools/disk/focus.php?action=showObjectInGrid&objectId=" + url_encode(number) +
                          extra);
  return URPC_NOTHING;
}

// The lock and unlock words.
int32_t lock_word(const char* tag, const zv::UdpAddr& sender, const std::string& arg, void* user, bool lock) {
  RpcContext& ctx = ctx_of(user);
  std::string path;
  item_strings remote;
  if (!reply_item_id(ctx, sender, arg, tag, &path, &remote)) return URPC_NOTHING;
  // The outcome text stays in this local string. The client's only reply is the id sent above, so
  // it cannot tell from the reply whether the lock was set or released.
  std::string result;
  if (lock)
    lock_by_id(*ctx.account, ctx.db, remote.id.c_str(), &result, LOCK_RESULT_BUFFER);
  else
    unlock_by_id(*ctx.account, ctx.db, remote.id.c_str(), &result, LOCK_RESULT_BUFFER);
  return URPC_NOTHING;
}

// The words the drive carries out on a found item: "OK" when it did.
int32_t drive_word(const char* tag, const zv::UdpAddr& sender, const std::string& arg, void* user, const char* what,
                   std::function<int(const std::string&)> vfs_drive_hooks::*op) {
  RpcContext& ctx = ctx_of(user);
  std::string path;
  item_strings remote;
  // An item without a remote id passes, since the drive is addressed by path alone. That is why
  // this calls find_item directly and not reply_item_id, which would already have answered.
  if (find_item(ctx, arg, tag, &path, &remote) == lookup::not_found) {
    LOG_TRACE_IN(tag, "Not found [%s]", arg.c_str());
    answer(ctx, sender, kErr);
    return URPC_NOTHING;
  }
  const vfs_drive_hooks d = vfs_drive();
  // op selects one of the hook members, and an empty std::function there means that no drive has
  // registered in this process. Calling it unchecked would throw std::bad_function_call.
  if (!(d.*op)) {
    LOG_ERROR_IN(tag, "%s: the on-demand drive does not run in this process (%s)", what, path.c_str());
    answer(ctx, sender, kErr);
    return URPC_NOTHING;
  }
  LOG_TRACE_IN(tag, "%s: %s", what, path.c_str());
  answer(ctx, sender, (d.*op)(path) == 0 ? "OK" : kErr);
  return URPC_NOTHING;
}

// A tag names a log file only: no separator, no "..", no control byte.
bool plain_log_tag(const std::string& tag) {
  if (tag.find('/') != std::string::npos || tag.find('\\') != std::string::npos ||
      tag.find("..") != std::string::npos)
    return false;
  // The bytes are read as unsigned so that UTF-8 letters pass. With a signed char, a byte such as
  // 0xC3 would be negative, fall below 0x20 and be refused as a control byte.
  for (unsigned char c : tag)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The log-size check of an idle hour (or of an hour of traffic).
void hourly_check(RpcContext& ctx) {
  // The clock restarts before the account is checked, so a context without an account or server
  // also waits a full interval and does not come back here on each datagram.
  ctx.last_rotation_ms = zv::mono_ms();
  Account* a = ctx.account;
  if (a == nullptr || a->server.empty()) return;
  LOG_TRACE_IN("TIMEOUT", "RPC Event timeout: %s@%s", a->login.c_str(), a->server.c_str());
  log_rotate(*a);
}

// The local changes that have not reached the portal yet: the folder keeps
// them (nothing here deletes a file) and the next scan queues them again;
// the reset only forgets the queue rows.
void report_pending_local_changes(const Account& a) {
  // Runs before clear_ev_db in reset, because the queue rows it lists are gone after that. The
  // events database is opened first if this process has not done so.
  if (!db_available("reset")) open_ev_db1(a);
  uint64_t count = 0;
  int res = 0;
  for_each_event(
      [&count](uint64_t, const fs_event& ev, const char*) {
        ++count;
        LOG_TRACE_IN("reset", "*** RPC:reset: not on the portal yet, kept in the folder: %s", ev.pathname);
        return 0;
      },
      ev_filter::queued, 0, nullptr, &res);
  if (count != 0)
    LOG_TRACE_IN("reset", "*** RPC:reset: %llu local change(s) not on the portal yet; the next scan finds them again",
                 static_cast<unsigned long long>(count));
}

}  // namespace

// --- the rows -----------------------------------------------------------------

std::string item_number(const std::string& id) {
  // The number is what follows the second "|" and one more character. For "1|2|f345" the bars are
  // at 1 and 3, so the result starts at 5 and is "345". An id with fewer than two bars, or with
  // nothing after that one character, as in "1|2|f", gives an empty string, which callers take as
  // "open no page".
  const size_t first = id.find('|');
  if (first == std::string::npos) return {};
  const size_t second = id.find('|', first + 1);
  if (second == std::string::npos || id.size() < second + 3) return {};
  return id.substr(second + 2);
}

namespace rpc {

int get_data_iterator(RpcContext& ctx, std::string_view id, std::string_view path_view) {
  if (!ctx.reply.empty()) return 0;
  const std::string path(path_view);
  item_parts parts;
  FI_Find2_ro(ctx.db, path, &parts, "get_data_iterator");
  if (!parts.remote_info || !parts.local_info) return 0;
  const file_info& L = *parts.local_info;
  const file_info& R = *parts.remote_info;
  const Account& a = *ctx.account;
  const std::string full = a.root() + path;
  // Active means that neither side is marked deleted or renamed, the path is not blacklisted, and
  // the file is on the disk at this moment. A record alone is not enough.
  const bool active = !L.is_deleted && !L.is_renamed && !R.is_deleted && !R.is_renamed &&
                      !utf8_IsBlacklisted(a, full.c_str()) && utf8_FileExists(full.c_str());
  if (active) {
    nlohmann::ordered_json j;
    j["id"] = std::string(id);
    j["isDirectory"] = L.is_dir != 0;
    j["path"] = path;
    // version and size travel as strings because many JSON readers keep numbers as doubles, which
    // are exact only up to 2^53.
    j["version"] = std::to_string(L.version);
    j["size"] = std::to_string(L.size);
    ctx.reply = notify_json_text(j);
    LOG_TRACE("Found: %s", ctx.reply.c_str());
  } else {
    LOG_TRACE("Found: [%.*s]->%s, but inactive (%i,%i,%i,%i)", static_cast<int>(id.size()), id.data(), path.c_str(),
              L.is_deleted, L.is_renamed, R.is_deleted, R.is_renamed);
  }
  return 0;
}

// Walks the id's paths into ctx.reply; the number of paths.
static uint64_t collect_object_data(RpcContext& ctx, const std::string& id) {
  ctx.reply.clear();
  return for_each_name_of_id(ctx.db, id.c_str(),
                             [&ctx](db_env*, int, uint64_t, std::string_view i, std::string_view p) {
                               return get_data_iterator(ctx, i, p);
                             });
}

int32_t get_object_data_by_id(const char*, const zv::UdpAddr& sender, const char* args, size_t len, void* user) {
  RpcContext& ctx = ctx_of(user);
  const std::string id(args, len);
  LOG_TRACE("RPC:get_object_data_by_id: %s", id.c_str());
  // Without a database there is no reply at all, whereas an unknown id is answered with "{}", so
  // the client has to allow for silence.
  if (ctx.db == nullptr) return URPC_NOTHING;
  collect_object_data(ctx, id);
  if (ctx.reply.empty()) {
    LOG_ERROR("Not found object by ID: %s", id.c_str());
    ctx.reply = "{}";
  }
  answer(ctx, sender, ctx.reply);
  return URPC_NOTHING;
}

int32_t find_path_by_part_of_id(const char*, const zv::UdpAddr& sender, const char* args, size_t len, void* user) {
  RpcContext& ctx = ctx_of(user);
  const std::string part(args, len);
  LOG_TRACE("RPC:find_path_by_part_of_id: %s", part.c_str());
  if (ctx.db == nullptr) return URPC_NOTHING;
  answer(ctx, sender, find_path_by_id_part(ctx.db, part.c_str()));
  return URPC_NOTHING;
}

// The order matters: store the request, reset the drive, tell the other workers to stop, raise the
// shutdown flag, wait, and only then empty the databases. Emptying them earlier would let a worker
// that is still busy write records back. The handler returns URPC_NOTHING, so this service itself
// goes on after a reset.
int32_t reset(const char*, const zv::UdpAddr& sender, const char*, size_t, void* user) {
  RpcContext& ctx = ctx_of(user);
  LOG_TRACE("*** RPC:reset, %p, %p", static_cast<void*>(&ctx), static_cast<void*>(ctx.db));
  if (ctx.db == nullptr || ctx.account == nullptr) {
    LOG_ERROR("*** RPC:reset: unknown context (%p %p)", static_cast<void*>(&ctx), static_cast<void*>(ctx.db));
    zv::pause_ms(RPC_RESET_DONE_PAUSE_MS);
    return URPC_NOTHING;
  }
  Account& a = *ctx.account;
  // Asked for first: should anything below fail, the next start empties
  // the local state all the same.
  if (int rc = set_account_setting(a.server, a.login, "reset", "true"))
    LOG_ERROR("*** RPC:reset: can't store the reset request, err=%i", rc);
  // Only this mode has a drive cache to drop. Without the hook the reset continues with the
  // databases and leaves the cache alone.
  if (a.mode == 1) {
    const vfs_drive_hooks d = vfs_drive();
    if (d.reset) {
      LOG_TRACE("*** RPC:reset: deleting cache...");
      LOG_TRACE("*** RPC:reset: unmounting...");
      d.reset(a.mount_point);
    } else {
      LOG_ERROR("*** RPC:reset: the on-demand drive does not run in this process: its cache stays");
    }
  }
  for (const char* endpoint : {FENDO_SYNC_IPC, FENDO_SYNC_UP_IPC, FENDO_PULL_IPC, FENDO_EDIT_IPC, FENDO_ENUM_IPC})
    send_to_endpoint(a.server, a.login, endpoint, "stop", "");
  LOG_TRACE("*** RPC:reset: events sent");
  set_shutting_down(1);
  LOG_TRACE("*** RPC:reset: shutdown state ON");
  // No acknowledgement of the "stop" messages is awaited. This pause is the only time the workers
  // get to finish before their records disappear.
  zv::pause_ms(RPC_RESET_STOP_PAUSE_MS);
  LOG_TRACE("*** RPC:reset: empty DB");
  if (int rc = db_delete_all(ctx.db))
    LOG_ERROR("*** RPC:reset: empty DB failed, err=%i", rc);
  else
    LOG_TRACE("*** RPC:reset: empty DB OK");
  report_pending_local_changes(a);
  const int ior = clear_ev_db();
  LOG_TRACE("*** RPC:reset: empty events DB, err=%i", ior);
  // The stored versions must go back to 0 together with the records. subscribe does the same after
  // its deletes.
  save_max_version(a.server, a.login, 0, 0);
  LOG_TRACE("*** RPC:reset: done, ior=%i", ior);
  answer(ctx, sender, "OK");
  fflush(stdout);
  zv::pause_ms(RPC_RESET_DONE_PAUSE_MS);
  return URPC_NOTHING;
}

// Removes one record from the files database during subscribe's walk; the file on the disk is not
// touched. The id and version are read only for the log line, hence the fallbacks for a record
// without a remote side.
int delete_for_refresh(db_env* db, std::string_view path, const item_parts& parts) {
  item_strings remote;
  if (parts.remote_blob) FI_GetStrings(*parts.remote_blob, &remote);
  LOG_TRACE("%.*s [%s] version=%llu", static_cast<int>(path.size()), path.data(), remote.id.c_str(),
            static_cast<unsigned long long>(parts.remote_info ? parts.remote_info->version : 0));
  db_del(db, DB_FILES, std::string(path), std::nullopt);
  return 0;
}

int32_t subscribe(const char*, const zv::UdpAddr& sender, const char* args, size_t len, void* user) {
  RpcContext& ctx = ctx_of(user);
  const std::string arg(args, len);
  LOG_TRACE("Subscribe path: %s", arg.c_str());
  // With a root of "/home/u/Drive", the argument "/home/u/Drive/Docs" becomes "/Docs" here and
  // "/Docs/" below, so "/Docs2/a.txt" keeps its record. The root itself becomes an empty string,
  // which the next check tells apart from an empty argument.
  std::string rest = rpc_record_path(*ctx.account, arg);
  if (rest != arg) LOG_TRACE("Subscribe: %s", rest.c_str());
  if (!arg.empty() && rest.empty()) rest = "/";  // the root itself: every record
  // Only the records below the path: an exact prefix that ends at "/", so
  // a sibling that only begins with the same letters keeps its records. No
  // path at all is refused rather than taken for everything.
  if (rest.empty() || rest[0] != '/') {
    LOG_ERROR("Subscribe: not a path below the root [%s]", arg.c_str());
    answer(ctx, sender, kErr);
    return URPC_NOTHING;
  }
  if (rest.back() != '/') rest += '/';
  for_each_snapshot_db_item(ctx.db, rest,
                            [](db_env* db, int, uint64_t, std::string_view, std::string_view path,
                               const item_parts& parts) { return delete_for_refresh(db, path, parts); });
  save_max_version(ctx.account->server, ctx.account->login, 0, 0);
  answer(ctx, sender, "OK");
  return URPC_NOTHING;
}

int32_t test_cmd(const char* cmd, const zv::UdpAddr&, const char* args, size_t len, void*) {
  log_plain("TEST_CMD: [%s] [%s]\n", cmd, std::string(args, len).c_str());
  return URPC_NOTHING;
}

int32_t test_cmd2(const char* cmd, const zv::UdpAddr&, const char* args, size_t len, void*) {
  log_plain("TEST_CMD2: [%s] [%s]\n", cmd, std::string(args, len).c_str());
  return URPC_NOTHING;
}

int32_t timeout(const char*, const zv::UdpAddr&, const char*, size_t, void* user) {
  hourly_check(ctx_of(user));
  return URPC_NOTHING;
}

int32_t stop(const char*, const zv::UdpAddr& sender, const char*, size_t, void* user) {
  LOG_TRACE("Got 'stop' signal");
  answer(ctx_of(user), sender, "OK");
  return URPC_LEAVE;
}

int32_t shutdown(const char*, const zv::UdpAddr& sender, const char*, size_t, void* user) {
  RpcContext& ctx = ctx_of(user);
  LOG_TRACE("Got 'shutdown' signal");
  // Answered first, so that the client does not have to wait for Shutdown to finish and has its
  // reply even if that call fails.
  answer(ctx, sender, "OK (1)");
  if (ctx.db != nullptr && ctx.account != nullptr) Shutdown(*ctx.account, ctx.db);
  set_shutting_down(1);
  fflush(stdout);
  return URPC_LEAVE;
}

int32_t sync_folder(const char*, const zv::UdpAddr& sender, const char*, size_t, void* user) {
  RpcContext& ctx = ctx_of(user);
  int lock = 0, publink = 1;
  menu_flag_values(*ctx.account, &lock, &publink);
  // The folder comes last because it may contain spaces: a reader takes the two flags first and
  // the rest of the line as the path, as in "/ 0 1 /home/u/My Drive".
  answer(ctx, sender, "/ " + std::to_string(lock) + " " + std::to_string(publink) + " " + ctx.account->root());
  // This registration is what makes the client receive forward's texts. menu_flags returns the
  // same two flags without registering anyone.
  AddFinderExt(ctx.socket, sender.port, sender);
  fflush(stdout);
  return URPC_NOTHING;
}

int32_t menu_flags(const char*, const zv::UdpAddr& sender, const char*, size_t, void* user) {
  RpcContext& ctx = ctx_of(user);
  int lock = 0, publink = 1;
  menu_flag_values(*ctx.account, &lock, &publink);
  answer(ctx, sender, "M " + std::to_string(lock) + " " + std::to_string(publink));
  return URPC_NOTHING;
}

int32_t file_sync_status(const char*, const zv::UdpAddr& sender, const char* args, size_t len, void* user) {
  RpcContext& ctx = ctx_of(user);
  const std::string arg(args, len);
  const char letter = file_sync_status_letter(*ctx.account, ctx.db, arg);
  LOG_TRACE("fex port=%i, %s", sender.port, arg.c_str());
  // The argument is echoed exactly as it was received, not as a record path, so that a client with
  // several questions open can match each answer to its file.
  answer(ctx, sender, std::string(1, letter) + " " + arg);
  return URPC_NOTHING;
}

int32_t folder_list(const char*, const zv::UdpAddr& sender, const char*, size_t, void* user) {
  RpcContext& ctx = ctx_of(user);
  answer(ctx, sender, build_folder_list(*ctx.account, ctx.db));
  return URPC_NOTHING;
}

int32_t forward(const char*, const zv::UdpAddr&, const char* args, size_t len, void*) {
  const std::string_view text(args, len);
  // Works on a copy of the list, so g_finder_mutex is not held while sending and a client can
  // register meanwhile. The text goes out unchanged and the sender of the command gets no reply.
  for (const FinderExt& f : finder_ext_list()) send_reply(text, f.socket, &f.address);
  return URPC_NOTHING;
}

int32_t ZvrGetLink(const char* cmd, const zv::UdpAddr& sender, const char* args, size_t len, void* user) {
  RpcContext& ctx = ctx_of(user);
  const std::string arg(args, len);
  std::string id;
  // An argument containing "|" is taken for an id, anything else for a path. A local path that
  // contains that character would therefore be looked up as an id.
  if (arg.find('|') != std::string::npos) {
    // Checks only that the id has at least one path. Inactive paths count too, so a deleted item's
    // id is still accepted while its record remains.
    if (collect_object_data(ctx, arg) == 0) {
      LOG_ERROR("Not found object by ID: %s", arg.c_str());
      answer(ctx, sender, kErr);
      return URPC_NOTHING;
    }
    id = arg;
    answer(ctx, sender, id);
  } else {
    std::string path;
    item_strings remote;
    if (!reply_item_id(ctx, sender, arg, cmd, &path, &remote)) return URPC_NOTHING;
    id = remote.id;
  }
  std::string link;
  // The reply sent above carries the id only. The link text returned here is not passed on to the
  // client by this handler.
  get_plink(*ctx.account, ctx.db, id.c_str(), &link, PLINK_BUFFER);
  return URPC_NOTHING;
}

int32_t ZvrDiscuss(const char* cmd, const zv::UdpAddr& sender, const char* args, size_t len, void* user) {
  RpcContext& ctx = ctx_of(user);
  const std::string arg(args, len);
  std::string path;
  item_strings remote;
  if (!reply_item_id(ctx, sender, arg, cmd, &path, &remote, true)) return URPC_NOTHING;
  const std::string number = item_number(remote.id);
  if (!number.empty())
    open_portal_page(*ctx.account, "https://" + ctx.account->server + "/?WFILES[]=" + url_encode(number));
  return URPC_NOTHING;
}

int32_t ZvrOpenSite(const char* cmd, const zv::UdpAddr& sender, const char* args, size_t len, void* user) {
  return open_site_page(cmd, sender, std::string(args, len), user, "");
}

int32_t ZvrShareFolder(const char* cmd, const zv::UdpAddr& sender, const char* args, size_t len, void* user) {
  return open_site_page(cmd, sender, std::string(args, len), user, "&cmd=share");
}

int32_t ZvrLockFile(const char* cmd, const zv::UdpAddr& sender, const char* args, size_t len, void* user) {
  return lock_word(cmd, sender, std::string(args, len), user, true);
}

int32_t ZvrUnlockFile(const char* cmd, const zv::UdpAddr& sender, const char* args, size_t len, void* user) {
  return lock_word(cmd, sender, std::string(args, len), user, false);
}

int32_t ZvrFreeUpSpace(const char* cmd, const zv::UdpAddr& sender, const char* args, size_t len, void* user) {
  return drive_word(cmd, sender, std::string(args, len), user, "Free up space", &vfs_drive_hooks::free_up_space);
}

int32_t ZvrAlwaysKeep(const char* cmd, const zv::UdpAddr& sender, const char* args, size_t len, void* user) {
  return drive_word(cmd, sender, std::string(args, len), user, "Always keep", &vfs_drive_hooks::keep_local);
}

int32_t switch_log(const char*, const zv::UdpAddr&, const char* args, size_t len, void* user) {
  RpcContext& ctx = ctx_of(user);
  const std::string tag(args, len);
  if (!plain_log_tag(tag)) {
    LOG_ERROR("switch_log: not a plain tag, ignored [%s]", tag.c_str());
    return URPC_NOTHING;
  }
  // The tag becomes part of the log's name in brackets, "abc" giving "[abc]", which is why
  // plain_log_tag has to refuse path characters first. Neither outcome is reported to the sender.
  open_run_log(*ctx.account, "[" + tag + "]");
  return URPC_NOTHING;
}

int32_t whereareyou(const char*, const zv::UdpAddr&, const char*, size_t, void* user) {
  RpcContext& ctx = ctx_of(user);
  const Account& a = *ctx.account;
  // The answer goes to the desktop application through Notify, as "port login", and not back to
  // the sender of the datagram.
  zv::pause_ms(RPC_WHEREAREYOU_PAUSE_MS);
  // The local web server's port (0 before it is bound).
  Notify(a.server, "fendo_http_port", std::to_string(get_http_port()) + " " + a.login);
  return URPC_NOTHING;
}

}  // namespace rpc

// --- the endpoint ---------------------------------------------------------------

const std::vector<UrpcCommand>& rpc_command_table() {
  // The first strings are the command words as clients send them, so renaming one breaks its
  // callers. The table is static because callers keep a reference to it, and the row of null
  // pointers marks its end.
  static const std::vector<UrpcCommand> table = {
      {"get_object_data_by_id", rpc::get_object_data_by_id},
      {"find_path_by_part_of_id", rpc::find_path_by_part_of_id},
      {"reset", rpc::reset},
      {"subscribe", rpc::subscribe},
      {"test_cmd", rpc::test_cmd},
      {"test_cmd2", rpc::test_cmd2},
      {"TIMEOUT", rpc::timeout},
      {"stop", rpc::stop},
      {"shutdown", rpc::shutdown},
      {"sync_folder", rpc::sync_folder},
      {"menu_flags", rpc::menu_flags},
      {"file_sync_status", rpc::file_sync_status},
      {"folder_list", rpc::folder_list},
      {"forward", rpc::forward},
      {"ZvrGetLink", rpc::ZvrGetLink},
      {"ZvrDiscuss", rpc::ZvrDiscuss},
      {"ZvrOpenSite", rpc::ZvrOpenSite},
      {"ZvrShareFolder", rpc::ZvrShareFolder},
      {"ZvrLockFile", rpc::ZvrLockFile},
      {"ZvrUnlockFile", rpc::ZvrUnlockFile},
      {"ZvrFreeUpSpace", rpc::ZvrFreeUpSpace},
      {"ZvrAlwaysKeep", rpc::ZvrAlwaysKeep},
      {"switch_log", rpc::switch_log},
      {"whereareyou", rpc::whereareyou},
      {nullptr, nullptr},
  };
  return table;
}

int32_t rpc_dispatch(const char* datagram, size_t len, const zv::UdpAddr& sender, const UrpcCommand* table,
                     size_t rows, void* user_data) {
  // The receive time-out arrives from the all-zero sender and runs the
  // check itself; any other datagram runs it once an hour has passed, so
  // a steady flow of datagrams does not hold back the log's rotation.
  RpcContext* ctx = static_cast<RpcContext*>(user_data);
  // A time-out is left to the "TIMEOUT" row. Running the check here as well would rotate the log
  // twice for one idle interval.
  const bool receive_timeout = sender.ip == 0 && sender.port == 0;
  if (ctx && !receive_timeout && zv::mono_ms() - ctx->last_rotation_ms >= zv::scaled_ms(RPC_RECEIVE_TIMEOUT_MS))
    hourly_check(*ctx);
  return dispatch_datagram(datagram, len, sender, table, rows, user_data);
}

// Turns a client's full path into the form the records use. The root is cut off only at a folder
// boundary: with "/home/u/Drive", "/home/u/Drive/a.txt" gives "/a.txt", but "/home/u/Drive2/a.txt"
// stays whole. A path already relative to the root passes through, and the root itself gives an
// empty string.
std::string rpc_record_path(const Account& account, const std::string& arg) {
  std::string rest = arg;
  const std::string& root = account.root();
  if (!root.empty() && arg.compare(0, root.size(), root) == 0 &&
      (arg.size() == root.size() || arg[root.size()] == '/' || root.back() == '/'))
    rest = arg.substr(root.size());
  // A name sent in decomposed form, a letter followed by a separate accent, has other bytes than
  // its composed form. Without this step the same visible name could miss its record.
  utf8_normalize_nfc(rest);
  return rest;
}

namespace {

void serve(Account& a) {
  // Declared outside the try block so that the socket can still be closed below after an
  // exception.
  UrpcEndpoint ep;
  RpcContext ctx;
  try {
    urpc_endpoint_fill(ep, FENDO_RPC, a, rpc_command_table());
    ep.timeout_ms = static_cast<uint32_t>(zv::scaled_ms(RPC_RECEIVE_TIMEOUT_MS));
    init_event_socket(ep);
    LOG_TRACE_IN("IpcServer", "UDP: err=%i, s=%i, port=%i", ep.last_error, ep.socket, ep.port);
    if (ep.socket != 0 && ep.last_error == 0) {
      Notify(a.server, "fendo_port", std::to_string(ep.port));
      std::string path = account_path(a.server, a.login, kDbSuffix);
      db_env* db = db_open(path, &a, "IpcServer");
      if (db == nullptr) {
        LOG_ERROR_IN("IpcServer", "Can't open DB, err=%i", 2);
      } else {
        {
          std::lock_guard lk(g_state_mutex);
          g_db_path = path;
          g_db = db;
        }
        // All of the context has to be set before handle_events starts, since most handlers use
        // the account without testing it. The clock starts now, so the first hourly check is a
        // full interval away.
        ctx.account = &a;
        ctx.db = db;
        ctx.socket = ep.socket;
        ctx.last_rotation_ms = zv::mono_ms();
        g_serving.store(true);
        handle_events(ep.socket, rpc_dispatch, ep.table.data(), ep.rows, &ctx);
        g_serving.store(false);
        LOG_TRACE_IN("IpcServer", "IpcServer: exit (%s @ %s)", a.login.c_str(), a.server.c_str());
      }
    }
  } catch (...) {
    // Needed because an exception skips the reset after handle_events; ipc_server_running would
    // otherwise go on reporting a service that has ended.
    g_serving.store(false);
    LOG_TRACE_IN("IpcServer", "IpcServer: exception!");
  }
  fflush(stdout);
  if (ep.socket != 0) {
    LOG_TRACE_IN("IpcServer", "Closing IPC endpoint");
    urpc_close(ep);
  }
}

}  // namespace

// serve catches its own exceptions, so the task body returns 0 whether the service was told to
// leave, could not open its socket or database, or failed midway.
void IpcServer(task_record* record) {
  LOG_TRACE("IPC server %p", static_cast<void*>(record));
  run_task_body(
      record, "IpcServer",
      [](Account& a) {
        serve(a);
        return 0;
      },
      false);
}

void IpcServerStop(void*, int32_t status) {
  LOG_TRACE("IPC server %s\n\n", task_stop_word(status));
  IpcTaskFree();
  fflush(stdout);
}

// Only forgets the path and handle; the database is not closed here. The running loop is not
// affected, because it uses the copy of the handle in its own context.
void IpcTaskFree() {
  LOG_TRACE("ITF");
  std::lock_guard lk(g_state_mutex);
  g_db_path.clear();
  g_db = nullptr;
}

bool ipc_server_running() { return g_serving.load(); }

// A client that asks again from the same port and socket only has its count and time updated and
// keeps the address first stored. This way forward sends it each text once, however often it has
// asked.
void AddFinderExt(int socket, int port, const zv::UdpAddr& sender) {
  std::lock_guard lk(g_finder_mutex);
  for (FinderExt& f : g_finder_ext) {
    if (f.port == port && f.socket == socket) {
      ++f.count;
      f.last_time = now_sec();
      return;
    }
  }
  FinderExt f;
  f.port = port;
  f.socket = socket;
  f.count = 1;
  f.last_time = now_sec();
  f.address = sender;
  g_finder_ext.push_back(f);
  LOG_TRACE("sock=%i, port=%i", socket, port);
}

// Returns a copy made under the lock, so callers can walk it freely; clients that register later
// are not in it.
std::vector<FinderExt> finder_ext_list() {
  std::lock_guard lk(g_finder_mutex);
  return g_finder_ext;
}

