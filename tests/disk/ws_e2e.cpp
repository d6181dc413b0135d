// The "ws" mode of the Fendo binary: the web server alone, on the port the
// command line asks for, serving the account's folder until its stop route
// is called with the secret of this start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config.h"
#include "ipc.h"
#include "support/fendo_process.h"
#include "support/other_user.h"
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

// Another local user holds many requests half sent (and opens new ones as
// fast as they are ended): the owner's requests are still answered, and
// nothing ever reaches the other user. So are the owner's own after it
// left a request half sent on every worker.
TEST_F(WsMode, OwnerIsAnsweredWhileOthersHoldHalfSentRequests) {
  if (!zvtest::OtherUserSender::available()) GTEST_SKIP() << zvtest::OtherUserSender::why_not();
  const std::string folder = home.path("Sync");
  ASSERT_TRUE(zvtest::write_file(folder + "/t.txt", "hello"));
  ASSERT_EQ(write_account_str(kServer, "ann", "/.sync", folder), 0);
  zvtest::FendoProcess p({kServer, "ann", "pw", "ws", "127.0.0.1:0"}, home.path("run"));
  const int port = wait_port();
  ASSERT_GE(port, 100) << p.out();
  const std::string head = "GET /t.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nUser-Agent: Zelvan";
  {
    zvtest::HalfSentRequests other(port, 40, head);
    ASSERT_TRUE(other.holding());
    for (int i = 0; i < 5; ++i) {
      const zvtest::HttpReply r = zvtest::http_get(port, "/t.txt");  // bounded by the client's read time-out
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.body, "hello") << i;
    }
    EXPECT_EQ(other.finish(), 0);
  }
  EXPECT_NE(p.out().find("of user " + std::to_string(zvtest::OtherUserSender::UID) + " (not this user's)"),
            std::string::npos)
      << p.out();

  // The owner's own half-sent requests, one on every worker, end soon.
  std::vector<int> held;
  for (int i = 0; i < WS_MAX_SOCKETS + WS_HTTP_WORKERS; ++i) held.push_back(zvtest::open_half_sent(port, head));
  const zvtest::HttpReply r = zvtest::http_get(port, "/t.txt");
  EXPECT_EQ(r.status, 200);
  for (int fd : held) close(fd);
  stop(p, port);
}

// A link in the folder is served only when it leads to something inside
// the folder.
TEST_F(WsMode, LinksLeadingOutsideTheFolderAreNotServed) {
  const std::string folder = home.path("Sync");
  ASSERT_TRUE(zvtest::write_file(folder + "/in.txt", "inside"));
  ASSERT_TRUE(zvtest::write_file(folder + "/docs/index.html", "docs"));
  ASSERT_TRUE(zvtest::write_file(home.path("secret.txt"), "secret"));
  ASSERT_TRUE(zvtest::write_file(home.path("outdir/x.txt"), "secret"));
  ASSERT_TRUE(zvtest::write_file(home.path("outdir/index.html"), "secret"));
  ASSERT_EQ(symlink("../secret.txt", (folder + "/out.txt").c_str()), 0);
  ASSERT_EQ(symlink(home.path("secret.txt").c_str(), (folder + "/abs.txt").c_str()), 0);
  ASSERT_EQ(symlink(home.path("outdir").c_str(), (folder + "/outdir").c_str()), 0);
  ASSERT_EQ(symlink("in.txt", (folder + "/same.txt").c_str()), 0);
  ASSERT_EQ(symlink("docs", (folder + "/docs2").c_str()), 0);
  ASSERT_TRUE(zvtest::write_file(folder + "/site/a.txt", "a"));
  ASSERT_EQ(symlink(home.path("secret.txt").c_str(), (folder + "/site/index.html").c_str()), 0);
  ASSERT_EQ(write_account_str(kServer, "ann", "/.sync", folder), 0);
  zvtest::FendoProcess p({kServer, "ann", "pw", "ws", "127.0.0.1:0"}, home.path("run"));
  const int port = wait_port();
  ASSERT_GE(port, 100) << p.out();
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/in.txt", 200, "inside"},   {"/same.txt", 200, "inside"},  {"/docs2/index.html", 200, "docs"},
      {"/out.txt", 404, nullptr},   {"/abs.txt", 404, nullptr},    {"/outdir/x.txt", 404, nullptr},
      {"/outdir/", 404, nullptr},   {"/site/", 404, nullptr},      {"/site/a.txt", 200, "a"},
  };
  for (const Case& c : cases) {
    const zvtest::HttpReply r = zvtest::http_get(port, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
  }
  stop(p, port);
}

// Ctrl-C and a service stop end the mode as its stop route does: the
// server stops, its records go, the last line is "EXIT".
TEST_F(WsMode, StopsInOrderOnAStopSignal) {
  const std::string folder = home.path("Sync");
  ASSERT_TRUE(zvtest::write_file(folder + "/t.txt", "hello"));
  ASSERT_EQ(write_account_str(kServer, "ann", "/.sync", folder), 0);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    app.clear();
    zvtest::FendoProcess p({kServer, "ann", "pw", "ws", "127.0.0.1:0"}, home.path("run" + std::to_string(sig)));
    const int port = wait_port();
    ASSERT_GE(port, 100) << p.out();
    ASSERT_EQ(get_endpoint_pid(kServer, "ann", WS_PORT_SETTING), p.pid());
    p.stop(sig);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    const std::string out = p.out();
    for (const std::string& line : {"Signal " + std::to_string(sig) + ": stopping", std::string("WS exit")})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.rfind("EXIT"), out.size() - 5) << out;  // the last line
    // No record of a server that is gone: a later stop finds no port.
    EXPECT_LT(get_endpoint_port(kServer, "ann", WS_PORT_SETTING), 100);
    EXPECT_EQ(zvtest::http_get(port, "/t.txt").status, 0);
  }
}

}  // namespace
