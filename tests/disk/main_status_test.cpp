// The sync-status letter of one path, from records stated part by part: one
// row per letter and rule, the order in which later rules win, the folder
// refinement by the first record below it, and the path forms a client
// sends.
#include "vfs_copies.h"
#include "main_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account.h"
#include "main_rpc.h"
#include "support/files_db.h"

namespace {

using zvtest::Part;

// An item in step: equal versions above 1000, the command parameters that
// the snapshot stores with every item.
const Part kSynced = Part{}.with_version(5000).with_cmd_params("id=1");

struct Case {
  const char* name;
  std::optional<Part> remote;
  std::optional<Part> local;
  char want;
  int mode = 0;
  bool cached = false;
};

struct StatusLetterTest : zvtest::FolderDbTest {
  std::set<std::string> cached;

  void SetUp() override {
    FolderDbTest::SetUp();
    vfs_drive_hooks drive;
    drive.is_cached = [this](const std::string& path) { return cached.count(path) != 0; };
    vfs_set_drive(drive);
  }
  void TearDown() override {
    vfs_clear_drive();
    FolderDbTest::TearDown();
  }

  char letter(const std::string& arg, int mode = 0) {
    account->mode = static_cast<uint8_t>(mode);
    char c = 0;
    zvtest::captured_stdout([&] { c = file_sync_status_letter(*account, env, arg); });
    return c;
  }
};

TEST_F(StatusLetterTest, OneRowPerLetterAndRule) {
  const Part shared = kSynced.as_shared();
  const std::vector<Case> cases = {
      {"in step", kSynced, kSynced, 'S'},
      {"in step, shared", shared, shared, 'Z'},
      {"in step, a link", kSynced.as_link(), kSynced.as_link(), 'Z'},
      {"versions differ", kSynced.with_version(5001), kSynced, 'T'},
      {"versions differ, shared", shared.with_version(5001), shared, 'F'},
      {"both at 1000", kSynced.with_version(1000), kSynced.with_version(1000), 'T'},
      {"both at 1000, shared", shared.with_version(1000), shared.with_version(1000), 'F'},
      {"both at 1001", kSynced.with_version(1001), kSynced.with_version(1001), 'S'},
      {"remote renamed", kSynced.with_version(1001).as_renamed("/x"), kSynced.with_version(1001), 'T'},
      {"remote deleted", kSynced.as_deleted(6000), kSynced, 'T'},
      {"locked", kSynced.as_locked(1700000000), kSynced, 'B'},
      {"locked, not in step", kSynced.as_locked(1700000000).with_version(7000), kSynced, 'B'},
      {"read-only", kSynced.with_perms("R"), kSynced, 'E'},
      {"read-only, shared", shared.with_perms("R"), shared, 'Y'},
      {"locked and read-only", kSynced.as_locked(1).with_perms("R"), kSynced, 'E'},
      {"id without command parameters", kSynced.with_cmd_params(""), kSynced, 'E'},
      {"id without command parameters, shared", shared.with_cmd_params(""), shared, 'Y'},
      {"locked, id without command parameters", kSynced.as_locked(1).with_cmd_params(""), kSynced, 'E'},
      {"neither id nor command parameters", kSynced.with_id("").with_cmd_params(""), kSynced.with_id(""), 'S'},
      {"drive, cached", kSynced, kSynced, 'A', 1, true},
      {"drive, not cached", kSynced, kSynced, 'O', 1, false},
      {"drive, shared, cached", shared, shared, 'D', 1, true},
      {"drive, shared, not cached", shared, shared, 'C', 1, false},
      {"drive, not in step, cached", kSynced.with_version(9000), kSynced, 'A', 1, true},
      {"drive, locked", kSynced.as_locked(1), kSynced, 'B', 1, true},
      {"drive, read-only", kSynced.with_perms("R"), kSynced, 'E', 1, false},
      {"no local part", kSynced, std::nullopt, 'T'},
      {"no remote part", std::nullopt, kSynced, 'T'},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/case" + std::to_string(++n) + ".txt";
    put(path, c.remote, c.local);
    cached.clear();
    if (c.cached) cached.insert(path);
    EXPECT_EQ(letter(path, c.mode), c.want);
  }
}

TEST_F(StatusLetterTest, UnknownPathsAreIgnoredByNameOrUnknown) {
  EXPECT_EQ(letter("/~$report.docx"), 'I');
  EXPECT_EQ(letter(account->sync_dir + "/~$report.docx"), 'I');
  EXPECT_EQ(letter("/notes.txt"), 'T');
  // An office temporary name that does have a record gets the record's letter.
  put("/~$kept.docx", kSynced, kSynced);
  EXPECT_EQ(letter("/~$kept.docx"), 'S');
}

TEST_F(StatusLetterTest, AFolderInStepTakesItsFirstRecordsLetter) {
  const Part dir = kSynced.as_dir();
  struct Folder {
    const char* name;
    std::vector<std::pair<std::string, std::pair<std::optional<Part>, std::optional<Part>>>> below;
    char want;
  };
  const std::vector<Folder> folders = {
      {"no records below", {}, 'S'},
      {"first record complete", {{"/a.txt", {kSynced, kSynced}}, {"/b.txt", {kSynced, std::nullopt}}}, 'S'},
      {"first record lacks its local part", {{"/a.txt", {kSynced, std::nullopt}}, {"/b.txt", {kSynced, kSynced}}}, 'T'},
      {"first record read-only", {{"/a.txt", {kSynced.with_perms("R"), kSynced}}}, 'E'},
      {"first record read-only and shared", {{"/a.txt", {kSynced.with_perms("R").as_shared(), kSynced}}}, 'Y'},
      {"first record a read-only link", {{"/a.txt", {kSynced.with_perms("R").as_link(), kSynced}}}, 'Y'},
  };
  int n = 0;
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.name);
    const std::string folder = "/dir" + std::to_string(++n);
    put(folder, dir.with_id("d" + std::to_string(n)), dir.with_id("d" + std::to_string(n)));
    for (const auto& [rel, parts] : f.below) put(folder + rel, parts.first, parts.second);
    EXPECT_EQ(letter(folder), f.want);
  }
  // A shared folder in step with nothing below keeps 'Z'.
  put("/shared", dir.as_shared().with_id("s"), dir.as_shared().with_id("s"));
  EXPECT_EQ(letter("/shared"), 'Z');
  // A folder that is not in step is not refined.
  put("/behind", dir.with_id("b").with_version(7000), dir.with_id("b"));
  put("/behind/a.txt", kSynced.with_perms("R"), kSynced);
  EXPECT_EQ(letter("/behind"), 'T');
}

TEST_F(StatusLetterTest, OnlyRecordsBelowTheFolderRefineIt) {
  // "/Docs2/x" and "/Docs_x" sort right after "/Docs" and begin with its
  // letters, but lie beside it: "/Docs" has nothing below and stays 'S'.
  put("/Docs", kSynced.as_dir().with_id("d"), kSynced.as_dir().with_id("d"));
  put("/Docs2/x.txt", kSynced.with_perms("R"), kSynced);
  put("/Docs_x", kSynced, std::nullopt);
  put("/Docs%", kSynced, std::nullopt);
  EXPECT_EQ(letter("/Docs"), 'S');
}

TEST_F(StatusLetterTest, PathsWithAndWithoutTheRootGiveOneLetter) {
  // The record key is NFC; a client may send the decomposed form.
  const std::string nfc = "/caf\xC3\xA9.txt";
  const std::string nfd = "/cafe\xCC\x81.txt";
  put(nfc, kSynced.as_locked(1), kSynced);
  for (const std::string& arg : {nfc, nfd, account->sync_dir + nfc, account->sync_dir + nfd}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(letter(arg), 'B');
  }
  // The root is removed only where a "/" follows it.
  put("/x.txt", kSynced, kSynced);
  EXPECT_EQ(letter(account->sync_dir + "x/x.txt"), 'T');
  EXPECT_EQ(letter(account->sync_dir + "/x.txt"), 'S');
}

TEST_F(StatusLetterTest, DriveModeReadsTheMountPointAsRoot) {
  account->mount_point = home.path("mnt");
  put("/m.txt", kSynced, kSynced);
  cached.insert("/m.txt");
  EXPECT_EQ(letter(account->mount_point + "/m.txt", 1), 'A');
  // Without a drive in the process nothing counts as cached.
  vfs_clear_drive();
  EXPECT_EQ(letter(account->mount_point + "/m.txt", 1), 'O');
}

}  // namespace
