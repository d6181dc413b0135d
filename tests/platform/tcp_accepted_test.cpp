// The connections a server of this process accepted, found and cut from
// outside the server: only the server's own, and only the socket judged.
#include "platform/tcp_accepted.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int listen_loopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return -1;
  *port = ntohs(sa.sin_port);
  return fd;
}

int connect_loopback(uint16_t port, uint16_t* own_port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *own_port = ntohs(sa.sin_port);
  return fd;
}

// What the client reads within a second: 0 for the end of the stream, -2
// when nothing came.
int client_read(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) <= 0) return -2;
  char c;
  return static_cast<int>(recv(fd, &c, 1, 0));
}

TEST(TcpAccepted, FindsOnlyTheServersConnectionsAndCutsTheOneJudged) {
  uint16_t port = 0;
  const int listener = listen_loopback(&port);
  ASSERT_GE(listener, 0);
  uint16_t a_port = 0, b_port = 0;
  const int a = connect_loopback(port, &a_port);
  const int b = connect_loopback(port, &b_port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int a_srv = accept(listener, nullptr, nullptr);
  const int b_srv = accept(listener, nullptr, nullptr);
  ASSERT_GE(a_srv, 0);
  ASSERT_GE(b_srv, 0);

  // The listener and the clients' own sockets (whose peer port is the
  // server's) are not among them; another port finds nothing.
  std::vector<zv::AcceptedSocket> got = zv::accepted_sockets({port});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(zv::accepted_sockets({static_cast<uint16_t>(port + 1)}).empty());
  const zv::AcceptedSocket* sa = nullptr;
  for (const auto& s : got) {
    EXPECT_EQ(s.local.port, port);
    EXPECT_EQ(s.local.ip, zv::LOOPBACK_IP);
    EXPECT_EQ(s.peer.ip, zv::LOOPBACK_IP);
    if (s.peer.port == a_port) sa = &s;
  }
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->fd, a_srv);

  // A stale identity cuts nothing: the descriptor may name another socket
  // by now.
  struct stat st_b {};
  ASSERT_EQ(fstat(b_srv, &st_b), 0);
  EXPECT_FALSE(zv::cut_connection(a_srv, st_b.st_ino));
  EXPECT_EQ(client_read(a), -2);

  EXPECT_TRUE(zv::cut_connection(sa->fd, sa->inode));
  EXPECT_EQ(client_read(a), 0) << "the client sees the end at once";
  EXPECT_EQ(client_read(b), -2) << "the other connection goes on";
  for (int fd : {a, b, a_srv, b_srv, listener}) close(fd);
}

}  // namespace
