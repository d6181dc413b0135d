/*
 * Records loopback UDP traffic on a background thread and reserves blocks of ports by binding
 * them. run() appends each datagram to got_ under mutex_, wakes the waiting tests, then lets an
 * optional responder answer from the same socket. The query and wait methods read got_ under that
 * mutex from the test's thread. A pipe ends the thread when the recorder is destroyed. PortRange
 * shares just the bind helper and has no thread.
 */
#include "support/udp_recorder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>

#include "config.h"
#include "credentials.h"

namespace zvtest {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// Sets no address reuse option, so binding a taken port fails; PortRange relies on this to find
// out which ports are free. Port 0 lets the kernel choose.
int bind_udp(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ephemeral_low() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  // Stays at this value when the file cannot be opened, since a read from a failed stream leaves
  // the variable alone.
  int lo = 32768;
  f >> lo;
  return lo > 12000 ? lo : 32768;
}

}  // namespace

// "[app] sync /a b" gives source "app", name "sync" and payload "/a b": only the first blank after
// the source splits, so a payload may contain blanks. Without a closing "] " the bracket stays
// part of the name.
Notice parse_notice(const std::string& datagram) {
  Notice n;
  size_t pos = 0;
  if (!datagram.empty() && datagram[0] == '[') {
    size_t close_at = datagram.find("] ");
    if (close_at != std::string::npos) {
      n.source = datagram.substr(1, close_at - 1);
      pos = close_at + 2;
    }
  }
  size_t blank = datagram.find(' ', pos);
  if (blank == std::string::npos) {
    n.name = datagram.substr(pos);
  } else {
    n.name = datagram.substr(pos, blank - pos);
    n.payload = datagram.substr(blank + 1);
  }
  return n;
}

UdpRecorder::UdpRecorder(int port) {
  fd_ = bind_udp(port);
  if (fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Asks for the bound port, because with port 0 the number is not known before the bind.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, as run() uses fd_ and wake_ without a lock.
  thread_ = std::thread([this] { run(); });
}

UdpRecorder::~UdpRecorder() {
  // The byte makes the poll in run() return. The join has to come before the closes below, or the
  // thread could still be using a descriptor that is already closed.
  if (thread_.joinable()) {
    char b = 1;
    (void)!write(wake_[1], &b, 1);
    thread_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void UdpRecorder::run() {
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
  std::vector<char> buf(70000);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so datagrams still queued at shutdown are not recorded.
    if (fds[1].revents) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    Datagram d{std::string(buf.data(), static_cast<size_t>(n)), ntohs(from.sin_port)};
    // Copied under the lock but called outside it: mutex_ is not recursive, and a responder may
    // itself call datagrams() or set_responder(). The datagram is stored before the reply goes
    // out, so whoever gets the reply can already find it recorded.
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      got_.push_back(d);
      responder = responder_;
    }
    changed_.notify_all();
    if (responder) {
      if (auto reply = responder(d)) send_to(d.from_port, *reply);
    }
  }
}

std::vector<Datagram> UdpRecorder::datagrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return got_;
}

std::vector<std::string> UdpRecorder::texts() const {
  std::vector<std::string> out;
  for (const auto& d : datagrams()) out.push_back(d.data);
  return out;
}

void UdpRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  got_.clear();
}

bool UdpRecorder::wait_for(const Predicate& pred, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs with mutex_ held and must not call the recorder's locking methods. It sees
  // everything since the last clear(), so a datagram that arrived before this call counts too.
  return changed_.wait_for(lock, deadline, [&] { return pred(got_); });
}

bool UdpRecorder::wait_count(size_t count, std::chrono::milliseconds deadline) const {
  return wait_for([count](const std::vector<Datagram>& got) { return got.size() >= count; }, deadline);
}

bool UdpRecorder::wait_text(const std::string& text, std::chrono::milliseconds deadline) const {
  return wait_for(
      [&text](const std::vector<Datagram>& got) {
        for (const auto& d : got)
          if (d.data == text) return true;
        return false;
      },
      deadline);
}

void UdpRecorder::set_responder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

int UdpRecorder::send_to(int port, const std::string& bytes) const {
  sockaddr_in sa = loopback(port);
  if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return errno;
  return 0;
}

void UdpRecorder::become_desktop_app() const {
  // Stored before the cached port is dropped, so that a later lookup finds the new value.
  RG_Set("ipc_port", std::to_string(port_));
  forget_ipc_port();
}

PortRange::PortRange(int count) {
  // Keeps the whole block below the ephemeral range: with a low bound of 32768 and count 10, the
  // highest base is 32758 and the last port 32767.
  const int high = ephemeral_low() - count;
  std::random_device rd;
  std::uniform_int_distribution<int> pick(10000, high > 10001 ? high : 10001);
  for (int attempt = 0; attempt < 200 && base_ == 0; ++attempt) {
    const int base = pick(rd);
    // Skips blocks that touch ports 20100 to 20799. With count 10, base 20090 ends at 20099 and is
    // allowed, while 20091 would reach 20100.
    if (base + count > 20100 && base < 20800) continue;  // the programs' own ranges
    for (int i = 0; i < count; ++i) {
      int fd = bind_udp(base + i);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    // All or nothing: a partly bound block is closed before the next attempt. After 200 failed
    // attempts base_ is still 0 and ok() is false.
    if (static_cast<int>(fds_.size()) == count) {
      base_ = base;
    } else {
      for (int fd : fds_) close(fd);
      fds_.clear();
    }
  }
}

PortRange::~PortRange() {
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

void PortRange::release(int index) {
  if (index < 0 || static_cast<size_t>(index) >= fds_.size() || fds_[index] < 0) return;
  close(fds_[index]);
  // Marks the slot as closed, so that a second release() or the destructor does not close a
  // descriptor number the process has since reused.
  fds_[index] = -1;
}

}  // namespace zvtest
