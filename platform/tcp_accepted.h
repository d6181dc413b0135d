// The connections a local server of this process has accepted, found
// without its help: for a server library that hands out no socket before it
// reads a request, so that a connection can be judged (who is at the other
// end, platform/udp_peer.h) and cut before anything is read from it.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/udp_socket.h"

namespace zv {

struct AcceptedSocket {
  int fd = -1;
  uint64_t inode = 0;  // the socket's identity while it is open
  UdpAddr local;       // our end: one of the server's ports
  UdpAddr peer;        // the client's end
};

// This process's connected IPv4 TCP sockets whose own port is one of ports
// (a listening socket has no peer and is left out).
std::vector<AcceptedSocket> accepted_sockets(const std::vector<uint16_t>& ports);

// Ends the connection at once in both directions, when fd still is that
// socket (its inode): whoever serves it reads its end and closes it. False
// when fd is no longer that socket.
bool cut_connection(int fd, uint64_t inode);

}  // namespace zv
