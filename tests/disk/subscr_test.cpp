/*
 * Checks two path lists kept in SQLite for an account: the ignored paths and the subscriptions.
 * InitGidb sets up the connection the tested functions use, while the fixture holds a second one
 * to the ignore list's file, to add rows or drop the table behind their back. Subscriptions are
 * written and read through the tested functions alone.
 */
#include "subscr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "account.h"
#include "config.h"
#include "platform/paths.h"
#include "support/temp_home.h"

namespace {

struct SubscrTest : ::testing::Test {
  zvtest::TempHome home;
  std::unique_ptr<Account> account = account_new("p.example", "bob", "pw");

  void SetUp() override {
    account->sync_dir = "/home/bob/Drive";
    const std::string file = account_path("p.example", "bob", "/.zvd_ignored");
    ASSERT_EQ(zv::make_dirs(file.substr(0, file.rfind('/'))), 0);
    InitGidb(*account);
    // Opened after InitGidb, because ignore() inserts into zvblacklist without creating it.
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(raw);
    CloseGidb();
  }
  void ignore(const std::string& path) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO zvblacklist(pathname) VALUES(?)", -1, &st, nullptr), SQLITE_OK);
    // Binding lets a path with a quote, such as "it's", go in unescaped.
    sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  std::vector<std::string> subscriptions() {
    std::vector<std::string> out;
    EXPECT_EQ(ForEachElasticSubscription(
                  *account,
                  [](void* p, int, char** v, char**) {
                    static_cast<std::vector<std::string>*>(p)->push_back(v[0]);
                    return 0;
                  },
                  &out),
              0);
    // Sorted so that the expected lists do not depend on the order of the rows.
    std::sort(out.begin(), out.end());
    return out;
  }
  sqlite3* raw = nullptr;
};

TEST_F(SubscrTest, IgnoreList) {
  ignore("/home/bob/Drive/Private");
  ignore("/home/bob/Drive/it's");
  const struct {
    const char* path;
    bool ignored;
  } cases[] = {
      {"/home/bob/Drive/Private", true},
      {"/home/bob/Drive/Private/a.txt", true},
      {"/home/bob/Drive/Private/sub/deeper/b.txt", true},
      {"/home/bob/Drive/Privately/a.txt", false},
      {"/home/bob/Drive/Public/a.txt", false},
      {"/home/bob/Drive/it's/x", true},
      {"", false},
  };
  // A listed folder covers everything below it, but by whole path components: "Privately" merely
  // begins with "Private" and is not ignored.
  for (const auto& c : cases) EXPECT_EQ(utf8_IsBlacklisted(*account, c.path), c.ignored) << c.path;
  EXPECT_TRUE(utf8_IsBlacklisted1(*account, "/home/bob/Drive/Private/a.txt"));  // the parent
  // The parent here is Private/sub, which has no row of its own; this variant does not climb on to
  // Private as the full lookup does.
  EXPECT_FALSE(utf8_IsBlacklisted1(*account, "/home/bob/Drive/Private/sub/b.txt"));
  // The synchronised folder itself is never looked up.
  ignore("/home/bob/Drive");
  EXPECT_FALSE(utf8_IsBlacklisted(*account, "/home/bob/Drive"));
}

TEST_F(SubscrTest, QueryErrorIsLoggedAndLeavesThePathAlone) {
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE zvblacklist", nullptr, nullptr, nullptr), SQLITE_OK);
  testing::internal::CaptureStdout();
  // A failed lookup answers true, so a path whose state is unknown counts as ignored.
  EXPECT_TRUE(utf8_IsBlacklisted(*account, "/home/bob/Drive/a.txt"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR"), std::string::npos);
  EXPECT_NE(out.find("SQL error: no such table: zvblacklist"), std::string::npos) << out;
}

TEST_F(SubscrTest, KeepLocalSubscriptions) {
  EXPECT_TRUE(subscriptions().empty()) << "made on first use";
  EXPECT_EQ(AddElasticSubscription(*account, "/a"), 0);
  EXPECT_EQ(AddElasticSubscription(*account, "/a/b"), 0);
  EXPECT_EQ(AddElasticSubscription(*account, "/a/b/c"), 0);
  // Adding a path twice succeeds and leaves a single row.
  EXPECT_EQ(AddElasticSubscription(*account, "/a/b/c"), 0);
  EXPECT_EQ(AddElasticSubscription(*account, "/z"), 0);
  EXPECT_EQ(subscriptions(), (std::vector<std::string>{"/a", "/a/b", "/a/b/c", "/z"}));
  EXPECT_EQ(DeleteElasticSubscription(*account, "/a/b/c"), 0);
  // Deleting /a/b/c took its ancestors /a and /a/b with it; only the unrelated /z remains.
  EXPECT_EQ(subscriptions(), std::vector<std::string>{"/z"});
  EXPECT_EQ(DeleteElasticSubscription(*account, "/never"), 0);

  testing::internal::CaptureStdout();
  // A nonzero return from the callback stops the walk with SQLITE_ABORT. This needs at least one
  // row, which /z provides.
  EXPECT_EQ(ForEachElasticSubscription(
                *account, [](void*, int, char**, char**) { return 1; }, nullptr),
            SQLITE_ABORT);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("SQL elk error"), std::string::npos);
}

}  // namespace
