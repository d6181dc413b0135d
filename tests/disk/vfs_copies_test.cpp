// The drive's table of cached copies: what it keeps in the account's
// folder (and reads back, also in the older list's form), how marks follow
// renames, and what it answers to the roads that would replace a copy.
#include "vfs_copies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "support/temp_home.h"

namespace {

constexpr const char* kServer = "p.example";
constexpr const char* kLogin = "bob";

struct VfsCopiesTest : ::testing::Test {
  zvtest::TempHome home;
  void SetUp() override {
    vfs_copies_forget();
    vfs_set_cache_dir(home.path("cache"));
    vfs_copies_load(kServer, kLogin);
  }
  void TearDown() override {
    vfs_copies_forget();
    vfs_set_cache_dir("");
  }
  // The table as the next start of the drive (or a kill) finds it.
  void restart() {
    vfs_copies_forget();
    vfs_copies_load(kServer, kLogin);
  }
  nlohmann::json file() {
    return nlohmann::json::parse(read_account_file(kServer, kLogin, VFS_COPIES_FILE), nullptr, false);
  }
};

TEST_F(VfsCopiesTest, MarksAreInTheAccountsFolderBeforeTheCallReturns) {
  vfs_base base;
  base.version = 1700000000123;
  base.etag = "e1";
  ASSERT_EQ(vfs_copy_mark_unsent("/a.txt", base), 0);
  // A second mark keeps the first base: the bytes build on that one.
  vfs_base later;
  later.version = 1700000000999;
  ASSERT_EQ(vfs_copy_mark_unsent("/a.txt", later), 0);
  vfs_postponed_op op;
  op.operation = VFS_OP_DELETE;
  op.reason = "open for writing";
  op.cache_path = home.path("cache") + "/gone.txt";
  vfs_hold_op("/gone.txt", op);

  // Written whole, readable by the older list's reader too (a plain path).
  const nlohmann::json list = file();
  ASSERT_TRUE(list.is_array()) << list.dump();
  EXPECT_EQ(list[0], "/a.txt");

  restart();
  vfs_base got;
  ASSERT_TRUE(vfs_copy_unsent("/a.txt", &got));
  EXPECT_EQ(got, base);
  const auto held = vfs_held_op("/gone.txt");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->operation, VFS_OP_DELETE);
  EXPECT_EQ(held->cache_path, op.cache_path);
  EXPECT_EQ(vfs_unsent_paths(), std::vector<std::string>{"/a.txt"});
}

TEST_F(VfsCopiesTest, AnOlderListIsReadAsCopiesWithAnUnknownBase) {
  vfs_copies_forget();
  ASSERT_EQ(write_account_str(kServer, kLogin, VFS_COPIES_FILE, R"(["/old.txt", "/dir/b.txt", 7, {"x":1}])"), 0);
  vfs_copies_load(kServer, kLogin);
  vfs_base base;
  ASSERT_TRUE(vfs_copy_unsent("/old.txt", &base));
  EXPECT_FALSE(base.known);
  EXPECT_TRUE(vfs_copy_unsent("/dir/b.txt"));
  EXPECT_EQ(vfs_unsent_paths().size(), 2u);
  // A list that cannot be read is logged and stays as it is until the
  // next mark replaces it.
  vfs_copies_forget();
  ASSERT_EQ(write_account_str(kServer, kLogin, VFS_COPIES_FILE, "{not json"), 0);
  vfs_copies_load(kServer, kLogin);
  EXPECT_TRUE(vfs_unsent_paths().empty());
  EXPECT_EQ(read_account_file(kServer, kLogin, VFS_COPIES_FILE), "{not json");
}

TEST_F(VfsCopiesTest, MarksFollowRenamesOfTheirFolders) {
  ASSERT_EQ(vfs_copy_mark_unsent("/A/x.txt", vfs_base{}), 0);
  ASSERT_EQ(vfs_copy_mark_unsent("/A/sub/y.txt", vfs_base{}), 0);
  ASSERT_EQ(vfs_copy_mark_unsent("/A b/z.txt", vfs_base{}), 0);  // a sibling, not below /A
  vfs_postponed_op below;
  below.operation = VFS_OP_DELETE;
  below.cache_path = home.path("cache") + "/A/sub/y.txt";
  vfs_hold_op("/A/sub/y.txt", below);
  vfs_postponed_op own;
  own.operation = VFS_OP_RENAME;
  own.cache_path = home.path("cache") + "/A";
  own.new_cache_path = home.path("cache") + "/B";
  vfs_hold_op("/A", own);
  vfs_copy_opened("/A/x.txt", 1, true);

  vfs_copies_move("/A", "/B");
  EXPECT_EQ(vfs_unsent_paths(), (std::vector<std::string>{"/A b/z.txt", "/B/sub/y.txt", "/B/x.txt"}));
  EXPECT_EQ(vfs_copy_writers("/B/x.txt"), 1u);
  EXPECT_EQ(vfs_copy_writers("/A/x.txt"), 0u);
  // The rename itself is done; what was held below moved along.
  EXPECT_FALSE(vfs_held_op("/A"));
  EXPECT_FALSE(vfs_held_op("/B"));
  const auto moved = vfs_held_op("/B/sub/y.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->cache_path, home.path("cache") + "/B/sub/y.txt");
  vfs_copy_opened("/B/x.txt", -1, true);

  // What a rename replaced is gone with it.
  ASSERT_EQ(vfs_copy_mark_unsent("/C/t.txt", vfs_base{}), 0);
  vfs_copies_move("/A b/z.txt", "/C/t.txt");
  EXPECT_EQ(vfs_unsent_paths(), (std::vector<std::string>{"/B/sub/y.txt", "/B/x.txt", "/C/t.txt"}));
  restart();
  EXPECT_EQ(vfs_unsent_paths(), (std::vector<std::string>{"/B/sub/y.txt", "/B/x.txt", "/C/t.txt"}));
}

// What the roads that replace, delete or move a copy are told, for the
// copy itself and for a folder that holds it.
TEST_F(VfsCopiesTest, EveryRoadIsToldWhyACopyMustStay) {
  ASSERT_EQ(vfs_copy_mark_unsent("/D/unsent.txt", vfs_base{}), 0);
  vfs_copy_opened("/D b.txt", 1, false);  // sorts between "/D" and "/D/..."
  vfs_copy_opened("/E/written.txt", 1, true);
  vfs_copy_opened("/F/read.txt", 1, false);
  ASSERT_TRUE(vfs_copy_begin_transfer("/G/moving.txt"));
  EXPECT_FALSE(vfs_copy_begin_transfer("/G/moving.txt")) << "one transfer of a copy at a time";
  const struct {
    const char* path;
    bool open_counts;
    const char* why;
  } cases[] = {
      {"/D/unsent.txt", false, "not sent yet"}, {"/D", false, "not sent yet"},        {"/", false, "not sent yet"},
      {"/E/written.txt", false, "open for writing"}, {"/E", false, "open for writing"},
      {"/F/read.txt", false, ""},               {"/F/read.txt", true, "open on the drive"},
      {"/G/moving.txt", false, "transfer running"}, {"/G", false, "transfer running"},
      {"/D/unsent", false, ""},                 {"/Dx", false, ""},                     {"/H", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vfs_copy_keep(c.path, c.open_counts), c.why) << c.path;

  // Sent while an open still writes it: the mark stays, on the new base.
  vfs_copy_opened("/D/unsent.txt", 1, true);
  vfs_base sent;
  sent.version = 5000;
  sent.etag = "e5";
  vfs_copy_sent("/D/unsent.txt", sent, true);
  vfs_base now;
  ASSERT_TRUE(vfs_copy_unsent("/D/unsent.txt", &now));
  EXPECT_EQ(now, sent);
  vfs_copy_opened("/D/unsent.txt", -1, true);
  vfs_copy_sent("/D/unsent.txt", sent, true);
  EXPECT_FALSE(vfs_copy_unsent("/D/unsent.txt"));
  vfs_copy_end_transfer("/G/moving.txt");
  EXPECT_EQ(vfs_copy_keep("/G"), "");
}

}  // namespace
