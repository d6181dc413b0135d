// The daemon's ends that waiting cannot mend, each with its own exit code
// and one plain line as the last of its standard error: a password the
// portal refuses, a server that is no portal, a synchronised folder that is
// no folder or cannot be read, a server text that names no host and port.
// The folder and the server text are refused before any login.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "main_entry.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/http_recorder.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"

namespace {

using Args = std::vector<std::string>;

using zvtest::last_line;

// A web server that is no portal, answering every request alike.
std::unique_ptr<zvtest::HttpRecorder> web_server(int status, const std::string& body, const std::string& type) {
  return std::make_unique<zvtest::HttpRecorder>(
      [=](const zvtest::RecordedRequest&, size_t) { return zvtest::RecorderReply{status, body, type}; });
}

struct StartRefusals : ::testing::Test {
  zvtest::TempHome home;  // before the emulator, whose state lives under it
  zvtest::UdpRecorder app;
  std::unique_ptr<zvtest::PortalEmu> emu;
  std::string folder = home.path("Drive");

  void SetUp() override {
    ASSERT_TRUE(app.ok());
    app.become_desktop_app();
    setenv("ZV_WAIT_SCALE", "0.01", 1);
    setenv("PREFFERED_LANG", "en", 1);
    std::filesystem::create_directories(folder);
    emu = std::make_unique<zvtest::PortalEmu>(zvtest::PortalOptions().with_users({"ann:pw"}));
    ASSERT_TRUE(emu->ok()) << emu->error();
    zvtest::emu_account(*emu, "ann", "pw");  // the account's "/.proto": plain HTTP
  }
  void TearDown() override {
    unsetenv("ZV_WAIT_SCALE");
    unsetenv("PREFFERED_LANG");
  }
  bool told(const std::string& name) {
    return app.wait_for([&](const std::vector<zvtest::Datagram>& got) {
      for (const auto& d : got)
        if (zvtest::parse_notice(d.data).name == name) return true;
      return false;
    });
  }
};

TEST_F(StartRefusals, CredentialsAndServersThatCannotWorkEndTheDaemon) {
  const auto not_implemented = web_server(501, "Not Implemented", "text/html");
  const auto not_found = web_server(404, "<html>Not Found</html>", "text/html");
  const auto a_page = web_server(200, "<html><body>Welcome</body></html>", "text/html");
  struct Case {
    const char* name;
    std::string server;
    std::string password;
    int code;
    std::string line;
    const char* notice;  // told to the desktop application
  };
  const std::vector<Case> cases = {
      {"wrong password", emu->server(), "wrong", FENDO_EXIT_LOGIN_REFUSED,
       "Fendo: the portal " + emu->server() + " refused the password of ann (log in again in the desktop application)",
       "disk_logout"},
      {"501", not_implemented->server(), "pw", FENDO_EXIT_NOT_PORTAL,
       "Fendo: " + not_implemented->server() + " is not the portal: its login answered HTTP 501", "disk"},
      {"404", not_found->server(), "pw", FENDO_EXIT_NOT_PORTAL,
       "Fendo: " + not_found->server() + " is not the portal: its login answered HTTP 404", "disk"},
      {"a page", a_page->server(), "pw", FENDO_EXIT_NOT_PORTAL,
       "Fendo: " + a_page->server() + " is not the portal: its login answered with a page that is no login reply",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    write_account_str(c.server, "ann", "/.proto", "http");
    zvtest::FendoRun r = zvtest::run_fendo({c.server, "ann", c.password, "syncd", folder}, std::chrono::seconds(30));
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(last_line(r.err), c.line) << r.err;
    // It stopped in order.
    EXPECT_NE(r.out.find("EXIT"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("did not stop"), std::string::npos) << r.out;
    if (c.notice) {
      EXPECT_TRUE(told(c.notice)) << c.notice;
    }
  }
  // Only logins reached the portal (a task or two may have tried before the stop).
  const std::vector<std::string> calls = zvtest::journal_calls(*emu);
  EXPECT_FALSE(calls.empty());
  for (const std::string& call : calls) EXPECT_EQ(call, "login 401");
}

TEST_F(StartRefusals, FoldersAndServerTextsAreRefusedBeforeAnyLogin) {
  const std::string file = home.path("file.txt");
  ASSERT_TRUE(zvtest::write_file(file, "not a folder"));
  const std::string closed = home.path("Closed");
  std::filesystem::create_directories(closed);
  ASSERT_EQ(chmod(closed.c_str(), 0), 0);
  struct Case {
    std::string name;
    Args args;
    bool as_user;  // without root's pass over file permissions
    int code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a file", {emu->server(), "ann", "pw", "syncd", file}, false, FENDO_EXIT_NOT_A_FOLDER,
       "Fendo: the synchronised folder " + file + " is not a folder"},
      {"unreadable", {emu->server(), "ann", "pw", "syncd", closed}, true, FENDO_EXIT_FOLDER_UNREADABLE,
       "Fendo: the synchronised folder " + closed + " cannot be read (Permission denied)"},
      // Never made: it may be a volume that is not mounted.
      {"missing", {emu->server(), "ann", "pw", "syncd", home.path("Gone")}, false, 2,
       "Fendo: the synchronised folder " + home.path("Gone") + " does not exist"},
      {"relative", {emu->server(), "ann", "pw", "syncd", "."}, false, FENDO_EXIT_FOLDER_UNWATCHABLE,
       "Fendo: the synchronised folder . cannot be watched for changes (not an absolute path)"},
      {"empty port", {"127.0.0.1:", "ann", "pw", "syncd", folder}, false, FENDO_EXIT_USAGE,
       "Fendo: the server text \"127.0.0.1:\" is not HOST or HOST:PORT"},
      {"port 0", {"127.0.0.1:0", "ann", "pw", "syncd", folder}, false, FENDO_EXIT_USAGE,
       "Fendo: the server text \"127.0.0.1:0\" is not HOST or HOST:PORT"},
      {"a path", {emu->server() + "/x", "ann", "pw", "lock", "id"}, false, FENDO_EXIT_USAGE,
       "Fendo: the server text \"" + emu->server() + "/x\" is not HOST or HOST:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear();
    zvtest::FendoRun r = c.as_user ? zvtest::run_fendo_without_file_caps(c.args, std::chrono::seconds(30))
                                   : zvtest::run_fendo(c.args, std::chrono::seconds(30));
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(last_line(r.err), c.line) << r.err;
    // Nothing started: the desktop application heard nothing.
    EXPECT_FALSE(app.wait_count(1, std::chrono::milliseconds(200))) << app.texts()[0];
  }
  EXPECT_TRUE(zvtest::journal_calls(*emu).empty());
  chmod(closed.c_str(), 0700);
}

}  // namespace
