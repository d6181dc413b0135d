// The RPC endpoint of a running Fendo daemon over real UDP, against the
// portal emulator: every row of the command table with its reply, its log
// line and its effect on the records, the portal, the desktop application's
// notices and the daemon's log; the daemon's end through shutdown and
// through reset (and the start after it); and a datagram of another user.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "ipc.h"
#include "process.h"
#include "sdb.h"
#include "support/client_account.h"
#include "support/files_db.h"
#include "support/fendo_process.h"
#include "support/other_user.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kNoReply = "<no reply>";

struct RpcE2E : ::testing::Test {
  zvtest::TempHome home;  // before the emulator, whose state lives under it
  std::string seed = home.path("seed");
  std::string folder = home.path("Drive");
  std::unique_ptr<zvtest::PortalEmu> emu;
  zvtest::UdpRecorder app;     // the desktop application
  zvtest::UdpRecorder client;  // a client of the endpoint
  std::unique_ptr<zvtest::FendoProcess> fendo;
  int port = 0;
  int runs = 0;

  void SetUp() override {
    setenv("ZV_WAIT_SCALE", "0.01", 1);
    ASSERT_TRUE(app.ok());
    app.become_desktop_app();
    std::filesystem::create_directories(folder);
    for (const auto& [name, content] : {std::pair<std::string, std::string>{"docs/a.txt", "alpha"},
                                        {"docs/b.txt", "beta"},
                                        {"Отчёт/итоги.txt", "gamma"}})
      ASSERT_TRUE(zvtest::write_file(seed + "/" + name, content));
    emu = std::make_unique<zvtest::PortalEmu>(zvtest::PortalOptions().with_users({"ann:pw"}).with_seed(seed));
    ASSERT_TRUE(emu->ok()) << emu->error();
    zvtest::emu_account(*emu, "ann", "pw");
  }
  void TearDown() override { unsetenv("ZV_WAIT_SCALE"); }

  // Starts the daemon and waits until its endpoint answers and the drive's
  // records are in.
  void start_fendo() {
    fendo = std::make_unique<zvtest::FendoProcess>(
        std::vector<std::string>{emu->server(), "ann", "pw", "syncd", folder},
        home.path("run" + std::to_string(++runs)));
    ASSERT_TRUE(fendo->started());
    port = published_port(FENDO_RPC);
    ASSERT_GE(port, 100) << fendo->out();
    // Every seeded file, not only the first: the down-sync places them one by one.
    for (const char* path : {"/docs/a.txt", "/docs/b.txt", "/Отчёт/итоги.txt"})
      ASSERT_TRUE(wait_reply(std::string("file_sync_status ") + path, std::string("S ") + path)) << fendo->out();
  }

  // The endpoint's port once this daemon has published it.
  int published_port(const char* endpoint) {
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      const int p = get_endpoint_port(emu->server(), "ann", endpoint);
      if (p >= 100 && get_endpoint_pid(emu->server(), "ann", endpoint) == fendo->pid()) return p;
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

  std::string ask(const std::string& datagram, std::chrono::milliseconds wait = 20s) {
    client.clear();
    EXPECT_EQ(client.send_to(port, datagram), 0);
    if (!client.wait_count(1, wait)) return kNoReply;
    return client.texts()[0];
  }
  // Asks until the reply is the one wanted (the pull and the down-sync run
  // meanwhile).
  bool wait_reply(const std::string& datagram, const std::string& want, std::chrono::seconds deadline = 60s) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
      if (ask(datagram, 5s) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A word without a reply: handled once the next word is answered.
  void tell(const std::string& datagram) {
    ASSERT_EQ(client.send_to(port, datagram), 0);
    ASSERT_NE(ask("menu_flags"), kNoReply) << datagram;
  }

  std::string id_of(const std::string& path) { return emu->item(path, "ann").value("id", ""); }
  // The number that portal pages take: the id after its second "|", without
  // the kind letter.
  static std::string number_of(const std::string& id) { return id.substr(id.rfind('|') + 2); }
};

TEST_F(RpcE2E, EveryRowAnswersAsTheTableSays) {
  ASSERT_NO_FATAL_FAILURE(start_fendo());
  const std::string a = "/docs/a.txt";
  const std::string id_a = id_of(a);
  const std::string id_b = id_of("/docs/b.txt");
  const std::string id_docs = id_of("/docs");
  ASSERT_FALSE(id_a.empty());
  const std::string http = "http://" + emu->server();  // the account speaks plain HTTP to the emulator

  struct Row {
    std::string datagram;
    std::string reply;  // kNoReply: none
    std::string log;    // a text of the daemon's log line ("" none)
  };
  const std::vector<Row> rows = {
      {"get_object_data_by_id " + id_a,
       R"({"id":")" + id_a + R"(","isDirectory":false,"path":"/docs/a.txt","version":")" +
           emu->item(a, "ann").value("version", std::string()) + R"(","size":"5"})",
       "Found: {"},
      {"get_object_data_by_id st0|0|d424242", "{}", "Not found object by ID: st0|0|d424242"},
      {"find_path_by_part_of_id " + id_b.substr(id_b.size() - 4), "/docs/b.txt", "RPC:find_path_by_part_of_id"},
      {"sync_folder", "/ 1 1 " + folder, "sock="},
      {"menu_flags", "M 1 1", "URPC["},
      {"file_sync_status " + folder + a, "S " + folder + a, "fex port="},
      {"file_sync_status /docs", "S /docs", "[S] /docs (0)"},
      {"file_sync_status " + folder + "/Отчёт/итоги.txt", "S " + folder + "/Отчёт/итоги.txt", ""},
      {"file_sync_status " + folder + "/docs/~$draft.docx", "I " + folder + "/docs/~$draft.docx", "Ignored ["},
      {"file_sync_status /docs/none.txt", "T /docs/none.txt", "Not found [/docs/none.txt]"},
      {"folder_list", "[['/docs',false,true],['/Отчёт',false,true]]", ""},
      {"ZvrDiscuss " + folder + a, id_a, ""},
      {"ZvrOpenSite " + a, id_a, ""},
      {"ZvrShareFolder /docs", id_docs, ""},
      {"ZvrOpenSite /docs/none.txt", "ERR", "Not found [/docs/none.txt]"},
      {"ZvrLockFile " + a, id_a, ""},
      {"ZvrUnlockFile " + folder + a, id_a, ""},
      {"ZvrGetLink " + a, id_a, ""},
      {"ZvrGetLink " + id_b, id_b, ""},
      {"ZvrGetLink st0|0|d424242", "ERR", "Not found object by ID: st0|0|d424242"},
      {"ZvrFreeUpSpace " + a, "ERR", "the on-demand drive does not run in this process (/docs/a.txt)"},
      {"ZvrAlwaysKeep " + a, "ERR", "the on-demand drive does not run in this process (/docs/a.txt)"},
      {"ZvrAlwaysKeep /docs/none.txt", "ERR", "Not found [/docs/none.txt]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.datagram);
    EXPECT_EQ(ask(row.datagram), row.reply);
    if (!row.log.empty()) {
      EXPECT_TRUE(fendo->wait_output(row.log, 10s)) << fendo->out();
    }
  }

  // The portal pages reached the desktop application.
  EXPECT_TRUE(app.wait_text("[" + emu->server() + "] run_file_app https://" + emu->server() +
                            "/?WFILES[]=" + number_of(id_a)));
  const std::string grid = "/zelvan/tools/disk/focus.php?action=showObjectInGrid&objectId=";
  EXPECT_TRUE(app.wait_text("[" + emu->server() + "] run_file_app " + http + grid + number_of(id_a)));
  EXPECT_TRUE(app.wait_text("[" + emu->server() + "] run_file_app " + http + grid + number_of(id_docs) +
                            "&cmd=share"));
  // Lock, unlock and links went to the portal; the link is in "/.lastlink";
  // the daemon's log went on in its own output after each.
  EXPECT_EQ(zvtest::journal_count(*emu, "lock"), 1u);
  EXPECT_EQ(zvtest::journal_count(*emu, "unlock"), 1u);
  EXPECT_FALSE(emu->item(a, "ann").contains("lock"));
  EXPECT_EQ(zvtest::journal_count(*emu, "GetPublicLink"), 2u);
  EXPECT_EQ(read_account_file(emu->server(), "ann", "/.lastlink").rfind("http", 0), 0u);
  tell("test_cmd after the links");
  EXPECT_TRUE(fendo->wait_output("TEST_CMD: [test_cmd] [after the links]")) << fendo->out();
  tell("test_cmd2 two");
  EXPECT_TRUE(fendo->wait_output("TEST_CMD2: [test_cmd2] [two]")) << fendo->out();

  // forward reaches the client that sent sync_folder.
  zvtest::UdpRecorder other;
  ASSERT_EQ(other.send_to(port, "forward refresh " + a), 0);
  EXPECT_TRUE(client.wait_text("refresh " + a));
  EXPECT_TRUE(other.texts().empty());

  // whereareyou: the port of the daemon's local web server.
  const int web_port = published_port("fendo_http");
  ASSERT_GE(web_port, 100);
  app.clear();
  tell("whereareyou");
  EXPECT_TRUE(app.wait_text("[" + emu->server() + "] fendo_http_port " + std::to_string(web_port) + " ann"));
  tell("no_such_word x");
  EXPECT_TRUE(fendo->wait_output("Unknown URPC command: no_such_word [x] (0:get_object_data_by_id)"));

  // subscribe forgets the records below the folder; the next pull is a
  // full one and brings them back.
  EXPECT_EQ(ask("subscribe " + folder + "/docs"), "OK");
  EXPECT_TRUE(fendo->wait_output("/docs/a.txt [" + id_a + "] version=")) << fendo->out();
  EXPECT_EQ(ask("file_sync_status /docs/a.txt"), "T /docs/a.txt");
  EXPECT_EQ(ask("file_sync_status /Отчёт/итоги.txt"), "S /Отчёт/итоги.txt");
  const int pull = published_port(FENDO_PULL_IPC);
  ASSERT_GE(pull, 100);
  ASSERT_EQ(client.send_to(pull, "pull 1"), 0);
  EXPECT_TRUE(wait_reply("file_sync_status /docs/a.txt", "S /docs/a.txt")) << fendo->out();

  // switch_log takes a tag only; the daemon's log then goes on in the new
  // file.
  tell("switch_log ../elsewhere");
  EXPECT_TRUE(fendo->wait_output("not a plain tag, ignored [../elsewhere]"));
  tell("switch_log e2e");
  tell("test_cmd in the new log");
  std::string switched;
  for (const auto& e : std::filesystem::directory_iterator(get_config_dir()))
    if (e.path().filename().string().rfind("fendo_[e2e]_ann@127.0.0.1_", 0) == 0) switched = e.path();
  ASSERT_FALSE(switched.empty());
  // Log lines reach the file within a moment (standard output is flushed
  // by time, not per line).
  const auto logged_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!zvtest::contains(zvtest::read_file_text(switched), "TEST_CMD: [test_cmd] [in the new log]") &&
         std::chrono::steady_clock::now() < logged_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(zvtest::contains(zvtest::read_file_text(switched), "TEST_CMD: [test_cmd] [in the new log]"));
  EXPECT_FALSE(zvtest::contains(fendo->out(), "in the new log"));
  for (const auto& e : std::filesystem::directory_iterator(get_config_dir()))
    EXPECT_EQ(e.path().filename().string().find("elsewhere"), std::string::npos);

  // stop ends the endpoint; the daemon goes on until it is stopped.
  EXPECT_EQ(ask("stop"), "OK");
  fendo->stop(SIGTERM);
  EXPECT_EQ(fendo->wait_exit(), 0) << fendo->err();
  const std::string text = zvtest::read_file_text(switched);
  EXPECT_TRUE(zvtest::contains(text, "Got 'stop' signal")) << text;
  EXPECT_TRUE(zvtest::contains(text, "Closing IPC endpoint")) << text;
}

TEST_F(RpcE2E, ShutdownEndsTheDaemonInOrder) {
  ASSERT_NO_FATAL_FAILURE(start_fendo());
  EXPECT_EQ(ask("shutdown"), "OK (1)");
  EXPECT_EQ(fendo->wait_exit(), 0) << fendo->err();
  const std::string out = fendo->out();
  EXPECT_TRUE(zvtest::contains(out, "Got 'shutdown' signal")) << out;
  EXPECT_TRUE(zvtest::contains(out, "fendo_rpc:")) << out;  // Shutdown's stop words went out
  EXPECT_TRUE(zvtest::contains(out, "EXIT")) << out;
}

TEST_F(RpcE2E, ResetEmptiesTheStateAndTheNextStartFetchesTheDriveAgain) {
  ASSERT_NO_FATAL_FAILURE(start_fendo());
  EXPECT_EQ(ask("reset"), "OK");
  EXPECT_EQ(fendo->wait_exit(), 0) << fendo->err();
  EXPECT_TRUE(zvtest::contains(fendo->out(), "*** RPC:reset: done")) << fendo->out();
  EXPECT_EQ(get_account_setting(emu->server(), "ann", "reset"), "true");
  {
    db_env* db = db_open(account_path(emu->server(), "ann", "/files.mdb"), nullptr, "test");
    ASSERT_NE(db, nullptr);
    int rc = 0;
    EXPECT_EQ(db_for_each(
                  db, DB_FILES, std::nullopt, 0, [](db_env*, int, uint64_t, std::string_view, std::string_view) {
                    return 0;
                  },
                  &rc),
              0u);
    db_env_close();
  }
  // The files stay; the next start reads the whole drive again.
  EXPECT_EQ(zvtest::read_file_text(folder + "/docs/a.txt"), "alpha");
  ASSERT_NO_FATAL_FAILURE(start_fendo());
  EXPECT_EQ(get_account_setting(emu->server(), "ann", "reset"), "false");
  fendo->stop(SIGTERM);
  EXPECT_EQ(fendo->wait_exit(), 0) << fendo->err();
}

TEST_F(RpcE2E, ADatagramOfAnotherUserGetsNoAnswer) {
  if (!zvtest::OtherUserSender::available()) GTEST_SKIP() << zvtest::OtherUserSender::why_not();
  ASSERT_NO_FATAL_FAILURE(start_fendo());
  zvtest::OtherUserSender other(port, "shutdown");
  ASSERT_GT(other.port(), 0);
  EXPECT_TRUE(fendo->wait_output("Datagram from port " + std::to_string(other.port()) +
                                 " dropped: its socket belongs to user 65534"))
      << fendo->out();
  EXPECT_EQ(ask("menu_flags"), "M 1 1");
  EXPECT_EQ(other.finish(), zvtest::OtherUserSender::NO_REPLY);
  EXPECT_FALSE(zvtest::contains(fendo->out(), "Got 'shutdown' signal"));
  fendo->stop(SIGTERM);
  EXPECT_EQ(fendo->wait_exit(), 0) << fendo->err();
}

}  // namespace
