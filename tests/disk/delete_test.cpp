// delete_local: what goes to the trash, when the echo row is written, and
// what the record says afterwards.
#include "delete.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "download.h"
#include "file_win.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "notify.h"
#include "platform/trash.h"
#include "support/files_db.h"
#include "support/udp_recorder.h"

namespace {

using zvtest::local_actions;
using zvtest::Part;

constexpr uint64_t kOts = 1700000000000;
constexpr uint64_t kVersion = 1700000005000;
constexpr uint64_t kDeleted = 1700000009000;

class DeleteLocalTest : public zvtest::FolderDbTest {
 protected:

  Part part(const std::string& id, bool dir = false) const {
    Part p;
    p.version = kVersion;
    p.ots = kOts;
    p.size = dir ? 0 : 5;
    p.dir = dir;
    p.id = id;
    return p;
  }
  // A synced item that the portal deleted since.
  void deleted_on_portal(const std::string& rel, bool dir) {
    const Part p = part("id" + rel, dir);
    put(rel, p.as_deleted(kDeleted), p);
  }
  // The local copy as the engine placed it.
  void placed(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(zvtest::write_file(local(rel), content));
    ASSERT_EQ(db_to_xattr(*account, env, rel, local(rel)), 0);
  }
  bool notice(const std::string& name, const std::string& part) {
    return app.wait_for([&](const std::vector<zvtest::Datagram>& got) {
      for (const auto& d : got) {
        const auto n = zvtest::parse_notice(d.data);
        if (n.name == name && n.payload.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
};

TEST_F(DeleteLocalTest, FolderGoesWholeOnlyWhenEverythingInsideWasSynced) {
  deleted_on_portal("/done", true);
  deleted_on_portal("/done/a.txt", false);
  placed("/done/a.txt", "12345");
  deleted_on_portal("/busy", true);
  deleted_on_portal("/busy/a.txt", false);
  placed("/busy/a.txt", "12345");
  ASSERT_TRUE(zvtest::write_file(local("/busy/mine.txt"), "not on the portal"));

  EXPECT_EQ(delete_local(*account, env, "/done"), 0);
  EXPECT_FALSE(zvtest::path_exists(local("/done")));
  EXPECT_EQ(zvtest::read_file_text(zv::home_trash_dir() + "/files/done/a.txt"), "12345");
  EXPECT_EQ(get("/done").local().is_deleted, 1);
  EXPECT_EQ(get("/done/a.txt").local().is_deleted, 1) << "the records below follow";
  EXPECT_TRUE(notice("disk_file_delete", "X"));

  EXPECT_EQ(delete_local(*account, env, "/busy"), 0);
  EXPECT_EQ(zvtest::read_file_text(local("/busy/mine.txt")), "not on the portal");
  EXPECT_EQ(get("/busy").local().is_deleted, 0) << "nothing is marked while the folder stays";
  EXPECT_EQ(local_actions("X"), std::vector<std::string>{"X /done"});
}

// The 'X' row says "this removal was ours"; it exists only once the item is
// gone, so a failed or skipped delete never hides a later user delete.
TEST_F(DeleteLocalTest, EchoRowOnlyAfterTheItemIsGone) {
  deleted_on_portal("/kept.txt", false);
  placed("/kept.txt", "12345");
  ASSERT_TRUE(zvtest::write_file(local("/kept.txt"), "edited"));
  EXPECT_EQ(delete_local(*account, env, "/kept.txt"), 0);
  EXPECT_EQ(zvtest::read_file_text(local("/kept.txt")), "edited");

  // A trash that cannot take anything: the file stays, the error comes back.
  deleted_on_portal("/stuck.txt", false);
  placed("/stuck.txt", "12345");
  ASSERT_TRUE(zvtest::write_file(zv::home_trash_dir(), "not a folder"));
  EXPECT_NE(delete_local(*account, env, "/stuck.txt"), 0);
  EXPECT_TRUE(zvtest::path_exists(local("/stuck.txt")));
  EXPECT_EQ(get("/stuck.txt").local().is_deleted, 0);
  EXPECT_TRUE(local_actions("X").empty());

  ASSERT_EQ(utf8_unlink(zv::home_trash_dir().c_str()), 0);
  EXPECT_EQ(delete_local(*account, env, "/stuck.txt"), 0);
  EXPECT_FALSE(zvtest::path_exists(local("/stuck.txt")));
  EXPECT_EQ(local_actions("X"), std::vector<std::string>{"X /stuck.txt"});
}

// The portal listed a newer version of a placed file and deleted it before
// the newer one was fetched: the local copy, of another size, is still the
// engine's and goes, and so does the partial download of the newer version.
// A file of another size that the engine never placed stays.
TEST_F(DeleteLocalTest, PlacedOlderVersionGoesWithItsPartialDownload) {
  const Part synced = part("id/old.txt");
  Part newer = synced.with_version(kVersion + 100);
  newer.size = 9;
  put_synced("/old.txt", synced);
  placed("/old.txt", "12345");
  ASSERT_TRUE(zvtest::write_file(local("/.old.txt." + std::to_string(newer.version) + ".part"), "1234"));
  put("/old.txt", newer.as_deleted(kDeleted), synced);
  EXPECT_EQ(delete_local(*account, env, "/old.txt"), 0);
  EXPECT_FALSE(zvtest::path_exists(local("/old.txt")));
  EXPECT_EQ(zvtest::read_file_text(zv::home_trash_dir() + "/files/old.txt"), "12345");
  EXPECT_FALSE(zvtest::path_exists(local("/.old.txt." + std::to_string(newer.version) + ".part")));
  EXPECT_EQ(get("/old.txt").local().is_deleted, 1);

  // Gone here already: its partial download goes with the record.
  put("/never.txt", newer.with_id("id/never.txt").as_deleted(kDeleted), synced.with_id("id/never.txt"));
  ASSERT_TRUE(zvtest::write_file(local("/.never.txt.1700000005100.part"), "12"));
  EXPECT_EQ(delete_local(*account, env, "/never.txt"), 0);
  EXPECT_FALSE(zvtest::path_exists(local("/.never.txt.1700000005100.part")));

  // Not the engine's copy (no stream, unknown to the versions), older than
  // the deleted version: kept.
  put("/mine.txt", newer.with_id("id/mine.txt").as_deleted(kDeleted), synced.with_id("id/mine.txt"));
  ASSERT_TRUE(zvtest::write_file(local("/mine.txt"), "mine"));
  ASSERT_TRUE(zvtest::set_mtime_ms(local("/mine.txt"), kOts - 60000));
  EXPECT_EQ(delete_local(*account, env, "/mine.txt"), 0);
  EXPECT_EQ(zvtest::read_file_text(local("/mine.txt")), "mine");
  EXPECT_EQ(get("/mine.txt").local().is_deleted, 0);
}

TEST_F(DeleteLocalTest, EchoOfAnOwnRemoteDeleteAndItemsAlreadyGone) {
  // Our own delete on the portal coming back: the record is marked, the
  // disk is not touched.
  deleted_on_portal("/echo.txt", false);
  placed("/echo.txt", "12345");
  uint64_t ev = 0;
  ASSERT_EQ(register_action(now_ms(), "/echo.txt", 0x10200, "ItemIsFile", false, false, kOts, 5, "", "", &ev, "", "", 1,
                            0, "id/echo.txt", "success", "", kVersion, "D", "test"),
            0);
  EXPECT_EQ(delete_local(*account, env, "/echo.txt"), 0);
  EXPECT_TRUE(zvtest::path_exists(local("/echo.txt")));
  EXPECT_EQ(get("/echo.txt").local().is_deleted, 1);

  // Already gone locally: only the record.
  deleted_on_portal("/gone.txt", false);
  EXPECT_EQ(delete_local(*account, env, "/gone.txt"), 0);
  EXPECT_EQ(get("/gone.txt").local().is_deleted, 1);

  // A record without a local side is dropped.
  put("/half.txt", part("h"), std::nullopt);
  EXPECT_EQ(delete_local(*account, env, "/half.txt"), 0);
  EXPECT_FALSE(get("/half.txt").found);
  EXPECT_TRUE(local_actions("X").empty());
}

}  // namespace
