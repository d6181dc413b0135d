// WebSocket connections of the local web server: the join message to every
// open connection, the reply to each text message, and the table of open
// connections.
//
// The table holds one entry per connection from its websocket_ready to its
// connection_close, in joining order, under one mutex. A message to another
// connection is written under that entry's own mutex, and connection_close
// marks the entry closed under it: no handle is written to once its close
// has returned, and the table's mutex is never held while CivetWeb locks a
// connection (its close path calls back with the connection locked).
// Slots are reserved by the gate before the handshake, so no more than
// WS_MAX_SOCKETS connections ever hold a worker thread.
#include <civetweb.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account.h"
#include "log_line.h"
#include "vfs_copies.h"
#include "ws.h"
#include "ws_internal.h"

namespace {

constexpr int kOpText = 1;
constexpr int kOpClose = 8;
// A text message is logged up to this many bytes.
constexpr size_t kLogDataMax = 1000;

struct ws_entry {
  mg_connection* conn = nullptr;
  std::mutex mutex;
  bool open = true;
};

std::mutex g_table_mutex;
std::vector<std::shared_ptr<ws_entry>> g_table;
std::atomic<int> g_slots{0};
// The user data of a connection that holds a slot.
char g_slot_mark;


// "dir": where the account's files are for the user.
const std::string& dir_value(const Account& account) {
  return account.mode == 1 ? account.mount_point : account.sync_dir;
}

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string ws_join_message(const Account& account, std::string_view user_agent) {
  std::string ua(user_agent);
  std::replace(ua.begin(), ua.end(), '"', '`');
  nlohmann::ordered_json j;
  j["action"] = "ws_joined";
  j["status"] = "success";
  j["login"] = account.login;
  j["portal"] = account.server;
  j["dir"] = dir_value(account);
  j["is_elastic"] = account.mode == 1;
  j["ua"] = ua;
  return dump(j);
}

std::string ws_reply_message(const Account& account) {
  nlohmann::ordered_json j;
  j["action"] = "ws_reply";
  j["status"] = "success";
  j["login"] = account.login;
  j["portal"] = account.server;
  j["host"] = account.host;
  j["dir"] = dir_value(account);
  j["is_elastic"] = account.mode == 1;
  return dump(j);
}

bool ws_reserve_socket(mg_connection* conn) {
  // A connection asking again (after a refused handshake) keeps its slot.
  if (mg_get_user_connection_data(conn) == &g_slot_mark) return true;
  int open = g_slots.load();
  do {
    if (open >= WS_MAX_SOCKETS) return false;
  } while (!g_slots.compare_exchange_weak(open, open + 1));
  mg_set_user_connection_data(conn, &g_slot_mark);
  return true;
}

void ws_release_socket(const mg_connection* conn) {
  if (mg_get_user_connection_data(conn) != &g_slot_mark) return;
  mg_set_user_connection_data(conn, nullptr);
  g_slots.fetch_sub(1);
}

void websocket_ready(mg_connection* conn, void* cbdata) {
  LOG_TRACE("conn %p", static_cast<void*>(conn));
  auto* account = static_cast<Account*>(cbdata);
  const char* ua = mg_get_header(conn, "User-Agent");
  const std::string msg = ws_join_message(*account, ua ? ua : "");
  std::vector<std::shared_ptr<ws_entry>> listed;
  {
    std::lock_guard lk(g_table_mutex);
    auto entry = std::make_shared<ws_entry>();
    entry->conn = conn;
    g_table.push_back(std::move(entry));
    listed = g_table;
  }
  for (const auto& e : listed) {
    std::lock_guard lk(e->mutex);
    if (!e->open) continue;
    if (mg_websocket_write(e->conn, kOpText, msg.data(), msg.size()) < 1)
      LOG_ERROR("ws disconnected? %p", static_cast<void*>(e->conn));
  }
}

int websocket_data(mg_connection* conn, int bits, char* data, size_t len, void* cbdata) {
  const int opcode = bits & 0x7F;
  const int shown = static_cast<int>(std::min(len, kLogDataMax));
  if (opcode == kOpClose) {
    LOG_TRACE("ws connection closed %p %.*s", static_cast<void*>(conn), shown, data);
    return 1;
  }
  if (opcode != kOpText) {
    LOG_ERROR("unknown data %p %i %p %llu", static_cast<void*>(conn), bits, static_cast<void*>(data),
              static_cast<unsigned long long>(len));
    return 1;
  }
  LOG_TRACE("data %p %.*s", static_cast<void*>(conn), shown, data);
  const std::string msg = ws_reply_message(*static_cast<Account*>(cbdata));
  // Only this connection's worker calls here; CivetWeb keeps the frames of
  // a concurrent join message apart.
  const int rc = mg_websocket_write(conn, kOpText, msg.data(), msg.size());
  if (rc < 1)
    LOG_ERROR("reply failed, err=%i", rc);
  else
    LOG_TRACE("reply ok, port=%i", get_http_port());
  ws_retry_postponed();
  return 1;
}

void connection_close(const mg_connection* conn, void*) {
  std::shared_ptr<ws_entry> gone;
  {
    std::lock_guard lk(g_table_mutex);
    auto it = std::find_if(g_table.begin(), g_table.end(), [conn](const auto& e) { return e->conn == conn; });
    if (it == g_table.end()) return;
    gone = *it;
    g_table.erase(it);
  }
  LOG_TRACE("Closed known ws: %p", static_cast<const void*>(conn));
  // Waits for a message being written to it to finish.
  std::lock_guard lk(gone->mutex);
  gone->open = false;
}

void ws_retry_postponed() {
  // The drive retries its postponed operations under "/.tmp/" (through
  // its hooks in vfs_copies.h); without a drive the message only logs so.
  if (vfs_drive().retry_postponed)
    vfs_drive_retry_postponed();
  else
    LOG_TRACE("No drive: nothing postponed to retry");
}
