// The RPC endpoint served in this process over real UDP, for the rows whose
// effects need records, queues and settings stated exactly: the JSON of an
// item, the exact prefix of subscribe, what reset empties and what it
// keeps, the drive's rows with and without the drive, the log-size check
// under steady traffic, subscribers, and replies too long for a datagram.
#include "vfs_copies.h"
#include "main_rpc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account.h"
#include "auth.h"
#include "cmd_mode.h"
#include "config.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "platform/clock.h"
#include "process.h"
#include "sdb.h"
#include "support/files_db.h"

namespace {

using zvtest::Part;
using Clock = std::chrono::steady_clock;

// Putting this same part on both sides of a record gives equal versions. It is const, so tests
// derive variants from it with the with_ and as_ calls; the "5000" expected in the JSON below
// comes from here.
const Part kSynced = Part{}.with_version(5000).with_cmd_params("id=1");
// Keeps silence apart from an empty answer: find_path_by_part_of_id replies with "" when nothing
// matches, and that must not pass for a lost reply.
constexpr const char* kNoReply = "<no reply>";

// Runs the real server loop on a thread of the test process and talks to it through one UDP
// socket. Because both share the process, a test can write records and settings directly, read the
// server's printed lines from stdout and look at its in-memory state. Records and account settings
// are put in place before start(); after that, each ask() waits for its reply, which keeps the two
// threads in step.
struct RpcServerTest : zvtest::FolderDbTest {
  task_record record;
  std::thread server;
  zvtest::UdpRecorder client;
  int port = 0;

  void TearDown() override {
    // A test that never reached start() has no thread to stop. For the others the join has to come
    // before the base class tears down, since the server works on the fixture's record and
    // account, and destroying a joinable std::thread terminates the process.
    if (server.joinable()) {
      client.send_to(port, "stop");
      server.join();
    }
    // The hooks capture variables of the test body by reference, so they must not stay installed
    // for the next test.
    vfs_clear_drive();
    // A reset raises this flag in the test process itself; left set, it would carry over into the
    // next test.
    set_shutting_down(0);
    FolderDbTest::TearDown();
  }

  void start() {
    std::filesystem::create_directories(account->sync_dir);
    record.context = account.get();
    // The thread gets a plain pointer to record, whose context points at the account, so both have
    // to outlive the loop.
    server = std::thread([this] { IpcServer(&record); });
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      port = get_endpoint_port(account->server, account->login, FENDO_RPC);
      // Waits for both signs, a port number of at least 100 and a running server loop, polling
      // every 5 ms for up to 10 seconds.
      if (port >= 100 && ipc_server_running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the endpoint did not start";
  }

  // Sends one datagram and gives the reply (kNoReply when none came).
  std::string ask(const std::string& datagram, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    // Drops texts left from earlier exchanges, so that the wait for one text and texts()[0] both
    // refer to the answer to this datagram.
    client.clear();
    EXPECT_EQ(client.send_to(port, datagram), 0);
    if (!client.wait_count(1, wait)) return kNoReply;
    return client.texts()[0];
  }
  // The same, with the log lines written meanwhile.
  std::string ask_logged(const std::string& datagram, std::string* log) {
    std::string reply;
    *log = zvtest::captured_stdout([&] { reply = ask(datagram); });
    return reply;
  }
  // A word without a reply has been handled once a later one is answered.
  std::string tell_logged(const std::string& datagram) {
    // Both datagrams are sent inside the capture, so the log lines of the first are complete when
    // it ends. Use it only for words without a reply: a reply would be taken for the answer to
    // menu_flags.
    return zvtest::captured_stdout([&] {
      EXPECT_EQ(client.send_to(port, datagram), 0);
      EXPECT_NE(ask("menu_flags"), kNoReply);
    });
  }
};

TEST_F(RpcServerTest, ObjectDataIsJsonWhateverThePathHolds) {
  // The quotes, the backslash and the tab all need escaping in JSON, so a reply pasted together
  // without escaping would fail to parse.
  const std::string odd = "/a \"q\" \\ \t.txt";
  ASSERT_TRUE(zvtest::write_file(local(odd), "0123456789"));
  // Two records share one id. This one has its remote part deleted, so the lookup has to pass over
  // it, log it as inactive and go on to the odd path.
  put("/gone.txt", kSynced.with_id("st1|2|d3"), kSynced.with_id("st1|2|d3").as_deleted(6000));
  put(odd, kSynced.with_id("st1|2|d3"), kSynced.with_id("st1|2|d3"));
  put("/missing.txt", kSynced.with_id("st9|9|d9"), kSynced.with_id("st9|9|d9"));
  start();

  std::string log;
  const std::string reply = ask_logged("get_object_data_by_id st1|2|d3", &log);
  // With exceptions switched off, bad JSON yields a discarded value instead of a throw. The
  // ordered type keeps the keys as received, so comparing the dumps checks their order too.
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(reply, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << reply;
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"id", "st1|2|d3"},
                                              {"isDirectory", false},
                                              {"path", odd},
                                              {"version", "5000"},
                                              {"size", "10"}})
                          .dump());
  EXPECT_TRUE(zvtest::contains(log, "Found: [st1|2|d3]->/gone.txt, but inactive (1,0,0,0)")) << log;

  // Paths that are not on disk, or ids without paths: "{}".
  EXPECT_EQ(ask_logged("get_object_data_by_id st9|9|d9", &log), "{}");
  EXPECT_TRUE(zvtest::contains(log, "Not found object by ID: st9|9|d9")) << log;
  EXPECT_EQ(ask("get_object_data_by_id nothing"), "{}");
  EXPECT_EQ(ask("find_path_by_part_of_id 9|d9"), "/missing.txt");
  EXPECT_EQ(ask("find_path_by_part_of_id zzz"), "");
}

TEST_F(RpcServerTest, SubscribeForgetsOnlyTheRecordsBelowThePath) {
  // The neighbours share the letters of "/Docs" but lie beside it. In byte order "%" comes before
  // "/", while "2" and "_" come after it, so a careless prefix or range would catch some of them.
  // Of six records, the two below "/Docs/" go and four stay, the folder's own record among them.
  for (const char* p : {"/Docs", "/Docs/a.txt", "/Docs/b/c.txt", "/Docs2/x.txt", "/Docs_y", "/Docs%z"})
    put(p, kSynced.with_id(p), kSynced.with_id(p));
  // A saved count other than zero is needed to show that subscribe sets it back to 0; it is saved
  // again further down to show that a refused call leaves 777 alone.
  ASSERT_EQ(save_max_version(account->server, account->login, 777, 3), 0);
  start();

  std::string log;
  EXPECT_EQ(ask_logged("subscribe " + account->sync_dir + "/Docs", &log), "OK");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/Docs", "/Docs%z", "/Docs2/x.txt", "/Docs_y"}));
  EXPECT_TRUE(zvtest::contains(log, "Subscribe: /Docs")) << log;
  EXPECT_TRUE(zvtest::contains(log, "/Docs/b/c.txt [/Docs/b/c.txt] version=5000")) << log;
  uint64_t count = 0, t = 0, lspt = 0;
  EXPECT_EQ(load_max_version(account->server, account->login, &count, &t, &lspt), 0u);

  // No path, or one outside the root: refused, nothing forgotten.
  ASSERT_EQ(save_max_version(account->server, account->login, 777, 3), 0);
  EXPECT_EQ(ask("subscribe"), "ERR");
  EXPECT_EQ(ask("subscribe Docs"), "ERR");
  EXPECT_EQ(paths().size(), 4u);
  EXPECT_EQ(load_max_version(account->server, account->login, &count, &t, &lspt), 777u);

  // The root itself: every record.
  EXPECT_EQ(ask("subscribe " + account->sync_dir), "OK");
  EXPECT_TRUE(paths().empty());
}

TEST_F(RpcServerTest, ResetEmptiesTheStateAndKeepsUnsentFilesInTheFolder) {
  put("/a.txt", kSynced, kSynced);
  ASSERT_TRUE(zvtest::write_file(local("/new.txt"), "not on the portal yet"));
  uint64_t ev = 0;
  // Queues a creation event for the file that has no record yet; 21 is the length of the text
  // written to it. Reset must empty this queue and still leave the file on disk.
  ASSERT_EQ(register_event(now_ms(), "/new.txt", EV_ItemCreated | EV_ItemIsFile, "", false, true, 1, 21, "", "", 0,
                           &ev, "", "", "M", "test"),
            0);
  ASSERT_EQ(save_max_version(account->server, account->login, 777, 3), 0);
  // A task endpoint of this account, which reset tells to stop.
  zvtest::UdpRecorder sync_task;
  // Registers the recorder's own port as the task endpoint, so the "stop" that reset sends arrives
  // in this test.
  ASSERT_EQ(set_account_setting(account->server, account->login, FENDO_SYNC_IPC, std::to_string(sync_task.port())),
            0);
  start();

  std::string log;
  EXPECT_EQ(ask_logged("reset", &log), "OK");
  EXPECT_TRUE(paths().empty());
  EXPECT_EQ(get_account_setting(account->server, account->login, "reset"), "true");
  uint64_t count = 0, t = 0, lspt = 0;
  EXPECT_EQ(load_max_version(account->server, account->login, &count, &t, &lspt), 0u);
  EXPECT_TRUE(sync_task.wait_text("stop "));
  EXPECT_TRUE(is_shutting_down());
  EXPECT_EQ(zvtest::read_file_text(local("/new.txt")), "not on the portal yet");
  EXPECT_TRUE(zvtest::contains(log, "not on the portal yet, kept in the folder: /new.txt")) << log;
  EXPECT_TRUE(zvtest::contains(log, "*** RPC:reset: done, ior=0")) << log;
  // Opens the event database from the test's side before the queue is read.
  ASSERT_EQ(open_ev_db1(*account), 0);
  EXPECT_TRUE(zvtest::local_actions().empty());
  // The endpoint goes on serving after a reset.
  EXPECT_EQ(ask("menu_flags"), "M 0 1");
}

TEST_F(RpcServerTest, DriveRowsNeedTheDrive) {
  put("/k.txt", kSynced, kSynced);
  start();
  const std::string arg = account->sync_dir + "/k.txt";
  std::string log;
  // Without a drive both words fail, but for different logged reasons: a recorded path reports the
  // missing drive, an unknown one reports "Not found".
  for (const char* word : {"ZvrFreeUpSpace", "ZvrAlwaysKeep"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ask_logged(std::string(word) + " " + arg, &log), "ERR");
    EXPECT_TRUE(zvtest::contains(log, "the on-demand drive does not run in this process (/k.txt)")) << log;
    EXPECT_EQ(ask_logged(std::string(word) + " /none.txt", &log), "ERR");
    EXPECT_TRUE(zvtest::contains(log, "Not found [/none.txt]")) << log;
  }

  std::vector<std::string> calls;
  // The hooks capture this by reference, so changing it later changes what the drive returns: 0
  // gives "OK", 5 gives "ERR".
  int answer = 0;
  vfs_drive_hooks drive;
  drive.free_up_space = [&](const std::string& p) { calls.push_back("free " + p); return answer; };
  drive.keep_local = [&](const std::string& p) { calls.push_back("keep " + p); return answer; };
  vfs_set_drive(drive);
  EXPECT_EQ(ask_logged("ZvrFreeUpSpace " + arg, &log), "OK");
  EXPECT_TRUE(zvtest::contains(log, "Free up space: /k.txt")) << log;
  EXPECT_EQ(ask_logged("ZvrAlwaysKeep " + arg, &log), "OK");
  EXPECT_TRUE(zvtest::contains(log, "Always keep: /k.txt")) << log;
  answer = 5;
  EXPECT_EQ(ask("ZvrFreeUpSpace /k.txt"), "ERR");
  // The hooks receive paths without the root, whichever form the client sent. The third entry
  // shows that the refused request did reach the drive, and the earlier calls without a drive left
  // no trace.
  EXPECT_EQ(calls, (std::vector<std::string>{"free /k.txt", "keep /k.txt", "free /k.txt"}));
}

TEST_F(RpcServerTest, ResetInDriveModeHandsTheCacheToTheDrive) {
  // Mode and mount point are set before start(), so the server thread sees them from its first
  // request.
  account->mode = 1;
  account->mount_point = home.path("mnt");
  std::vector<std::string> resets;
  vfs_drive_hooks drive;
  drive.reset = [&](const std::string& mount) { resets.push_back(mount); };
  vfs_set_drive(drive);
  start();
  EXPECT_EQ(ask("reset"), "OK");
  EXPECT_EQ(resets, std::vector<std::string>{account->mount_point});
  // The root of the drive mode is the mount point.
  EXPECT_EQ(ask("sync_folder"), "/ 0 1 " + account->mount_point);
}

TEST_F(RpcServerTest, SubscribersGetForwardedTexts) {
  // Both settings are turned against their defaults, so the flags read "1 0" here where the tests
  // without settings get "0 1".
  ASSERT_EQ(set_account_setting(account->server, account->login, "lock_enabled", "true"), 0);
  ASSERT_EQ(set_account_setting(account->server, account->login, "publink_enabled", "false"), 0);
  start();
  zvtest::UdpRecorder second;
  EXPECT_EQ(ask("sync_folder"), "/ 1 0 " + account->sync_dir);
  EXPECT_EQ(ask("sync_folder"), "/ 1 0 " + account->sync_dir);
  ASSERT_EQ(second.send_to(port, "sync_folder"), 0);
  ASSERT_TRUE(second.wait_count(1));
  EXPECT_EQ(ask("menu_flags"), "M 1 0");
  const std::vector<FinderExt> list = finder_ext_list();
  // Subscribers are told apart by port. The client's two sync_folder requests make one entry with
  // count 2, and its menu_flags request adds nothing.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].port, client.port());
  EXPECT_EQ(list[0].count, 2);
  EXPECT_EQ(list[1].port, second.port());
  EXPECT_EQ(list[1].count, 1);

  second.clear();
  zvtest::UdpRecorder sender;
  ASSERT_EQ(sender.send_to(port, "forward refresh /a b"), 0);
  EXPECT_TRUE(client.wait_text("refresh /a b"));
  EXPECT_TRUE(second.wait_text("refresh /a b"));
  EXPECT_EQ(ask("menu_flags"), "M 1 0");
  // The sender never asked for sync_folder, so it is no subscriber and gets neither the forwarded
  // text nor a reply.
  EXPECT_TRUE(sender.texts().empty());
}

TEST_F(RpcServerTest, AFolderListLongerThanOneDatagramIsRefused) {
  // One transaction around all the inserts spares a commit for each of the 3000 records.
  ASSERT_EQ(db_begin_transaction(env), 0);
  for (int i = 0; i < 3000; ++i) {
    // Starting at 100000 keeps the number at six digits, so each path is 36 bytes. 3000 of them
    // make 108000 bytes, well above the 65507 that a UDP datagram over IPv4 can carry.
    const std::string p = "/folder number " + std::to_string(100000 + i) + " of a long list";
    put(p, kSynced.as_dir().with_id(p), kSynced.as_dir().with_id(p));
  }
  ASSERT_EQ(db_commit_transaction(env), 0);
  start();
  std::string log;
  EXPECT_EQ(ask_logged("folder_list", &log), "ERR");
  EXPECT_TRUE(zvtest::contains(log, "does not fit one datagram")) << log;
}

TEST_F(RpcServerTest, TheLogSizeIsCheckedOnceAnHourUnderSteadyTrafficToo) {
  // An hour of receive time-out: no TIMEOUT comes during the test.
  zv::set_wait_scale(1.0);
  start();
  stdout_keeper keep;
  const std::string big = home.path("big.log");
  const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Gives the file its size without writing the data. ftruncate does not move the file offset, so
  // the lseek below is needed for log lines to land at the end.
  ASSERT_EQ(ftruncate(fd, 10000001), 0);
  ASSERT_EQ(lseek(fd, 0, SEEK_END), 10000001);
  // Text still buffered belongs to the old stdout and has to leave before the descriptor is
  // replaced.
  fflush(stdout);
  ASSERT_GE(dup2(fd, fileno(stdout)), 0);
  close(fd);
  // The hour, scaled down, is a millisecond: a datagram within it of the
  // server's start checks nothing yet, a later one does.
  zv::set_wait_scale(1e-9);
  std::string rotated;
  // The requests keep coming until a rotated log appears, for at most 10 seconds, because here an
  // arriving datagram has to trigger the check.
  for (const auto end = Clock::now() + std::chrono::seconds(10); rotated.empty() && Clock::now() < end;) {
    ASSERT_EQ(ask("menu_flags"), "M 0 1");
    for (const auto& e : std::filesystem::directory_iterator(get_config_dir()))
      if (e.path().filename().string().rfind("fendo_sync_bob@p.example_", 0) == 0) rotated = e.path();
  }
  ASSERT_FALSE(rotated.empty());
  // Pushes out buffered log text so that the files read next are complete.
  fflush(stdout);
  const std::string text = zvtest::read_file_text(rotated);
  EXPECT_TRUE(zvtest::contains(text, "Log rotated.")) << text;
  EXPECT_TRUE(zvtest::contains(zvtest::read_file_text(big), "RPC Event timeout: bob@p.example"));
}

TEST_F(RpcServerTest, PlainRowsAnswerAsTheTableSays) {
  // The ids differ in shape on purpose: the page addresses below use only the digits of the last
  // field, 77 from "d77" and 78 from "n78", while "st1" has no such field.
  put("/d", kSynced.as_dir().with_id("st1|2|d77"), kSynced.as_dir().with_id("st1|2|d77"));
  put("/d/n.txt", kSynced.with_id("st1|2|n78"), kSynced.with_id("st1|2|n78"));
  put("/noid.txt", kSynced.with_id(""), kSynced.with_id(""));
  put("/short.txt", kSynced.with_id("st1"), kSynced.with_id("st1"));
  start();
  EXPECT_EQ(ask("file_sync_status " + account->sync_dir + "/d"), "S " + account->sync_dir + "/d");
  EXPECT_EQ(ask("file_sync_status /~$x.docx"), "I /~$x.docx");
  EXPECT_EQ(ask("folder_list"), "[['/d',false,true]]");

  // Portal pages go to the desktop application as "run_file_app".
  app.clear();
  EXPECT_EQ(ask("ZvrDiscuss /d/n.txt"), "st1|2|n78");
  EXPECT_TRUE(app.wait_text("[p.example] run_file_app https://p.example/?WFILES[]=78"));
  EXPECT_EQ(ask("ZvrOpenSite /d"), "st1|2|d77");
  EXPECT_TRUE(app.wait_text(
      "[p.example] run_file_app https://p.example/zelvan/tools/disk/focus.php?action=showObjectInGrid&objectId=77"));
  EXPECT_EQ(ask("ZvrShareFolder /d"), "st1|2|d77");
  EXPECT_TRUE(app.wait_text("[p.example] run_file_app "
                            "https://p.example/zelvan/tools/disk/focus.php?action=showObjectInGrid&objectId=77&cmd=share"));
  // An id with one "|" or none has no item number: the id, no page.
  app.clear();
  EXPECT_EQ(ask("ZvrOpenSite /short.txt"), "st1");
  std::string log;
  EXPECT_EQ(ask_logged("ZvrDiscuss /noid.txt", &log), "ERR");
  EXPECT_TRUE(zvtest::contains(log, "Unknown ID [/noid.txt]")) << log;
  EXPECT_EQ(ask_logged("ZvrDiscuss /nothing.txt", &log), "ERR");
  EXPECT_TRUE(zvtest::contains(log, "Not found [/nothing.txt]\n")) << log;
  EXPECT_EQ(ask("ZvrGetLink st5|5|d5"), "ERR");
  EXPECT_EQ(ask("menu_flags"), "M 0 1");
  // Covers all requests since the last clear: neither the short id nor the refused ones sent a
  // page to the application.
  EXPECT_TRUE(app.texts().empty());

  log = tell_logged("test_cmd one two");
  EXPECT_TRUE(zvtest::contains(log, "TEST_CMD: [test_cmd] [one two]\n")) << log;
  log = tell_logged("test_cmd2 x");
  EXPECT_TRUE(zvtest::contains(log, "TEST_CMD2: [test_cmd2] [x]\n")) << log;
  app.clear();
  log = tell_logged("whereareyou");
  EXPECT_TRUE(app.wait_text("[p.example] fendo_http_port 0 bob"));
  log = tell_logged("nonsense 1");
  EXPECT_TRUE(zvtest::contains(log, "Unknown URPC command: nonsense [1] (0:get_object_data_by_id)")) << log;
}

}  // namespace
