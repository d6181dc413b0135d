#include "platform/net_owner.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace zv {

namespace {

// 127.0.0.1 as the tables print it: the address's bytes read as one
// native 32-bit word.
uint32_t loopback_word() { return htonl(0x7F000001u); }

// "0100007F:1F90" (IPv4) or the 32 hex digits of an IPv6 address and the
// port; true for 127.0.0.1, also as ::ffff:127.0.0.1.
bool parse_loopback(const std::string& field, int* port) {
  const size_t colon = field.find(':');
  if (colon == std::string::npos) return false;
  const std::string addr = field.substr(0, colon);
  unsigned p = 0;
  if (std::sscanf(field.c_str() + colon + 1, "%X", &p) != 1) return false;
  *port = static_cast<int>(p);
  if (addr.size() == 8) return std::strtoul(addr.c_str(), nullptr, 16) == loopback_word();
  if (addr.size() != 32) return false;
  // Four native words: 0, 0, the mapping mark ffff, the IPv4 address.
  uint32_t w[4];
  for (int i = 0; i < 4; ++i) w[i] = static_cast<uint32_t>(std::strtoul(addr.substr(i * 8, 8).c_str(), nullptr, 16));
  return w[0] == 0 && w[1] == 0 && w[2] == htonl(0x0000FFFFu) && w[3] == loopback_word();
}

int scan(const char* file, int local_port, int remote_port) {
  std::ifstream in(file);
  if (!in) return -1;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    char local[64], remote[64];
    unsigned uid = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid
    if (std::sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %u", local, remote, &uid) != 3) continue;
    int lport = 0, rport = 0;
    if (!parse_loopback(local, &lport) || lport != local_port) continue;
    if (remote_port != 0 && (!parse_loopback(remote, &rport) || rport != remote_port)) continue;
    return static_cast<int>(uid);
  }
  return -1;
}

}  // namespace

int loopback_socket_uid(NetTable table, int local_port, int remote_port) {
  if (local_port <= 0 || local_port > 65535) return -1;
  const bool tcp = table == NetTable::tcp;
  const int uid = scan(tcp ? "/proc/net/tcp" : "/proc/net/udp", local_port, remote_port);
  if (uid >= 0) return uid;
  return scan(tcp ? "/proc/net/tcp6" : "/proc/net/udp6", local_port, remote_port);
}

bool loopback_peer_is_own_user(NetTable table, int peer_port, int our_port) {
  const int uid = loopback_socket_uid(table, peer_port, our_port);
  return uid >= 0 && static_cast<uid_t>(uid) == geteuid();
}

}  // namespace zv
