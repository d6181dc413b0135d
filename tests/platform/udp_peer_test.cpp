// The owner of a datagram's sending socket: rows of the kernel's tables
// as text (address forms, wildcard binds, several owners), and the live
// lookup for a socket of this user, of another user and of one that is gone.
#include "platform/udp_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/udp_socket.h"
#include "support/other_user.h"
#include "support/udp_recorder.h"

namespace {

// The heading names more columns than a row has fields: tx_queue and rx_queue, like tr and
// tm->when, are joined by a colon in the rows. The uid is the tenth word here but the eighth field
// of a row.
constexpr const char* kHead4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
    "drops\n";
constexpr const char* kHead6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode ref pointer drops\n";

std::string row4(const char* local, unsigned uid) {
  return std::string("  1: ") + local + " 00000000:0000 07 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + "        0 4242 2 0000000000000000 0\n";
}

std::string row6(const char* local, unsigned uid) {
  return std::string("  2: ") + local + " 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 " +
         "00000000 " + std::to_string(uid) + "        0 4343 2 0000000000000000 0\n";
}

const zv::UdpAddr kSender{zv::LOOPBACK_IP, 0x1F90};  // 127.0.0.1:8080

// An owner is named only when the rows that fit the sender agree on one uid. No fitting row and
// fitting rows of different users both give nullopt, so a caller cannot tell these two apart.
TEST(UdpPeer, RowsOfTheTablesNameTheOwner) {
  struct Case {
    const char* name;
    bool ipv6;
    std::vector<std::string> rows;
    std::optional<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"bound to the loopback address", false, {row4("0100007F:1F90", 1000)}, 1000u},
      {"bound to every address", false, {row4("00000000:1F90", 1001)}, 1001u},
      {"another port", false, {row4("0100007F:1F91", 1000)}, std::nullopt},
      {"another local address", false, {row4("0200007F:1F90", 1000)}, std::nullopt},
      {"two sockets of one user", false, {row4("0100007F:1F90", 7), row4("00000000:1F90", 7)}, 7u},
      {"sockets of two users", false, {row4("0100007F:1F90", 7), row4("00000000:1F90", 8)}, std::nullopt},
      {"damaged rows are passed over", false, {"  3: garbage\n", row4("0100007F:1F90", 9), "\n"}, 9u},
      {"a uid that is no number", false, {"  1: 0100007F:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000 x9 0 1\n"}, std::nullopt},
      {"dual-stack wildcard", true, {row6("00000000000000000000000000000000:1F90", 500)}, 500u},
      {"IPv4-mapped loopback", true, {row6("0000000000000000FFFF00000100007F:1F90", 501)}, 501u},
      {"IPv4-mapped wildcard", true, {row6("0000000000000000FFFF000000000000:1F90", 502)}, 502u},
      {"IPv6 loopback cannot send to 127.0.0.1", true, {row6("00000000000000000000000001000000:1F90", 503)},
       std::nullopt},
      {"IPv4-mapped other address", true, {row6("0000000000000000FFFF00000200007F:1F90", 504)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string table = c.ipv6 ? kHead6 : kHead4;
    // Rows bring their own line ends, so a case can also hold an empty line or a broken one.
    for (const std::string& r : c.rows) table += r;
    EXPECT_EQ(zv::udp_table_owner(table, c.ipv6, kSender), c.want);
  }
  // The heading alone, and an empty text.
  EXPECT_EQ(zv::udp_table_owner(kHead4, false, kSender), std::nullopt);
  EXPECT_EQ(zv::udp_table_owner("", false, kSender), std::nullopt);
}

// Both ways of finding the sender: the kernel's socket diagnostics and,
// where those are missing, the socket tables.
struct UdpPeerLive : ::testing::TestWithParam<bool> {
  void SetUp() override { zv::udp_peer_tables_only(GetParam()); }
  // The switch outlasts a test, so it is put back for whatever runs next in this process.
  void TearDown() override { zv::udp_peer_tables_only(false); }
};

// Every TEST_P of this fixture runs twice: false becomes the run "Diagnostics", true the run
// "Tables".
INSTANTIATE_TEST_SUITE_P(Lookup, UdpPeerLive, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tables" : "Diagnostics"; });

TEST_P(UdpPeerLive, SocketsOfThisUserAreOursOnlyWhileOpen) {
  zvtest::UdpRecorder receiver;
  ASSERT_TRUE(receiver.ok());
  const zv::UdpAddr to{zv::LOOPBACK_IP, static_cast<uint16_t>(receiver.port())};
  // A socket that sends with sendto, and one connected to the receiver (as
  // a shell's /dev/udp is).
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "unconnected");
    int fd = 0;
    ASSERT_EQ(zv::udp_open(&fd), 0);
    // Port 0 lets the kernel choose a free one; udp_local_port reads it back below.
    ASSERT_EQ(zv::udp_bind_loopback(fd, 0), 0);
    if (connected) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      // LOOPBACK_IP and the ports in UdpAddr are in host byte order, so they are converted for the
      // socket calls.
      sa.sin_addr.s_addr = htonl(zv::LOOPBACK_IP);
      sa.sin_port = htons(to.port);
      // connect on a datagram socket sends nothing. It only fixes the peer, so the kernel now
      // lists this socket with the receiver as its remote address, and the lookup has to find it
      // in that form as well.
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    const zv::UdpAddr from{zv::LOOPBACK_IP, static_cast<uint16_t>(zv::udp_local_port(fd))};
    std::optional<uint32_t> owner;
    EXPECT_TRUE(zv::udp_sender_is_own_user(from, to, &owner));
    EXPECT_EQ(owner, zv::own_uid());
    zv::udp_close(fd);
    // Once closed, nobody owns the port: a datagram from it is not taken.
    EXPECT_FALSE(zv::udp_sender_is_own_user(from, to, &owner));
    EXPECT_EQ(owner, std::nullopt);
  }
}

TEST_P(UdpPeerLive, ASocketOfAnotherUserIsNotOurs) {
  if (!zvtest::OtherUserSender::available()) GTEST_SKIP() << zvtest::OtherUserSender::why_not();
  zvtest::UdpRecorder target;
  ASSERT_TRUE(target.ok());
  zvtest::OtherUserSender other(target.port(), "hello");
  ASSERT_GT(other.port(), 0);
  const zv::UdpAddr from{zv::LOOPBACK_IP, static_cast<uint16_t>(other.port())};
  const zv::UdpAddr to{zv::LOOPBACK_IP, static_cast<uint16_t>(target.port())};
  std::optional<uint32_t> owner;
  // The refusal still reports the uid it found, which sets a foreign sender apart from a port that
  // nobody owns.
  EXPECT_FALSE(zv::udp_sender_is_own_user(from, to, &owner));
  EXPECT_EQ(owner, zvtest::OtherUserSender::UID);
  EXPECT_EQ(other.finish(), zvtest::OtherUserSender::NO_REPLY);
}

// TCP: the row whose own end is the client and whose other end is the
// server, nothing else.
TEST(TcpPeer, RowsOfTheTablesNameTheClientsOwner) {
  const zv::UdpAddr client{zv::LOOPBACK_IP, 0xA000};  // 127.0.0.1:40960
  const zv::UdpAddr server{zv::LOOPBACK_IP, 0x1F90};  // 127.0.0.1:8080
  // The field after the addresses is 01 in every row, the listener's included, so the addresses
  // alone decide each case.
  auto row = [](const char* local, const char* remote, unsigned uid) {
    return std::string("  0: ") + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + "        0 77 1 0000000000000000 20 4 30 10 -1\n";
  };
  // A loopback connection appears in the table twice, once from each end with the addresses
  // swapped. Taking the server's row would name uid 0 here in place of the client's 1000. A
  // wildcard local address is no match, unlike for datagrams, since a connected TCP socket has a
  // definite one.
  const struct {
    const char* name;
    bool ipv6;
    std::string row;
    std::optional<uint32_t> want;
  } cases[] = {
      {"the client's end", false, row("0100007F:A000", "0100007F:1F90", 1000), 1000u},
      {"the server's end of it", false, row("0100007F:1F90", "0100007F:A000", 0), std::nullopt},
      {"the listener", false, row("0100007F:1F90", "00000000:0000", 0), std::nullopt},
      {"another server port", false, row("0100007F:A000", "0100007F:1F91", 1000), std::nullopt},
      {"bound to every address", false, row("00000000:A000", "0100007F:1F90", 1000), std::nullopt},
      {"IPv4-mapped client", true,
       row("0000000000000000FFFF00000100007F:A000", "0000000000000000FFFF00000100007F:1F90", 1001), 1001u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = std::string(c.ipv6 ? kHead6 : kHead4) + c.row;
    EXPECT_EQ(zv::tcp_table_owner(table, c.ipv6, client, server), c.want);
  }
}

// A connection to a listener of this process, from this user and from
// another one; both ways of looking up.
TEST_P(UdpPeerLive, TcpClientsAreFoundWithTheirUser) {
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(zv::LOOPBACK_IP);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&sa), len), 0);
  // The bind used port 0, so this call puts the chosen port into sa. The connect below reuses sa
  // and would have no port to reach without it.
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ASSERT_EQ(listen(server, 4), 0);
  const zv::UdpAddr local{zv::LOOPBACK_IP, ntohs(sa.sin_port)};

  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // No accept is needed: the kernel completes the handshake for a listening socket, and the
  // client's end is then in its tables.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  sockaddr_in ca{};
  len = sizeof ca;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&ca), &len), 0);
  const zv::UdpAddr peer{zv::LOOPBACK_IP, ntohs(ca.sin_port)};
  EXPECT_EQ(zv::tcp_peer_uid(peer, local), zv::own_uid());
  EXPECT_TRUE(zv::tcp_peer_is_own_user(peer, local));
  // Another server port: no such connection.
  EXPECT_EQ(zv::tcp_peer_uid(peer, zv::UdpAddr{zv::LOOPBACK_IP, static_cast<uint16_t>(local.port ^ 1)}),
            std::nullopt);
  close(client);
  close(server);
  // Port 0 belongs to no connection, and a lookup that finds nobody must not count as this user.
  EXPECT_FALSE(zv::tcp_peer_is_own_user(zv::UdpAddr{zv::LOOPBACK_IP, 0}, local));
}

}  // namespace
