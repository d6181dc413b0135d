/*
 * Checks the text list of top-level folders built from the files database, and the cached file
 * that holds it. Tests fill the database with records, mark paths as ignored through a separate
 * SQLite connection, then compare the text exactly. Each entry holds a path and two flags: the
 * first is true for shared folders and links, the second false for ignored ones.
 */
#include "folderlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config.h"
#include "subscr.h"
#include "support/files_db.h"

namespace {

using zvtest::Part;

struct FolderListTest : zvtest::FilesDbTest {
  sqlite3* ignored = nullptr;

  void SetUp() override {
    FilesDbTest::SetUp();
    account->sync_dir = "/home/bob/Drive";
    InitGidb(*account);
    // The fixture never creates the zvblacklist table itself, so ignore() relies on the setup
    // above having made it in this file.
    ASSERT_EQ(sqlite3_open(account_path("p.example", "bob", "/.zvd_ignored").c_str(), &ignored), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(ignored);
    CloseGidb();
    FilesDbTest::TearDown();
  }
  void ignore(const std::string& path) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(ignored, "INSERT INTO zvblacklist(pathname) VALUES(?)", -1, &st, nullptr),
              SQLITE_OK);
    // The bind is told to copy the text, so the statement does not depend on the caller's string.
    sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  std::string file() { return account_path("p.example", "bob", "/folderlist.json"); }
  // Gives 0 when the file is missing; otherwise a changed number means another file has taken the
  // name.
  ino_t inode() {
    struct stat st {};
    return stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(FolderListTest, ListsLiveTopLevelFoldersOnly) {
  EXPECT_EQ(build_folder_list(*account, env), "[]");
  const Part dir = Part().as_dir();
  put_synced("/Docs", dir.as_shared());
  put_synced("/Docs/Sub", dir);
  put_synced("/Link", dir.as_link());
  put_synced("/Mine", dir);
  put_synced("/Ign", dir);
  put_synced("/it's \"q\"", dir);
  put_synced("/.hidden", dir);
  put_synced("/Gone", dir.as_deleted(6000));
  put_synced("/Moved", dir.as_renamed("/Else"));
  put_synced("/file.txt", Part());
  put("/Half", dir, std::nullopt);
  // The name ends in the first byte of a two-byte UTF-8 character, so it is not valid text and
  // must be left out.
  put_synced("/Cut\xD0", dir);
  ignore("/home/bob/Drive/Ign");
  // Entries come in path order, not in the order they were added, and both kinds of quote are
  // escaped with a backslash.
  EXPECT_EQ(build_folder_list(*account, env),
            "[['/Docs',true,true],['/Ign',false,false],['/Link',true,true],['/Mine',false,true],"
            "['/it\\'s \\\"q\\\"',false,true]]");
}

TEST_F(FolderListTest, FileIsRewrittenOnlyWhenTheListChanges) {
  cache_folder_list(*account, env);
  EXPECT_EQ(zvtest::read_file_text(file()), "[]");
  const ino_t first = inode();
  cache_folder_list(*account, env);
  EXPECT_EQ(inode(), first) << "an unchanged list leaves the file alone";

  put_synced("/Docs", Part().as_dir());
  cache_folder_list(*account, env);
  EXPECT_EQ(zvtest::read_file_text(file()), "[['/Docs',false,true]]");
  EXPECT_NE(inode(), first) << "replaced through a new file";
}

TEST_F(FolderListTest, StopsGrowingPastTheLimit) {
  const std::string long_name(700, 'n');
  // One transaction around the 120 inserts spares a commit for each.
  ASSERT_EQ(db_begin_transaction(env), 0);
  for (int i = 0; i < 120; ++i) put_synced("/" + std::to_string(1000 + i) + long_name, Part().as_dir());
  ASSERT_EQ(db_commit_transaction(env), 0);
  const std::string text = build_folder_list(*account, env);
  const size_t entry = 2 + 5 + long_name.size() + 12;  // ['/nnnn...',false,true]
  EXPECT_GT(text.size(), FOLDER_LIST_LIMIT);
  // The text may pass the limit by about one entry, because an entry is added whole and never cut;
  // the list must still be closed.
  EXPECT_LE(text.size(), FOLDER_LIST_LIMIT + entry + 2);
  EXPECT_EQ(text.back(), ']');
}

}  // namespace
