/*
 * Drives the UDP command endpoints end to end: real datagrams on loopback, a table of command
 * rows, and the account settings through which senders find an endpoint's port and process id. A
 * typical test opens an endpoint, queues datagrams from a peer socket, runs one wait or the
 * serving loop with stdout captured, then compares the handler calls, the result and the log text.
 * The send side is tested the other way round, with a recorder's port stored in the settings as if
 * it were an endpoint's. Datagrams are mostly sent before the loop runs on the same thread, since
 * the loop blocks until something arrives or the time-out passes.
 */
#include "ipc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "account.h"
#include "config.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "platform/win_errors.h"
#include "support/other_user.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"

namespace {

constexpr const char* kServer = "p.example:8443";
constexpr const char* kLogin = "bob";

// A handler's arguments, copied so that they can be checked after the wait has returned. args is
// built from pointer and length, so it keeps embedded zero bytes.
struct Call {
  std::string command;
  std::string args;
  int from_port;
};

struct IpcTest : ::testing::Test {
  zvtest::TempHome home;
  // Declared after home: members are built in this order and destroyed in reverse, so the account
  // exists only while the temporary home does.
  std::unique_ptr<Account> account = account_new(kServer, kLogin, "pw");
  std::vector<Call> calls;

  // These values are set through free functions and are not fixture members, so what an earlier
  // test left behind would carry over into this one. TearDown puts the wait scale back to 1.0 for
  // the same reason.
  void SetUp() override {
    set_shutting_down(0);
    zv::reset_stop_for_tests();
    zv::set_wait_scale(0.001);
  }
  void TearDown() override { zv::set_wait_scale(1.0); }

  // Builds a handler that notes its call in calls and returns the given result, which the wait
  // hands back to the test. It captures this, so it must not outlive the fixture. It also expects
  // the fixture as user data: a row hit by handle_events with a null user needs a handler of its
  // own.
  UrpcHandler record(int32_t result) {
    return [this, result](const char* command, const zv::UdpAddr& from, const char* args, size_t len, void* user) {
      EXPECT_EQ(user, this);
      // Arguments carry a length and a terminator behind it, so a handler may read them as a C
      // string as long as they hold no zero byte.
      EXPECT_EQ(args[len], '\0');
      calls.push_back({command, std::string(args, len), from.port});
      return result;
    };
  }

  // An endpoint on any free port (base 0) with the given table.
  UrpcEndpoint open_endpoint(const char* name, std::vector<UrpcCommand> table, uint32_t timeout_ms = 10000) {
    UrpcEndpoint ep;
    urpc_endpoint_fill(ep, name, *account, std::move(table));
    // Both fields are set after urpc_endpoint_fill because the fill writes its own values to them;
    // the other order would lose these. The port actually bound is read from ep.port.
    ep.base_port = 0;
    ep.timeout_ms = timeout_ms;
    // Swallows the log of the bind. Googletest allows one stdout capture at a time, so
    // open_endpoint must not be called inside capture().
    testing::internal::CaptureStdout();
    init_event_socket(ep);
    testing::internal::GetCapturedStdout();
    return ep;
  }
};

// Runs fn and returns what it printed to stdout. Calls must not nest, and an ASSERT inside fn
// leaves only fn, not the test around it.
std::string capture(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

TEST_F(IpcTest, DispatchTableOverRealDatagrams) {
  // 80 characters is the longest word the text form takes. The case with 81 word characters shows
  // the cut: the first 80 select the row, and the left-over q opens the arguments, giving "q
  // rest".
  const std::string word80(80, 'w');
  UrpcEndpoint ep = open_endpoint(FENDO_SYNC_IPC, {
                                                      {"stop", record(1)},
                                                      {"sync_now", record(3)},
                                                      {"TIMEOUT", record(5)},
                                                      {"sync_folder", record(4)},
                                                      {"dup", nullptr},
                                                      {"dup", record(6)},
                                                      {"dead", nullptr},
                                                      {word80.c_str(), record(7)},
                                                      {"lead", record(0)},
                                                      {nullptr, nullptr},
                                                      {"after_end", record(9)},
                                                  });
  ASSERT_NE(ep.socket, 0);
  // rows counts the whole vector, including the null row and the one behind it. The lookup still
  // ends at the null name, which is why after_end gets no call.
  ASSERT_EQ(ep.rows, 11u);
  zvtest::UdpRecorder peer;
  ASSERT_TRUE(peer.ok());

  // One datagram and what a single wait must make of it. datagram and args are std::string because
  // some hold zero bytes.
  struct Case {
    std::string datagram;
    int32_t result;
    const char* command;  // nullptr: no handler called
    std::string args;
    bool logged;
  };
  // In the length form the first byte is the word's length, the byte after the word is skipped
  // whatever its value, and the rest is the arguments: 04 stop 00 a 00 b gives stop with the three
  // bytes a, 00, b. In the text form a newline or zero byte ends the request, and blanks before
  // the word and before the arguments are dropped, but not those inside or after them. A row with
  // a null handler is passed over, so dup reaches its second row. Literals are split before a and
  // b because a hex escape would swallow those letters.
  const Case cases[] = {
      {"stop", 1, "stop", "", true},
      {"sync_now 12\nsync_now 99", 3, "sync_now", "12", true},
      {"\x04stop\x01x", 1, "stop", "x", true},
      {std::string("\x04stop\x00" "a\x00" "b", 9), 1, "stop", std::string("a\0b", 3), true},
      {std::string("\x00\x00" "xy", 4), 0, nullptr, "", true},  // empty word
      {"ab", 0, nullptr, "", false},
      {word80 + "q rest", 7, word80.c_str(), "q rest", true},
      {" \t lead  spaced  args ", 0, "lead", "spaced  args ", true},
      {"bogus 1", 0, nullptr, "", true},
      {"dup x", 6, "dup", "x", true},
      {"dead", 0, nullptr, "", true},
      {"after_end", 0, nullptr, "", true},
      {"sync_folder /x y", 4, "sync_folder", "/x y", false},
      {std::string("stop\0junk", 9), 1, "stop", "", true},
      {"\x1f" "abc", 0, nullptr, "", true},  // too short for its length byte: text form
  };
  uint32_t received = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.datagram));
    calls.clear();
    // Queued before the wait starts, so the wait finds it at once and one thread is enough.
    ASSERT_EQ(peer.send_to(ep.port, c.datagram), 0);
    int32_t result = -1;
    std::string out = capture([&] { result = wait_for_event(ep, this); });
    // Each datagram counts as received, even one that reaches no handler and leaves no log line.
    EXPECT_EQ(ep.received, ++received);
    EXPECT_EQ(result, c.result);
    if (c.command) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].command, c.command);
      EXPECT_EQ(calls[0].args, c.args);
      EXPECT_EQ(calls[0].from_port, peer.port());
    } else {
      EXPECT_TRUE(calls.empty());
    }
    // The log mark holds the sender's port, so it can only match a request from this peer.
    // sync_folder shows that a request can be handled without being logged.
    const std::string mark = "URPC[:" + std::to_string(peer.port()) + "]:";
    EXPECT_EQ(out.find(mark) != std::string::npos, c.logged) << out;
  }

  // The request log line carries the word and the arguments.
  std::string out = capture([&] {
    peer.send_to(ep.port, "bogus 1 2");
    wait_for_event(ep, this);
  });
  EXPECT_NE(out.find("URPC[:" + std::to_string(peer.port()) + "]:bogus [1 2]"), std::string::npos) << out;

  // A receive time-out dispatches TIMEOUT from an all-zero sender, unlogged.
  ASSERT_EQ(zv::udp_set_recv_timeout(ep.socket, 20), 0);
  calls.clear();
  int32_t result = -1;
  out = capture([&] { result = wait_for_event(ep, this); });
  EXPECT_EQ(result, 5);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, "TIMEOUT");
  EXPECT_EQ(calls[0].args, "");
  EXPECT_EQ(calls[0].from_port, 0);
  EXPECT_EQ(out.find("URPC["), std::string::npos) << out;
}

// One handle_events call serves all three queued datagrams. A handler's 0 keeps the loop going, so
// both pings are answered; the 1 from stop ends it and becomes the loop's result.
TEST_F(IpcTest, ServingLoopRepliesAndEndsOnNonZero) {
  // The ping row holds this by reference because the table is needed to open the endpoint, before
  // there is a socket. It must be set before the loop runs.
  int sock = 0;
  std::vector<UrpcCommand> table = {
      {"ping",
       [&sock](const char*, const zv::UdpAddr& from, const char* args, size_t, void*) {
         return send_reply((std::string("pong ") + args).c_str(), sock, &from);
       }},
      {"stop", [](const char*, const zv::UdpAddr&, const char*, size_t, void*) { return 1; }},
      {"TIMEOUT", [](const char*, const zv::UdpAddr&, const char*, size_t, void*) { return 7; }},
      {nullptr, nullptr},
  };
  // Passed by copy, so the local table stays intact for the handle_events calls, which take the
  // rows directly and not through the endpoint.
  UrpcEndpoint ep = open_endpoint(FENDO_RPC, table);
  ASSERT_NE(ep.socket, 0);
  sock = ep.socket;
  zvtest::UdpRecorder peer;
  ASSERT_EQ(peer.send_to(ep.port, "ping 1"), 0);
  ASSERT_EQ(peer.send_to(ep.port, "ping 2"), 0);
  ASSERT_EQ(peer.send_to(ep.port, "stop"), 0);
  int32_t result = -1;
  capture([&] { result = handle_events(ep.socket, dispatch_datagram, table.data(), table.size(), nullptr); });
  EXPECT_EQ(result, 1);
  ASSERT_TRUE(peer.wait_count(2));
  EXPECT_EQ(peer.texts(), (std::vector<std::string>{"pong 1", "pong 2"}));

  // With nothing to read, the time-out row's answer ends the loop.
  ASSERT_EQ(zv::udp_set_recv_timeout(ep.socket, 20), 0);
  capture([&] { result = handle_events(ep.socket, dispatch_datagram, table.data(), table.size(), nullptr); });
  EXPECT_EQ(result, 7);

  zv::UdpAddr to{zv::LOOPBACK_IP, static_cast<uint16_t>(peer.port())};
  std::string out = capture([&] {
    // A null text or a null address is refused with 5 and its own log line, so a handler that
    // returns send_reply's result would end the serving loop here.
    EXPECT_EQ(send_reply(nullptr, ep.socket, &to), 5);
    EXPECT_EQ(send_reply("x", ep.socket, nullptr), 5);
  });
  EXPECT_NE(out.find("NULL data"), std::string::npos);
  EXPECT_NE(out.find("NULL addr"), std::string::npos);
}

TEST_F(IpcTest, AWordNoRowNamesIsLoggedAndNotAnswered) {
  // The TIMEOUT row tells the outcomes apart: a wait that never saw the datagram would give 5 and
  // a recorded call, where 0 and no call are expected.
  UrpcEndpoint ep = open_endpoint(FENDO_EDIT_IPC, {{"stop", record(1)}, {"TIMEOUT", record(5)}, {nullptr, nullptr}});
  ASSERT_NE(ep.socket, 0);
  zvtest::UdpRecorder peer;
  ASSERT_EQ(peer.send_to(ep.port, "bogus 1 2"), 0);
  int32_t result = -1;
  const std::string out = capture([&] { result = wait_for_event(ep, this); });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(out.find("Unknown URPC command: bogus [1 2] (0:stop)"), std::string::npos) << out;
}

// Both receive loops take a datagram only from a socket of this user: one
// of another user's socket is dropped with a log line and no reply, and the
// loop goes on to the next datagram.
TEST_F(IpcTest, DatagramsOfAnotherUserAreDroppedByBothLoops) {
  if (!zvtest::OtherUserSender::available()) GTEST_SKIP() << zvtest::OtherUserSender::why_not();
  int sock = 0;
  std::vector<UrpcCommand> table = {
      {"ping",
       [this, &sock](const char* cmd, const zv::UdpAddr& from, const char* args, size_t len, void* user) {
         calls.push_back({cmd, std::string(args, len), from.port});
         send_reply("pong", sock, &from);
         return user == nullptr ? 1 : 0;  // handle_events runs without user data and ends here
       }},
      {"TIMEOUT", record(5)},
      {nullptr, nullptr},
  };
  UrpcEndpoint ep = open_endpoint(FENDO_SYNC_IPC, table);
  ASSERT_NE(ep.socket, 0);
  sock = ep.socket;
  zvtest::UdpRecorder peer;
  for (bool serving_loop : {false, true}) {
    SCOPED_TRACE(serving_loop ? "handle_events" : "wait_for_event");
    calls.clear();
    // Created before the peer sends, so the other user's datagram is first in the queue. That the
    // one recorded call has the argument "own" then shows the loop went past it within the same
    // run.
    zvtest::OtherUserSender other(ep.port, "ping from another user");
    ASSERT_GT(other.port(), 0);
    ASSERT_EQ(peer.send_to(ep.port, "ping own"), 0);
    const std::string out = capture([&] {
      if (serving_loop)
        handle_events(ep.socket, dispatch_datagram, table.data(), table.size(), nullptr);
      else
        wait_for_event(ep, this);
    });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, "own");
    EXPECT_EQ(calls[0].from_port, peer.port());
    EXPECT_NE(out.find("Datagram from port " + std::to_string(other.port()) +
                       " dropped: its socket belongs to user 65534"),
              std::string::npos)
        << out;
    // This would be the tail of the request log line, "ping [from another user]". Its absence
    // shows the sender is checked before the request is logged.
    EXPECT_EQ(out.find("another user]"), std::string::npos) << out;
    EXPECT_EQ(other.finish(), zvtest::OtherUserSender::NO_REPLY);
  }
}

TEST_F(IpcTest, PortWalkTakesFirstFreePortAndPublishesIt) {
  zvtest::PortRange taken(6);
  ASSERT_TRUE(taken.ok());
  // Frees only the last of the six ports, so the walk has to fail on offsets 0 to 4 and bind
  // offset 5. The failed tries must leave no bind error in the log.
  taken.release(5);
  UrpcEndpoint ep;
  urpc_endpoint_fill(ep, FENDO_PULL_IPC, *account, {{"stop", record(1)}, {nullptr, nullptr}});
  EXPECT_EQ(ep.base_port, 20156);
  EXPECT_EQ(ep.timeout_ms, 7200000u);
  ep.base_port = taken.base();
  std::string out = capture([&] { init_event_socket(ep); });
  EXPECT_EQ(ep.last_error, 0);
  ASSERT_NE(ep.socket, 0);
  EXPECT_EQ(ep.port, taken.base() + 5);
  EXPECT_NE(out.find("fendo_pull_ipc bound to " + std::to_string(ep.port)), std::string::npos) << out;
  EXPECT_EQ(out.find("Cant't bind"), std::string::npos) << out;
  // The port is stored as decimal text under the endpoint's name and the process id under the name
  // with _pid; the two lookups below read them back.
  EXPECT_EQ(get_account_setting(kServer, kLogin, "fendo_pull_ipc"), std::to_string(ep.port));
  EXPECT_EQ(get_endpoint_port(kServer, kLogin, FENDO_PULL_IPC), ep.port);
  EXPECT_EQ(get_endpoint_pid(kServer, kLogin, FENDO_PULL_IPC), getpid());

  // Opening again keeps the socket.
  const int sock = ep.socket;
  // A second init on an open endpoint must not walk again: a new socket would leave the published
  // port pointing at the old one.
  init_event_socket(ep);
  EXPECT_EQ(ep.socket, sock);
}

TEST_F(IpcTest, NoFreePortInRangeLeavesEndpointClosedAndUnpublished) {
  // Holds every port the walk may try, so the init has to fail. The endpoint then keeps socket 0,
  // and neither port nor process id is published for senders to find.
  zvtest::PortRange taken(URPC_PORT_RANGE);
  ASSERT_TRUE(taken.ok());
  UrpcEndpoint ep;
  urpc_endpoint_fill(ep, FENDO_ENUM_IPC, *account, {{"TIMEOUT", record(5)}, {nullptr, nullptr}});
  ep.base_port = taken.base();
  capture([&] { init_event_socket(ep); });
  EXPECT_EQ(ep.last_error, 32);
  EXPECT_EQ(ep.socket, 0);
  EXPECT_EQ(get_account_setting(kServer, kLogin, "fendo_enum_ipc"), "");
  EXPECT_EQ(get_account_setting(kServer, kLogin, "fendo_enum_ipc_pid"), "");
  // The loop sees a time-out after its pause and tries again next time.
  int32_t result = -1;
  capture([&] { result = wait_for_event(ep, this); });
  EXPECT_EQ(result, 5);
  // The 5 above did not come from the TIMEOUT row, although that row returns the same number: its
  // handler would have left an entry here.
  EXPECT_TRUE(calls.empty());
  // One free port in the middle of the range is enough. Since the endpoint is still closed, the
  // next init walks the range from the base again and stops at offset 42.
  taken.release(42);
  capture([&] { init_event_socket(ep); });
  EXPECT_EQ(ep.port, taken.base() + 42);
}

TEST_F(IpcTest, EndpointLookupRefusesMissingAndMalformedPorts) {
  zvtest::UdpRecorder endpoint;
  struct Case {
    const char* stored;  // nullptr: never published
    int port;
  };
  const std::string live = std::to_string(endpoint.port());
  // The null case has to come first, because the later ones store a value. Text counts as a port
  // only when it is a number throughout: "050" reads as decimal 50, while "2014x" and "70000" give
  // 13, the same answer as for a missing setting.
  const Case cases[] = {{nullptr, 13}, {"", 13},   {"12", 13},  {"050", 50},         {"000", 13},
                        {"abc", 13},    {"70000", 13}, {"2014x", 13}, {live.c_str(), endpoint.port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(never)");
    if (c.stored) {
      ASSERT_EQ(set_account_setting(kServer, kLogin, FENDO_SYNC_IPC, c.stored), 0);
    }
    EXPECT_EQ(get_endpoint_port(kServer, kLogin, FENDO_SYNC_IPC), c.port);
    int result = -1;
    std::string out = capture([&] { result = send_to_endpoint(kServer, kLogin, FENDO_SYNC_IPC, "sync_now", "12"); });
    // Lookup answers below 100 are treated as error codes: send_to_endpoint returns them as its
    // own result and sends nothing. "050" therefore yields 50 both times.
    if (c.port < 100) {
      EXPECT_EQ(result, c.port);
      EXPECT_EQ(out.find("SendIPC2"), std::string::npos) << out;
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(endpoint.wait_text("sync_now 12"));
    }
  }
  // Never published: fendo_write_ipc has no task behind it.
  EXPECT_EQ(send_to_endpoint(kServer, kLogin, FENDO_WRITE_IPC, "upload_file", "/x"), 13);
  // Of all the sends in this test only the one to the live port may have arrived.
  EXPECT_EQ(endpoint.datagrams().size(), 1u);
}

// send_event_self needs a published process id equal to this process's own. With no id stored
// (read as 0) or with another one it returns 2 and sends nothing.
TEST_F(IpcTest, SendEventSelfOnlyToThisProcess) {
  zvtest::UdpRecorder endpoint;
  ASSERT_EQ(set_account_setting(kServer, kLogin, "fendo_rpc", std::to_string(endpoint.port())), 0);
  EXPECT_EQ(get_endpoint_pid(kServer, kLogin, FENDO_RPC), 0);
  std::string out = capture([&] { EXPECT_EQ(send_event_self(kServer, kLogin, FENDO_RPC, "stop", ""), 2); });
  EXPECT_NE(out.find("fendo_rpc, 0!=" + std::to_string(getpid())), std::string::npos) << out;

  ASSERT_EQ(set_account_setting(kServer, kLogin, "fendo_rpc_pid", std::to_string(getpid() + 1)), 0);
  capture([&] { EXPECT_EQ(send_event_self(kServer, kLogin, FENDO_RPC, "stop", ""), 2); });

  ASSERT_EQ(set_account_setting(kServer, kLogin, "fendo_rpc_pid", std::to_string(getpid())), 0);
  capture([&] { EXPECT_EQ(send_event_self(kServer, kLogin, FENDO_RPC, "stop", ""), 0); });
  ASSERT_TRUE(endpoint.wait_count(1));
  // The word is followed by a space even when the arguments are empty.
  EXPECT_EQ(endpoint.texts(), std::vector<std::string>{"stop "});

  // Neither port nor process id is stored here. The result is 13 and not 2, so the missing port is
  // reported before the process is compared.
  EXPECT_EQ(send_event_self(kServer, kLogin, FENDO_EDIT_IPC, "stop", ""), 13);
}

// A published port whose process has ended may belong to another program
// by now (a daemon started later binds in the same range): nothing is sent
// there. A live process's endpoint, or one published without a process,
// gets the word.
TEST_F(IpcTest, SendToEndpointSkipsAPortWhoseProcessHasEnded) {
  zvtest::UdpRecorder endpoint;
  ASSERT_EQ(set_account_setting(kServer, kLogin, FENDO_PULL_IPC, std::to_string(endpoint.port())), 0);
  const pid_t ended = fork();
  // _exit keeps the child from running the parent's exit handlers or flushing its copied output
  // buffers.
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  // Until it is reaped, an ended child still holds its process id and would look alive. After this
  // the id names no process, barring reuse.
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  ASSERT_EQ(set_account_setting(kServer, kLogin, "fendo_pull_ipc_pid", std::to_string(ended)), 0);
  std::string out = capture([&] { EXPECT_EQ(send_to_endpoint(kServer, kLogin, FENDO_PULL_IPC, "pull", "1"), 2); });
  EXPECT_NE(out.find("fendo_pull_ipc: its process " + std::to_string(ended) + " has ended"), std::string::npos)
      << out;

  // The parent process is alive but is not this one, so any live process will do here, unlike in
  // send_event_self. The empty string stands for an endpoint published without a process.
  for (const std::string& pid : {std::to_string(getppid()), std::string()}) {
    ASSERT_EQ(set_account_setting(kServer, kLogin, "fendo_pull_ipc_pid", pid), 0);
    EXPECT_EQ(send_to_endpoint(kServer, kLogin, FENDO_PULL_IPC, "pull", "1"), 0);
  }
  ASSERT_TRUE(endpoint.wait_count(2));
  // Exactly two texts: the refused send used the same word and argument, so it would show up as a
  // third.
  EXPECT_EQ(endpoint.texts(), (std::vector<std::string>{"pull 1", "pull 1"}));
}

TEST_F(IpcTest, SendIpcFormsAndOneSocketPerThread) {
  zvtest::UdpRecorder app;
  std::string out = capture([&] {
    EXPECT_EQ(send_ipc("disk", "hello world", "", app.port()), 0);
    EXPECT_EQ(send_ipc("disk", "hello", "p.example", app.port()), 0);
    EXPECT_EQ(send_ipc("ZvProtocolUrl", "zv://x", "", app.port()), 0);
  });
  EXPECT_NE(out.find("SendIPC2(" + std::to_string(app.port()) + "): [p.example] disk hello"), std::string::npos);
  // Its capture starts only after the one above has ended, and the join comes before the next, so
  // the single stdout capture is never claimed twice. The join also makes this send the fourth.
  std::thread other([&] { capture([&] { EXPECT_EQ(send_ipc("other", "thread", "", app.port()), 0); }); });
  other.join();
  ASSERT_TRUE(app.wait_count(4));
  auto got = app.datagrams();
  EXPECT_EQ(got[0].data, "disk hello world");
  EXPECT_EQ(got[1].data, "[p.example] disk hello");
  EXPECT_EQ(got[2].data, "ZvProtocolUrl zv://x");
  EXPECT_EQ(got[3].data, "other thread");
  // The sender's port identifies its socket: the three sends of this thread share one, and the
  // other thread has its own.
  EXPECT_EQ(got[0].from_port, got[1].from_port);
  EXPECT_EQ(got[0].from_port, got[2].from_port);
  EXPECT_NE(got[0].from_port, got[3].from_port);

  // A text one datagram cannot carry is refused whole, never cut.
  out = capture([&] { EXPECT_EQ(send_ipc("disk", std::string(70000, 'x'), "", app.port()), 10040); });
  // Sent after the refused text to the same receiver. Once it has arrived, a total of five
  // datagrams shows that no piece of the long text went out.
  EXPECT_EQ(send_ipc("marker", "", "", app.port()), 0);
  ASSERT_TRUE(app.wait_text("marker "));
  EXPECT_EQ(app.datagrams().size(), 5u);
  // The thread's socket survives the refusal.
  EXPECT_EQ(app.datagrams().back().from_port, got[0].from_port);
}

TEST_F(IpcTest, IpcListLogsEveryEndpointPort) {
  ASSERT_EQ(set_account_setting(kServer, kLogin, "fendo_sync_ipc", "20357"), 0);
  const char* argv[] = {"Fendo", kServer, kLogin, "pw", "ipc_list"};
  int result = -1;
  std::string out = capture([&] { result = ipc_list_main(5, argv); });
  EXPECT_EQ(result, 0);
  const char* lines[] = {"fdneo_rpc port=13", "fdneo_pull_ipc port=13", "fdneo_sync_ipc port=20357",
                         "fdneo_edit_ipc port=13", "fdneo_enum_ipc port=13"};
  // Each search starts where the last line was found, so the lines must also appear in this order.
  // The output spells the names fdneo, unlike the setting names.
  size_t at = 0;
  for (const char* line : lines) {
    size_t pos = out.find(line, at);
    ASSERT_NE(pos, std::string::npos) << line << "\n" << out;
    at = pos;
  }
}

TEST_F(IpcTest, ShutdownLeavesTheWaitLoop) {
  UrpcEndpoint ep = open_endpoint(FENDO_SYNC_UP_IPC, {{"TIMEOUT", record(5)}, {nullptr, nullptr}});
  set_shutting_down(1);
  // The flag is already set, so the wait returns 1 without dispatching TIMEOUT, which would have
  // given 5 and a recorded call.
  EXPECT_EQ(wait_for_event(ep, this), 1);
  set_shutting_down(0);
  zv::reset_stop_for_tests();
  EXPECT_TRUE(calls.empty());
}

}  // namespace

namespace {

// A request is answered by an endpoint that checks its sender (the
// request's socket stays open until the answer), and only the endpoint's
// answer is taken.
TEST_F(IpcTest, RequestWaitsForTheEndpointsAnswer) {
  // Set once the endpoint is open and before handle_events runs; the handler reads it through its
  // reference.
  int sock = 0;
  std::vector<UrpcCommand> table = {
      {"ZvrAlwaysKeep",
       [&sock](const char*, const zv::UdpAddr& from, const char* args, size_t len, void*) {
         // The view points into a temporary that lives until the end of this statement, so
         // send_reply must be done with the text when it returns.
         send_reply(std::string_view(std::string("kept ") + std::string(args, len)), sock, &from);
         return 1;
       }},
      {nullptr, nullptr},
  };
  UrpcEndpoint ep = open_endpoint(FENDO_RPC, table);
  ASSERT_NE(ep.socket, 0);
  sock = ep.socket;
  std::string reply;
  int err = -1;
  // urpc_request blocks until the answer comes, so it needs its own thread while this one serves
  // the endpoint.
  std::thread client([&] { err = urpc_request(ep.port, "ZvrAlwaysKeep", "/Мои файлы/a b", 10000, &reply); });
  int32_t result = -1;
  capture([&] { result = handle_events(ep.socket, dispatch_datagram, table.data(), table.size(), nullptr); });
  // err and reply are written by the client thread, so they may be read only after the join.
  client.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(reply, "kept /Мои файлы/a b");

  // Nobody answers: the time-out, and no text.
  zvtest::UdpRecorder silent;
  EXPECT_EQ(urpc_request(silent.port(), "ZvrAlwaysKeep", "/a", 50, &reply), zv::WSAETIMEDOUT);
  // reply still held the text of the first answer, so this shows that a failed request clears it.
  EXPECT_EQ(reply, "");
  ASSERT_TRUE(silent.wait_count(1));
  EXPECT_EQ(silent.texts()[0], "ZvrAlwaysKeep /a");
  // A text that does not fit one datagram is not sent.
  EXPECT_EQ(urpc_request(silent.port(), "ZvrAlwaysKeep", std::string(70000, 'x'), 50, &reply), zv::WSAEMSGSIZE);
}

}  // namespace
