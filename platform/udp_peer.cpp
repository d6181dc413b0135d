#include "platform/udp_peer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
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

void scan_table(std::string_view table, bool ipv6, const UdpAddr& sender, owner_merge& merge) {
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
    std::array<uint8_t, 16> addr{};
    uint16_t port = 0;
    if (!parse_endpoint(fields[1], ipv6, &addr, &port) || port != sender.port) continue;
    if (!bound_for_sender(addr, ipv6, sender)) continue;
    uint64_t uid = 0;
    bool digits = !fields[7].empty() && fields[7].size() <= 10;
    for (char c : fields[7]) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      uid = uid * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits && uid <= UINT32_MAX) merge.add(static_cast<uint32_t>(uid));
  }
}

}  // namespace

std::optional<uint32_t> udp_table_owner(std::string_view table, bool ipv6, const UdpAddr& sender) {
  owner_merge merge;
  scan_table(table, ipv6, sender, merge);
  return merge.result();
}

std::optional<uint32_t> udp_sender_uid(const UdpAddr& sender) {
  if (sender.port == 0) return std::nullopt;
  owner_merge merge;
  scan_table(read_table("/proc/net/udp"), false, sender, merge);
  scan_table(read_table("/proc/net/udp6"), true, sender, merge);
  return merge.result();
}

uint32_t own_uid() { return static_cast<uint32_t>(geteuid()); }

bool udp_sender_is_own_user(const UdpAddr& sender, std::optional<uint32_t>* owner) {
  const std::optional<uint32_t> uid = udp_sender_uid(sender);
  if (owner) *owner = uid;
  return uid && *uid == own_uid();
}

}  // namespace zv
