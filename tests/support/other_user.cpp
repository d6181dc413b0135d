/*
 * Forks children that drop to another user and then act on a local port: one sends a single
 * datagram, the other holds many unfinished TCP requests. ChildLink carries both over two pipes.
 * The child writes to the first once it is set up, which the constructors wait for, and watches
 * the second until the parent closes it, which is the signal to end. The child's exit code then
 * tells whether a reply came.
 */
#include "support/other_user.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace zvtest {

namespace {

// Child exit codes of its failures.
constexpr int kNoIdentity = 90;
constexpr int kNoSocket = 91;

// Reads exactly len bytes. The timeout applies to each wait, not to the whole read; a timeout, an
// error or an early end of the pipe gives false.
bool read_all(int fd, void* buf, size_t len, int timeout_ms) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    const ssize_t n = read(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int child_main(int port, const std::string& datagram, int report, int wait_for) {
  const gid_t gid = OtherUserSender::UID;
  const uid_t uid = OtherUserSender::UID;
  // The order matters: groups and group id go first, because after the user id is dropped the
  // process may no longer change them.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
    return kNoIdentity;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in sa is 0, so the kernel picks a free one and getsockname reads it back.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return kNoSocket;
  const int own_port = ntohs(sa.sin_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return kNoSocket;
  // Reported only after the datagram was sent, so a port above 0 in the parent means that sending
  // worked.
  if (write(report, &own_port, sizeof own_port) != sizeof own_port) return kNoSocket;
  // The read blocks until the parent closes its end, and the socket stays open meanwhile.
  char c;
  (void)!read(wait_for, &c, 1);
  char buf[256];
  // Does not wait: only a reply that has already arrived counts.
  return recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0 ? OtherUserSender::REPLIED : OtherUserSender::NO_REPLY;
}

}  // namespace

bool OtherUserSender::available() { return geteuid() == 0; }

std::string OtherUserSender::why_not() {
  return "a sender of another user needs root to change its user id (CI runs as root)";
}

bool ChildLink::start(const std::function<int(int to_parent, int from_parent)>& child_main) {
  int up[2], down[2];
  if (pipe(up) != 0) return false;
  if (pipe(down) != 0) {
    close(up[0]);
    close(up[1]);
    return false;
  }
  pid = start_child([&] {
    close(up[0]);
    // If the child kept this write end, its own read of the pipe would never see the end.
    close(down[1]);
    return child_main(up[1], down[0]);
  });
  close(up[1]);
  close(down[0]);
  from_child = up[0];
  to_child = down[1];
  return pid > 0;
}

OtherUserSender::OtherUserSender(int port, const std::string& datagram) {
  int child_port = 0;
  if (child_.start([&](int up, int down) { return child_main(port, datagram, up, down); }) &&
      read_all(child_.from_child, &child_port, sizeof child_port, 10000))
    port_ = child_port;
}

int ChildLink::end() {
  // Closing this pipe is what lets the child finish, so it comes before the wait; the other order
  // would hang. A second call finds everything closed and returns the kept result.
  if (to_child >= 0) {
    close(to_child);
    to_child = -1;
  }
  if (pid > 0) {
    result = wait_child(pid);
    pid = -1;
  }
  if (from_child >= 0) {
    close(from_child);
    from_child = -1;
  }
  return result;
}

int OtherUserSender::finish() {
  return child_.end();
}

OtherUserSender::~OtherUserSender() { finish(); }

namespace {

bool become_other_user() {
  const gid_t gid = OtherUserSender::UID;
  const uid_t uid = OtherUserSender::UID;
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

}  // namespace

int open_half_sent(int port, const std::string& head_start) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      send(fd, head_start.data(), head_start.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Keeps the connections until the parent closes its pipe; the reply bytes
// that came.
int half_sent_main(int port, int count, const std::string& head_start, int report, int wait_for) {
  if (!become_other_user()) return kNoIdentity;
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(open_half_sent(port, head_start));
  const char ready = 1;
  if (write(report, &ready, 1) != 1) return kNoSocket;
  long replied = 0;
  for (;;) {
    // Rebuilt each round because the sockets change. Entry 0 is the parent's pipe and entry i + 1
    // belongs to fds[i]; poll skips an entry of -1.
    std::vector<pollfd> p;
    p.push_back({wait_for, POLLIN, 0});
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    if (poll(p.data(), p.size(), 50) < 0) continue;
    if (p[0].revents) break;  // the parent is done
    for (size_t i = 0; i < fds.size(); ++i) {
      // A quiet open connection is left alone. A slot of -1 goes straight on to a new attempt, at
      // the latest after the 50 ms poll timeout.
      if (fds[i] >= 0 && !(p[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i] >= 0) {
        char buf[512];
        const ssize_t n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          replied += n;
          continue;
        }
        close(fds[i]);
      }
      fds[i] = open_half_sent(port, head_start);  // a new one in its place
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  return replied > 0 ? 1 : 0;
}

}  // namespace

HalfSentRequests::HalfSentRequests(int port, int count, const std::string& head_start) {
  char ready = 0;
  holding_ = child_.start([&](int up, int down) { return half_sent_main(port, count, head_start, up, down); }) &&
             read_all(child_.from_child, &ready, 1, 10000);
}

int HalfSentRequests::finish() {
  const int result = child_.end();
  // Other codes, such as 90 for a failed change of user, become -1.
  return result == 0 || result == 1 ? result : -1;
}

HalfSentRequests::~HalfSentRequests() { finish(); }

}  // namespace zvtest
