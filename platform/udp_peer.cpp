#include "platform/udp_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace zv {

namespace {

bool parse_hex(std::string_view text, uint32_t* out) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as it lies in memory, so the
// words are put back into memory as they are to get the address bytes.
bool parse_endpoint(std::string_view text, bool ipv6, std::array<uint8_t, 16>* addr, uint16_t* port) {
  const size_t colon = text.find(':');
  const size_t digits = ipv6 ? 32 : 8;
  if (colon != digits) return false;
  addr->fill(0);
  for (size_t w = 0; w < digits / 8; ++w) {
    uint32_t word = 0;
    if (!parse_hex(text.substr(w * 8, 8), &word)) return false;
    std::memcpy(addr->data() + w * 4, &word, 4);
  }
  uint32_t p = 0;
  if (!parse_hex(text.substr(colon + 1), &p) || p > 0xFFFF) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

bool bound_for_sender(const std::array<uint8_t, 16>& addr, bool ipv6, const UdpAddr& sender) {
  const uint32_t net_ip = htonl(sender.ip);
  uint8_t ip[4];
  std::memcpy(ip, &net_ip, 4);
  static const uint8_t kZero[16] = {};
  if (!ipv6) return std::memcmp(addr.data(), kZero, 4) == 0 || std::memcmp(addr.data(), ip, 4) == 0;
  if (std::memcmp(addr.data(), kZero, 16) == 0) return true;  // "::"
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(addr.data(), kMapped, 12) != 0) return false;
  return std::memcmp(addr.data() + 12, kZero, 4) == 0 || std::memcmp(addr.data() + 12, ip, 4) == 0;
}

std::string read_table(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Matching owners of both tables, merged: nullopt for none or for two users.
struct owner_merge {
  bool found = false;
  bool mixed = false;
  uint32_t uid = 0;
  void add(uint32_t u) {
    if (found && u != uid) mixed = true;
    found = true;
    uid = u;
  }
  std::optional<uint32_t> result() const {
    if (!found || mixed) return std::nullopt;
    return uid;
  }
};

// The address bytes of exactly this IPv4 address (IPv4-mapped in an IPv6
// table).
bool endpoint_is(const std::array<uint8_t, 16>& addr, bool ipv6, uint32_t host_ip) {
  const uint32_t net_ip = htonl(host_ip);
  if (!ipv6) return std::memcmp(addr.data(), &net_ip, 4) == 0;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(addr.data(), kMapped, 12) == 0 && std::memcmp(addr.data() + 12, &net_ip, 4) == 0;
}

// Calls row(local, remote, uid) for every well-formed row of a table.
template <typename Row>
void scan_rows(std::string_view table, Row row) {
  size_t pos = table.find('\n');  // the heading line
  while (pos != std::string_view::npos && pos < table.size()) {
    const size_t start = pos + 1;
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(start, end - start);
    pos = end;
    // Fields: "sl:" local remote st queues timer retrnsmt uid ...
    std::string_view fields[8];
    size_t n = 0;
    size_t i = 0;
    while (n < 8 && i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const size_t b = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > b) fields[n++] = line.substr(b, i - b);
    }
    if (n < 8) continue;
    uint64_t uid = 0;
    bool digits = !fields[7].empty() && fields[7].size() <= 10;
    for (char c : fields[7]) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      uid = uid * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits && uid <= UINT32_MAX) row(fields[1], fields[2], static_cast<uint32_t>(uid));
  }
}

void scan_table(std::string_view table, bool ipv6, const UdpAddr& sender, owner_merge& merge) {
  scan_rows(table, [&](std::string_view local, std::string_view, uint32_t uid) {
    std::array<uint8_t, 16> addr{};
    uint16_t port = 0;
    if (!parse_endpoint(local, ipv6, &addr, &port) || port != sender.port) return;
    if (bound_for_sender(addr, ipv6, sender)) merge.add(uid);
  });
}

void scan_tcp_table(std::string_view table, bool ipv6, const UdpAddr& peer, const UdpAddr& local,
                    owner_merge& merge) {
  scan_rows(table, [&](std::string_view near, std::string_view far, uint32_t uid) {
    std::array<uint8_t, 16> a{}, b{};
    uint16_t ap = 0, bp = 0;
    if (!parse_endpoint(near, ipv6, &a, &ap) || !parse_endpoint(far, ipv6, &b, &bp)) return;
    if (ap == peer.port && bp == local.port && endpoint_is(a, ipv6, peer.ip) && endpoint_is(b, ipv6, local.ip))
      merge.add(uid);
  });
}

std::atomic<bool> g_tables_only{false};

// The calling thread's socket-diagnostics socket, opened on first use.
struct DiagSocket {
  int fd = -1;
  bool unavailable = false;
  ~DiagSocket() {
    if (fd >= 0) close(fd);
  }
};
thread_local DiagSocket t_diag;

// One request for the socket of the protocol that the kernel finds for the
// ends src and dst: for UDP the socket a datagram from src to dst reaches
// (to find a sender's socket, the request names the packet's source and
// destination the other way round); for TCP the connection whose own end is
// src and whose other end is dst. The owner, or nullopt when the interface
// is missing or finds none.
std::optional<uint32_t> diag_owner(int protocol, const UdpAddr& src, const UdpAddr& dst) {
  DiagSocket& d = t_diag;
  if (d.unavailable) return std::nullopt;
  if (d.fd < 0) {
    d.fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (d.fd < 0) {
      d.unavailable = true;
      return std::nullopt;
    }
    timeval tv{1, 0};
    setsockopt(d.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  static std::atomic<uint32_t> seq{0};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = ++seq;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = static_cast<uint8_t>(protocol);
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_src[0] = htonl(src.ip);
  msg.req.id.idiag_sport = htons(src.port);
  msg.req.id.idiag_dst[0] = htonl(dst.ip);
  msg.req.id.idiag_dport = htons(dst.port);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(d.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    if (errno == EPERM || errno == EACCES || errno == EPROTONOSUPPORT) d.unavailable = true;
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = recv(d.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A socket left with an unread reply would answer the next request
      // with this one's: start again with a new socket.
      close(d.fd);
      d.fd = -1;
      return std::nullopt;
    }
    size_t len = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != msg.nlh.nlmsg_seq) continue;  // a late reply to an earlier request
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
      return std::nullopt;  // an error (no such socket) or an unexpected message
    }
  }
}

}  // namespace

std::optional<uint32_t> udp_table_owner(std::string_view table, bool ipv6, const UdpAddr& sender) {
  owner_merge merge;
  scan_table(table, ipv6, sender, merge);
  return merge.result();
}

std::optional<uint32_t> udp_sender_uid(const UdpAddr& sender, const UdpAddr& receiver) {
  if (sender.port == 0) return std::nullopt;
  if (!g_tables_only.load()) {
    if (const std::optional<uint32_t> uid = diag_owner(IPPROTO_UDP, receiver, sender)) return uid;
  }
  // No answer from the diagnostics (interface missing, or no such socket):
  // the tables say which it is.
  owner_merge merge;
  scan_table(read_table("/proc/net/udp"), false, sender, merge);
  scan_table(read_table("/proc/net/udp6"), true, sender, merge);
  return merge.result();
}

uint32_t own_uid() { return static_cast<uint32_t>(geteuid()); }

bool udp_sender_is_own_user(const UdpAddr& sender, const UdpAddr& receiver, std::optional<uint32_t>* owner) {
  const std::optional<uint32_t> uid = udp_sender_uid(sender, receiver);
  if (owner) *owner = uid;
  return uid && *uid == own_uid();
}

std::optional<uint32_t> tcp_table_owner(std::string_view table, bool ipv6, const UdpAddr& peer,
                                        const UdpAddr& local) {
  owner_merge merge;
  scan_tcp_table(table, ipv6, peer, local, merge);
  return merge.result();
}

std::optional<uint32_t> tcp_peer_uid(const UdpAddr& peer, const UdpAddr& local) {
  if (peer.port == 0 || local.port == 0) return std::nullopt;
  if (!g_tables_only.load()) {
    // The client's own socket: its source is the peer.
    if (const std::optional<uint32_t> uid = diag_owner(IPPROTO_TCP, peer, local)) return uid;
  }
  owner_merge merge;
  scan_tcp_table(read_table("/proc/net/tcp"), false, peer, local, merge);
  scan_tcp_table(read_table("/proc/net/tcp6"), true, peer, local, merge);
  return merge.result();
}

bool tcp_peer_is_own_user(const UdpAddr& peer, const UdpAddr& local) {
  const std::optional<uint32_t> uid = tcp_peer_uid(peer, local);
  return uid && *uid == own_uid();
}

void udp_peer_tables_only(bool on) { g_tables_only.store(on); }

}  // namespace zv
