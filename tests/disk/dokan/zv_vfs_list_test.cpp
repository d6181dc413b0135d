// Folder listings of the drive: the cache folder merged with the files
// database's children of the folder, each name once, with the attributes,
// sizes and times the records give.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "encoding.h"
#include "platform/paths.h"
#include "support/files_db.h"
#include "support/temp_home.h"
#include "vfs_sync.h"
#include "zv_vfs.h"

namespace {

std::map<std::string, WIN32_FIND_DATAW> g_filled;

int collect(WIN32_FIND_DATAW* data, DOKAN_FILE_INFO*) {
  const std::string name = wide_to_utf8(std::u16string(data->cFileName)).value_or("?");
  EXPECT_EQ(g_filled.count(name), 0u) << name << " listed twice";
  g_filled[name] = *data;
  return 0;
}

constexpr DWORD kPlaceholder = 0x401620;
constexpr DWORD kInStep = 0x20;
constexpr DWORD kRemoteFolder = 0x430;

struct VfsListTest : zvtest::FilesDbTest {
  std::string cache;

  void SetUp() override {
    FilesDbTest::SetUp();
    cache = home.path("cache/bob@p.example");
    ASSERT_EQ(zv::make_dirs(cache + "/Docs"), 0);
    vfs_set_cache_dir(cache);
    vfs_publish(account.get(), env);
    g_filled.clear();
  }
  void TearDown() override {
    vfs_publish(nullptr, nullptr);
    vfs_set_cache_dir("");
    FilesDbTest::TearDown();
  }

  NTSTATUS list(const char16_t* folder) {
    g_filled.clear();
    DOKAN_FILE_INFO info{};
    return FendoFindFiles2(folder, collect, &info);
  }
};

TEST_F(VfsListTest, RecordsAreListedWithTheirAttributesOnce) {
  const zvtest::Part p = zvtest::Part{}.with_ots(1700000000000);
  const struct {
    const char* path;
    std::optional<zvtest::Part> remote, local;
    bool cached;     // a copy in the cache folder
    DWORD attrs;     // 0: not listed
  } cases[] = {
      {"/Docs/in step.txt", p, p, false, kInStep},
      {"/Docs/newer.txt", p.with_version(6000), p, false, kPlaceholder},
      {"/Docs/ro.txt", p.with_perms("R"), p, false, kInStep | FILE_ATTRIBUTE_READONLY},
      {"/Docs/rw.txt", p.with_perms("RW"), p, false, kInStep},
      {"/Docs/Folder", p.as_dir(), p.as_dir(), false, kRemoteFolder},
      {"/Docs/.tmp", p.as_dir(), p.as_dir(), false, kRemoteFolder | FILE_ATTRIBUTE_HIDDEN},
      {"/Docs/portal deleted.txt", p.as_deleted(), p, false, 0},
      {"/Docs/portal renamed.txt", p.as_renamed("/x"), p, false, 0},
      {"/Docs/deleted here.txt", p, p.as_deleted(), false, 0},
      {"/Docs/deleted here, copy kept.txt", p, p.as_deleted(), true, FILE_ATTRIBUTE_ARCHIVE},
      {"/Docs/not found.txt", p, p.with_perms("NF"), false, 0},
      {"/Docs/remote only.txt", p, std::nullopt, false, 0},
      {"/Docs/Folder/deeper.txt", p, p, false, 0},
      {"/Docsx.txt", p, p, false, 0},  // beside the folder, not in it
  };
  for (const auto& c : cases) {
    put(c.path, c.remote, c.local);
    if (c.cached) {
      ASSERT_TRUE(zvtest::write_file(cache + c.path, "copy"));
    }
  }
  // A file in both: the cache copy's data wins.
  put("/Docs/both.txt", p, p);
  ASSERT_TRUE(zvtest::write_file(cache + "/Docs/both.txt", "cached copy"));

  EXPECT_EQ(list(u"\\Docs"), STATUS_SUCCESS);
  for (const auto& c : cases) {
    const std::string name = std::string(c.path).substr(std::string(c.path).rfind('/') + 1);
    if (std::string(c.path).rfind("/Docs/", 0) != 0 || std::string(c.path).find('/', 6) != std::string::npos) {
      EXPECT_EQ(g_filled.count(name), 0u) << c.path;
      continue;
    }
    if (c.attrs == 0) {
      EXPECT_EQ(g_filled.count(name), 0u) << c.path;
      continue;
    }
    ASSERT_EQ(g_filled.count(name), 1u) << c.path;
    if (!c.cached) {
      EXPECT_EQ(g_filled[name].dwFileAttributes, c.attrs) << c.path;
    }
  }
  ASSERT_EQ(g_filled.count("both.txt"), 1u);
  EXPECT_EQ(g_filled["both.txt"].nFileSizeLow, 11u) << "the cache copy's size";
}

TEST_F(VfsListTest, SizesAndTimesOfRecordsAreSixtyFourBit) {
  zvtest::Part big = zvtest::Part{}.with_ots(4102444800000);  // 2100-01-01
  big.size = 5ULL << 32 | 7;
  put("/Docs/big.bin", big, big);
  zvtest::Part early = zvtest::Part{}.with_ots(999);  // both times below 1,000
  put("/Docs/early.txt", early, early);
  // A local size of 0 shows the remote size; a newer portal version shows
  // the portal's size, which the open will fetch.
  zvtest::Part remote = zvtest::Part{}.with_version(6000);
  remote.size = 300;
  zvtest::Part local = zvtest::Part{};
  local.size = 0;
  put("/Docs/fetch.txt", remote, local);

  EXPECT_EQ(list(u"\\Docs"), STATUS_SUCCESS);
  const WIN32_FIND_DATAW& b = g_filled["big.bin"];
  EXPECT_EQ(b.nFileSizeHigh, 5u);
  EXPECT_EQ(b.nFileSizeLow, 7u);
  EXPECT_EQ(filetime_value(b.ftLastWriteTime), 4102444800ULL * 10000000ULL + FILETIME_UNIX_EPOCH);
  EXPECT_EQ(filetime_value(b.ftCreationTime), filetime_value(b.ftLastWriteTime));
  EXPECT_EQ(filetime_value(g_filled["early.txt"].ftLastWriteTime), FILETIME_UNIX_EPOCH);
  EXPECT_EQ(g_filled["fetch.txt"].nFileSizeLow, 300u);
}

TEST_F(VfsListTest, RootOmitsDotEntriesAndAFolderWithoutCopyStillListsRecords) {
  const zvtest::Part p{};
  put("/top.txt", p, p);
  put("/Online/inner.txt", p, p);
  put("/Online", p.as_dir(), p.as_dir());

  EXPECT_EQ(list(u"\\"), STATUS_SUCCESS);
  EXPECT_EQ(g_filled.count("."), 0u);
  EXPECT_EQ(g_filled.count(".."), 0u);
  EXPECT_EQ(g_filled.count("top.txt"), 1u);
  EXPECT_EQ(g_filled.count("Docs"), 1u);
  EXPECT_EQ(g_filled.count("Online"), 1u);

  // The folder has no cache copy: the cache pass fails, the records are
  // still filled, and the cache pass's status is the answer.
  EXPECT_NE(list(u"\\Online"), STATUS_SUCCESS);
  EXPECT_EQ(g_filled.count("inner.txt"), 1u);

  // A subfolder's listing passes the dot entries on.
  EXPECT_EQ(list(u"\\Docs"), STATUS_SUCCESS);
  EXPECT_EQ(g_filled.count("."), 1u);
}

}  // namespace
