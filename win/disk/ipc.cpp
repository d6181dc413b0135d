#include "ipc.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "account.h"
#include "config.h"
#include "log_line.h"
#include "platform/clock.h"
#include "platform/proc_files.h"
#include "platform/socket_startup.h"
#include "platform/udp_peer.h"
#include "platform/win_errors.h"

namespace {

// Running number of the request log line.
std::atomic<uint64_t> g_request_no{0};

// The calling thread's send socket: opened on the first send, closed after
// a send error and when the thread ends.
struct SendSocket {
  int fd = 0;
  ~SendSocket() { zv::udp_close(fd); }
};
thread_local SendSocket t_send_socket;

// Receive buffer of the calling thread's endpoint loop.
char* recv_buffer() {
  thread_local std::unique_ptr<char[]> buf(new char[URPC_RECV_BUFFER]);
  return buf.get();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The datagram's text up to its first line feed.
size_t cut_at_line_feed(const char* data, size_t len) {
  const void* lf = std::memchr(data, '\n', len);
  return lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : len;
}

constexpr size_t kMaxTextWord = 80;
constexpr uint8_t kMaxPrefixedWord = 32;

// Splits a request into its word and arguments. The text form reads like
// "%80s %[^\n]" over the text up to its first zero byte: blanks before the
// word are skipped, the word ends at a blank or after 80 characters, the
// blanks after it are skipped and the arguments run to the next line feed.
void split_request(const char* data, size_t len, std::string& command, std::string& args) {
  const auto lead = static_cast<uint8_t>(data[0]);
  if (lead < kMaxPrefixedWord && len >= static_cast<size_t>(lead) + 2) {
    command.assign(data + 1, lead);
    args.assign(data + lead + 2, len - lead - 2);
    return;
  }
  const void* nul = std::memchr(data, 0, len);
  const size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : len;
  size_t i = 0;
  while (i < end && is_space(data[i])) ++i;
  const size_t word = i;
  while (i < end && i - word < kMaxTextWord && !is_space(data[i])) ++i;
  command.assign(data + word, i - word);
  if (command.empty()) return;
  while (i < end && is_space(data[i])) ++i;
  const size_t rest = i;
  while (i < end && data[i] != '\n') ++i;
  args.assign(data + rest, i - rest);
}

int32_t dispatch_timeout(UrpcDispatcher dispatcher, const UrpcCommand* table, size_t rows, void* user_data) {
  static const char kTimeout[] = "TIMEOUT";
  return dispatcher(kTimeout, sizeof kTimeout, zv::UdpAddr{}, table, rows, user_data);
}

// Dropped datagrams are logged, at most kDropLogBudget lines a second per
// endpoint thread; the number left unlogged goes with the next line, so a
// flood cannot fill the log.
constexpr uint64_t kDropLogWindowMs = 1000;
constexpr int kDropLogBudget = 10;

void log_dropped(const zv::UdpAddr& sender, const std::optional<uint32_t>& owner) {
  thread_local uint64_t window_start = 0;
  thread_local int logged = 0;
  thread_local uint64_t unlogged = 0;
  const uint64_t now = zv::mono_ms();
  if (window_start == 0 || now - window_start >= kDropLogWindowMs) {
    window_start = now;
    logged = 0;
  }
  if (logged >= kDropLogBudget) {
    ++unlogged;
    return;
  }
  ++logged;
  if (owner)
    LOG_ERROR("Datagram from port %i dropped: its socket belongs to user %u, not %u (%llu more dropped)", sender.port,
              *owner, zv::own_uid(), static_cast<unsigned long long>(unlogged));
  else
    LOG_ERROR("Datagram from port %i dropped: its socket's user is unknown (%llu more dropped)", sender.port,
              static_cast<unsigned long long>(unlogged));
  unlogged = 0;
}

// One datagram from a socket of this process's user: the one receive path
// of every endpoint. Datagrams of other users (or whose socket is gone) are
// dropped without a reply and the receive goes on; once the socket's
// time-out has passed while dropping, the time-out is answered, so a flood
// does not hold back a task's timed work.
int receive_own(int socket, char* buf, size_t* got, zv::UdpAddr* sender) {
  const uint64_t started = zv::mono_ms();
  uint32_t timeout_ms = 0;
  const zv::UdpAddr self{zv::LOOPBACK_IP, static_cast<uint16_t>(zv::udp_local_port(socket))};
  for (;;) {
    const int err = zv::udp_recv(socket, buf, URPC_RECV_BUFFER, got, sender);
    if (err != 0) return err;
    std::optional<uint32_t> owner;
    if (zv::udp_sender_is_own_user(*sender, self, &owner)) return 0;
    log_dropped(*sender, owner);
    if (timeout_ms == 0) timeout_ms = zv::udp_recv_timeout(socket);
    if (timeout_ms != 0 && zv::mono_ms() - started >= timeout_ms) return zv::WSAETIMEDOUT;
  }
}

int publish(const UrpcEndpoint& ep) {
  int err = set_account_setting(ep.server, ep.login, ep.name, std::to_string(ep.port));
  int err_pid = set_account_setting(ep.server, ep.login, ep.name + "_pid", std::to_string(getpid()));
  return err != 0 ? err : err_pid;
}

}  // namespace

UrpcEndpoint::UrpcEndpoint(UrpcEndpoint&& other) noexcept { *this = std::move(other); }

UrpcEndpoint& UrpcEndpoint::operator=(UrpcEndpoint&& other) noexcept {
  if (this != &other) {
    zv::udp_close(socket);
    socket = std::exchange(other.socket, 0);
    base_port = other.base_port;
    port = other.port;
    timeout_ms = other.timeout_ms;
    received = other.received;
    last_error = other.last_error;
    table = std::move(other.table);
    rows = other.rows;
    name = std::move(other.name);
    server = std::move(other.server);
    login = std::move(other.login);
    mode = other.mode;
  }
  return *this;
}

UrpcEndpoint::~UrpcEndpoint() { zv::udp_close(socket); }

void urpc_endpoint_fill(UrpcEndpoint& ep, const char* name, const Account& account, std::vector<UrpcCommand> table) {
  urpc_close(ep);
  ep = UrpcEndpoint();
  ep.name = name;
  for (const auto& spec : URPC_ENDPOINTS) {
    if (std::strcmp(spec.name, name) == 0) {
      ep.base_port = spec.base_port;
      ep.timeout_ms = spec.timeout_ms;
    }
  }
  ep.server = account.server;
  ep.login = account.login;
  ep.mode = account.mode;
  ep.table = std::move(table);
  ep.rows = ep.table.size();
}

void urpc_close(UrpcEndpoint& ep) {
  zv::udp_close(ep.socket);
  ep.socket = 0;
}

void init_event_socket(UrpcEndpoint& ep) {
  if (ep.socket != 0) return;
  zv::socket_startup();
  int sock = 0;
  int result = zv::udp_open(&sock);
  if (result == 0) {
    result = URPC_NO_PORT;
    for (int i = 0; i < URPC_PORT_RANGE; ++i) {
      const int port = ep.base_port + i;
      const int err = zv::udp_bind_loopback(sock, port);
      if (err == 0) {
        ep.port = zv::udp_local_port(sock);
        result = 0;
        break;
      }
      if (err != 48 && err != zv::WSAEADDRINUSE)
        LOG_ERROR("Cant't bind UDP server socket to port %i, ior=%i, s=%i", port, err, sock);
    }
    if (result != 0) {
      zv::udp_close(sock);
      sock = 0;
    }
  }
  ep.socket = sock;
  ep.last_error = result;
  if (ep.socket == 0) return;
  if (int err = zv::udp_set_recv_timeout(ep.socket, ep.timeout_ms); err != 0) {
    LOG_ERROR("ITC RPC setsockopt failed, ERR=%d", err);
    ep.last_error = err;
  }
  publish(ep);
  LOG_TRACE("%s bound to %i", ep.name.c_str(), ep.port);
}

int32_t wait_for_event(UrpcEndpoint& ep, void* user_data) {
  if (is_shutting_down()) return URPC_LEAVE;
  ep.last_error = 0;
  init_event_socket(ep);
  if (ep.last_error != 0) {
    zv::wait_ms(URPC_OPEN_RETRY_MS);
    return URPC_TIMEOUT;
  }
  // A stop that came while the endpoint was being opened found no port to
  // send its "stop" to: the flag it set first is looked at again.
  if (is_shutting_down()) return URPC_LEAVE;
  char* buf = recv_buffer();
  size_t got = 0;
  zv::UdpAddr sender;
  const int err = receive_own(ep.socket, buf, &got, &sender);
  ++ep.received;
  if (err == zv::WSAETIMEDOUT) return dispatch_timeout(dispatch_datagram, ep.table.data(), ep.rows, user_data);
  if (err != 0) {
    LOG_TRACE("ERR: %i", err);
    zv::wait_ms(URPC_RECV_ERROR_MS);
    return err == zv::WSAEINVAL ? URPC_LEAVE : URPC_NOTHING;
  }
  return dispatch_datagram(buf, cut_at_line_feed(buf, got), sender, ep.table.data(), ep.rows, user_data);
}

int32_t handle_events(int socket, UrpcDispatcher dispatcher, const UrpcCommand* table, size_t rows,
                      void* user_data) {
  char* buf = recv_buffer();
  for (;;) {
    size_t got = 0;
    zv::UdpAddr sender;
    const int err = receive_own(socket, buf, &got, &sender);
    int32_t result;
    if (err == zv::WSAETIMEDOUT) {
      result = dispatch_timeout(dispatcher, table, rows, user_data);
    } else if (err != 0) {
      LOG_TRACE("ERR: %i", err);
      if (err == zv::WSAEINVAL) return URPC_LEAVE;
      // A pause cut short by shutdown ends the loop instead of spinning on
      // a socket that keeps failing.
      if (!zv::wait_ms(URPC_RECV_ERROR_MS)) return URPC_LEAVE;
      continue;
    } else {
      result = dispatcher(buf, cut_at_line_feed(buf, got), sender, table, rows, user_data);
    }
    if (result != 0) return result;
  }
}

int32_t dispatch_datagram(const char* datagram, size_t len, const zv::UdpAddr& sender, const UrpcCommand* table,
                          size_t rows, void* user_data) {
  if (!datagram || len <= 2) return URPC_NOTHING;
  std::string command;
  std::string args;
  split_request(datagram, len, command, args);
  if (command != "TIMEOUT" && command != "sync_folder") {
    LOG_TRACE("[%llu] URPC[:%i]:%s [%s]", static_cast<unsigned long long>(++g_request_no), sender.port,
              command.c_str(), args.c_str());
  }
  for (size_t i = 0; table && i < rows && table[i].name; ++i) {
    if (!table[i].handler || command != table[i].name) continue;
    return table[i].handler(command.c_str(), sender, args.c_str(), args.size(), user_data);
  }
  LOG_ERROR("Unknown URPC command: %s [%s] (0:%s)", command.c_str(), args.c_str(),
            table && rows > 0 && table[0].name ? table[0].name : "");
  return URPC_NOTHING;
}

int send_reply(const char* text, int socket, const zv::UdpAddr* sender) {
  if (!text) {
    LOG_ERROR("NULL data");
    return URPC_TIMEOUT;
  }
  return send_reply(std::string_view(text), socket, sender);
}

int send_reply(std::string_view text, int socket, const zv::UdpAddr* sender) {
  if (!sender) {
    LOG_ERROR("NULL addr");
    return URPC_TIMEOUT;
  }
  const int err = zv::udp_send(socket, text.data(), text.size(), *sender);
  // The socket belongs to the endpoint, which goes on receiving on it, so
  // a failed reply leaves it open.
  if (err != 0) LOG_ERROR("Reply failed (err was %i)", err);
  return err;
}

int send_ipc(const std::string& name, const std::string& payload, const std::string& source, int port) {
  std::string datagram;
  datagram.reserve(source.size() + name.size() + payload.size() + 4);
  if (!source.empty()) datagram.append("[").append(source).append("] ");
  datagram.append(name).append(" ").append(payload);
  if (datagram.size() > zv::UDP_MAX_PAYLOAD) {
    // Never a cut text: the receiver could not tell it from a whole one.
    LOG_ERROR("SendIPC2(%i): %zu bytes do not fit one datagram, not sent", port, datagram.size());
    return zv::WSAEMSGSIZE;
  }
  SendSocket& s = t_send_socket;
  if (s.fd == 0) {
    zv::socket_startup();
    int fd = 0;
    if (int err = zv::udp_open(&fd); err != 0) {
      LOG_ERROR("Can't open UDP socket, err=%i", err);
      return err;
    }
    zv::udp_set_recv_timeout(fd, URPC_SEND_SOCKET_TIMEOUT_MS);
    s.fd = fd;
  }
  LOG_TRACE("SendIPC2(%i): %s", port, datagram.c_str());
  const int err = zv::udp_send_loopback(s.fd, datagram.data(), datagram.size(), port);
  if (err != 0) {
    LOG_ERROR("Closing socket (err was %i)", err);
    zv::udp_close(s.fd);
    s.fd = 0;
  }
  return err;
}

int urpc_request(int port, const std::string& command, const std::string& payload, uint32_t timeout_ms,
                 std::string* reply) {
  reply->clear();
  const std::string datagram = command + " " + payload;
  if (datagram.size() > zv::UDP_MAX_PAYLOAD) {
    LOG_ERROR("Request to %i: %zu bytes do not fit one datagram, not sent", port, datagram.size());
    return zv::WSAEMSGSIZE;
  }
  zv::socket_startup();
  int fd = 0;
  if (int err = zv::udp_open(&fd); err != 0) {
    LOG_ERROR("Can't open UDP socket, err=%i", err);
    return err;
  }
  int err = zv::udp_set_recv_timeout(fd, timeout_ms);
  if (err == 0) err = zv::udp_send_loopback(fd, datagram.data(), datagram.size(), port);
  const uint64_t end = zv::mono_ms() + timeout_ms;
  // The caller's own buffer, not the thread's: the file-manager extension
  // calls this on its host's threads and must leave nothing behind on them.
  std::vector<char> buf(URPC_RECV_BUFFER);
  while (err == 0) {
    size_t got = 0;
    zv::UdpAddr from;
    err = zv::udp_recv(fd, buf.data(), buf.size(), &got, &from);
    if (err != 0) break;
    // Only the endpoint's answer counts; anything else is passed over.
    if (from.ip == zv::LOOPBACK_IP && from.port == port) {
      reply->assign(buf.data(), got);
      break;
    }
    if (zv::mono_ms() >= end) err = zv::WSAETIMEDOUT;
  }
  zv::udp_close(fd);
  return err;
}

int get_endpoint_port(const std::string& server, const std::string& login, const std::string& name) {
  const std::string value = get_account_setting(server, login, name);
  if (value.size() < 3 || value.size() > 5) return zv::ERROR_INVALID_DATA;
  int port = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return zv::ERROR_INVALID_DATA;
    port = port * 10 + (c - '0');
  }
  if (port == 0 || port > 65535) return zv::ERROR_INVALID_DATA;
  return port;
}

int get_endpoint_pid(const std::string& server, const std::string& login, const std::string& name) {
  const std::string value = get_account_setting(server, login, name + "_pid");
  return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

int send_to_endpoint(const std::string& server, const std::string& login, const std::string& name,
                     const std::string& command, const std::string& payload) {
  const int port = get_endpoint_port(server, login, name);
  if (port < 100) return port;
  // The port of a process that has ended may be another program's by now
  // (another account's daemon binds in the same range): nothing goes there.
  if (const int pid = get_endpoint_pid(server, login, name); pid > 0 && !zv::process_exists(pid)) {
    LOG_TRACE("%s: its process %i has ended", name.c_str(), pid);
    return zv::ERROR_FILE_NOT_FOUND;
  }
  return send_ipc(command, payload, "", port);
}

int send_event_self(const std::string& server, const std::string& login, const std::string& name,
                    const std::string& command, const std::string& payload) {
  const int port = get_endpoint_port(server, login, name);
  if (port < 100) return port;
  const int stored = get_endpoint_pid(server, login, name);
  const int own = static_cast<int>(getpid());
  if (stored != own) {
    LOG_TRACE("%s, %i!=%i", name.c_str(), stored, own);
    return zv::ERROR_FILE_NOT_FOUND;
  }
  return send_ipc(command, payload, "", port);
}

int ipc_list_main(int argc, const char* const* argv) {
  if (argc < 3 || !argv[1] || !argv[2]) return 22;
  struct Row {
    const char* endpoint;
    const char* label;
  };
  static const Row kRows[] = {{FENDO_RPC, "fdneo_rpc"},
                              {FENDO_PULL_IPC, "fdneo_pull_ipc"},
                              {FENDO_SYNC_IPC, "fdneo_sync_ipc"},
                              {FENDO_EDIT_IPC, "fdneo_edit_ipc"},
                              {FENDO_ENUM_IPC, "fdneo_enum_ipc"}};
  for (const auto& row : kRows)
    LOG_TRACE("%s port=%i", row.label, get_endpoint_port(argv[1], argv[2], row.endpoint));
  return 0;
}
