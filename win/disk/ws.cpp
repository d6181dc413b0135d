#include "ws.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "log_line.h"
#include "main.h"
#include "notify.h"
#include "ipc.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "platform/stop_signal.h"
#include "platform/tcp_accepted.h"
#include "platform/udp_peer.h"
#include "ws_internal.h"

namespace {

constexpr int kMaxPorts = 100;  // listening entries read back after the start
// Starts tried when a port found free is taken before CivetWeb binds it.
constexpr int kStartTries = 3;
constexpr size_t kSecretBytes = 32;
// Steps of the stop's wake-up connections.
constexpr uint64_t kStopWakeMs = 20;

// One run of ws(): its stop request and secret.
struct ws_run {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  std::string secret;
};

// The connection gate: which of the server's connections were judged, so
// each is looked up once.
struct conn_gate {
  std::mutex mutex;
  std::vector<uint16_t> ports;               // the server's listening ports
  std::map<uint64_t, uint32_t> admitted;     // socket inode -> the peer's user
  uint64_t window_start = 0;                 // of the refusal lines' bound
  int lines = 0;
  uint64_t unlogged = 0;
};
conn_gate g_gate;

std::atomic<bool> g_running{false};
std::atomic<int> g_http_port{0};
std::mutex g_run_mutex;
std::shared_ptr<ws_run> g_run;  // the running server's, under g_run_mutex

std::shared_ptr<ws_run> current_run() {
  std::lock_guard lk(g_run_mutex);
  return g_run;
}

std::string make_secret() {
  static const bool sodium_ok = sodium_init() >= 0;
  if (!sodium_ok) return std::string();
  unsigned char bytes[kSecretBytes];
  randombytes_buf(bytes, sizeof bytes);
  char hex[kSecretBytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return hex;
}

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_loopback_name(std::string_view host) { return host == "127.0.0.1" || equals_ci(host, "localhost"); }

// Every request CivetWeb could take for an upgrade: it looks for the word
// anywhere in the header ("Upgrade: foo, websocket" too).
bool is_websocket_upgrade(const mg_request_info* ri) {
  for (int i = 0; i < ri->num_headers; ++i) {
    const mg_header& h = ri->http_headers[i];
    if (h.name && h.value && equals_ci(h.name, "Upgrade") && ws_upgrade_asked(h.value)) return true;
  }
  return false;
}

// An error reply in CivetWeb's form: status line, "Content-Length",
// "Date", "Connection: close", and the body "Error %d: %s" with a line feed
// and the message. Written here, as CivetWeb writes none for an upgrade.
int send_error(mg_connection* conn, int status, const char* reason, const char* message) {
  char date[64];
  const time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  const std::string body = "Error " + std::to_string(status) + ": " + reason + "\n" + message;
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
            "Date: %s\r\nConnection: close\r\n\r\n",
            status, reason, body.size(), date);
  mg_write(conn, body.data(), body.size());
  return status;
}

// A refused connection's line; at most WS_REFUSAL_LINES a minute, so that
// a flood of them does not fill the log (the rest are counted).
void log_refusal(conn_gate& gate, const zv::AcceptedSocket& s, uint32_t uid, const char* why) {
  const uint64_t now = zv::mono_ms();
  if (now - gate.window_start >= 60000) {
    if (gate.unlogged) LOG_ERROR("refused: %llu more connection(s)", static_cast<unsigned long long>(gate.unlogged));
    gate.window_start = now;
    gate.lines = 0;
    gate.unlogged = 0;
  }
  if (gate.lines >= WS_REFUSAL_LINES) {
    ++gate.unlogged;
    return;
  }
  ++gate.lines;
  char ip[INET_ADDRSTRLEN] = "?";
  const in_addr a{htonl(s.peer.ip)};
  inet_ntop(AF_INET, &a, ip, sizeof ip);
  LOG_ERROR("refused: connection from %s:%u of user %u (%s)", ip, s.peer.port, uid, why);
}

// CivetWeb's init_connection: runs on a worker as it takes a connection,
// before anything is read from it. Every connection the server holds that
// was not judged yet is judged now: one of another user's (or whose user
// cannot be found) is cut at once, as is one past the peer's cap, so none
// of them occupies a worker beyond this moment. The gate in begin_request
// stays as the check of each request.
int connection_setup(const mg_connection*, void** conn_data) {
  if (conn_data) *conn_data = nullptr;
  conn_gate& gate = g_gate;
  std::lock_guard lk(gate.mutex);
  const std::vector<zv::AcceptedSocket> sockets = zv::accepted_sockets(gate.ports);
  std::map<uint64_t, uint32_t> admitted;
  std::map<uint32_t, int> per_user;
  for (const zv::AcceptedSocket& s : sockets) {
    const auto known = gate.admitted.find(s.inode);
    if (known == gate.admitted.end()) continue;
    admitted[s.inode] = known->second;
    ++per_user[known->second];
  }
  const uint32_t own = zv::own_uid();
  for (const zv::AcceptedSocket& s : sockets) {
    if (admitted.count(s.inode)) continue;
    const std::optional<uint32_t> uid = zv::tcp_peer_uid(s.peer, s.local);
    const char* why = nullptr;
    if (!uid || *uid != own)
      why = "not this user's";
    else if (per_user[*uid] >= WS_PEER_MAX_CONNECTIONS)
      why = "too many connections of this user";
    if (why) {
      // One whose user is not found has mostly left already: cut, not logged.
      if (zv::cut_connection(s.fd, s.inode) && uid) log_refusal(gate, s, *uid, why);
      continue;
    }
    admitted[s.inode] = *uid;
    ++per_user[*uid];
  }
  gate.admitted.swap(admitted);
  return 0;
}

// The served file (or, for a folder, each index file CivetWeb may serve in
// its place; for a missing file, the compressed twin it may serve) is the
// document root or inside it once links are followed. A path that names
// nothing is left to CivetWeb's 404.
bool served_path_inside(const mg_connection* conn, const std::string& root, std::string_view uri) {
  const std::string real_root = resolved_path(root);
  if (real_root.empty()) return false;
  const auto inside = [&real_root](const std::string& p) {
    if (!utf8_FileExists(p.c_str())) return true;
    const std::string real = resolved_path(p);
    return !real.empty() && (real == real_root || is_inside_folder(real, real_root));
  };
  const std::string path = root + std::string(uri);
  if (!utf8_FileExists(path.c_str())) return inside(path + ".gz");
  if (!inside(path)) return false;
  if (!utf8_IsDirectory(path.c_str())) return true;
  const char* index = mg_get_option(mg_get_context(conn), "index_files");
  std::string_view names = index ? index : "";
  while (!names.empty()) {
    const size_t comma = names.find(',');
    const std::string name(names.substr(0, comma));
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    if (!name.empty() && !inside(path + "/" + name)) return false;
  }
  return true;
}

int begin_request(mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  const char* ua = mg_get_header(conn, "User-Agent");
  if (ua == nullptr || std::strstr(ua, "Zelvan") == nullptr) {
    return send_error(conn, 404, "Not Found (2)", "File not found (2)");
  }
  const char* uri = ri->local_uri ? ri->local_uri : ri->request_uri;
  LOG_TRACE("req: %s%s%s (%s)", uri ? uri : "", ri->query_string ? "?" : "", ri->query_string ? ri->query_string : "",
            ua);
  if (!ws_host_is_local(mg_get_header(conn, "Host"), ri->server_port)) {
    LOG_ERROR("refused: Host %s", mg_get_header(conn, "Host") ? mg_get_header(conn, "Host") : "(none)");
    return ws_refuse(conn, 403, "Host not allowed");
  }
  // The peer's own address, not the one the server listens on: any
  // loopback address reaches it, and another user's socket on 127.0.0.2
  // may hold the port of one of this user's connections.
  in_addr peer_ip{};
  const bool ipv4 = inet_pton(AF_INET, ri->remote_addr, &peer_ip) == 1;
  const zv::UdpAddr peer{ntohl(peer_ip.s_addr), static_cast<uint16_t>(ri->remote_port)};
  const zv::UdpAddr self{zv::LOOPBACK_IP, static_cast<uint16_t>(ri->server_port)};
  if (!ipv4 || !zv::tcp_peer_is_own_user(peer, self)) {
    LOG_ERROR("refused: peer %s:%i is not this user's", ri->remote_addr, ri->remote_port);
    return ws_refuse(conn, 403, "Not this user's connection");
  }
  if (ri->local_uri == nullptr) return ws_refuse(conn, 404, "File not found");
  const std::string_view path(ri->local_uri);
  if (is_websocket_upgrade(ri)) {
    const char* origin = mg_get_header(conn, "Origin");
    if (origin != nullptr && !ws_origin_is_local(origin)) {
      LOG_ERROR("refused: ws Origin %s", origin);
      return ws_refuse(conn, 403, "Origin not allowed");
    }
    if (path.substr(0, 6) != "/zvd6/" && !ws_reserve_socket(conn)) {
      LOG_ERROR("refused: %i ws connections open", WS_MAX_SOCKETS);
      return ws_refuse(conn, 503, "Too many connections");
    }
  }
  auto* account = static_cast<Account*>(ri->user_data);
  if (path.substr(0, 6) == "/zvd6/") {
    if (const int rc = zvd6_api(conn, ri, WS_ROUTES, WS_ROUTE_ROWS, *account)) return rc;
    return ws_refuse(conn, 404, "File not found");
  }
  // Nothing below a folder named zvd6 is served.
  const char* raw = ri->local_uri_raw ? ri->local_uri_raw : "";
  if (path.find("/zvd6/") != std::string_view::npos || std::strstr(raw, "/zvd6/") != nullptr)
    return ws_refuse(conn, 404, "File not found");
  // Nor anything a link leads to outside the folder.
  const char* root = mg_get_option(mg_get_context(conn), "document_root");
  if (root && *root && !served_path_inside(conn, root, path)) {
    LOG_ERROR("refused: %s leads outside the folder", ri->local_uri);
    return ws_refuse(conn, 404, "File not found");
  }
  return 0;
}

int http_log(const mg_connection*, const char* message) {
  LOG_TRACE("%s", message ? message : "");
  return 1;
}

void init_context(const mg_context* ctx) { LOG_TRACE("init context %p", static_cast<const void*>(ctx)); }

// CivetWeb's connection_close: runs for every connection that ends.
void connection_end(const mg_connection* conn) { ws_release_socket(conn); }

// Splits the listening text into ports; only 127.0.0.1 (or no address) and
// plain HTTP entries are taken.
bool parse_listening(const std::string& text, std::vector<int>& ports) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    start = end + 1;
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    const size_t colon = entry.rfind(':');
    std::string port = entry;
    if (colon != std::string::npos) {
      if (entry.substr(0, colon) != "127.0.0.1") {
        LOG_ERROR("Listening entry refused, only 127.0.0.1 is served: %s", entry.c_str());
        return false;
      }
      port = entry.substr(colon + 1);
    }
    if (!all_digits(port) || std::stoi(port) > 65535) {
      LOG_ERROR("Listening entry refused (plain HTTP on 127.0.0.1 only): %s", entry.c_str());
      return false;
    }
    ports.push_back(std::stoi(port));
  }
  return !ports.empty();
}

// Finds the first free port of the walk from port (the system's choice for
// 0) and holds it with a listening socket; -1 when none binds, with the
// last failure's errno in *error. The socket goes before CivetWeb binds the
// port itself.
int bind_server_socket(int port, int* bound, int* error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  // As CivetWeb binds: on Linux this never shares a port with a listener.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int last = port == 0 ? 0 : std::min(65535, port + WS_PORT_WALK - 1);
  for (int p = port; p <= last; ++p) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(p));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      *error = errno;
      if (errno != EADDRINUSE) {
        printf("Cant't bind server socket to port %i, ior=%i, s=%i\n", p, errno, fd);
        fflush(stdout);
      }
      continue;
    }
    socklen_t len = sizeof sa;
    if (listen(fd, WS_LISTEN_BACKLOG) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      *error = errno;
      break;
    }
    *bound = ntohs(sa.sin_port);
    return fd;
  }
  close(fd);
  return -1;
}

// The listening text with every entry walked to a free port, e.g.
// "127.0.0.1:40081,127.0.0.1:41000"; empty when an entry cannot bind.
std::string resolve_listening(const std::vector<int>& ports, std::vector<uint16_t>& bound_ports) {
  std::vector<int> held;
  std::string out;
  bound_ports.clear();
  for (int port : ports) {
    int bound = 0, error = 0;
    const int fd = bind_server_socket(port, &bound, &error);
    if (fd < 0) {
      LOG_TRACE("set_ports_option: cannot bind to 127.0.0.1:%i: %d (%s)", port, error, strerror(error));
      out.clear();
      break;
    }
    held.push_back(fd);
    bound_ports.push_back(static_cast<uint16_t>(bound));
    if (!out.empty()) out += ",";
    out += "127.0.0.1:" + std::to_string(bound);
  }
  for (int fd : held) close(fd);
  return out;
}

mg_context* start_server(Account& account, const std::string& listening) {
  static const unsigned init = mg_init_library(0);
  (void)init;
  std::vector<int> ports;
  if (!parse_listening(listening, ports)) return nullptr;
  const std::string threads = std::to_string(WS_MAX_SOCKETS + WS_HTTP_WORKERS);
  const std::string backlog = std::to_string(WS_LISTEN_BACKLOG);
  // The document root is the account's folder when it is known: never the
  // current folder.
  const std::string& root = account.mode == 1 ? account.cache_dir : account.sync_dir;
  mg_callbacks callbacks{};
  callbacks.begin_request = begin_request;
  callbacks.log_message = http_log;
  callbacks.init_context = init_context;
  callbacks.connection_close = connection_end;
  callbacks.init_connection = connection_setup;
  const std::string request_timeout = std::to_string(WS_REQUEST_TIMEOUT_MS);
  const std::string socket_timeout = std::to_string(WS_SOCKET_TIMEOUT_MS);
  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    std::vector<uint16_t> bound_ports;
    const std::string bound = resolve_listening(ports, bound_ports);
    if (bound.empty()) return nullptr;
    {
      // Known to the gate before the first connection can come.
      std::lock_guard lk(g_gate.mutex);
      g_gate.ports = bound_ports;
      g_gate.admitted.clear();
    }
    std::vector<const char*> options = {"listening_ports", bound.c_str(),
                                        "num_threads", threads.c_str(),
                                        "listen_backlog", backlog.c_str(),
                                        "request_timeout_ms", request_timeout.c_str(),
                                        "websocket_timeout_ms", socket_timeout.c_str(),
                                        "cgi_pattern", "",
                                        "ssi_pattern", "",
                                        "enable_directory_listing", "no",
                                        "access_control_allow_origin", ""};
    if (!root.empty() && utf8_IsDirectory(root.c_str())) {
      options.push_back("document_root");
      options.push_back(root.c_str());
    }
    options.push_back(nullptr);
    mg_context* ctx = mg_start(&callbacks, &account, options.data());
    LOG_TRACE("ctx=%p, req.bind to %s", static_cast<void*>(ctx), listening.c_str());
    if (ctx) {
      mg_set_websocket_handler(ctx, "**", nullptr, websocket_ready, websocket_data, connection_close, &account);
      return ctx;
    }
  }
  return nullptr;
}

// The process id before the port: whoever finds the port finds whose it is.
void publish_port(Account& account, int port) {
  g_http_port = port;
  set_account_setting(account.server, account.login, std::string(WS_PORT_SETTING) + "_pid",
                      std::to_string(getpid()));
  set_account_setting(account.server, account.login, WS_PORT_SETTING, std::to_string(port));
  Notify(account.server, "fendo_http_port", std::to_string(port) + " " + account.login);
}

// A stopped server's records go, while they are still this process's: a
// later stop finds no port instead of one of a process that has ended.
void unpublish(Account& account) {
  if (get_endpoint_pid(account.server, account.login, WS_PORT_SETTING) != static_cast<int>(getpid())) return;
  set_account_setting(account.server, account.login, WS_PORT_SETTING, "");
  set_account_setting(account.server, account.login, std::string(WS_PORT_SETTING) + "_pid", "");
  set_account_setting(account.server, account.login, WS_SECRET_SETTING, "");
}

// Until the stop route asks; while the process shuts down, at most the
// grace time.
void wait_for_stop_request(ws_run& run) {
  std::unique_lock lk(run.mutex);
  uint64_t shutdown_seen = 0;
  while (!run.stop) {
    run.changed.wait_for(lk, std::chrono::milliseconds(zv::scaled_ms(WS_STOP_POLL_MS)));
    if (run.stop || !is_shutting_down()) continue;
    const uint64_t now = zv::mono_ms();
    if (shutdown_seen == 0) {
      shutdown_seen = now;
    } else if (now - shutdown_seen >= std::max(WS_SHUTDOWN_GRACE_MIN_MS, zv::scaled_ms(WS_SHUTDOWN_GRACE_MS))) {
      LOG_TRACE("WS stopped: the process stops");
      break;
    }
  }
}

// CivetWeb's threads end here, before anything they use goes. Its
// accepting thread looks at the stop flag only between waits of up to two
// seconds: connections to the listening ports wake it sooner.
void stop_server(mg_context* ctx, const mg_server_port* ports, int count) {
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    mg_stop(ctx);
    stopped = true;
  });
  while (!stopped) {
    for (int i = 0; i < count && !stopped; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<uint16_t>(ports[i].port));
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      close(fd);
    }
    zv::pause_ms(kStopWakeMs);
  }
  stopper.join();
}

}  // namespace

// Browsers always name a port other than 80 in Host, so a page whose own
// name resolves to 127.0.0.1 never passes.
bool ws_host_is_local(const char* header, int server_port) {
  if (!header) return false;
  std::string_view host(header);
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (!all_digits(port) || std::stoi(std::string(port)) != server_port) return false;
    host = host.substr(0, colon);
  }
  return is_loopback_name(host);
}

bool ws_upgrade_asked(std::string_view upgrade) {
  constexpr std::string_view kWord = "websocket";
  for (size_t i = 0; i + kWord.size() <= upgrade.size(); ++i)
    if (equals_ci(upgrade.substr(i, kWord.size()), kWord)) return true;
  return false;
}

bool ws_origin_is_local(std::string_view origin) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  if (!equals_ci(scheme, "http") && !equals_ci(scheme, "https") && !equals_ci(scheme, "ws") &&
      !equals_ci(scheme, "wss"))
    return false;
  std::string_view rest = origin.substr(sep + 3);
  if (rest.find('/') != std::string_view::npos) return false;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !all_digits(after.substr(1)))) return false;
    return rest.substr(0, close + 1) == "[::1]";
  }
  const size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    if (!all_digits(rest.substr(colon + 1))) return false;
    rest = rest.substr(0, colon);
  }
  return is_loopback_name(rest);
}

int ws_refuse(mg_connection* conn, int status, const char* message) {
  return send_error(conn, status, mg_get_response_code_text(conn, status), message);
}

bool ws_stop_secret_ok(const char* secret) {
  std::shared_ptr<ws_run> run = current_run();
  if (!run || secret == nullptr || run->secret.empty()) return false;
  const size_t len = std::strlen(secret);
  return len == run->secret.size() && sodium_memcmp(secret, run->secret.data(), len) == 0;
}

void ws_signal_stop() {
  std::shared_ptr<ws_run> run = current_run();
  if (!run) return;
  {
    std::lock_guard lk(run->mutex);
    run->stop = true;
  }
  run->changed.notify_all();
}

int ws(Account& account, const char* listening) {
  g_running = true;
  auto run = std::make_shared<ws_run>();
  run->secret = make_secret();
  {
    std::lock_guard lk(g_run_mutex);
    g_run = run;
  }
  const std::string text = listening ? listening : WS_DEFAULT_LISTENING;
  mg_context* ctx = run->secret.empty() ? nullptr : start_server(account, text);
  if (ctx == nullptr) {
    LOG_ERROR("Failed to start web-server");
    std::lock_guard lk(g_run_mutex);
    g_run.reset();
    g_running = false;
    return 0;
  }
  // The secret first: whoever finds the port finds the secret beside it.
  set_account_setting(account.server, account.login, WS_SECRET_SETTING, run->secret);
  mg_server_port ports[kMaxPorts];
  const int count = mg_get_server_ports(ctx, kMaxPorts, ports);
  for (int i = 0; i < count; ++i) {
    LOG_TRACE("bound to port=%i, is_ssl=%i", ports[i].port, ports[i].is_ssl);
    publish_port(account, ports[i].port);
  }
  wait_for_stop_request(*run);
  stop_server(ctx, ports, count);
  {
    std::lock_guard lk(g_run_mutex);
    g_run.reset();
  }
  unpublish(account);
  g_running = false;
  LOG_TRACE("WS exit");
  return 0;
}

void WsTask(task_record* record) {
  run_task_body(record, "WsTask", [](Account& account) {
    // A stop that comes first leaves the server unstarted.
    if (!zv::wait_ms(WS_TASK_START_DELAY_MS)) return 0;
    return ws(account, nullptr);
  });
}

void WsTaskStop(void*, int32_t status) { LOG_TRACE("WS task %s\n", task_stop_word(status)); }

bool ws_is_running() { return g_running; }

int get_http_port() { return g_http_port; }

int ws_main(int argc, const char* const* argv) {
  // Before any thread: the stop signals are taken by run_until_stop's
  // thread.
  zv::block_stop_signals();
  std::unique_ptr<Account> account = argc > 3 ? account_from_args(argc, argv) : nullptr;
  if (!account) {
    fprintf(stderr, "Usage: %s server login password command...\n", argc > 0 && argv[0] ? argv[0] : "");
    fflush(stderr);
    exit(22);
  }
  // The server alone publishes the account's web server records.
  if (int rc = hold_account(*account)) return rc;
  // Without a known folder no files are served (never the current folder).
  if (load(*account) == 2) account->sync_dir.clear();
  const char* listening = argc >= 6 ? argv[5] : nullptr;
  std::atomic<bool> served{false};
  daemon_stop stop = DAEMON_RUNNING;
  run_until_stop(
      [&] {
        ws(*account, listening);
        served = true;
        return 0;
      },
      [&served] {
        // The server may still be starting: asked again until it has ended.
        while (!served) {
          ws_signal_stop();
          zv::pause_ms(WS_STOP_RETRY_MS);
        }
      },
      &stop);
  LOG_TRACE("EXIT");
  log_flush();
  return 0;
}
