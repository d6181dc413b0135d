// Who sent a local datagram: the owner of the sending UDP socket; and who
// is at the other end of a loopback TCP connection.
//
// Any local user can send to 127.0.0.1, so every endpoint of the programs
// accepts a datagram only when the socket it came from belongs to the same
// user. The socket is found as the kernel finds the one a reply would reach:
// one socket-diagnostics request (netlink) for the sender's address and
// port as seen from the receiving socket. Where that interface is missing,
// the sender's address and port are looked up in the kernel's socket tables
// (/proc/net/udp, and /proc/net/udp6 for dual-stack sockets), whose reading
// grows with the number of sockets on the machine.
//
// The lookup runs after the datagram has been read: a sender that closes
// its socket before that is not found and its datagram is refused, so
// senders keep their socket open until the answer (or for the thread's
// life, as the programs' own send sockets do).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/udp_socket.h"

namespace zv {

// The owner of the socket that sent a datagram from sender to the socket
// bound at receiver (both IPv4, host order); nullopt when it is not found or
// not clear.
std::optional<uint32_t> udp_sender_uid(const UdpAddr& sender, const UdpAddr& receiver);

// Whether that socket belongs to this process's effective user. *owner
// receives the owner found (nullopt when none).
bool udp_sender_is_own_user(const UdpAddr& sender, const UdpAddr& receiver,
                            std::optional<uint32_t>* owner = nullptr);

// This process's effective user id.
uint32_t own_uid();

// The owner of the socket bound to the sender's address and port, read
// from one table's text (ipv6: the layout of /proc/net/udp6). A socket
// bound to the wildcard address (also "::" and "::ffff:0.0.0.0") counts, as
// does an IPv6 socket bound to the sender's IPv4-mapped address. nullopt
// when no row matches or the rows that match belong to different users.
std::optional<uint32_t> udp_table_owner(std::string_view table, bool ipv6, const UdpAddr& sender);

// The same for a TCP connection a local server accepted: the owner of the
// client's socket, bound at peer and connected to our socket at local (both
// IPv4, host order). Looked up by its exact two ends, through the socket
// diagnostics or else /proc/net/tcp and tcp6.
std::optional<uint32_t> tcp_peer_uid(const UdpAddr& peer, const UdpAddr& local);
bool tcp_peer_is_own_user(const UdpAddr& peer, const UdpAddr& local);
// From one table's text: the owner of the row whose local end is peer and
// remote end is local (an IPv6 row in the IPv4-mapped form).
std::optional<uint32_t> tcp_table_owner(std::string_view table, bool ipv6, const UdpAddr& peer,
                                        const UdpAddr& local);

// Tests only: look senders up in the tables alone (true), or as usual.
void udp_peer_tables_only(bool on);

}  // namespace zv
