/*
 * Checks the exact datagrams the notify functions send to the desktop app, and their effect on the
 * error count, the list state and the file manager. The fixture puts a UDP recorder in the app's
 * place, a clock the tests can move under the throttle, and a sink under the file manager refresh.
 * Tests hand an action to sent_by and compare the texts it returns. The error count, the list
 * state, the throttle and the clock outlive a single test, so tests compare differences or start a
 * list, which sets the count to zero.
 */
#include "notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>

#include "encoding.h"
#include "path_rules.h"
#include "postponed.h"
#include "shell.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"

namespace {

constexpr const char* S = "p.example";

// Moves only when a test adds to it, so the throttle can be checked to the exact unit without
// sleeping. It is not set back between tests.
std::atomic<uint64_t> g_now{1000000};
uint64_t fake_clock() { return g_now.load(); }

struct NotifyTest : ::testing::Test {
  zvtest::TempHome home;
  zvtest::UdpRecorder app;
  std::vector<ShellChange> shell;
  std::mutex shell_mutex;

  void SetUp() override {
    ASSERT_TRUE(app.ok());
    // Has to happen before the first notice, as this makes the recorder the receiver.
    app.become_desktop_app();
    set_notify_clock(fake_clock);
    // The sink captures the fixture, so TearDown removes it before the fixture is destroyed.
    set_shell_notify_sink([this](const ShellChange& c) {
      std::lock_guard<std::mutex> lock(shell_mutex);
      shell.push_back(c);
    });
  }
  void TearDown() override {
    set_shell_notify_sink({});
    set_notify_clock(nullptr);
  }

  // Payloads of what the action sent, in order, as "name payload" (the
  // source is checked on the way). A marker sent afterwards shows that
  // nothing else is still on its way.
  std::vector<std::string> sent_by(const std::function<void()>& action) {
    app.clear();
    testing::internal::CaptureStdout();
    action();
    // The marker closes the batch: once it has arrived, the loop below takes what came before it.
    // This is how a test can expect an empty list without waiting for a timeout.
    Notify(S, "marker", "end");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(app.wait_text("[p.example] marker end"));
    std::vector<std::string> out;
    for (const auto& text : app.texts()) {
      zvtest::Notice n = zvtest::parse_notice(text);
      EXPECT_EQ(n.source, S) << text;
      if (n.name == "marker") break;
      out.push_back(n.name + " " + n.payload);
    }
    return out;
  }
};

using Texts = std::vector<std::string>;

TEST_F(NotifyTest, BuildersSendExactDatagrams) {
  struct Case {
    const char* what;
    std::function<void()> action;
    Texts expected;
  };
  // The rows fix the field order and the escaping. In the file forms a double quote becomes a
  // backtick, a backslash is doubled and a single quote gets a backslash; the directory rename
  // leaves its backslash alone. Values are derived too: progress 2.6 is sent as 3, and a list
  // start with 2, 3, 100 and 200 sends the sums 5 and 300 before the two counts 2 and 3.
  const Case cases[] = {
      {"notify", [] { Notify(S, "fendo_port", "20142"); }, {"fendo_port 20142"}},
      {"disk", [] { NotifyDisk(S, "Synchronised"); }, {"disk Synchronised"}},
      {"file", [] { NotifyFile(S, "disk_file_stop", 'R', "/a/b.txt", 7, "x"); }, {"disk_file_stop R 7 \"/a/b.txt\" x"}},
      {"file escaping", [] { NotifyFileStop(S, 'L', "/q\"uo\\te's", 1, ""); },
       {"disk_file_stop L 1 \"/q`uo\\\\te\\'s\" "}},
      {"file start", [] { NotifyFileStart(S, 'R', "/dir/sub/f.txt", 18446744073709551615ULL, ""); },
       {"disk_file_start R 18446744073709551615 \"/dir/sub/f.txt\" ", "disk f.txt"}},
      {"progress", [] { NotifyProgress(S, "/p q", 1024, 2.6, 4096, 8192); }, {"disk_progress 1024 3 4096 8192 /p q"}},
      {"file rename", [] { NotifyFileRename(S, "/new", "/old", "x", 1); }, {"disk_file_rename N 1 \"/new\" \"/old\" x"}},
      {"dir rename", [] { NotifyDirRename(S, "/n\\a", "/o\"b", "", 0, ""); },
       {"disk_dir_rename N 0 \"/n\\a\" \"/o`b\" "}},
      {"dir create", [] { NotifyDirCreate(S, "/d", "e", 4, ""); }, {"disk_dir_create S 4 \"/d\" e"}},
      {"dir delete", [] { NotifyDirDelete(S, "/d", "", 1); }, {"disk_dir_delete D 1 \"/d\" "}},
      {"dir delete unflagged", [] { NotifyDirDelete(S, "/d", "y", 0); }, {"disk_dir_delete X 0 \"/d\" y"}},
      {"file delete", [] { NotifyFileDelete(S, 'E', "/f", "x", 1); }, {"disk_file_delete E 1 \"/f\" x"}},
      {"launch", [] { NotifyLaunchApp(S, 'S', "/f"); }, {"disk_launch_app S 0 \"/f\" "}},
      {"plink start", [] { NotifyPlinkStart(S, "/f"); }, {"disk_plink_start S 0 \"/f\" "}},
      {"plink stop", [] { NotifyPlinkStop(S, "/f", "https://h/?a='b'"); },
       {"disk_plink_stop S 0 \"/f\" https://h/?a=\\'b\\'"}},
      {"plink stop no link", [] { NotifyPlinkStop(S, "/f", ""); }, {"disk_plink_stop S 0 \"/f\" "}},
      {"lock start", [] { NotifyLockStart(S, "/f"); }, {"disk_lock_start S 0 \"/f\" "}},
      {"list start", [] { NotifyListStart(S, 2, 3, 100, 200); }, {"disk_list_start 5 300 2 3"}},
      {"snapshot", [] { NotifySnapshotStart(S); NotifySnapshotStop(S); },
       {"disk_snapshot_start ", "disk_snapshot_stop "}},
  };
  for (const auto& c : cases) EXPECT_EQ(sent_by(c.action), c.expected) << c.what;
  // None of the rows gives a local path, so the file manager must not be told anything.
  EXPECT_TRUE(shell.empty());
}

TEST_F(NotifyTest, ErrorFormsCarryValidJsonAndUnescapedPaths) {
  // The length 9 takes in the terminating zero byte after the eight characters, so the JSON text
  // has to cope with a quote, a backslash, control characters, a zero and a byte that is not valid
  // UTF-8.
  const std::string nasty = std::string("a\"b\\c\n\x01\xff", 9);
  const nlohmann::json json = {{"path", nasty}, {"code", 5}};
  // The message is escaped first and encoded after that, so the expected value is built from the
  // text with its backslashes already in place.
  const std::string encoded = base64_encode("it\\'s \\\"bad\\\"");
  const int before = get_error_count();
  struct Case {
    std::function<void()> action;
    std::string head;  // everything before the JSON text
    int counted;
  };
  const Case cases[] = {
      {[&] { NotifyDirCreateError(S, "C:\\dir\\a\"b", json, 5, "it's \"bad\""); },
       "disk_dir_create_error E 5 \"C:\\dir\\a`b\" \"" + encoded + "\" ", 1},
      {[&] { NotifyDirRenameError(S, "/n\\x", "/o", json, 2, "it's \"bad\""); },
       "disk_dir_rename_error E 2 \"/n\\x\" \"/o\" \"" + encoded + "\" ", 1},
      {[&] { NotifyFileRenameError(S, "/n", "/o", json, 3, "it's \"bad\""); },
       "disk_file_rename_error E 3 \"/n\" \"/o\" \"" + encoded + "\" ", 1},
      {[&] { NotifyFileDeleteError(S, "/d\\e", json, 4, "it's \"bad\""); },
       "disk_file_delete_error E 4 \"/d\\e\" \"" + encoded + "\" ", 1},
      {[&] { NotifyConflict(S, "/c", json, "it's \"bad\""); }, "disk_conflict E \"/c\" \"" + encoded + "\" ", 1},
  };
  int counted = 0;
  for (const auto& c : cases) {
    Texts got = sent_by(c.action);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].compare(0, c.head.size(), c.head), 0) << got[0];
    // Everything after the head must be one JSON value, as parse throws on trailing text.
    nlohmann::json back = nlohmann::json::parse(got[0].substr(c.head.size()));
    // The invalid byte FF comes back as the three-byte replacement character, which turns the 9
    // bytes into 11; the rest is unchanged.
    EXPECT_EQ(back["path"], std::string("a\"b\\c\n\x01\xEF\xBF\xBD", 11));
    EXPECT_EQ(back["code"], 5);
    counted += c.counted;
  }
  EXPECT_EQ(get_error_count() - before, counted);
}

TEST_F(NotifyTest, ErrorUpdateBranches) {
  struct Case {
    bool folder;
    const char* new_path;
    Texts expected;
    bool impossible;
  };
  const std::string enc = base64_encode("boom");
  // The new path picks the form: without one a plain file error with the given code 3 is sent,
  // with one a rename error with code 1 and an empty JSON object. A folder without a new path is
  // reported on standard error as impossible, but the notice still goes out and is counted.
  const Case cases[] = {
      {true, "", {"disk_file_error R 3 \"/p\" boom"}, true},
      {true, "/n", {"disk_dir_rename_error E 1 \"/p\" \"/n\" \"" + enc + "\" {}"}, false},
      {false, "", {"disk_file_error R 3 \"/p\" boom"}, false},
      {false, "/n", {"disk_file_rename_error E 1 \"/p\" \"/n\" \"" + enc + "\" {}"}, false},
  };
  for (const auto& c : cases) {
    const int before = get_error_count();
    testing::internal::CaptureStderr();
    Texts got = sent_by([&] { NotifyErrorUpdate(S, 'R', "/p", 3, "boom", "", c.folder, c.new_path); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(get_error_count() - before, 1);
    EXPECT_EQ(err.find("Impossible state (R) /p") != std::string::npos, c.impossible) << err;
  }
}

TEST_F(NotifyTest, ListBracketsCarryTheErrorCount) {
  const int count = get_error_count();
  EXPECT_EQ(sent_by([] { NotifyListStop(S); }), Texts{"disk_list_stop " + std::to_string(count)});
  EXPECT_FALSE(is_list_started());
  // No list is open, so the stop has nothing to announce.
  EXPECT_TRUE(sent_by([] { NotifyStop(S); }).empty());

  Texts got = sent_by([] {
    // Starting a list sets the error count to zero: the stop below reports 2, the lock and the
    // link error, whatever was counted earlier.
    NotifyListStart(S, 0, 0, 0, 0);
    NotifyLockError(S, "/l", "locked");
    NotifyPlinkError(S, "/k", "it's");
    NotifyListStop(S);
  });
  EXPECT_EQ(got, (Texts{"disk_list_start 0 0 0 0", "disk_lock_error S 0 \"/l\" locked",
                        "disk_plink_error S 0 \"/k\" it\\'s", "disk_list_stop 2"}));

  got = sent_by([] {
    NotifyListStart(S, 1, 1, 1, 1);
    EXPECT_TRUE(is_list_started());
    NotifyDirCreateError(S, "/d", nlohmann::json::object(), 1, "e");
    // The first call closes the open list with its count of 1 and then sends the stop; the second
    // finds nothing open and sends nothing.
    NotifyStop(S);
    NotifyStop(S);
  });
  EXPECT_EQ(got, (Texts{"disk_list_start 2 2 1 1", "disk_dir_create_error E 1 \"/d\" \"ZQ==\" {}",
                        "disk_list_stop 1", "disk_stop "}));
  EXPECT_EQ(get_error_count(), 0);
  EXPECT_FALSE(is_list_started());
}

TEST_F(NotifyTest, AccessDeniedIsSentOnceAnHour) {
  const std::string denied = "local_access_denied: it's held";
  const std::string extra = escape_quotes(denied);
  const std::string a = "/t/a.txt";
  int before = get_error_count();
  // Five errors, four notices: only the repeat with the same path and the access-denied text is
  // held back. Another path has its own entry, and other error texts are not throttled.
  Texts got = sent_by([&] {
    NotifyFileError(S, 'R', a, 1, denied, "");
    NotifyFileError(S, 'R', a, 1, denied, "");
    NotifyFileError(S, 'R', "/t/b.txt", 1, denied, "");
    NotifyFileError(S, 'R', a, 1, "plain error", "");
    NotifyFileError(S, 'R', a, 1, "plain error", "");
  });
  EXPECT_EQ(got, (Texts{"disk_file_error R 1 \"/t/a.txt\" " + extra, "disk_file_error R 1 \"/t/b.txt\" " + extra,
                        "disk_file_error R 1 \"/t/a.txt\" plain error",
                        "disk_file_error R 1 \"/t/a.txt\" plain error"}));
  EXPECT_EQ(get_error_count() - before, 5);  // suppressed notices still count

  // One unit before the interval ends the notice is still held back; at exactly the full interval
  // it is sent again.
  g_now += NOTIFY_ACCESS_DENIED_INTERVAL - 1;
  EXPECT_TRUE(sent_by([&] { NotifyFileError(S, 'R', a, 1, denied, ""); }).empty());
  g_now += 1;
  EXPECT_EQ(sent_by([&] { NotifyFileError(S, 'R', a, 1, denied, ""); }).size(), 1u);

  // The delete errors share the throttle and count only what they send.
  before = get_error_count();
  got = sent_by([&] {
    NotifyFileDeleteError(S, "/t/c", nlohmann::json::object(), 5, denied);
    NotifyFileDeleteError(S, "/t/c", nlohmann::json::object(), 5, denied);
    NotifyDirDeleteError(S, "/t/d", nlohmann::json::object(), 5, denied);
    NotifyDirDeleteError(S, "/t/d", nlohmann::json::object(), 5, denied);
  });
  // Four calls give two notices, one for each path, and the count rises by two, unlike the file
  // errors above, where held-back ones count as well.
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(get_error_count() - before, 2);
}

TEST_F(NotifyTest, AccessDeniedEntriesExpire) {
  const std::string denied = "local_access_denied";
  sent_by([&] {
    for (int i = 0; i < 50; ++i) NotifyFileError(S, 'R', "/e/" + std::to_string(i), 0, denied, "");
  });
  // At least 50, because entries from earlier tests may still be in the table.
  EXPECT_GE(notify_throttle_size(), 50u);
  g_now += 2 * NOTIFY_ACCESS_DENIED_INTERVAL;
  // Expired entries are dropped when a new notice comes in, so after this call the table holds
  // only the entry just made.
  EXPECT_EQ(sent_by([&] { NotifyFileError(S, 'R', "/e/0", 0, denied, ""); }).size(), 1u);
  EXPECT_EQ(notify_throttle_size(), 1u);
}

TEST_F(NotifyTest, FileErrorRefreshesTheFileManager) {
  const std::string excluded = "/home/u/Drive/a*b.txt";
  // The name with "*" must really be excluded, or the call using it below would test the ordinary
  // case.
  ASSERT_TRUE(is_excluded(excluded.c_str(), 920));
  sent_by([&] {
    NotifyFileError(S, 'R', "/a.txt", 0, "aborted", "/home/u/Drive/a.txt");
    NotifyFileError(S, 'R', "/a.txt", 0, "", "");
    NotifyFileError(S, 'R', "/a.txt", 0, "failed", "/home/u/Drive/a.txt");
    NotifyFileError(S, 'R', "/a*b.txt", 0, "failed", excluded);
    NotifyDirRename(S, "/n", "/o", "", 0, "/home/u/Drive/n");
    NotifyDirCreate(S, "/c", "", 0, "/home/u/Drive/c");
  });
  // Six calls lead to four changes, so two of them leave the file manager alone. The size is
  // asserted first because the loop indexes the list.
  ASSERT_EQ(shell.size(), 4u);
  const struct {
    const char* folder;
    char letter;
    int code;
  } expected[] = {{"\\home\\u\\Drive", 'E', 14}, {"\\home\\u\\Drive", 'I', 14}, {"\\home\\u\\Drive", 'S', 16},
                  {"\\home\\u\\Drive", 'S', 15}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(shell[i].folder, expected[i].folder);
    EXPECT_EQ(shell[i].letter, expected[i].letter);
    EXPECT_EQ(shell[i].code, expected[i].code);
  }
}

TEST_F(NotifyTest, SkipSendsSkipStartAndError) {
  const int before = get_error_count();
  // One skip sends four notices in a fixed order, skip, start, file name and error, and adds one
  // to the error count.
  Texts got = sent_by([] { NotifyFileSkip(S, 'R', "/s/big.iso", 9, "too_big"); });
  EXPECT_EQ(got, (Texts{"disk_file_skip R 9 \"/s/big.iso\" too_big", "disk_file_start R 9 \"/s/big.iso\" too_big",
                        "disk big.iso", "disk_file_error R 9 \"/s/big.iso\" too_big"}));
  EXPECT_EQ(get_error_count() - before, 1);
  ASSERT_EQ(shell.size(), 1u);
  // The call has no local path to give, so the change carries the path of the notice itself.
  EXPECT_EQ(shell[0].path, "/s/big.iso");
}

TEST_F(NotifyTest, GoneForgetsThePostponedOperation) {
  postponed_op_add("/gone/x", "{}");
  EXPECT_EQ(sent_by([] { NotifyGone(S, "/gone/x"); }), Texts{"disk_gone /gone/x"});
  // Zero means there was nothing left to remove: the notice had already dropped the entry added
  // above.
  EXPECT_EQ(postponed_op_remove("/gone/x"), 0u);
}

}  // namespace
