#include "pull.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "encoding.h"
#include "file_info_db.h"
#include "file_info_snapshot.h"
#include "folderlist.h"
#include "ipc.h"
#include "log_line.h"
#include "notify.h"
#include "platform/clock.h"
#include "sdb.h"
#include "snapshot.h"

namespace {

using ull = unsigned long long;

constexpr size_t kReplyBuffer = 1024;
constexpr int kOpenFailed = 14;  // SQLite's "unable to open"

std::atomic<bool> g_running{false};
std::atomic<uint32_t> g_passes{0};
std::atomic<bool> g_tick{false};
std::atomic<db_env*> g_db{nullptr};
std::atomic<uint32_t> g_first_scan{0};
std::atomic<uint64_t> g_sync_pass_start{0};
std::atomic<int> g_base_port{-1};

// Pull thread only.
UrpcEndpoint g_endpoint;
std::string g_session;
std::string g_token;

Account* account_of(void* user_data) { return static_cast<Account*>(user_data); }

int32_t on_online(const char* cmd, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("ONLINE: [%s] [%s]", cmd, args);
  return 3;
}

int32_t on_get_link(const char* cmd, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("ZvrGetLink: [%s] [%s]", cmd, args);
  return 7;
}

int32_t on_sync_now(const char* cmd, const zv::UdpAddr&, const char* args, size_t, void* user_data) {
  LOG_TRACE("SYNC_NOW: [%s] [%s]", cmd, args);
  if (now_ms() - get_down_sync_pass_start() > PULL_SYNC_NOW_QUIET_MS)
    if (Account* a = account_of(user_data)) Notify(a->server, "disk_update_time", "");
  return 6;
}

int32_t on_pull(const char* cmd, const zv::UdpAddr&, const char* args, size_t, void* user_data) {
  LOG_TRACE("PULL: [%s] [%s]", cmd, args);
  if (Account* a = account_of(user_data)) Notify(a->server, "disk_update_time", "");
  return 4;
}

int32_t on_stop(const char* cmd, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("STOP: [%s] [%s]", cmd, args);
  return URPC_LEAVE;
}

std::vector<UrpcCommand> pull_table() {
  return {{"online", on_online},   {"ZvrGetLink", on_get_link}, {"sync_now", on_sync_now},
          {"pull", on_pull},       {"stop", on_stop},           {"TIMEOUT", on_timeout},
          {nullptr, UrpcHandler()}};
}

void open_endpoint(const Account& account) {
  urpc_endpoint_fill(g_endpoint, FENDO_PULL_IPC, account, pull_table());
  if (int base = g_base_port.load(); base >= 0) g_endpoint.base_port = base;
  init_event_socket(g_endpoint);
}

// Session and storage token into the pull's own texts.
void take_token(uint32_t slot, Account& account) {
  login(slot, account, g_session);
  get_token_sid(slot, account, g_session, g_token);
}

std::string snapshot_url(const Account& a, uint64_t version) {
  return "http" + get_https_suffix(a.server, a.login, "s") + "://" + a.server +
         "/desktop_app/storage.php?action=Snapshot&version=" + std::to_string(version) +
         "&token_sid=" + url_encode(g_token) + "&login=" + url_encode(a.login);
}

// How far the running pass has read: the version it asked from, raised by
// the items of the pages it stored. The records' max_version is raised by
// the replies to our own writes too; a pass that saved that as its place
// would skip a portal change made before such a write and after its pages
// were read.
thread_local uint64_t t_pass_read = 0;

// An empty last page: the portal has nothing newer than now.
void on_last_empty_page(db_env* env, Account* a) {
  const uint64_t v = now_sec() * 1000;
  env->max_version.store(v);
  t_pass_read = v;
  if (!a) return;
  save_max_version(a->server, a->login, v, 1);
  if (first_scan_requested() == 0 && a->mode == 0) {
    a->first_scan_ms.store(now_ms());
    LOG_TRACE("First scan");
    send_to_endpoint(a->server, a->login, FENDO_ENUM_IPC, "scan_now", "");
    set_first_scan_requested();
  }
}

// The page is not stored: undo what it wrote and end the pass at the
// version the page started from.
int32_t fail_page(db_env* env, uint64_t version_before, bool rollback) {
  if (rollback) db_rollback_transaction(env);
  env->max_version.store(version_before);
  env->next_page_state.clear();
  LOG_ERROR("Snapshot page not stored, the pass ends at version %llu", static_cast<ull>(version_before));
  return HTTP_REPLY_DONE;
}

// A page received and read, waiting to be stored with the pages after it.
struct received_page {
  std::vector<snapshot_item> items;  // as the reader handed them on
  int met = 0;                       // item objects met (also those not handed on)
  std::string next_page_state;       // the state it pointed to (its log line)
  uint64_t received_s = 0;
  uint64_t moves_before = 0;  // the account's portal_moves_done when it was asked for
};

// The pages of the running pass not stored yet. A commit writes again every
// index page its rows touched, and the rows of a page land all over the
// path-hash index: storing several pages in one transaction writes those
// pages once for all of them.
struct page_batch {
  std::vector<received_page> pages;
  size_t items = 0;
  uint64_t first_ms = 0;  // (monotonic) when the oldest of them arrived
};
thread_local page_batch t_batch;
thread_local uint64_t t_moves_before = 0;  // portal_moves_done when the page on its way was asked for
// The version a pass goes back to after it dropped pages asked for before
// a move of ours. Our own writes' replies raise the records'
// versions meanwhile; the next pass must still ask from here, or the
// changes in those pages never come again.
thread_local std::optional<uint64_t> t_stale_from;

void wait_for_moves(Account* a) {
  if (!a || a->portal_moves_in_flight.load() == 0) return;
  const uint64_t deadline = zv::mono_ms() + zv::scaled_ms(PULL_UPLOAD_WAIT_MS);
  while (a->portal_moves_in_flight.load() != 0 && zv::mono_ms() < deadline)
    if (!zv::wait_ms(PULL_POLL_MS)) break;
}
std::atomic<size_t> g_batch_items{PULL_BATCH_ITEMS};

void wait_for_upload(Account* a) {
  if (!a || !a->upload_busy.load()) return;
  const uint64_t deadline = zv::mono_ms() + zv::scaled_ms(PULL_UPLOAD_WAIT_MS);
  while (a->upload_busy.load() && zv::mono_ms() < deadline)
    if (!zv::wait_ms(PULL_POLL_MS)) break;
}

// Stores the pages received so far, whole, in one transaction. False when
// they could not be stored: nothing of them was written and the pass ends
// at the version it stood at before them (fail_page).
bool store_pages(db_env* env, Account* a) {
  page_batch batch = std::move(t_batch);
  t_batch = page_batch();
  if (batch.pages.empty()) return true;
  const uint64_t version_before = env->max_version.load();
  wait_for_upload(a);
  wait_for_moves(a);
  env->page_error.store(0);
  struct batch_cache {
    db_env* env;
    explicit batch_cache(db_env* e) : env(e) { db_set_cache_kib(env, PULL_BATCH_CACHE_KIB); }
    ~batch_cache() { db_set_cache_kib(env, 0); }
  } cache(batch.items >= PULL_BATCH_ITEMS / 10 ? env : nullptr);
  if (int rc = db_begin_transaction(env); rc != 0) {
    LOG_ERROR("Snapshot ERROR: can't begin a transaction, err=%i", rc);
    fail_page(env, version_before, false);
    return false;
  }
  // A page asked for before a move of ours came back may list the item
  // under its old name; its records have moved since. Checked under the
  // transaction's lock: a move that ends later waits for the commit and
  // moves what this stores.
  if (a) {
    const uint64_t moves = a->portal_moves_done.load();
    const uint32_t in_flight = a->portal_moves_in_flight.load();
    bool stale = in_flight != 0;
    for (const received_page& page : batch.pages) stale = stale || page.moves_before != moves;
    if (stale) {
      LOG_TRACE("Snapshot pages asked for before a move of ours (%u in flight), not stored; asked again", in_flight);
      fail_page(env, version_before, true);
      // From where the pass began: the reply of the move itself has raised
      // max_version past the changes these pages held.
      t_stale_from = env->requested_version.load();
      return false;
    }
  }
  int store_error = 0;
  uint64_t read = t_pass_read;
  for (received_page& page : batch.pages) {
    for (const snapshot_item& it : page.items) {
      if ((store_error = update_snapshot_db_item(it)) != 0) break;
      read = std::max(read, it.version);
    }
    if (store_error != 0) break;
    page.items = std::vector<snapshot_item>();
  }
  if (const int first = env->page_error.load(); first != 0) store_error = first;
  if (store_error != 0) {
    LOG_ERROR("Snapshot ERROR: item not stored, err=%i", store_error);
    fail_page(env, version_before, true);
    return false;
  }
  if (int rc = db_commit_transaction(env); rc != 0) {
    LOG_ERROR("Snapshot ERROR: commit failed, err=%i", rc);
    fail_page(env, version_before, false);
    return false;
  }
  t_pass_read = read;
  const uint64_t now = now_sec();
  for (const received_page& page : batch.pages) {
    const uint64_t secs = now - std::min(now, page.received_s);
    LOG_TRACE("Snapshot OK");
    LOG_TRACE("%i items in %llu seconds, %llu i/s, NPS=[%s]", page.met, static_cast<ull>(secs),
              static_cast<ull>(static_cast<uint64_t>(page.met) / (secs < 2 ? 1 : secs)),
              page.next_page_state.c_str());
    if (page.met == 0 && !page.next_page_state.empty()) LOG_TRACE("Empty snapshot page, but not last");
  }
  return true;
}

// A reply that is no snapshot page ends the pass at the version before it;
// the pages received before it are good and stored first.
int32_t fail_reply(db_env* env, Account* a) {
  if (!store_pages(env, a)) return HTTP_REPLY_DONE;
  return fail_page(env, env->max_version.load(), false);
}

// Clears pull_busy and closes the endpoint however the loop is left.
struct loop_guard {
  Account* account;
  ~loop_guard() {
    account->pull_busy.store(0);
    if (g_endpoint.socket != 0) {
      LOG_TRACE("Closing pull API endpoint");
      urpc_close(g_endpoint);
    }
  }
};

}  // namespace

int32_t on_timeout(const char*, const zv::UdpAddr&, const char*, size_t, void*) { return URPC_TIMEOUT; }

uint32_t first_scan_requested() { return g_first_scan.load(); }
void set_first_scan_requested() { g_first_scan.fetch_add(1); }

void set_down_sync_pass_start(uint64_t ms) { g_sync_pass_start.store(ms); }
uint64_t get_down_sync_pass_start() { return g_sync_pass_start.load(); }

void set_pull_endpoint_base(int base_port) { g_base_port.store(base_port); }

void set_pull_batch_items(size_t items) { g_batch_items.store(items == 0 ? PULL_BATCH_ITEMS : items); }

bool pull_task_running() { return g_running.load(); }

void PullTaskFree() {
  LOG_TRACE("PTF");
  g_db.store(nullptr);
}

int request_pull(Account& account) {
  set_account_setting(account.server, account.login, "lsvc", "0");
  return send_to_endpoint(account.server, account.login, FENDO_PULL_IPC, "pull", std::to_string(now_sec()));
}

namespace {
std::atomic<uint64_t> g_burst_asked{0};  // mono ms of the last pass asked for in a burst, 0: none
std::atomic<bool> g_pull_owed{false};
}  // namespace

bool request_pull_in_burst(Account& account) {
  const uint64_t now = zv::mono_ms();
  uint64_t last = g_burst_asked.load();
  if (last != 0 && now - last < PULL_BURST_MS) {
    g_pull_owed = true;
    return false;
  }
  if (!g_burst_asked.compare_exchange_strong(last, now)) {
    g_pull_owed = true;
    return false;
  }
  request_pull(account);
  return true;
}

void flush_owed_pull(Account& account) {
  const uint64_t last = g_burst_asked.load();
  if (!g_pull_owed.load() || zv::mono_ms() - last < PULL_BURST_MS) return;
  g_pull_owed = false;
  g_burst_asked = zv::mono_ms();
  request_pull(account);
}

uint32_t pull_pass_count() { return g_passes.load(); }

void wait_for_pull_cycle() {
  const uint32_t start = g_passes.load();
  const uint64_t deadline = zv::mono_ms() + zv::scaled_ms(PULL_CYCLE_WAIT_MS);
  while (g_passes.load() == start && zv::mono_ms() < deadline)
    if (!zv::wait_ms(PULL_POLL_MS)) return;
}

bool wait_for_fresh_pull(Account& account) {
  if (!pull_task_running()) return false;
  // A pass already running may have asked for its pages before the call.
  const uint32_t start = g_passes.load();
  const uint32_t need = start + (account.pull_busy.load() != 0 ? 2 : 1);
  request_pull(account);
  const uint64_t deadline = zv::mono_ms() + zv::scaled_ms(PULL_CYCLE_WAIT_MS);
  while (static_cast<int32_t>(g_passes.load() - need) < 0) {
    if (zv::mono_ms() >= deadline || is_shutting_down() || !pull_task_running()) return false;
    if (!zv::wait_ms(PULL_POLL_MS)) return false;
    // The pass that was running ended without our datagram's pass behind it.
    if (g_passes.load() == need - 1 && account.pull_busy.load() == 0) request_pull(account);
  }
  return true;
}

uint64_t get_max_snapshot_version(db_env* env, uint64_t* local_max) {
  if (local_max) *local_max = 0;
  if (env == nullptr) return 0;
  // Every record is decoded: not again while no row changed since.
  const uint64_t key = db_change_count(env);
  {
    std::lock_guard lk(env->versions_mutex);
    if (key != 0 && env->versions_key == key) {
      if (local_max) *local_max = env->versions_local;
      return env->versions_remote;
    }
  }
  uint64_t remote = 0, local = 0;
  db_iterate(
      env, DB_FILES, std::nullopt, 0,
      [&](db_env*, int, uint64_t, std::string_view, std::string_view state) {
        item_parts parts;
        FI_Split(state, &parts);
        if (parts.remote_info) remote = std::max(remote, parts.remote_info->version);
        if (parts.local_info) local = std::max({local, parts.local_info->original_ts, parts.local_info->second_ts});
        return 0;
      },
      nullptr);
  {
    std::lock_guard lk(env->versions_mutex);
    env->versions_key = key;
    env->versions_remote = remote;
    env->versions_local = local;
  }
  if (local_max) *local_max = local;
  return remote;
}

int32_t update_snapshot_db(http_request* r, std::string*, size_t, void* user_data) {
  db_env* env = static_cast<db_env*>(user_data);
  if (is_shutting_down()) {
    LOG_TRACE("Snapshot processing skipped during shutdown");
    return HTTP_REPLY_DONE;
  }
  // The page is parsed once: the session check and the item reader share
  // the value.
  nlohmann::ordered_json root;
  std::string mended;
  const int check = auth_required_parsed(r, root, &mended);
  if (check == AUTH_RENEWED) {
    LOG_TRACE("SESSION EXPIRED, retry after re-login");
    return HTTP_REPLY_RENEWED;
  }
  Account* a = r->account;
  if (check == AUTH_BAD_REPLY) {
    // Not JSON (an HTML page, a cut reply): the same text would come again.
    LOG_ERROR("Snapshot ERROR=%i", check);
    return fail_reply(env, a);
  }
  if (check != AUTH_OK) return check;

  received_page page;
  page.received_s = now_sec();
  page.moves_before = t_moves_before;
  const snapshot_item_fn keep = [&page](const snapshot_item& it) {
    page.items.push_back(it);
    return 0;
  };
  if (auto snap = root.is_object() ? root.find("snapshot") : root.end(); snap != root.end() && snap->is_array())
    page.items.reserve(snap->size());
  int err = 0;
  snapshot_page seen;
  if (root.is_null()) {
    // An empty reply: the reader reports it as it reports any text that is
    // no JSON.
    page.met = parse_snapshot(r->reply, keep, env, r, &err, &seen);
  } else {
    log_page_excerpt(r->reply);
    if (!mended.empty())
      LOG_ERROR("Snapshot ERROR: page with bytes that are no UTF-8 (%s), its readable items are taken",
                mended.c_str());
    page.met = read_snapshot_page(root, !mended.empty(), keep, env, r, &seen);
  }
  root = nullptr;  // the page's memory goes before its items are stored
  if (err != 0) {
    LOG_ERROR("Snapshot ERROR=%i", err);
    return fail_reply(env, a);
  }
  if (!seen.has_snapshot) {
    // An error status or another document: it says nothing about the
    // drive, so it must not count as an empty last page.
    LOG_ERROR("Snapshot ERROR: not a snapshot page [%.*s]", static_cast<int>(std::min<size_t>(r->reply.size(), 1000)),
              r->reply.c_str());
    return fail_reply(env, a);
  }

  // Stored with the pages after it while they keep coming fast; the last
  // page stores what is left.
  const bool last = env->next_page_state.empty();
  const int met = page.met;
  page.next_page_state = env->next_page_state;
  if (t_batch.pages.empty()) t_batch.first_ms = zv::mono_ms();
  t_batch.items += page.items.size();
  t_batch.pages.push_back(std::move(page));
  if (last || t_batch.items >= g_batch_items.load() || zv::mono_ms() - t_batch.first_ms >= PULL_BATCH_MS) {
    if (!store_pages(env, a)) return HTTP_REPLY_DONE;
  }
  if (last && met == 0) on_last_empty_page(env, a);
  return HTTP_REPLY_DONE;
}

int get_snapshot(uint32_t slot, Account* account, const http_reply_handler& handler, db_env* env) {
  Account& a = *account;
  LOG_TRACE("get snapshot (%s,%s)...", a.login.c_str(), a.server.c_str());
  uint64_t lsvc = 0, lst = 0, lspt = 0;
  const uint64_t lsv2 = load_max_version(a.server, a.login, &lsvc, &lst, &lspt);
  const bool tick = g_tick.load();
  const bool skip = lsvc > 5 && !tick && static_cast<int64_t>(lspt) > 0 &&
                    static_cast<int64_t>(lspt) < static_cast<int64_t>(lst);
  LOG_TRACE("PREV_SV=%llu,CNT=%llu,LSPT=%llu,LST=%llu,V=%llu,NS=%i%s%s%s", static_cast<ull>(lsv2),
            static_cast<ull>(lsvc), static_cast<ull>(lspt), static_cast<ull>(lst), static_cast<ull>(lsv2), 0,
            skip ? " - SKIP" : "", lst <= lspt ? " + PULL" : "", tick ? " + TICK" : "");
  if (skip) return 1;

  take_token(slot, a);
  const uint64_t db_max = get_max_snapshot_version(env, nullptr);
  env->next_page_state.clear();
  const uint64_t version = std::min(db_max, lsv2);
  env->max_version.store(version);
  LOG_TRACE("Max version=%llu (%llu, %llu)", static_cast<ull>(version), static_cast<ull>(db_max),
            static_cast<ull>(lsv2));
  if (version == 0) save_max_version(a.server, a.login, 0, 0);
  env->requested_version.store(version);

  std::string buf;
  buf.reserve(kReplyBuffer);
  t_batch = page_batch();
  t_stale_from.reset();
  t_pass_read = version;
  NotifySnapshotStart(a.server);
  const std::string version_text = std::to_string(version);
  bool shutdown = false;
  // A page state met twice in one pass would ask for the same pages for
  // ever: the pass ends there.
  std::set<std::string> page_states;
  try {
    for (bool first = true;; first = false) {
      std::string body = "action=Snapshot&version=" + version_text + "&token_sid=";
      if (!first) {
        take_token(slot, a);
        const std::string state = env->next_page_state;
        LOG_TRACE("Requesting next snapshot part %s", state.c_str());
        body += url_encode(g_token) + "&pageState=" + url_encode(state);
        LOG_TRACE("POST=%s", body.c_str());
        env->next_page_state.clear();
      } else {
        body += url_encode(g_token);
      }
      // Built per page so that a token taken again for this page is the one
      // the URL carries too.
      const std::string url = snapshot_url(a, version);
      t_moves_before = a.portal_moves_done.load();
      http_get(slot, url.c_str(), account, body.c_str(), body.size(), nullptr, handler, zv_protocol_error_handler,
               nullptr, nullptr, 0, 0, &buf, kReplyBuffer, env);
      if (is_shutting_down()) {
        LOG_TRACE("Snapshot request interrupted by shutdown");
        if (!t_batch.pages.empty())
          LOG_TRACE("%llu snapshot pages not stored (shutdown)", static_cast<ull>(t_batch.pages.size()));
        t_batch = page_batch();
        shutdown = true;
        break;
      }
      const std::string& next = env->next_page_state;
      if (next.empty()) break;
      if (next.size() > PULL_PAGE_STATE_MAX || !page_states.insert(next).second) {
        LOG_ERROR("Snapshot ERROR: the page state %s, the pass ends here",
                  next.size() > PULL_PAGE_STATE_MAX ? "is too long" : "repeats");
        env->next_page_state.clear();
        break;
      }
    }
    // Pages received before a request that failed, or before a page state
    // that ended the pass.
    if (!shutdown) store_pages(env, account);
    // Once per pass: a TRUNCATE checkpoint per page cost a write of the
    // whole log per page (SQLite's own checkpoints keep the log bounded).
    db_checkpoint(env);
  } catch (int e) {
    t_batch = page_batch();
    NotifySnapshotStop(a.server);
    LOG_ERROR("Snapshot ERROR=%i, %llu", e, static_cast<ull>(buf.size()));
    throw e == 124 ? 124 : 106;
  } catch (...) {
    t_batch = page_batch();
    NotifySnapshotStop(a.server);
    LOG_ERROR("Unknown snapshot ERROR, %llu", static_cast<ull>(buf.size()));
    throw 106;
  }
  if (shutdown) {
    NotifySnapshotStop(a.server);
    return 0;
  }
  uint64_t max_version = t_pass_read;
  if (t_stale_from) {
    max_version = *t_stale_from;
    t_stale_from.reset();
    request_pull(a);
  }
  save_max_version(a.server, a.login, max_version, max_version == env->requested_version.load() ? lsvc + 1 : 1);
  LOG_TRACE("Snapshot res=%i, %llu", 1, static_cast<ull>(buf.size()));
  NotifySnapshotStop(a.server);
  return 1;
}

int pull_loop(Account* account, db_env* env) {
  {
    loop_guard guard{account};
    for (bool first = true;; first = false) {
      if (g_endpoint.socket == 0) open_endpoint(*account);
      // The first pass runs at once, whatever reached the endpoint.
      const int32_t rc = first ? 2 : wait_for_event(g_endpoint, account);
      if (rc == URPC_LEAVE) break;
      g_tick.store(rc == URPC_TIMEOUT);
      account->pull_busy.store(1);
      const int pass = get_snapshot(HTTP_SLOT_PULL, account, update_snapshot_db, env);
      if (is_shutting_down()) break;
      if (pass == 1) send_to_endpoint(account->server, account->login, FENDO_SYNC_IPC, "remote_update", "");
      cache_folder_list(*account, env);
      account->pull_busy.store(0);
      g_passes.fetch_add(1);
    }
    LOG_TRACE("Pull loop exit");
  }
  curl_cached_cleanup(HTTP_SLOT_PULL);
  return 0;
}

int PullTask(Account* account) {
  struct running_guard {
    running_guard() { g_running.store(true); }
    ~running_guard() { g_running.store(false); }
  } running;
  if (is_shutting_down()) return 0;
  account->pull_thread.store(current_thread_id());
  db_env* env = db_open(account_path(account->server, account->login, "/files.mdb"), account, "PullTask");
  if (!env) {
    log_plain("Can't open DB, err=%i\n", kOpenFailed);
    return kOpenFailed;
  }
  g_db.store(env);
  request_pull(*account);
  pull_loop(account, env);
  LOG_TRACE("PullTask (1): exit code %i", 0);
  g_db.store(nullptr);
  return 0;
}
