// The "ws" mode of the Fendo binary: the web server alone, on the port the
// command line asks for, serving the account's folder until its stop route
// is called with the secret of this start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config.h"
#include "ipc.h"
#include "support/fendo_process.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"
#include "support/web_client.h"
#include "ws.h"

namespace {

constexpr const char* kServer = "127.0.0.1:1";

struct WsMode : ::testing::Test {
  zvtest::TempHome home;
  zvtest::UdpRecorder app;

  void SetUp() override {
    ASSERT_TRUE(app.ok());
    app.become_desktop_app();
    setenv("ZV_WAIT_SCALE", "0.01", 1);
  }
  void TearDown() override { unsetenv("ZV_WAIT_SCALE"); }

  // The port of the server's notice (sent once the settings are written).
  int wait_port() {
    const std::string head = "[" + std::string(kServer) + "] fendo_http_port ";
    if (!app.wait_for([&](const std::vector<zvtest::Datagram>& got) {
          for (const auto& d : got)
            if (d.data.rfind(head, 0) == 0) return true;
          return false;
        }))
      return 0;
    for (const std::string& text : app.texts())
      if (text.rfind(head, 0) == 0) return std::atoi(text.c_str() + head.size());
    return 0;
  }
  void stop(zvtest::FendoProcess& p, int port) {
    const std::string secret = get_account_setting(kServer, "ann", WS_SECRET_SETTING);
    EXPECT_EQ(zvtest::http_get(port, "/zvd6/stop/", {std::string(WS_STOP_SECRET_HEADER) + ": " + secret}).status,
              200);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_NE(p.out().find("WS exit"), std::string::npos) << p.out();
  }
};

TEST_F(WsMode, ServesTheAccountsFolderUntilStopped) {
  const std::string folder = home.path("Sync");
  ASSERT_TRUE(zvtest::write_file(folder + "/t.txt", "hello"));
  ASSERT_EQ(write_account_str(kServer, "ann", "/.sync", folder), 0);
  zvtest::FendoProcess p({kServer, "ann", "pw", "ws", "127.0.0.1:0"}, home.path("run"));
  const int port = wait_port();
  ASSERT_GE(port, 100) << p.out();
  EXPECT_EQ(get_endpoint_port(kServer, "ann", WS_PORT_SETTING), port);
  EXPECT_EQ(get_endpoint_pid(kServer, "ann", WS_PORT_SETTING), p.pid());
  EXPECT_TRUE(app.wait_text("[" + std::string(kServer) + "] fendo_http_port " + std::to_string(port) + " ann"));
  EXPECT_EQ(zvtest::http_get(port, "/t.txt").body, "hello");
  zvtest::WsClient c(port);
  ASSERT_TRUE(c.wait_messages(1)) << c.error();
  EXPECT_NE(c.messages()[0].find("\"dir\":\"" + folder + "\""), std::string::npos) << c.messages()[0];
  stop(p, port);
}

TEST_F(WsMode, WithoutAKnownFolderNoFilesAreServed) {
  // The current folder of the process holds a file; it is never the root.
  const std::string cwd = home.path("cwd");
  ASSERT_TRUE(zvtest::write_file(cwd + "/t.txt", "not to be served"));
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  zvtest::FendoProcess p({kServer, "ann", "pw", "ws", "127.0.0.1:0"}, home.path("run"));
  ASSERT_EQ(chdir(old), 0);
  const int port = wait_port();
  ASSERT_GE(port, 100) << p.out();
  EXPECT_EQ(zvtest::http_get(port, "/t.txt").status, 404);
  EXPECT_EQ(zvtest::http_get(port, "/zvd6/").status, 200);
  stop(p, port);
}

}  // namespace
