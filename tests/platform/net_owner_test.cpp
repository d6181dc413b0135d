/*
 * Checks that the owner of a loopback socket can be found from its port numbers alone. A child
 * process opens a TCP connection to the parent's listener and binds a datagram socket, then sends
 * both port numbers back through a pipe. The parent looks the ports up while the child keeps the
 * sockets open, and compares the uid found with the one the child runs under. The round is run as
 * the same user and, when started as root, as another one.
 */
#include "platform/net_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/child_process.h"

namespace {

// Passed to setuid as a bare number, so no account of that id has to exist.
constexpr uid_t kNobody = 65534;

// Leaves the port at zero so that the kernel picks a free one, then reads it back with
// getsockname. Parallel runs therefore do not collide on a fixed port. Returns -1 on failure, and
// *port is then not written.
int bound_socket(int type, int* port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return -1;
  *port = ntohs(sa.sin_port);
  return fd;
}

// Connects a TCP client to the port from a child (as another user when
// drop is set); the client's port and uid as the tables tell them.
struct PeerCase {
  bool other_user;
};

TEST(NetOwner, TcpPeerAndDatagramSenderAreFoundWithTheirUser) {
  int server_port = 0;
  const int server = bound_socket(SOCK_STREAM, &server_port);
  ASSERT_GE(server, 0);
  ASSERT_EQ(listen(server, 4), 0);
  int udp_port = 0;
  const int udp = bound_socket(SOCK_DGRAM, &udp_port);
  ASSERT_GE(udp, 0);

  for (const PeerCase c : {PeerCase{false}, PeerCase{true}}) {
    SCOPED_TRACE(c.other_user);
    if (c.other_user && geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const int child = zvtest::start_child([&] {
      close(done[1]);
      // Must come before the sockets are made: a socket belongs to the user that created it, and a
      // later setuid would not change that.
      if (c.other_user && setuid(kNobody) != 0) return 1;
      int tcp_port = 0, sender_port = 0;
      const int client = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<uint16_t>(server_port));
      if (connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 2;
      // The structure held the server's address for connect; getsockname replaces it with the
      // client's own end, whose port the kernel chose.
      socklen_t len = sizeof sa;
      getsockname(client, reinterpret_cast<sockaddr*>(&sa), &len);
      tcp_port = ntohs(sa.sin_port);
      const int sender = bound_socket(SOCK_DGRAM, &sender_port);
      if (sender < 0) return 3;
      const int ports[2] = {tcp_port, sender_port};
      if (write(ready[1], ports, sizeof ports) != sizeof ports) return 4;
      char x;
      return read(done[0], &x, 1) == 1 ? 0 : 5;  // holds the sockets until the parent has looked
    });
    close(done[0]);
    close(ready[1]);
    int ports[2] = {0, 0};
    // Blocks until the child has connected and bound, so both sockets exist before the lookups.
    // The connect completes through the listen backlog, without waiting for the accept below.
    ASSERT_EQ(read(ready[0], ports, sizeof ports), static_cast<ssize_t>(sizeof ports));
    const int accepted = accept(server, nullptr, nullptr);
    const int want = c.other_user ? static_cast<int>(kNobody) : static_cast<int>(geteuid());
    EXPECT_EQ(zv::loopback_socket_uid(zv::NetTable::tcp, ports[0], server_port), want);
    // The datagram socket was never connected and has no remote port, hence 0 as the peer.
    EXPECT_EQ(zv::loopback_socket_uid(zv::NetTable::udp, ports[1], 0), want);
    EXPECT_EQ(zv::loopback_peer_is_own_user(zv::NetTable::tcp, ports[0], server_port), !c.other_user);
    EXPECT_EQ(zv::loopback_peer_is_own_user(zv::NetTable::udp, ports[1], 0), !c.other_user);
    // The same client port towards another server is no match.
    EXPECT_EQ(zv::loopback_socket_uid(zv::NetTable::tcp, ports[0], server_port + 1 > 65535 ? 1 : server_port + 1), -1);
    ASSERT_EQ(write(done[1], "x", 1), 1);
    EXPECT_EQ(zvtest::wait_child(child), 0);
    close(accepted);
    close(done[1]);
    close(ready[0]);
  }
  close(server);
  close(udp);
  // Port 0 and a number beyond 16 bits must find nothing. Cut to 16 bits, 70000 would become 4464
  // and could hit a real socket.
  EXPECT_EQ(zv::loopback_socket_uid(zv::NetTable::tcp, 0, 0), -1);
  EXPECT_FALSE(zv::loopback_peer_is_own_user(zv::NetTable::tcp, 70000, 1));
}

}  // namespace
