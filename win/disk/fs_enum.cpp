#include "fs_enum.h"

#include <atomic>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "crash_guard.h"
#include "file_info_db.h"
#include "file_status.h"
#include "fs_event2_db.h"
#include "ipc.h"
#include "log_line.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "process.h"
#include "pull.h"
#include "subscr.h"
#include "sync_rules.h"

namespace {

using ull = unsigned long long;

constexpr int kOpenFailed = 14;  // SQLite's "unable to open"

std::atomic<int> g_base_port{-1};

// Scan thread only.
UrpcEndpoint g_endpoint;

int32_t on_scan_now(const char* cmd, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("SCAN_NOW: [%s] [%s]", cmd, args);
  return 3;
}

int32_t on_stop(const char* cmd, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("STOP: [%s] [%s]", cmd, args);
  return URPC_LEAVE;
}

void open_endpoint(const Account& account) {
  if (g_endpoint.socket == 0) {
    urpc_endpoint_fill(g_endpoint, FENDO_ENUM_IPC, account,
                       {{"scan_now", on_scan_now}, {"stop", on_stop}, {"TIMEOUT", on_timeout}, {nullptr, UrpcHandler()}});
    if (int base = g_base_port.load(); base >= 0) g_endpoint.base_port = base;
    // The hour is waited in short receives, so that shutdown ends it.
    g_endpoint.timeout_ms = static_cast<uint32_t>(ENUM_RECEIVE_SLICE_MS);
  }
  init_event_socket(g_endpoint);
}

// One datagram, or the (scaled) hour without one: the handler's answer,
// URPC_TIMEOUT for the hour, URPC_LEAVE at shutdown.
int32_t wait_for_word(Account* account) {
  const uint64_t deadline = zv::mono_ms() + zv::scaled_ms(ENUM_WAIT_MS);
  for (;;) {
    const int32_t rc = wait_for_event(g_endpoint, account);
    if (rc != URPC_TIMEOUT) return rc;
    if (is_shutting_down() || zv::stop_requested()) return URPC_LEAVE;
    if (zv::mono_ms() >= deadline) return URPC_TIMEOUT;
  }
}

}  // namespace

bool scan_known_as_is(const item_parts& parts, uint64_t mt) {
  if (!parts.remote_info) return false;
  const file_info& R = *parts.remote_info;
  return !R.is_renamed && !R.is_deleted && (mt <= R.original_ts || R.is_dir) && R.version >= SYNC_MIN_VERSION;
}

bool scan_left_out(const Account& a, const std::string& rel, const std::string& full, uint64_t mt, int api) {
  return has_invalid_chars(rel.c_str(), api) || is_temp_name(rel.c_str()) || is_excluded(rel.c_str(), api) ||
         is_link_file(full.c_str()) || utf8_IsBlacklisted(a, full.c_str()) || is_queued(rel.c_str()) != 0 ||
         has_fatal_upload_errors(rel.c_str(), mt) != 0;
}

bool scan_stream(const Account& a, const std::string& full, uint64_t* version, std::string* id, std::string* name) {
  const std::string owner = fs_account_text(a.login.c_str(), a.host.c_str());
  uint64_t stream_mt = 0;
  std::string md5;
  *version = 0;
  if (FS_get_version_mt_hash(full.c_str(), owner.c_str(), version, &stream_mt, &md5) != 0) {
    *version = 0;
    return false;
  }
  FS_get_id_name(full.c_str(), id, name);
  return true;
}

void set_enum_endpoint_base(int base_port) { g_base_port.store(base_port); }

void EnumTaskStop(void*, int32_t status) {
  LOG_TRACE("SCAN task %s\n", status == TASK_CANCELED ? "CANCELED" : "STOPPED");
}

void ed_add_item(int is_dir, const std::string& full_path, scan_context* ctx) {
  Account& a = *ctx->account;
  ++ctx->items;
  if (full_path.size() <= a.sync_dir.size() || full_path.compare(0, a.sync_dir.size(), a.sync_dir) != 0) return;
  std::string rel = full_path.substr(a.sync_dir.size());
  if (rel.empty() || rel.front() != '/') rel.insert(rel.begin(), '/');

  uint64_t mt = 0;
  int64_t size = 0;
  get_mtime_size(full_path.c_str(), &mt, &size);
  if (ctx->db == nullptr) {
    ctx->db = db_open(ctx->db_path, ctx->account, "ed_add_item");
    if (ctx->db == nullptr) {
      LOG_ERROR("Can't open DB, err=%i", kOpenFailed);
      return;
    }
  }
  int err = 0;
  const std::optional<std::string> state = db_get(ctx->db, DB_FILES, rel, &err);
  if (ctx->items % ENUM_PAUSE_EVERY == 0) {
    // Nobody waits through the pause for the rows gathered so far.
    if (ctx->writer) ctx->writer->flush();
    zv::wait_ms(ENUM_PAUSE_MS);
  }
  if (err != 0) LOG_TRACE("db_get ERR=%i", err);
  item_parts parts;
  if (state) {
    FI_Split(*state, &parts);
    if (scan_known_as_is(parts, mt)) return;
  }
  // The level was read once for the scan (fs_scan_loop).
  if (scan_left_out(a, rel, full_path, mt, a.api_level.load())) return;

  const int flags = is_dir ? EV_ItemIsDir : EV_ItemIsFile;
  const std::string descr = fs_event_flags_str(flags);
  uint64_t version = 0;
  std::string id, name;
  scan_stream(a, full_path, &version, &id, &name);
  LOG_TRACE("Metadata from xattr (enum): [%s]:%llu (%s)(%s)", id.empty() ? "-" : id.c_str(), ull(version),
            name.empty() ? "-" : name.c_str(), rel.c_str());
  uint64_t ev_id = 0;
  const int reg = register_event(now_ms(), rel.c_str(), flags, descr.c_str(), is_dir != 0, true, mt,
                                 static_cast<uint64_t>(size), "", id.c_str(), version, &ev_id, "", "", "F",
                                 "ed_add_item");
  const file_info* R = parts.remote_info ? &*parts.remote_info : nullptr;
  LOG_TRACE("reg=%i, ev_id=<%llu>, mt=%llu, o=%llu, r=%i, d=%i (%s)", reg, ull(ev_id), ull(mt),
            ull(R ? R->original_ts : 0), R ? R->is_renamed : 0, R ? R->is_deleted : 0, rel.c_str());
}

void scan_file_cb(const std::string& path, scan_context* ctx) { ed_add_item(0, path, ctx); }
void scan_dir_cb(const std::string& path, scan_context* ctx) { ed_add_item(1, path, ctx); }

uint64_t scan_folder(Account& account, scan_context& ctx) {
  ctx.items = 0;
  get_api_level(account);
  LOG_TRACE("EnumDir");
  {
    ev_scan_writer writer(account);
    ctx.writer = &writer;
    enum_directory(
        account.sync_dir, [&](const std::string& p) { scan_file_cb(p, &ctx); },
        [&](const std::string& p) { scan_dir_cb(p, &ctx); });
    ctx.writer = nullptr;
  }
  return ctx.items;
}

int fs_scan_loop(Account* account) {
  LOG_TRACE("Started");
  scan_context ctx;
  ctx.account = account;
  ctx.db_path = account_path(account->server, account->login, "/files.mdb");
  for (bool first = true;; first = false) {
    open_endpoint(*account);
    if (!(first && first_scan_requested() != 0) && wait_for_word(account) == URPC_LEAVE) break;
    bool stopped = false;
    while (load_max_version(account->server, account->login, nullptr, nullptr, nullptr) == 0) {
      LOG_TRACE("Waiting for snapshot pull");
      if (!zv::wait_ms(ENUM_SNAPSHOT_WAIT_MS)) {
        stopped = true;
        break;
      }
    }
    if (stopped || is_shutting_down()) break;
    scan_folder(*account, ctx);
    ctx.db = nullptr;
    LOG_TRACE("DONE (%llu items)", ull(ctx.items));
  }
  if (g_endpoint.socket != 0) urpc_close(g_endpoint);
  LOG_TRACE("FS scan loop exit");
  return 0;
}

void EnumTask(task_record* record) {
  LOG_TRACE("Started");
  crash_guard guard;
  crash_guard_init(&guard);
  install_crash_handlers(&guard);
  Account* account = record ? static_cast<Account*>(record->context) : nullptr;
  if (account == nullptr) {
    LOG_ERROR("EnumTask: account unknown!");
    return;
  }
  try {
    const int rc = fs_scan_loop(account);
    LOG_TRACE("EnumTask: exit code %i", rc);
    zv::wait_ms(ENUM_EXIT_WAIT_MS);
  } catch (...) {
    LOG_ERROR("EnumTask: exception!");
  }
}
