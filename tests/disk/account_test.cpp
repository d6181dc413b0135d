/*
 * Checks how an account is built from command-line arguments, how its folder is found, and how its
 * small files are read, written and replaced. The tests work on files below a temporary home, and
 * the fixture spells out the expected folder itself, so account_path() is checked against a
 * separate text. Several tests also set process-wide values, such as the fallback folder, the
 * RG_Set() settings and the stop flag. These outlive an account object, so tests reset or
 * overwrite them, and a value that is read once depends on what ran earlier in the process.
 */
#include "account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "config.h"
#include "credentials.h"
#include "platform/clock.h"
#include "support/temp_home.h"

namespace {

struct AccountTest : ::testing::Test {
  zvtest::TempHome home;
  // The fallback folder belongs to the process and not to an account; left set, it would give
  // later tests a sync folder they did not ask for.
  void TearDown() override { set_fallback_sync_dir(std::nullopt); }
  std::string dir(const std::string& login, const std::string& host) {
    return home.root() + "/home/.config/Zelvan/Desktop/3.0/" + login + "@" + host;
  }
};

// The counts include the program name, so three arguments lack the password and give no account.
// The command is optional; the array named five holds six entries, and 6 is passed.
TEST_F(AccountTest, FromArgs) {
  const char* three[] = {"Fendo", "s", "l"};
  EXPECT_EQ(account_from_args(3, three), nullptr);
  const char* four[] = {"Fendo", "portal.example:8443", "bob", "pw"};
  auto a = account_from_args(4, four);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->server, "portal.example:8443");
  EXPECT_EQ(a->host, "portal.example");
  EXPECT_EQ(a->password(), "pw");
  EXPECT_FALSE(a->command.has_value());
  const char* five[] = {"Fendo", "portal.example", "bob", "pw", "syncd", "/x"};
  a = account_from_args(6, five);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->host, "portal.example");
  EXPECT_EQ(*a->command, "syncd");
}

TEST_F(AccountTest, ServerTextMayNameItsProtocol) {
  struct Case {
    const char* text;
    bool ok;
    const char* server;
    const char* proto;
  };
  // A protocol is accepted in any letter case and returned in lower case, and one closing slash is
  // dropped. Other protocols, an empty host, a path, a query or a login in the text are refused.
  const Case cases[] = {
      {"portal.example:8443", true, "portal.example:8443", ""},
      {"http://127.0.0.1:8080", true, "127.0.0.1:8080", "http"},
      {"HTTPS://portal.example/", true, "portal.example", "https"},
      {"https://portal.example:8443/", true, "portal.example:8443", "https"},
      {"ftp://portal.example", false, "", ""},
      {"http://", false, "", ""},
      {"http://:8080", false, "", ""},
      {"http://portal.example/desktop_app/", false, "", ""},
      {"http://ann:pw@portal.example", false, "", ""},
      {"http://portal.example?x=1", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The start value "unchanged" shows that success writes both outputs: a text without a
    // protocol must set proto to "" and not leave it alone.
    std::string server = "unchanged", proto = "unchanged", why;
    ASSERT_EQ(split_server_text(c.text, &server, &proto, &why), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(server, c.server);
    EXPECT_EQ(proto, c.proto);
    // The account's folder is named by the host alone.
    EXPECT_EQ(account_path(server, "bob", ""), dir("bob", host_of(c.server)));
  }
}

// Two servers on different ports of one host therefore share an account folder for the same login.
TEST_F(AccountTest, AccountPathNeverHoldsThePort) {
  EXPECT_EQ(account_path("portal.example:8443", "bob", "/.sync"), dir("bob", "portal.example") + "/.sync");
  EXPECT_EQ(account_path("portal.example", "bob", "/.sync"), dir("bob", "portal.example") + "/.sync");
}

TEST_F(AccountTest, LoadSyncFolderRules) {
  struct Case {
    const char* sync_file;  // nullptr: no file
    const char* fallback;   // nullptr: none
    const char* command;
    int result;
    const char* sync_dir;
    const char* slash;
  };
  // The cases fix the order of choice: the .sync file wins over the fallback, and with neither,
  // syncd fails with 2 while an account without a command gets ".tests". Line ends and a closing
  // separator are cut, and sync_dir_slash has backslashes turned into slashes.
  const Case cases[] = {
      {"C:\\Users\\bob\\Drive\\", nullptr, "syncd", 0, "C:\\Users\\bob\\Drive", "C:/Users/bob/Drive"},
      {"/home/bob/Drive/", nullptr, "syncd", 0, "/home/bob/Drive", "/home/bob/Drive"},
      {"/home/bob/Drive\r\n", nullptr, "syncd", 0, "/home/bob/Drive", "/home/bob/Drive"},  // a written line
      {"/home/bob/Drive/\n", nullptr, "syncd", 0, "/home/bob/Drive", "/home/bob/Drive"},
      {nullptr, "/srv/fallback", "syncd", 0, "/srv/fallback", "/srv/fallback"},
      {"/from/file", "/srv/fallback", "syncd", 0, "/from/file", "/from/file"},
      {nullptr, nullptr, "syncd", 2, "", ""},
      {nullptr, nullptr, nullptr, 0, ".tests", ".tests"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A login of its own for each case keeps the .sync file of an earlier case from being found.
    std::string login = "u" + std::to_string(n++);
    if (c.sync_file) {
      ASSERT_EQ(write_account_str("p.example", login, "/.sync", c.sync_file), 0);
    }
    // Set or cleared in every round, so a fallback does not carry over to the next case.
    set_fallback_sync_dir(c.fallback ? std::optional<std::string>(c.fallback) : std::nullopt);
    auto a = account_new("p.example", login, "pw");
    if (c.command) a->command = c.command;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(*a), c.result) << login;
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    if (c.result == 2) {
      EXPECT_NE(out.find("Sync dir is unknown (NULL), command=syncd"), std::string::npos) << out;
      continue;
    }
    EXPECT_EQ(a->sync_dir, c.sync_dir) << login;
    EXPECT_EQ(a->sync_dir_slash, c.slash) << login;
    // The length is that of the trimmed text: the first case gives 18, not the 19 characters in
    // the file.
    EXPECT_EQ(a->sync_dir_len, std::string(c.sync_dir).size());
    EXPECT_EQ(a->cookie_file, dir(login, "p.example") + "/.cookies");
    EXPECT_EQ(zvtest::read_file_text(dir(login, "p.example") + "/.fendo_pid"), std::to_string(getpid()));
  }
}

TEST_F(AccountTest, LoadDriveModeAndUserId) {
  auto a = account_new("p.example", "bob", "pw");
  a->mode = 1;
  a->command = "mount";
  a->mount_point = "/mnt/x";
  testing::internal::CaptureStdout();
  EXPECT_EQ(load(*a), 0);
  EXPECT_EQ(a->user_id.load(), 0);
  EXPECT_TRUE(a->sync_dir_slash.empty());
  // The first load() found no .uid file and left the id at 0; the second one, on the same object,
  // picks up the number written here.
  ASSERT_EQ(write_account_int("p.example", "bob", "/.uid", 4711), 0);
  EXPECT_EQ(load(*a), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(a->user_id.load(), 4711);
}

// A level of 0 is not kept, so the setting is looked up again and 750 is found. A positive level
// stays with the account object, and the later 920 is not seen.
TEST_F(AccountTest, ApiLevelIsReadOnceWhenPositive) {
  auto a = account_new("p.example", "bob", "pw");
  EXPECT_EQ(get_api_level(*a), 0);
  ASSERT_EQ(set_account_setting("p.example", "bob", "API", "750"), 0);
  EXPECT_EQ(get_api_level(*a), 750);
  ASSERT_EQ(set_account_setting("p.example", "bob", "API", "920"), 0);
  EXPECT_EQ(get_api_level(*a), 750);
}

TEST_F(AccountTest, AccountFilesAreReplacedWhole) {
  ASSERT_EQ(write_account_str("p.example", "bob", "/.proto", "https"), 0);
  // The largest 64-bit value, which a signed conversion on the way would spoil.
  ASSERT_EQ(write_account_u64("p.example", "bob", "/.v", 18446744073709551615ULL), 0);
  EXPECT_EQ(read_account_file("p.example", "bob", "/.v"), "18446744073709551615");
  // A missing file reads as empty text, so this call alone does not tell the two apart.
  EXPECT_EQ(read_account_file("p.example", "bob", "/.missing"), "");
  // A write that cannot happen keeps the old file and reports the error.
  std::string d = dir("bob", "p.example");
  // Without write permission on the folder no entry can be created or renamed in it. The old file
  // itself stays writable, so an overwrite in place would succeed and fail the test.
  ASSERT_EQ(chmod(d.c_str(), 0500), 0);
  // Root is not held back by permission bits, so the write would succeed there.
  if (geteuid() != 0) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NE(write_account_str("p.example", "bob", "/.proto", "http"), 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_account_file("p.example", "bob", "/.proto"), "https");
  }
  chmod(d.c_str(), 0700);
}

// The pull and the down-sync rewrite the same account file after every
// pass: writers at once each put a whole text in place, never a mix, and
// every write succeeds. The file is private whatever the umask.
TEST_F(AccountTest, ConcurrentWritersOfOneAccountFileEachReplaceItWhole) {
  // The umask belongs to the whole process. With it cleared, the 0600 expected below has to come
  // from the write itself; it is restored only after all threads are joined.
  const mode_t old_umask = umask(0);
  constexpr int kThreads = 8, kWrites = 100;
  std::vector<std::string> texts;
  // Each text has its own letter and length, 4000 to 4700 bytes, so a mix, a cut text or the tail
  // of a longer one equals none of them.
  for (int t = 0; t < kThreads; ++t) texts.push_back(std::string(4000 + t * 100, static_cast<char>('a' + t)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i)
        if (write_account_str("p.example", "bob", "/folderlist.json", texts[t]) != 0) ++failures;
    });
  for (auto& th : threads) th.join();
  umask(old_umask);
  EXPECT_EQ(failures.load(), 0);
  // Which writer comes last is open, so any one of the whole texts is accepted.
  const std::string got = read_account_file("p.example", "bob", "/folderlist.json");
  EXPECT_NE(std::find(texts.begin(), texts.end(), got), texts.end()) << got.size();
  struct stat sb {};
  ASSERT_EQ(stat(account_path("p.example", "bob", "/folderlist.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  int entries = 0;
  // The prefix match counts the file and any name made by adding to its end, so 1 means that only
  // the file itself is there.
  for (const auto& e : std::filesystem::directory_iterator(dir("bob", "p.example")))
    if (e.path().filename().string().rfind("folderlist.json", 0) == 0) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(AccountTest, HttpsSuffix) {
  struct Case { const char* mode; const char* address; const char* address2; const char* proto; const char* want; };
  // The .proto file decides first: "http" gives no suffix even with an https address, and
  // "unknown" gives "s". Without it, the address counts only if its host is the account's, with
  // address2 used in mode "24"; otherwise the caller's default "d" comes back.
  const Case cases[] = {
      {"", "", "", nullptr, "d"},
      {"", "HTTP://p.example/", "", nullptr, ""},
      {"", "https://p.example/", "", nullptr, "s"},
      {"", "https://other.example/", "", nullptr, "d"},
      {"24", "https://p.example/", "http://p.example/", nullptr, ""},
      {"", "http://p.example/", "", "unknown", "s"},
      {"", "https://p.example/", "", "http", ""},
      {"", "", "", "https", "s"},
  };
  for (const auto& c : cases) {
    RG_Set("mode", c.mode);
    RG_Set("address", c.address);
    RG_Set("address2", c.address2);
    std::string proto = account_path("p.example", "bob", "/.proto");
    // All cases use one account, so the .proto file of the previous case has to go before a case
    // without one.
    unlink(proto.c_str());
    if (c.proto) {
      ASSERT_EQ(write_account_str("p.example", "bob", "/.proto", c.proto), 0);
    }
    EXPECT_EQ(get_https_suffix("p.example", "bob", "d"), c.want) << c.address << " " << (c.proto ? c.proto : "-");
  }
}

TEST_F(AccountTest, MaxVersionRecord) {
  // Starting at 9 shows that a missing record sets all three outputs to 0.
  uint64_t count = 9, t = 9, lspt = 9;
  EXPECT_EQ(load_max_version("p.example", "bob", &count, &t, &lspt), 0u);
  EXPECT_EQ(count + t + lspt, 0u);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(save_max_version("p.example", "bob", 1700000000123ULL, 3), 0);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(load_max_version("p.example", "bob", &count, &t, &lspt), 1700000000123ULL);
  EXPECT_EQ(count, 3u);
  // The time is not among the values passed to save_max_version(), so only a lower bound can be
  // checked.
  EXPECT_GT(t, 1700000000u);
  EXPECT_EQ(lspt, 0u);
}

TEST_F(AccountTest, ProcessFlags) {
  // The quotes are part of the stored value; the quoted text must count as true as well.
  RG_Set("sync_pause", "\"true\"");
  EXPECT_EQ(read_sync_pause(), 1);
  EXPECT_EQ(is_sync_paused(), 1);
  RG_Set("sync_pause", "false");
  EXPECT_EQ(read_sync_pause(), 0);
  // This first call fixes the port for the process, so the 30000 set next has no effect. The test
  // relies on no earlier call having fixed another port.
  EXPECT_EQ(get_ipc_port(), 20141);
  RG_Set("ipc_port", "30000");
  EXPECT_EQ(get_ipc_port(), 20141);  // read once
  // Returns the previous state, hence 0 and then 1; setting it also raises the stop request
  // checked below.
  EXPECT_EQ(set_shutting_down(1), 0);
  EXPECT_EQ(set_shutting_down(1), 1);
  EXPECT_TRUE(zv::stop_requested());
  set_shutting_down(0);
  // Clearing the shutdown flag is followed by a reset of the stop request, so that later tests in
  // this process do not start with a stop pending.
  zv::reset_stop_for_tests();
  EXPECT_EQ(get_scan_generation(), 1u);
}

}  // namespace
