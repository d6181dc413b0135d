// The drive as a volume: the label names login and server (port included),
// and the size and free space follow the quota the account's folder
// records, with 2 TiB when none is recorded and 0 free when it is exceeded.
#include <gtest/gtest.h>

#include <string>

#include "config.h"
#include "encoding.h"
#include "support/files_db.h"
#include "zv_vfs.h"

namespace {

struct VfsVolumeTest : zvtest::FilesDbTest {
  void SetUp() override {
    FilesDbTest::SetUp();
    vfs_publish(account.get(), env);
  }
  void TearDown() override {
    vfs_publish(nullptr, nullptr);
    FilesDbTest::TearDown();
  }
  void file(const char* name, const char* text) {
    if (text)
      ASSERT_EQ(write_account_str(account->server, account->login, name, text), 0);
    else
      std::remove(account_path(account->server, account->login, name).c_str());
  }
};

TEST_F(VfsVolumeTest, FreeSpaceFollowsTheRecordedQuota) {
  const uint64_t tib2 = 2199023255552ULL;
  const struct {
    const char *total, *used, *counted;
    uint64_t want_total, want_free;
  } cases[] = {
      {"10000000000", "4000000000", nullptr, 10000000000ULL, 6000000000ULL},
      {"10000000000\n", nullptr, "123", 10000000000ULL, 10000000000ULL},  // no used figure: all free
      {nullptr, nullptr, "1000", tib2, tib2 - 1000},
      {"", nullptr, nullptr, tib2, tib2},
      {"many", "5", "7", tib2, tib2 - 7},  // not a number: no quota
      {"100", "250", nullptr, 100, 0},     // quota exceeded: nothing free
  };
  for (const auto& c : cases) {
    file("/.diskSpaceTotal", c.total);
    file("/.diskSpaceUsed", c.used);
    file("/.zvd_st_size", c.counted);
    ULONGLONG available = 1, total = 1, free_bytes = 1;
    EXPECT_EQ(FendoGetDiskFreeSpace(&available, &total, &free_bytes, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(total, c.want_total) << (c.total ? c.total : "(none)");
    EXPECT_EQ(available, c.want_free) << (c.total ? c.total : "(none)");
    EXPECT_EQ(free_bytes, c.want_free);
  }
}

TEST_F(VfsVolumeTest, LabelSerialAndFileSystem) {
  account->server = "p.example:8443";
  WCHAR label[64] = {};
  WCHAR fs_name[32] = {};
  DWORD serial = 0, max_component = 0, flags = 0;
  EXPECT_EQ(FendoGetVolumeInformation(label, 64, &serial, &max_component, &flags, fs_name, 32, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(wide_to_utf8(std::u16string(label)).value_or(""), "Zelvora: bob @ p.example:8443");
  EXPECT_EQ(serial, 0x19831116u);
  EXPECT_GT(max_component, 0u);
  EXPECT_EQ(flags & ~0x107u, 0u);
  EXPECT_NE(fs_name[0], 0);
  // A small buffer gets the label cut, still terminated.
  WCHAR small[8];
  EXPECT_EQ(FendoGetVolumeInformation(small, 8, nullptr, nullptr, nullptr, nullptr, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(small), u"Zelvora");
}

}  // namespace
