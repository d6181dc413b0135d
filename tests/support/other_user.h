// A UDP sender of another user, for the tests of the same-user rule of the
// local endpoints. A forked child drops to the unprivileged user 65534
// (which needs root: CI runs as root; tests skip otherwise), binds
// 127.0.0.1 on a free port, sends one datagram and keeps its socket open
// until finish(), so that the receiver can look its owner up.
//
//   if (!zvtest::OtherUserSender::available()) GTEST_SKIP() << zvtest::OtherUserSender::why_not();
//   zvtest::OtherUserSender other(port, "menu_flags");
//   ASSERT_GT(other.port(), 0);
//   ... the receiver drops it ...
//   EXPECT_EQ(other.finish(), zvtest::OtherUserSender::NO_REPLY);
#pragma once
#include <functional>
#include <string>

namespace zvtest {

// A child process and the two pipes to it; end() closes the way to the
// child, waits for it and closes the way back (its exit code, kept).
struct ChildLink {
  int pid = -1;
  int from_child = -1;
  int to_child = -1;
  int result = -1;
  // Runs child_main(to_parent, from_parent) in a child process; false when
  // it could not start.
  bool start(const std::function<int(int to_parent, int from_parent)>& child_main);
  int end();
};

class OtherUserSender {
 public:
  static constexpr unsigned UID = 65534;
  // finish() results besides child failures (-1, or above 1).
  static constexpr int NO_REPLY = 0;
  static constexpr int REPLIED = 1;

  static bool available();
  static std::string why_not();

  OtherUserSender(int port, const std::string& datagram);
  ~OtherUserSender();
  OtherUserSender(const OtherUserSender&) = delete;
  OtherUserSender& operator=(const OtherUserSender&) = delete;

  // The child's socket port; 0 when the child could not send.
  int port() const { return port_; }
  // Lets the child close its socket and end: whether a reply reached it.
  int finish();

 private:
  ChildLink child_;
  int port_ = 0;
};

// Another user who tries to starve a local TCP server: a forked child
// (user 65534, as above) keeps `count` connections to 127.0.0.1:port open,
// each with the start of a request sent and never finished, and opens a new
// one whenever the server ends one, until finish().
//
//   zvtest::HalfSentRequests other(port, 40, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
//   ASSERT_TRUE(other.holding());
//   ... the owner's requests are answered ...
//   EXPECT_EQ(other.finish(), 0);  // no reply reached the other user
// A connection to 127.0.0.1:port with the start of a request sent (by
// whoever calls it); -1 when it cannot be made.
int open_half_sent(int port, const std::string& head_start);

class HalfSentRequests {
 public:
  HalfSentRequests(int port, int count, const std::string& head_start);
  ~HalfSentRequests();
  HalfSentRequests(const HalfSentRequests&) = delete;
  HalfSentRequests& operator=(const HalfSentRequests&) = delete;

  // The child opened its connections once (some may have been ended since).
  bool holding() const { return holding_; }
  // Ends the child: 1 when any byte of a reply reached one of its
  // connections, 0 when none did; -1 when the child failed.
  int finish();

 private:
  ChildLink child_;
  bool holding_ = false;
};

}  // namespace zvtest
