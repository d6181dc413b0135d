// The Fendo binary's entry: the exit code of every command-line shape, the
// database check's count, the daemon's start-up refusals and its stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "config.h"
#include "ipc.h"
#include "sdb.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"

namespace {

using Args = std::vector<std::string>;

constexpr const char* kServer = "127.0.0.1:1";  // nothing listens: no case may reach the portal
constexpr const char* kUsage = "Usage: Fendo server login password command...";

struct FendoEntryE2E : ::testing::Test {
  zvtest::TempHome home;
  zvtest::UdpRecorder app;
  std::string folder;

  void SetUp() override {
    ASSERT_TRUE(app.ok());
    app.become_desktop_app();
    setenv("ZV_WAIT_SCALE", "0.01", 1);
    setenv("PREFFERED_LANG", "en", 1);
    folder = home.path("Drive");
    ASSERT_TRUE(zvtest::write_file(folder + "/a.txt", "a"));
  }
  void TearDown() override {
    unsetenv("ZV_WAIT_SCALE");
    unsetenv("PREFFERED_LANG");
  }

  // A files database of the account with `bad` rows that do not decode.
  void make_db(const std::string& login, int bad) {
    db_env* env = db_open(account_path(kServer, login, "/files.mdb"), nullptr, "test");
    ASSERT_NE(env, nullptr);
    for (int i = 0; i < bad; ++i)
      ASSERT_EQ(db_put(env, DB_FILES, "/bad" + std::to_string(i), "not a record"), 0);
    db_env_close();
  }
};

TEST_F(FendoEntryE2E, ExitCodeOfEveryCommandLineShape) {
  struct Case {
    Args args;
    int code;
    const char* err_text;  // on standard error (log lines go there too)
    bool daemon_entry = false;  // reached the daemon entry, which prints the banner first
    const char* before = nullptr;  // must come ahead of err_text
  };
  const Case cases[] = {
      // No shell is started with the program's path: the usage, and 22.
      {{}, 22, kUsage, true},
      {{kServer}, 22, "EXIT:22", true},
      {{kServer, "ann"}, 22, kUsage, true},
      // The account is loaded before the verb is looked at.
      {{kServer, "ann", "pw"}, 22, "Command?", true, "COOKIES = "},
      // No folder known: the load ends the run with 2.
      {{kServer, "ann", "pw", "syncd"}, 2, "EXIT:2", true},
      {{kServer, "ann", "pw", "WS", folder}, 2, "Unknown command: WS", true, "COOKIES = "},
      {{kServer, "ann", "pw", "sync", folder}, 2, "Unknown command: sync", true},
      {{"ACCOUNTS.zelvan.net", "ann", "pw", "syncd", folder}, 13, "Zvr.NET (ACCOUNTS.zelvan.net), exit", true},
      {{kServer, "ann", "pw", "msync"}, 0, nullptr},
      {{kServer, "ann", "pw", "msync", "/not/there"}, 0, "/not/there"},
      {{kServer, "ann", "pw", "test_conflict"}, 0, nullptr},
      {{kServer, "ann", "pw", "test_conflict", "st27|501|f404"}, 0, "ID=st27|501|f404"},
      {{kServer, "ann", "pw", "ipc_list"}, 0, "fdneo_rpc port="},
      // The web server alone serves loopback only.
      {{kServer, "ann", "pw", "ws", "0.0.0.0:0"}, 0, "Failed to start web-server"},
      // The command modes are dispatched with the whole command line: the
      // lock mode wants an item id.
      {{kServer, "ann", "pw", "lock"}, 22, "Usage: "},
      {{kServer, "ann", "pw", "plink2"}, 22, "Usage: "},
      {{kServer, "ann", "pw", "pub", folder + "/a.txt"}, 22, "Usage: "},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    zvtest::FendoRun r = zvtest::run_fendo(c.args);
    EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
    if (c.err_text) {
      EXPECT_NE(r.err.find(c.err_text), std::string::npos) << shown << "\n" << r.err;
    }
    if (c.before) {
      EXPECT_LT(r.err.find(c.before), r.err.find(c.err_text)) << shown << "\n" << r.err;
    }
    if (c.daemon_entry) {
      EXPECT_EQ(r.out.rfind("Fendo [18-Aug-2026 24.0.27.91] Win64 (en) 0x0a00", 0), 0u) << shown << r.out;
    }
  }
}

// A server text with its scheme: the account's folder is named by the host,
// and its "/.proto" keeps the protocol for this and later runs.
TEST_F(FendoEntryE2E, ServerTextWithItsSchemeSetsTheAccountsProtocol) {
  const std::string config = home.path("home/.config/Zelvan/Desktop/3.0");
  const std::string proto = config + "/ann@127.0.0.1/.proto";
  for (const auto& [text, want] : {std::pair<std::string, std::string>{"https://127.0.0.1:1/", "https"},
                                   {"http://127.0.0.1:1", "http"}}) {
    const zvtest::FendoRun r = zvtest::run_fendo({text, "ann", "pw", "ipc_list"});
    EXPECT_EQ(r.code, 0) << text << "\n" << r.err;
    EXPECT_EQ(zvtest::read_file_text(proto), want) << text;
  }
  for (const char* stray : {"ann@http", "ann@https", "ann@http:"})
    EXPECT_FALSE(zvtest::path_exists(config + "/" + stray)) << stray;

  // A text that names no usable server is refused before anything is made.
  for (const char* text : {"ftp://127.0.0.1:1", "http://", "http://127.0.0.1:1/desktop_app", "http://a:b@127.0.0.1"}) {
    const zvtest::FendoRun r = zvtest::run_fendo({text, "bob", "pw", "ipc_list"});
    EXPECT_EQ(r.code, 22) << text;
    EXPECT_NE(r.err.find("Fendo: the server text \"" + std::string(text) + "\" is refused"), std::string::npos) << text << "\n" << r.err;
  }
  for (const auto& e : std::filesystem::directory_iterator(config))
    EXPECT_EQ(e.path().filename().string().rfind("bob@", 0), std::string::npos) << e.path();
}

TEST_F(FendoEntryE2E, DatabaseCheckCountsProblemsAndNeverWrapsToZero) {
  struct Case {
    const char* login;
    int bad_rows;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"ok", 0, 0, "DB OK"},
      {"three", 3, 3, "DB errors cnt=3"},
      {"many", 256, 255, "DB errors cnt=256"},  // 256 & 0xff would read as success
  };
  for (const Case& c : cases) {
    write_account_str(kServer, c.login, "/.sync", folder);
    make_db(c.login, c.bad_rows);
    zvtest::FendoRun r = zvtest::run_fendo({kServer, c.login, "pw", "dbc"});
    EXPECT_EQ(r.code, c.code) << c.login << "\n" << r.err;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }

  // A file that is no database at all is damage too.
  write_account_str(kServer, "junk", "/.sync", folder);
  ASSERT_TRUE(zvtest::write_file(account_path(kServer, "junk", "/files.mdb.db3"), std::string(8192, 'x')));
  zvtest::FendoRun junk = zvtest::run_fendo({kServer, "junk", "pw", "dbc"});
  EXPECT_GE(junk.code, 1) << junk.err;
  EXPECT_LE(junk.code, 255);

  // Without a known synchronised folder the account does not load: 2.
  EXPECT_EQ(zvtest::run_fendo({kServer, "nobody", "pw", "dbc"}).code, 2);
}

TEST_F(FendoEntryE2E, DanglingLinkAsTheFolderIsRefused) {
  const std::string link = home.path("DriveLink");
  ASSERT_EQ(symlink(home.path("gone").c_str(), link.c_str()), 0);
  zvtest::FendoRun r = zvtest::run_fendo({kServer, "ann", "pw", "syncd", link});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find(":main_main] Sync dir link target doesn't exists (" + home.path("gone") + ")"), std::string::npos) << r.err;
  // Refused before anything is prepared or announced.
  EXPECT_EQ(r.err.find("db_prepare"), std::string::npos);
  EXPECT_FALSE(app.wait_count(1, std::chrono::milliseconds(200)));
}

// The password comes on the command line (the desktop application starts
// Fendo so); once read, no other local user can find it in the process's
// command line.
TEST_F(FendoEntryE2E, PasswordIsNotLeftInTheProcessCommandLine) {
  zvtest::FendoProcess d({kServer, "ann", "pw-secret-4711", "syncd", folder}, home.path("run"));
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.wait_output("COOKIES = ")) << d.out();
  const std::string cmdline = zvtest::read_file_text("/proc/" + std::to_string(d.pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find("pw-secret-4711"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find(std::string("ann\0", 4)), std::string::npos) << "the other arguments stay";
  EXPECT_NE(cmdline.find("syncd"), std::string::npos);
  d.stop(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.err();
}

TEST_F(FendoEntryE2E, DaemonOnALinkedFolderRunsUntilAStopSignal) {
  const std::string link = home.path("DriveLink");
  ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    app.clear();
    zvtest::FendoProcess d({kServer, "ann", "pw", "syncd", link}, home.path("run" + std::to_string(sig)));
    ASSERT_TRUE(d.started());
    // The link is accepted; the desktop application hears that the drive is there.
    ASSERT_TRUE(app.wait_text("[" + std::string(kServer) + "] disk Drive is connected and synced"));
    ASSERT_TRUE(d.wait_output("symlink -> " + folder));
    // Its local web server runs, and is asked to stop by its route.
    ASSERT_TRUE(d.wait_output("bound to port=")) << d.out();
    d.stop(sig);
    EXPECT_EQ(d.wait_exit(), 0) << d.err();
    const std::string out = d.out();
    EXPECT_NE(out.find("Signal " + std::to_string(sig) + ": stopping"), std::string::npos) << out;
    EXPECT_NE(out.find("fendo_sync_ipc:"), std::string::npos);
    for (const char* line : {"req: /zvd6/stop/", "WS stopped by HTTP-command", "OK, size=0 (...)", "WS exit",
                             "WsTask: exit code 0"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.rfind("EXIT"), out.size() - 5) << out;  // the last line
    // The folder is the user's: nothing in it changed.
    EXPECT_EQ(zvtest::read_file_text(folder + "/a.txt"), "a");
  }
}

// The daemon against the emulator: its pull task fills the files database
// with the drive, follows a change on a "pull" word, and stops in order.
struct FendoDaemonE2E : ::testing::Test {
  zvtest::TempHome home;  // before the emulator, whose state lives under it
  std::string seed = home.path("seed");
  std::unique_ptr<zvtest::PortalEmu> emu;
  zvtest::UdpRecorder app;

  void SetUp() override {
    for (const char* f : {"docs/a b.txt", "docs/50% done_1.txt", "Отчёт/it's.txt", "empty.txt"})
      ASSERT_TRUE(zvtest::write_file(seed + "/" + f, std::string(f) == "empty.txt" ? "" : f));
    emu = std::make_unique<zvtest::PortalEmu>(zvtest::PortalOptions().with_users({"ann:pw"}).with_seed(seed));
    ASSERT_TRUE(emu->ok()) << emu->error();
    ASSERT_TRUE(app.ok());
    app.become_desktop_app();
    zvtest::emu_account(*emu, "ann", "pw");  // the account's "/.proto": plain HTTP
    setenv("ZV_WAIT_SCALE", "0.01", 1);
  }
  void TearDown() override { unsetenv("ZV_WAIT_SCALE"); }

  // Paths of the files database, read beside the running daemon.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    const std::string file = account_path(emu->server(), "ann", "/files.mdb.db3");
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT pathname FROM files ORDER BY pathname", -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  bool wait_records(size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (records().size() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// The emulator's plain HTTP named in the server text alone: no "/.proto"
// beforehand, and the daemon reaches the portal.
TEST_F(FendoDaemonE2E, ServerTextWithTheSchemeReachesAPlainHttpPortal) {
  ASSERT_EQ(unlink(account_path(emu->server(), "ann", "/.proto").c_str()), 0);
  const std::string folder = home.path("Drive");
  ASSERT_TRUE(zvtest::write_file(folder + "/.keep", ""));
  zvtest::FendoProcess d({emu->base_url(), "ann", "pw", "syncd", folder}, home.path("run"));
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(wait_records(6)) << d.out();
  EXPECT_EQ(read_account_file(emu->server(), "ann", "/.proto"), "http");
  d.stop(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.err();
}

TEST_F(FendoDaemonE2E, PullFillsTheDatabaseAndTheStopIsOrderly) {
  const std::string folder = home.path("Drive");
  ASSERT_TRUE(zvtest::write_file(folder + "/.keep", ""));
  zvtest::FendoProcess d({emu->server(), "ann", "pw", "syncd", folder}, home.path("run"));
  ASSERT_TRUE(d.started());
  const std::vector<std::string> seeded = {"/docs", "/docs/50% done_1.txt", "/docs/a b.txt", "/empty.txt",
                                           "/Отчёт", "/Отчёт/it's.txt"};
  ASSERT_TRUE(wait_records(seeded.size())) << d.out();
  std::vector<std::string> got = records();
  std::vector<std::string> want = seeded;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // A change on the portal reaches the database on the pull word the
  // desktop application sends.
  emu->put("/docs/new.txt", "new");
  int pull_port = 0;
  for (int i = 0; i < 600 && (pull_port = get_endpoint_port(emu->server(), "ann", FENDO_PULL_IPC)) < 100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(pull_port, 100);
  ASSERT_EQ(app.send_to(pull_port, "pull 1"), 0);
  ASSERT_TRUE(wait_records(seeded.size() + 1)) << d.out();

  d.stop(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.err();
  const std::string out = d.out();
  // The stop words reached the pull and the edit task, which both ended.
  for (const char* line : {"fendo_pull_ipc:0", "fendo_edit_ipc:0", "PullTask: exit code 0", "EditTask: exit code 0"})
    EXPECT_TRUE(out.find(line) != std::string::npos) << line << "\n" << out;
  EXPECT_TRUE(out.find("PTF") != std::string::npos) << out;
  EXPECT_EQ(zvtest::journal_count(*emu, "Delete"), 0u);
  EXPECT_GE(zvtest::journal_count(*emu, "Snapshot"), 2u);
}

}  // namespace
