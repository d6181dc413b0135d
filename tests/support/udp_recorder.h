// A recording UDP listener on 127.0.0.1 for tests. It stands in for the
// desktop application (set the registry value "ipc_port" to its port with
// become_desktop_app) and for any endpoint (publish its port, or send to an
// endpoint from it and collect the replies). Datagrams are collected on a
// thread of its own; tests wait for what they expect with a deadline.
//
// PortRange holds a block of consecutive free ports for tests that need
// ports taken, without depending on any fixed port being free.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zvtest {

struct Datagram {
  std::string data;
  int from_port = 0;
};

// The parts of a notification "[source] name payload" (source empty when
// the datagram has no bracketed part).
struct Notice {
  std::string source;
  std::string name;
  std::string payload;
};
Notice parse_notice(const std::string& datagram);

class UdpRecorder {
 public:
  // Binds 127.0.0.1 at the port (0: any free port) and starts collecting.
  explicit UdpRecorder(int port = 0);
  ~UdpRecorder();
  UdpRecorder(const UdpRecorder&) = delete;
  UdpRecorder& operator=(const UdpRecorder&) = delete;

  bool ok() const { return fd_ > 0; }
  int port() const { return port_; }

  std::vector<Datagram> datagrams() const;
  std::vector<std::string> texts() const;
  void clear();

  // Waits until the predicate holds over everything received so far; false
  // when the deadline passes first.
  using Predicate = std::function<bool(const std::vector<Datagram>&)>;
  bool wait_for(const Predicate& pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  bool wait_count(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Waits for a datagram whose text equals the given one.
  bool wait_text(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  // Answers datagrams: a returned text goes back to the sender.
  using Responder = std::function<std::optional<std::string>(const Datagram&)>;
  void set_responder(Responder responder);

  // Sends raw bytes to 127.0.0.1 at the port from this recorder's socket,
  // so that replies are recorded here. 0 or errno.
  int send_to(int port, const std::string& bytes) const;

  // Makes the program under test send its notifications here: sets the
  // registry value "ipc_port" and drops the port the process had cached.
  void become_desktop_app() const;

 private:
  void run();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Datagram> got_;
  Responder responder_;
  std::thread thread_;
};

// Consecutive free UDP ports on 127.0.0.1, held (bound) until released.
// Chosen at random below the kernel's ephemeral range and away from the
// programs' own fixed ranges, so port-0 binds of parallel tests do not land
// in the block.
class PortRange {
 public:
  explicit PortRange(int count);
  ~PortRange();
  PortRange(const PortRange&) = delete;
  PortRange& operator=(const PortRange&) = delete;

  bool ok() const { return base_ > 0; }
  int base() const { return base_; }
  // Frees base + index.
  void release(int index);

 private:
  int base_ = 0;
  std::vector<int> fds_;
};

}  // namespace zvtest
