/*
 * Checks the lookup of a file's version by modification time and the appending of sync log lines,
 * against a real SQLite file in a temporary home. The fixture holds two connections to one
 * database: the one InitGverdb opens for the code under test, and a raw one through which tests
 * insert rows or drop the table. Lookups therefore see what the raw connection wrote. The sync log
 * test reads the resulting text file back instead.
 */
#include "history.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sqlite3.h>

#include "account.h"
#include "config.h"
#include "platform/paths.h"
#include "support/temp_home.h"

namespace {

struct HistoryTest : ::testing::Test {
  zvtest::TempHome home;
  std::unique_ptr<Account> account = account_new("p.example", "bob", "pw");

  // The order matters: the account folder must exist before a database file can be created in it,
  // and InitGverdb runs before any insert because nothing here creates the zvversions table.
  void SetUp() override {
    account->sync_dir = home.path("Drive");
    const std::string file = account_path("p.example", "bob", "/.zvd_versions");
    ASSERT_EQ(zv::make_dirs(file.substr(0, file.rfind('/'))), 0);
    InitGverdb(*account);
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(raw);
    CloseGverdb();
  }
  // Versions and times are bound as signed 64-bit values, SQLite's only integer type.
  // SQLITE_TRANSIENT makes SQLite copy the texts.
  void row(const char* id, uint64_t version, uint64_t modtime, const std::string& path, const char* etag) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO zvversions(id, version, modtime, pathname, etag) VALUES(?,?,?,?,?)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, static_cast<int64_t>(version));
    sqlite3_bind_int64(st, 3, static_cast<int64_t>(modtime));
    sqlite3_bind_text(st, 4, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, etag, -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  // Starts null so that TearDown, which runs even when an assertion in SetUp fails, closes
  // nothing: sqlite3_close accepts null.
  sqlite3* raw = nullptr;
};

TEST_F(HistoryTest, VersionByModificationTime) {
  // Rows hold the full local path, while the table below passes paths relative to sync_dir.
  const std::string f = account->sync_dir + "/docs/a.txt";
  row("fl|1|2|a", 5000, 100, f, "etag-old");
  row("fl|1|2|a", 7000, 99, f, "etag-new");
  row("fl|1|2|b", 300000, 1, account->sync_dir + "/b.txt", "etag-b");
  row("fl|9|9|c", 8000, 50, account->sync_dir + "/it's.txt", "quoted");
  row("fl|9|9|d", 9000, 60, account->sync_dir + "/short.txt", "short");

  const struct {
    const char* name;
    const char* path;
    const char* id;
    uint64_t modtime;
    uint64_t version;
    const char* id_out;
    const char* etag_out;
  } cases[] = {
      {"the newest of the time and one second before", nullptr, "fl|1|2|a", 100, 7000, "-", "etag-new"},
      {"one second earlier is found", nullptr, "fl|1|2|a", 51, 0, "-", "-"},
      {"version = time x 1000", nullptr, "fl|1|2|b", 300, 300000, "-", "etag-b"},
      {"short id: the path counts, the id comes back", "/docs/a.txt", "fl|1", 100, 7000, "fl|1|2|a", "etag-new"},
      {"an apostrophe is a value like any other", "/it's.txt", nullptr, 51, 8000, "fl|9|9|c", "quoted"},
      {"an etag of 5 characters is not handed back", "/short.txt", nullptr, 60, 9000, "fl|9|9|d", "-"},
      {"nothing known", "/none.txt", nullptr, 100, 0, "-", "-"},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a "-" afterwards shows that the call left the output alone.
    std::string id_out = "-", etag_out = "-";
    // The extra 999 ms must be cut off, not rounded: 100999 ms counts as second 100, which matches
    // the rows at 100 and 99 and gives 7000. Rounded up to 101 it would miss the row at 99 and
    // give 5000.
    EXPECT_EQ(GetVersionByModTimeMs(*account, c.path, c.id, c.modtime * 1000 + 999, &id_out, &etag_out), c.version)
        << c.name;
    EXPECT_EQ(id_out, c.id_out) << c.name;
    EXPECT_EQ(etag_out, c.etag_out) << c.name;
  }
  std::string id_out = "-";
  // A full path works too, and a null etag output is allowed. Second 101 reaches back to 100 but
  // not to 99, hence the lower version.
  EXPECT_EQ(GetVersionByModTime(*account, f.c_str(), nullptr, 101, &id_out, nullptr), 5000u);
}

TEST_F(HistoryTest, FailuresReadAsNoVersion) {
  // Dropped through the raw connection, so the lookup's own query fails. The result is the same 0
  // as for no match; only the message on stdout tells them apart.
  sqlite3_exec(raw, "DROP TABLE zvversions", nullptr, nullptr, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetVersionByModTime(*account, "/x", "fl|1|2|3", 1, nullptr, nullptr), 0u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("SQL gvbmt error: no such table: zvversions"),
            std::string::npos);
}

TEST_F(HistoryTest, SyncLogAppends) {
  const std::string file = account_path("p.example", "bob", "/.zvd_sync_log");
  // The line puts the version before the id, unlike the arguments, and the path comes last with
  // its space unquoted.
  EXPECT_EQ(sync_log(*account, "fl|1", 5, "/a b.txt"), 0);
  EXPECT_EQ(sync_log(*account, "fl|2", 6, "/c"), 0);
  EXPECT_EQ(zvtest::read_file_text(file), "5 fl|1 /a b.txt\n6 fl|2 /c\n");
  // Moved away or deleted between two lines: the next line starts a new log
  // at the path.
  ASSERT_EQ(std::rename(file.c_str(), (file + ".old").c_str()), 0);
  EXPECT_EQ(sync_log(*account, "fl|3", 7, "/d"), 0);
  EXPECT_EQ(zvtest::read_file_text(file), "7 fl|3 /d\n");
  EXPECT_EQ(zvtest::read_file_text(file + ".old"), "5 fl|1 /a b.txt\n6 fl|2 /c\n");
  ASSERT_EQ(std::remove(file.c_str()), 0);
  EXPECT_EQ(sync_log(*account, "fl|4", 8, "/e"), 0);
  EXPECT_EQ(zvtest::read_file_text(file), "8 fl|4 /e\n");
  auto other = account_new("p.example", "nobody", "pw");  // no account folder
  EXPECT_EQ(sync_log(*other, "fl|1", 5, "/a"), 2);
}

}  // namespace
