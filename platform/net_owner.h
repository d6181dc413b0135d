// Which user owns the other end of a loopback connection or datagram: any
// local user can reach 127.0.0.1, so a local server serves only sockets of
// its own user. Looked up in the kernel's socket tables (/proc/net/tcp,
// tcp6, udp, udp6); an IPv6 socket speaking IPv4 shows the mapped address
// ::ffff:127.0.0.1.
#pragma once

namespace zv {

enum class NetTable { tcp, udp };

// The uid of the socket bound to 127.0.0.1:local_port whose remote end is
// 127.0.0.1:remote_port (remote_port 0: any remote end, as for a datagram
// sender). -1 when no such socket is listed or the tables cannot be read.
int loopback_socket_uid(NetTable table, int local_port, int remote_port);

// True when the sender at 127.0.0.1:peer_port, speaking to our socket at
// 127.0.0.1:our_port (0 for a datagram), belongs to the calling process's
// user.
bool loopback_peer_is_own_user(NetTable table, int peer_port, int our_port);

}  // namespace zv
