/*
 * Sends launcher text as UDP datagrams over loopback. send_ipc_text completes the prefix, gets the
 * port from ipc_port and opens a socket if the calling thread has none. The port is shared between
 * threads through an atomic, while each thread owns its socket, so sending needs no lock.
 */
#include "launcher/ipc_send.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "launcher/settings.h"
#include "platform/socket_startup.h"
#include "platform/udp_socket.h"

namespace zelvora {
namespace {

constexpr uint32_t kSocketTimeoutMs = 5000;

// 0 means not read yet; ipc_port_from_text cannot return 0, so a stored port is not mistaken for
// it.
std::atomic<int> g_port{0};

// The calling thread's socket, closed when the thread ends.
struct ThreadSocket {
  // 0 stands for no socket here, which makes a repeated drop() harmless.
  int fd = 0;
  ~ThreadSocket() { drop(); }
  void drop() {
    if (fd > 0) zv::udp_close(fd);
    fd = 0;
  }
};
thread_local ThreadSocket t_socket;

int open_thread_socket() {
  if (int err = zv::socket_startup(); err != 0) print_stdout("WSAStartup failed with error: %d\n", err);
  int fd = 0;
  if (int err = zv::udp_open(&fd); err != 0) return err;
  // A timeout that cannot be set does not fail the open; the socket is used without it.
  if (zv::udp_set_recv_timeout(fd, kSocketTimeoutMs) == 0) zv::udp_set_send_timeout(fd, kSocketTimeoutMs);
  t_socket.fd = fd;
  return 0;
}

}  // namespace

int ipc_port_from_text(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  // Once the value passes INT_MAX further digits are skipped, so it cannot overflow: "99999999999"
  // ends as 2147483647. " 42x" gives 42, and "-5" gives -5, which turns sending off.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value > INT_MAX ? value : value * 10 + (text[i] - '0');
  if (value > INT_MAX) value = INT_MAX;
  const int port = static_cast<int>(negative ? -value : value);
  return port == 0 ? kDefaultIpcPort : port;
}

int ipc_port() {
  int port = g_port.load();
  if (port != 0) return port;
  int expected = 0;
  // Only the first thread's exchange succeeds; the others discard their own reading and load the
  // stored port.
  g_port.compare_exchange_strong(expected, ipc_port_from_text(RG_GetString("ipc_port")));
  return g_port.load();
}

void forget_ipc_port() { g_port = 0; }

int send_ipc_text(const char* text) {
  if (!text) return 0;
  std::string datagram = text;
  // "hi" becomes "[] hi", "[a] hi" stays as it is, and an empty text is sent as "[] ".
  if (datagram.empty() || datagram[0] != '[') datagram = "[] " + datagram;
  const int port = ipc_port();
  if (port < 100) return port;
  if (t_socket.fd <= 0) {
    if (int err = open_thread_socket(); err != 0) return err;
  }
  const int err = zv::udp_send_loopback(t_socket.fd, datagram.data(), datagram.size(), port);
  if (err != 0) t_socket.drop();
  return err;
}

}  // namespace zelvora
