/*
 * Wraps blocking IPv4 datagram sockets so that callers see host byte order and 0 or an error
 * number. A socket is opened, bound or given time-outs as needed, used for datagrams and then
 * closed; the descriptor held by the caller is the only state. Addresses change byte order where a
 * sockaddr is filled or read, and errno is translated before another call can overwrite it.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/win_errors.h"

namespace zv {

namespace {

sockaddr_in to_sockaddr(uint32_t ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

int last_wsa() { return wsa_error_from_errno(errno); }

}  // namespace

int udp_open(int* sock) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return last_wsa();
  if (fd == 0) {
    // Descriptor 0 (a closed standard input) would read as "not open".
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    // Read errno before the close below, which may change it; descriptor 0 is closed whether or
    // not the duplicate was made.
    int err = moved < 0 ? last_wsa() : 0;
    close(fd);
    if (err != 0) return err;
    fd = moved;
  }
  *sock = fd;
  return 0;
}

int udp_bind_loopback(int sock, int port) {
  if (port < 0 || port > 65535) return WSAEINVAL;
  sockaddr_in sa = to_sockaddr(LOOPBACK_IP, port);
  if (bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return last_wsa();
  return 0;
}

int udp_local_port(int sock) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

namespace {

// Splits the milliseconds because tv_usec must stay below one million: 1500 ms becomes 1 s and
// 500000 us.
int set_timeout(int sock, int option, uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_wsa();
  return 0;
}

}  // namespace

int udp_set_recv_timeout(int sock, uint32_t ms) { return set_timeout(sock, SO_RCVTIMEO, ms); }

int udp_set_send_timeout(int sock, uint32_t ms) { return set_timeout(sock, SO_SNDTIMEO, ms); }

uint32_t udp_recv_timeout(int sock) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return 0;
  return static_cast<uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

int udp_recv(int sock, char* buf, size_t cap, size_t* got, UdpAddr* from) {
  sockaddr_in sa{};
  for (;;) {
    // recvfrom overwrites len, so it is set again for each attempt.
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(sock, buf, cap, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0 && errno == EINTR) continue;
    // On failure *got and *from keep their old values. A result of 0 is an empty datagram and
    // counts as success.
    if (n < 0) return last_wsa();
    *got = static_cast<size_t>(n);
    if (from) {
      from->ip = ntohl(sa.sin_addr.s_addr);
      from->port = ntohs(sa.sin_port);
    }
    return 0;
  }
}

int udp_send(int sock, const void* data, size_t len, const UdpAddr& to) {
  if (len > UDP_MAX_PAYLOAD) return WSAEMSGSIZE;
  sockaddr_in sa = to_sockaddr(to.ip, to.port);
  for (;;) {
    ssize_t n = sendto(sock, data, len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_wsa();
    return 0;
  }
}

int udp_send_loopback(int sock, const void* data, size_t len, int port) {
  // Port 0 is refused here, although binding accepts it: a datagram needs a real destination port.
  if (port <= 0 || port > 65535) return WSAEINVAL;
  return udp_send(sock, data, len, UdpAddr{LOOPBACK_IP, static_cast<uint16_t>(port)});
}

void udp_close(int sock) {
  // Skips 0 ("not open") and negative values, so a socket that was never opened can be passed.
  if (sock > 0) close(sock);
}

}  // namespace zv
