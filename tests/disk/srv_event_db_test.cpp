/*
 * Checks the store of server events: what is offered to it, what a walk counts, and what the
 * down-sync prints. The open database is state shared by the whole process, as rows are offered
 * without a handle, so a test opens it itself and the fixture closes it afterwards. down_sync
 * opens and closes it on its own and reports through standard output, which is why the tests
 * capture that.
 */
#include "srv_event_db.h"

#include <gtest/gtest.h>

#include "account.h"
#include "config.h"
#include "platform/paths.h"
#include "support/temp_home.h"

namespace {

struct SrvEvDbTest : ::testing::Test {
  zvtest::TempHome home;
  std::unique_ptr<Account> account = account_new("p.example", "bob", "pw");

  void SetUp() override {
    // Only the folder is made here, by cutting the path at its last slash; the database file is
    // left to open_ev_db.
    const std::string file = account_path("p.example", "bob", "/.zvd_srv_events.db3");
    ASSERT_EQ(zv::make_dirs(file.substr(0, file.rfind('/'))), 0);
  }
  void TearDown() override { srv_event_db::close_ev_db(); }

  static int offer(const char* path, const char* action = "") {
    uint64_t id = 0;
    return srv_event_db::register_event(1, path, EV_ItemIsFile, "ItemIsFile", false, false, 2, 3, "", "id", 4, &id,
                                        action, "", "P", "get_fs_item_info2");
  }
  // With no callback the walk only counts. A closed database also gives 0, so 0 alone does not
  // prove an empty table.
  static uint64_t rows() { return srv_event_db::for_each_event(nullptr, ev_filter::all, 0, "", nullptr); }
};

TEST_F(SrvEvDbTest, RowsOfferedWhileClosedAreDroppedSilently) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(offer("/a"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(srv_event_db::open_ev_db(*account), 0);
  EXPECT_EQ(rows(), 0u);
}

TEST_F(SrvEvDbTest, DownSyncListsAtMostFiveRowsWithAnAction) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(srv_event_db::down_sync(*account), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ITERATOR res=0, cnt=0"), std::string::npos) << out;
  EXPECT_EQ(offer("/after_close"), 0);  // closed again

  ASSERT_EQ(srv_event_db::open_ev_db(*account), 0);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(offer(("/act" + std::to_string(i)).c_str(), "RENAME_FROM"), 0);
  ASSERT_EQ(offer("/plain"), 0);
  // Seven rows with an action plus /plain. A stored /after_close would make it 9, so this count
  // proves that row was dropped.
  EXPECT_EQ(rows(), 8u);
  srv_event_db::close_ev_db();

  testing::internal::CaptureStdout();
  EXPECT_EQ(srv_event_db::down_sync(*account), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ITERATOR res=0, cnt=5"), std::string::npos) << out;
  EXPECT_NE(out.find("4 5 RENAME_FROM /act4 ***"), std::string::npos) << out;
  // /act0 to /act4 fill the five places, which makes /act5 the first row past the limit.
  EXPECT_EQ(out.find("/act5"), std::string::npos);
  EXPECT_EQ(out.find("/plain"), std::string::npos);
}

TEST_F(SrvEvDbTest, WalkOfAClosedDatabaseFailsAtThePrepare) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(rows(), 0u);
  // 21 is SQLITE_MISUSE, SQLite's code for a prepare without a usable connection.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Prepare err: 21"), std::string::npos);
}

}  // namespace
