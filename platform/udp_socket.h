// UDP datagram sockets on 127.0.0.1 (the Winsock stand-in for the local
// messaging of the programs).
//
// Sockets are plain descriptors, never 0: callers keep 0 as "not open".
// Every call answers 0 or a Winsock error number (10048 address in use,
// 10060 receive time-out, 10040 datagram too long, ...), mapped from errno
// here. Nothing here binds to anything but the loopback address.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zv {

// An IPv4 address and port in host byte order; all zero = no address.
struct UdpAddr {
  uint32_t ip = 0;
  uint16_t port = 0;
};

constexpr uint32_t LOOPBACK_IP = 0x7F000001u;  // 127.0.0.1

// Largest payload one IPv4 UDP datagram can carry.
constexpr size_t UDP_MAX_PAYLOAD = 65507;

// New unbound UDP socket in *sock (close-on-exec).
int udp_open(int* sock);
// Binds to 127.0.0.1 at the port (0 = any free port).
int udp_bind_loopback(int sock, int port);
// Port the socket is bound to, or 0 when unbound.
int udp_local_port(int sock);
// Receive time-out in milliseconds; 0 waits without limit.
int udp_set_recv_timeout(int sock, uint32_t ms);
// Send time-out in milliseconds; 0 waits without limit.
int udp_set_send_timeout(int sock, uint32_t ms);
// The receive time-out in milliseconds (0: none, or not readable).
uint32_t udp_recv_timeout(int sock);
// One datagram into buf; *got = its length (a longer datagram is cut to cap,
// as recvfrom does). *from gets the sender.
int udp_recv(int sock, char* buf, size_t cap, size_t* got, UdpAddr* from);
// One datagram to the address; a payload above UDP_MAX_PAYLOAD gives 10040.
int udp_send(int sock, const void* data, size_t len, const UdpAddr& to);
int udp_send_loopback(int sock, const void* data, size_t len, int port);
void udp_close(int sock);

}  // namespace zv
