// Who sent a local datagram: the owner of the sending UDP socket, found by
// the sender's address and port in the kernel's socket tables
// (/proc/net/udp, and /proc/net/udp6 for dual-stack sockets that send to
// an IPv4 address).
//
// Any local user can send to 127.0.0.1, so every endpoint of the programs
// accepts a datagram only when the socket it came from belongs to the same
// user. The lookup runs after the datagram has been read: a sender that
// closes its socket before that is not found and its datagram is refused,
// so senders keep their socket open until the answer (or for the thread's
// life, as the programs' own send sockets do).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/udp_socket.h"

namespace zv {

// The owner of the socket bound to the sender's address and port, read
// from one table's text (ipv6: the layout of /proc/net/udp6). A socket
// bound to the wildcard address (also "::" and "::ffff:0.0.0.0") counts, as
// does an IPv6 socket bound to the sender's IPv4-mapped address. nullopt
// when no row matches or the rows that match belong to different users.
std::optional<uint32_t> udp_table_owner(std::string_view table, bool ipv6, const UdpAddr& sender);

// The owner of the sender's socket from both tables; nullopt when it is not
// found or not clear.
std::optional<uint32_t> udp_sender_uid(const UdpAddr& sender);

// Whether the sender's socket belongs to this process's effective user.
// *owner receives the owner found (nullopt when none).
bool udp_sender_is_own_user(const UdpAddr& sender, std::optional<uint32_t>* owner = nullptr);

// This process's effective user id.
uint32_t own_uid();

}  // namespace zv
