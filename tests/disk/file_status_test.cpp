/*
 * Checks the record that is kept in an extended attribute of a file: its exact bytes, which keys
 * it holds, the round trip through the file system and the records the reader refuses.
 * FS_make_binn builds a record, which the tests compare with one put together by hand. FS_set_attr
 * stores one and the FS_get calls read it back. For the refusals crafted() makes slightly wrong
 * records that are written to the attribute directly, past the normal writer.
 */
#include "file_status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "file_win_links.h"
#include "log_line.h"
#include "md5.h"
#include "platform/xattr.h"
#include "support/binn_golden.h"
#include "support/temp_home.h"

namespace {

using zvtest::binn_blob_item;
using zvtest::binn_object_bytes;
using zvtest::binn_str_item;
using zvtest::binn_u16_item;

struct FileStatusTest : ::testing::Test {
  zvtest::TempHome home;
  std::string file = home.path("f.txt");

  void SetUp() override {
    // Not every file system takes user attributes; a skip here keeps the test body from running
    // and failing for that reason.
    if (!zv::xattr_supported(home.root())) GTEST_SKIP() << "no user extended attributes in " << home.root();
    // Ten bytes, the size the records below give for this file.
    ASSERT_TRUE(zvtest::write_file(file, "0123456789"));
  }
  // Record bytes of the writer with the given texts.
  static std::string record(const std::string& path, uint8_t folder, uint64_t size, const char* id, const char* etag,
                            const char* src, const char* cmd, uint8_t md5) {
    // The handle lives until the end of the full expression, so the bytes are copied out before
    // the object is freed. The three times differ, so swapped fields would show.
    return binn_bytes(
        FS_make_binn(path.c_str(), folder, size, 0, 0x1111, 0x2222, 0x3333, id, etag, src, cmd, "bob", "p.example", md5)
            .get());
  }
  static std::string fs_of(const std::string& rec) {
    const void* p = nullptr;
    int n = 0;
    EXPECT_TRUE(binn_object_get(rec.data(), rec.size(), "fs", BINN_BLOB, &p, &n));
    // The pointer leads into rec, so the block is copied before the caller's string can go away.
    return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
  }
  void write_raw(const std::string& bytes) { ASSERT_EQ(setxattr(file.c_str(), FS_STREAM_NAME, bytes), 0); }
};

TEST_F(FileStatusTest, RecordGolden) {
  const uint64_t before = now_ms();
  const std::string rec = record(file, 0, 10, "fl|1", "etag1", "db_to_xattr", "id=1&x=2", 1);
  const uint64_t after = now_ms();
  const std::string md5 = md5_hex("0123456789");

  // Numbers are little-endian: the size at 0, three times at 16, 24 and 32, the time of writing at
  // 40, and six two-byte text lengths from 48. The other bytes must be zero.
  std::string fs(64, '\0');
  zvtest::put_le(fs, 0, 10, 8);
  zvtest::put_le(fs, 16, 0x1111, 8);
  zvtest::put_le(fs, 24, 0x2222, 8);
  zvtest::put_le(fs, 32, 0x3333, 8);
  // The time of writing cannot be known beforehand, so it is read from the record, held between
  // the two clock readings and then put into the expected block.
  const uint64_t written = zvtest::get_le(fs_of(rec), 40);
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
  zvtest::put_le(fs, 40, written, 8);
  const uint64_t lens[] = {32, 4, file.size(), 11, 8, 13};
  for (int i = 0; i < 6; ++i) zvtest::put_le(fs, 48 + 2 * i, lens[i], 2);

  // The whole record is compared, so the order of the keys counts as well as their values.
  const std::string items = binn_str_item("md5", md5) + binn_str_item("id", "fl|1") + binn_str_item("etag", "etag1") +
                            binn_str_item("src", "db_to_xattr") + binn_str_item("name", file) +
                            binn_str_item("cmd_params", "id=1&x=2") + binn_str_item("account", "bob@p.example") +
                            binn_blob_item("fs", fs) + binn_str_item("v", "5.0.3") + binn_u16_item("vi", 503);
  EXPECT_EQ(rec, binn_object_bytes(items, 10));
}

TEST_F(FileStatusTest, WhichKeysAreWritten) {
  const std::string big = home.path("big.bin");
  // 2 << 20 is 2097152 bytes. The md5 is asked for but must be missing from the record of a file
  // this large.
  ASSERT_TRUE(zvtest::write_file(big, std::string(2 << 20, 'x')));
  const struct {
    const char* name;
    std::string path;
    uint8_t folder, md5;
    uint64_t size;
    const char *id, *etag, *src, *cmd;
    // An empty id, etag or src is left out just like a null one, whereas an empty cmd_params is
    // written and only null drops it.
    std::vector<std::string> keys;
  } cases[] = {
      {"2 MiB file", big, 0, 1, 2 << 20, "i", "e", "s", "c", {"id", "etag", "src", "name", "cmd_params", "account"}},
      {"folder", home.root(), 1, 1, 0, "i", nullptr, nullptr, nullptr, {"id", "name", "account"}},
      {"md5 not asked", file, 0, 0, 10, "", "", "", "", {"name", "cmd_params", "account"}},
      {"md5 asked", file, 0, 1, 10, nullptr, nullptr, nullptr, nullptr, {"md5", "name", "account"}},
      {"unreadable file", home.path("missing"), 0, 1, 10, nullptr, nullptr, nullptr, nullptr, {"name", "account"}},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const std::string rec = record(c.path, c.folder, c.size, c.id, c.etag, c.src, c.cmd, c.md5);
    testing::internal::GetCapturedStdout();
    std::vector<std::string> keys;
    binn_iter it;
    binn value;
    char key[256];
    ASSERT_TRUE(binn_iter_init(&it, rec.data(), rec.size(), BINN_OBJECT));
    while (binn_object_next(&it, key, &value)) keys.emplace_back(key);
    // Guards the subtraction below, which would wrap around for fewer than three keys.
    ASSERT_GE(keys.size(), 3u);
    keys.resize(keys.size() - 3);  // fs, v, vi
    EXPECT_EQ(keys, c.keys) << c.name;
    const std::string fs = fs_of(rec);
    // The length in the block must agree with the keys: 32 hex digits if there is an md5,
    // otherwise 0. Offset 56 is the fifth length, 48 + 2 * 4.
    EXPECT_EQ(zvtest::get_le(fs, 48, 2), c.keys[0] == "md5" ? 32u : 0u) << c.name;
    EXPECT_EQ(zvtest::get_le(fs, 56, 2), c.cmd ? std::strlen(c.cmd) : 0u) << c.name;
  }
}

TEST_F(FileStatusTest, WriteAndReadBack) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(FS_set_attr(file.c_str(), 0, 10, 0, 1700000000123, 1700000000456, 1700000000789, "fl|1", "et-1",
                        "dl_to_xattr", "a=1", "bob", "p.example", 1),
            0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(file + ", 0 (dl_to_xattr)"), std::string::npos) << out;
  uint64_t version = 0, mt = 0, size = 0;
  std::string md5;
  // The second time passed in comes back as mt and the third as the version; being all different,
  // they cannot be mixed up unnoticed.
  EXPECT_EQ(FS_get_version_mt_hash_size(file.c_str(), "bob@p.example", &version, &mt, &md5, &size), 0);
  EXPECT_EQ(version, 1700000000789u);
  EXPECT_EQ(mt, 1700000000456u);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(md5, md5_hex("0123456789"));
  EXPECT_EQ(FS_get_id(file.c_str()), "fl|1");
  EXPECT_EQ(FS_get_etag(file.c_str()), "et-1");

  testing::internal::CaptureStdout();
  EXPECT_NE(FS_set_attr(home.path("missing").c_str(), 0, 1, 0, 1, 1, 1, "i", "e", "t", "", "bob", "p.example", 0), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERR=2 (t)"), std::string::npos);
}

// A record with the given vi (none when 0) and account, fs of fs_len bytes.
std::string crafted(uint16_t vi, const char* account, size_t fs_len = 64) {
  binn_handle obj(binn_object());
  binn_object_set(obj.get(), "id", BINN_STRING, "fl|7", 0);
  if (account) binn_object_set(obj.get(), "account", BINN_STRING, account, 0);
  std::string fs(fs_len, '\0');
  // Puts version 77 at offset 32. A 40-byte block has room for it too, so that case is refused for
  // its length and not for a missing version.
  if (fs_len >= 40) zvtest::put_le(fs, 32, 77, 8);
  binn_object_set(obj.get(), "fs", BINN_BLOB, fs.data(), static_cast<int>(fs.size()));
  // A vi of 0 leaves the key out, and the reader reports it as version 0.
  if (vi) binn_object_set(obj.get(), "vi", BINN_UINT16, &vi, 0);
  return binn_bytes(obj.get());
}

TEST_F(FileStatusTest, RefusedRecords) {
  const std::string good = crafted(503, "bob@p.example");
  const struct {
    const char* name;
    std::string stream;  // "" = no stream
    // Errno values as on Linux: 22 is EINVAL, 13 EACCES and 2 ENOENT.
    int result;
    const char* line;  // nullptr = nothing logged
    bool id_readable;
  } cases[] = {
      {"valid", good, 0, nullptr, true},
      {"older layout", crafted(502, "bob@p.example"), 22, "Xattr incompatible version 502", true},
      {"no vi", crafted(0, "bob@p.example"), 22, "Xattr incompatible version 0", true},
      {"another login", crafted(503, "eve@p.example"), 13, "Xattr data account mismatch (bob@p.example,eve@p.example)",
       true},
      {"no account", crafted(503, nullptr), 13, "Xattr data account mismatch (bob@p.example,)", true},
      {"arbitrary bytes", "just some bytes", 2, "FS_get_attr: wrong_format (2)", false},
      {"cut short", good.substr(0, good.size() / 2), 2, "FS_get_attr: wrong_format (2)", false},
      {"short fs block", crafted(503, "bob@p.example", 40), 2, "FS_get_attr: wrong_format (2)", false},
      {"no stream", "", 2, nullptr, false},
  };
  for (const auto& c : cases) {
    // Clears the record of the case before, or the case without a stream would read that one.
    zv::xattr_remove(file, FS_STREAM_NAME);
    if (!c.stream.empty()) write_raw(c.stream);
    // Filled with other values first, so the checks show that a refused record resets the outputs
    // instead of leaving them.
    uint64_t version = 9, mt = 9;
    std::string md5 = "x";
    testing::internal::CaptureStdout();
    EXPECT_EQ(FS_get_version_mt_hash(file.c_str(), "bob@p.example", &version, &mt, &md5), c.result) << c.name;
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.line)
      EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ": " << out;
    else
      EXPECT_EQ(out, "") << c.name;
    EXPECT_EQ(version, c.result == 0 ? 77u : 0u) << c.name;
    EXPECT_EQ(md5, "") << c.name;
    testing::internal::CaptureStdout();
    // The id can still be read from a record with another layout version or login, so FS_get_id is
    // no check of either; it gives nothing for a broken or absent record.
    EXPECT_EQ(FS_get_id(file.c_str()).has_value(), c.id_readable) << c.name;
    testing::internal::GetCapturedStdout();
  }
  uint64_t v = 0, mt = 0;
  std::string md5;
  EXPECT_EQ(FS_get_version_mt_hash(nullptr, "bob@p.example", &v, &mt, &md5), 22);
  EXPECT_EQ(FS_get_version_mt_hash(file.c_str(), nullptr, &v, &mt, &md5), 22);
  EXPECT_EQ(FS_get_version_mt_hash(file.c_str(), "bob@p.example", nullptr, &mt, &md5), 22);
}

TEST(FileStatusAccount, TextIsCutAt299Bytes) {
  EXPECT_EQ(fs_account_text("bob", "p.example"), "bob@p.example");
  // 400 letters plus "@h" would be 402 bytes; the text is cut to the limit, not refused.
  EXPECT_EQ(fs_account_text(std::string(400, 'l').c_str(), "h").size(), FS_ACCOUNT_MAX);
}

}  // namespace
