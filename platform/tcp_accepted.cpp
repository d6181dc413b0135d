/*
 * Finds this process's accepted connections by walking its open descriptors, and cuts one on
 * request. The descriptors stay owned by whoever opened them, so a listed number can be closed and
 * reused at any time. The inode recorded with it lets the later cut recognise the socket again.
 */
#include "platform/tcp_accepted.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace zv {
namespace {

bool ipv4_end(int fd, bool peer, UdpAddr* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // Fails for a socket without a peer, and for an AF_INET6 socket even when its address is
  // IPv4-mapped.
  if (rc != 0 || ss.ss_family != AF_INET) return false;
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
  out->ip = ntohl(sa->sin_addr.s_addr);
  out->port = ntohs(sa->sin_port);
  return true;
}

}  // namespace

std::vector<AcceptedSocket> accepted_sockets(const std::vector<uint16_t>& ports) {
  std::vector<AcceptedSocket> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = dirfd(dir);
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which hold no number, and the descriptor that this directory scan itself
    // has open.
    if (end == e->d_name || *end != '\0' || n < 0 || n == own) continue;
    const int fd = static_cast<int>(n);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_STREAM) continue;
    AcceptedSocket s;
    // The port is in host order here, so it compares directly with the caller's ports.
    if (!ipv4_end(fd, false, &s.local) || std::find(ports.begin(), ports.end(), s.local.port) == ports.end())
      continue;
    if (!ipv4_end(fd, true, &s.peer)) continue;
    s.fd = fd;
    s.inode = static_cast<uint64_t>(st.st_ino);
    out.push_back(s);
  }
  closedir(dir);
  return out;
}

bool cut_connection(int fd, uint64_t inode) {
  // A copy of the descriptor holds the socket it names now; only when that
  // is still the one judged is it cut (fd may have been closed and reused
  // meanwhile).
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  struct stat st {};
  const bool same = fstat(copy, &st) == 0 && S_ISSOCK(st.st_mode) && static_cast<uint64_t>(st.st_ino) == inode;
  // shutdown acts on the socket itself, so it reaches the server's descriptor too; the close below
  // releases only the copy and leaves fd open for its owner.
  if (same) shutdown(copy, SHUT_RDWR);
  close(copy);
  return same;
}

}  // namespace zv
