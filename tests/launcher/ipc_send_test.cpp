// The launcher's datagrams to the desktop application: the port setting,
// the "[] " source, the per-thread sockets.
#include "launcher/ipc_send.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <thread>
#include <vector>

#include "launcher/settings.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"

namespace {

// Checks how the port setting's text becomes a number and how messages reach the application as
// UDP datagrams. The fixture gives each test a temporary home and a recorder that listens in the
// application's place. The port is kept after its first use, so set_port_text stores the setting
// and then drops the kept value, and setup and teardown drop it too, so that no test inherits
// another's port. Tests wait for the expected number of datagrams before they compare texts.
struct LauncherIpc : ::testing::Test {
  zvtest::TempHome home;
  zvtest::UdpRecorder app;

  void SetUp() override {
    ASSERT_TRUE(app.ok());
    zelvora::forget_settings_state();
    zelvora::forget_ipc_port();
  }
  void TearDown() override { zelvora::forget_ipc_port(); }

  static void set_port_text(const std::string& text) {
    ASSERT_EQ(zelvora::RG_SetString("ipc_port", text), 0);
    zelvora::forget_ipc_port();
  }
};

TEST(LauncherIpcPort, SettingTextGivesThePort) {
  struct Case {
    const char* text;
    int port;
  };
  // Leading blanks are skipped and reading stops at the first character that is no digit, so
  // "20500xyz" gives 20500. A result of 0 means the default 20141, while a number too large for
  // int ends at INT_MAX.
  const Case cases[] = {
      {"", 20141},       {"0", 20141},        {"abc", 20141},      {"   20500", 20500}, {"20500xyz", 20500},
      {"+20500", 20500}, {"50", 50},          {"-5", -5},          {"\t7", 7},         {"99999999999", INT_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(zelvora::ipc_port_from_text(c.text), c.port) << c.text;
}

TEST_F(LauncherIpc, UnsetSettingMeansTheDefaultPort) { EXPECT_EQ(zelvora::ipc_port(), 20141); }

TEST_F(LauncherIpc, DatagramGetsTheEmptySourceUnlessItHasOne) {
  set_port_text("\"" + std::to_string(app.port()) + "\"");  // quotes are removed by the reader
  EXPECT_EQ(zelvora::send_ipc_text("ZvProtocolUrl zv://v3/open/x?a=1 b"), 0);
  EXPECT_EQ(zelvora::send_ipc_text("[src] disk 1"), 0);
  // A null text also returns 0, but the expected list below has no entry for it.
  EXPECT_EQ(zelvora::send_ipc_text(nullptr), 0);
  ASSERT_TRUE(app.wait_count(2));
  EXPECT_EQ(app.texts(), (std::vector<std::string>{"[] ZvProtocolUrl zv://v3/open/x?a=1 b", "[src] disk 1"}));
}

TEST_F(LauncherIpc, PortIsReadOnce) {
  set_port_text(std::to_string(app.port()));
  ASSERT_EQ(zelvora::send_ipc_text("a 1"), 0);
  // The kept port is deliberately not dropped here: had 50 been read, the next send would return
  // 50 instead of 0.
  ASSERT_EQ(zelvora::RG_SetString("ipc_port", "50"), 0);
  EXPECT_EQ(zelvora::send_ipc_text("a 2"), 0);
  EXPECT_TRUE(app.wait_count(2));
}

TEST_F(LauncherIpc, PortBelowOneHundredSwitchesSendingOff) {
  for (const char* text : {"50", "1", "-3"}) {
    set_port_text(text);
    // The port itself comes back as the result, so "-3" gives -3 and a caller sees something other
    // than 0.
    EXPECT_EQ(zelvora::send_ipc_text("a 1"), zelvora::ipc_port_from_text(text)) << text;
  }
}

TEST_F(LauncherIpc, FailedSendDropsTheSocketAndTheNextOneWorks) {
  // 70000 is above 65535, the highest UDP port, so this send has to fail.
  set_port_text("70000");
  EXPECT_EQ(zelvora::send_ipc_text("a 1"), 10022);
  set_port_text(std::to_string(app.port()));
  EXPECT_EQ(zelvora::send_ipc_text("a 2"), 0);
  ASSERT_TRUE(app.wait_count(1));
  EXPECT_EQ(app.texts(), std::vector<std::string>{"[] a 2"});
}

TEST_F(LauncherIpc, EachThreadSendsThroughItsOwnSocket) {
  set_port_text(std::to_string(app.port()));
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([i] {
      EXPECT_EQ(zelvora::send_ipc_text(("t " + std::to_string(i)).c_str()), 0);
      EXPECT_EQ(zelvora::send_ipc_text(("u " + std::to_string(i)).c_str()), 0);
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(app.wait_count(2 * kThreads));
  // Six threads with two sends each make 12 datagrams but 6 sender ports. One shared socket would
  // give a single port.
  std::set<int> ports;
  for (const auto& d : app.datagrams()) ports.insert(d.from_port);
  EXPECT_EQ(ports.size(), static_cast<size_t>(kThreads));
}

}  // namespace
