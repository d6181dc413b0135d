/*
 * Checks how item records are packed into bytes and read back, how they are found and walked in
 * the files database, and how that database is prepared, reset and checked at start. One golden
 * test compares FI_Create output byte for byte with bytes built by hand; later tests use FI_Create
 * and FI_MakeState for good rows, and odd_record for rows that must be refused. FileInfoDbTest
 * keeps a database open for each test, while PrepareTest leaves the opening to db_prepare.
 * db_env_close() takes no handle, so the open database is shared state, and tests close it before
 * they start it again or touch its file.
 */
#include "file_info_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "account.h"
#include "config.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "support/binn_golden.h"
#include "support/files_db.h"
#include "support/temp_home.h"

namespace {

// --- the stored bytes, spelled out -----------------------------------------

using zvtest::binn_blob_item;
using zvtest::binn_object_bytes;
using zvtest::binn_str_item;
using zvtest::get_le;
using zvtest::put_le;

// Both golden records end with these two items, so the order fi, v, vi is part of what is
// compared.
const std::string kVersionItems = binn_str_item("v", "5.0.4") + zvtest::binn_u16_item("vi", 504);

// The fi blob of a serialised record (its 200 bytes).
std::string fi_bytes(const std::string& record) {
  // The blob is copied out, so the result does not depend on the record's life. EXPECT is used
  // because gtest's ASSERT macros need a function that returns void.
  const void* p = nullptr;
  int n = 0;
  EXPECT_TRUE(binn_object_get(record.data(), record.size(), "fi", BINN_BLOB, &p, &n));
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

std::string text(size_t n, char c) { return std::string(n, c); }

// The lengths run from 2 to 14 and no two are equal ("/n" is 2, renamed_to is 1 + 4 = 5, cmd is
// 14). A length stored in another field's slot therefore shows up in the comparison.
struct Texts {
  std::string name = "/n", id = text(3, 'i'), etag = text(4, 'e'), renamed_to = "/" + text(4, 'r'),
              storage = text(6, 's'), parent = text(7, 'p'), x_id = text(8, '1'), x_iblock = text(9, '2'),
              x_section = text(10, '3'), x_link = text(11, '4'), x_root = text(12, '5'), x_name = text(13, 'N'),
              cmd = text(14, 'c');
};

// The wide numbers have distinct bytes, so a swapped field, a cut value or a wrong byte order
// changes the result. The flags 1 to 5 are told apart in the same way.
std::string full_record(const Texts& t) {
  return binn_bytes(FI_Create(0x1112131415161718, 0x2122232425262728, 0x3132333435363738, 1, 2, 3, 4, 5, "RWXYZ",
                              0x41424344, 0x51525354, 0x61626364, 0x7172737475767778, 0x81828384, 0x9192939495969798,
                              0xA1A2A3A4, 0xB1B2B3B4B5B6B7B8, 6, 0xC1C2C3C4C5C6C7C8, t.name.c_str(), t.id.c_str(),
                              t.etag.c_str(), t.renamed_to.c_str(), t.storage.c_str(), t.parent.c_str(), t.x_id.c_str(),
                              t.x_iblock.c_str(), t.x_section.c_str(), t.x_link.c_str(), t.x_root.c_str(),
                              t.x_name.c_str(), t.cmd.c_str(), 7)
                        .get());
}

// Null and "" are mixed on purpose: id and cmd_params are "", the other texts null. Both kinds
// must leave no item in the record.
std::string empty_record() {
  return binn_bytes(FI_Create(0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, "", nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "", 0)
                        .get());
}

TEST(ItemRecordBytes, FullEmptyAndStateGolden) {
  const Texts t;
  // FI_Create stamps the current time into the record, so the two clock readings bracket the value
  // it may hold.
  const uint64_t before = now_ms();
  const std::string full = full_record(t);
  const std::string empty = empty_record();
  const uint64_t after = now_ms();

  // Starts as 200 zero bytes, so each offset not written below is expected to be zero as well,
  // such as 8 to 15, 89, 95 and 117 to 165.
  std::string fi(200, '\0');
  put_le(fi, 0, 0x3132333435363738, 8);
  put_le(fi, 16, 0x2122232425262728, 8);
  // The second FI_Create argument is expected twice, at 16 and again at 24.
  put_le(fi, 24, 0x2122232425262728, 8);  // second_ts
  put_le(fi, 32, 0x7172737475767778, 8);
  put_le(fi, 40, 0x9192939495969798, 8);
  put_le(fi, 48, 0xB1B2B3B4B5B6B7B8, 8);
  put_le(fi, 56, 0x1112131415161718, 8);
  put_le(fi, 72, 0xC1C2C3C4C5C6C7C8, 8);
  put_le(fi, 80, 7, 4);
  // The stored order is not the argument order: the second flag (2) lands at offset 86 and the
  // third (3) at 85.
  for (int i = 0; i < 5; ++i) fi[84 + i] = static_cast<char>("\x01\x03\x02\x04\x05"[i]);  // dir shared link del ren
  std::memcpy(&fi[90], "RWXYZ", 5);
  put_le(fi, 96, 0x41424344, 4);
  put_le(fi, 100, 0x51525354, 4);
  put_le(fi, 104, 0x61626364, 4);
  put_le(fi, 108, 0x81828384, 4);
  put_le(fi, 112, 0xA1A2A3A4, 4);
  fi[116] = 6;
  // This order also differs from the text items: the length 14 of cmd_params comes fourth, at 172,
  // and the length 5 of renamed_to last, at 192. The slot at 170 stays 0.
  const int lens[] = {2, 3, 0, 14, 4, 6, 7, 8, 9, 10, 11, 12, 13, 5};  // offsets 166..192
  for (int i = 0; i < 14; ++i) put_le(fi, 166 + 2 * i, static_cast<uint64_t>(lens[i]), 2);

  std::string got_fi = fi_bytes(full);
  ASSERT_EQ(got_fi.size(), 200u);
  const uint64_t record_ts = get_le(got_fi, 64);
  EXPECT_GE(record_ts, before);
  EXPECT_LE(record_ts, after);
  // The stamp cannot be known beforehand, so once its range is checked it is copied into the
  // expected block. The rest can then be compared exactly.
  put_le(fi, 64, record_ts, 8);

  const std::string full_items =
      binn_str_item("name", t.name) + binn_str_item("id", t.id) + binn_str_item("etag", t.etag) +
      binn_str_item("renamed_to", t.renamed_to) + binn_str_item("storageId", t.storage) +
      binn_str_item("parentId", t.parent) + binn_str_item("extra_id", t.x_id) +
      binn_str_item("extra_iblockId", t.x_iblock) + binn_str_item("extra_sectionId", t.x_section) +
      binn_str_item("extra_linkSectionId", t.x_link) + binn_str_item("extra_rootSectionId", t.x_root) +
      binn_str_item("extra_name", t.x_name) + binn_str_item("cmd_params", t.cmd) + binn_blob_item("fi", fi) +
      kVersionItems;
  // 16 items: 13 texts, the fi blob, v and vi.
  EXPECT_EQ(full, binn_object_bytes(full_items, 16));

  // A record without texts holds only fi, v and vi, every length 0.
  std::string empty_fi(200, '\0');
  // Only the time stamp may differ from zero in the block of an empty record.
  put_le(empty_fi, 64, get_le(fi_bytes(empty), 64), 8);
  // The header is spelled out here. Its size byte E6 is 230: 6 for the header, 208 for the fi
  // item, 10 for v and 6 for vi; the 03 is the item count.
  const std::string empty_expected =
      std::string("\xE2\x80\x00\x00\xE6\x03", 6) + binn_blob_item("fi", empty_fi) + kVersionItems;
  EXPECT_EQ(empty, empty_expected);

  // Each side is a whole record nested as a blob, remote before local.
  EXPECT_EQ(FI_MakeState(&full, &empty),
            binn_object_bytes(binn_blob_item("remote", full) + binn_blob_item("local", empty), 2));
  // With neither side given the state is still a valid empty object of three bytes, not an empty
  // string.
  EXPECT_EQ(FI_MakeState(nullptr, nullptr), std::string("\xE2\x03\x00", 3));
}

// The text sits at offsets 90 to 94 of the fi block and 95 stays zero. "ABCDEFG" is cut to
// "ABCDE", which fills all five bytes and still ends at the zero.
TEST(ItemRecord, PermissionsKeepFiveBytesAndATerminator) {
  const struct {
    const char* given;
    std::string stored;
  } cases[] = {{"R", "R"}, {"ETAG", "ETAG"}, {"RSYMX", "RSYMX"}, {"ABCDEFG", "ABCDE"}, {nullptr, ""}, {"", ""}};
  for (const auto& c : cases) {
    const std::string rec = binn_bytes(FI_Create(1, 2, 3, 0, 0, 0, 0, 0, c.given, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr,
                                                 "id", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, 0)
                                           .get());
    auto fi = FI_Fetch(rec);
    ASSERT_TRUE(fi);
    EXPECT_EQ(fi_permissions(*fi), c.stored);
    EXPECT_EQ(fi_bytes(rec)[95], '\0');
  }
}

// A record with the given vi and fi blob length.
std::string odd_record(uint16_t vi, size_t fi_len) {
  // Built with plain binn calls instead of FI_Create, so that vi and the blob length can be wrong
  // independently of each other.
  binn_handle obj(binn_object());
  std::string fi(fi_len, '\x07');
  binn_object_set(obj.get(), "fi", BINN_BLOB, fi.data(), static_cast<int>(fi.size()));
  binn_object_set(obj.get(), "v", BINN_STRING, "5.0.4", 0);
  binn_object_set(obj.get(), "vi", BINN_UINT16, &vi, 0);
  return binn_bytes(obj.get());
}

// A record is readable only if vi is 504 and the block is exactly 200 bytes. The cases miss by one
// in each direction, so a check with "at least" would fail.
TEST(ItemRecord, OtherVersionsAndDamagedBlocksAreUnreadable) {
  const struct {
    uint16_t vi;
    size_t fi_len;
    const char* line;  // nullptr: readable
  } cases[] = {
      {504, 200, nullptr},
      {503, 200, "FI_fetch ERROR: version mismatch (503, expected 504)"},
      {505, 200, "FI_fetch ERROR: version mismatch (505, expected 504)"},
      {504, 199, "FI_fetch ERROR: wrong size (199, expected 200)"},
      {504, 201, "FI_fetch ERROR: wrong size (201, expected 200)"},
      {504, 0, "FI_fetch ERROR: wrong size (0, expected 200)"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto fi = FI_Fetch(odd_record(c.vi, c.fi_len));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fi.has_value(), c.line == nullptr) << c.vi << "/" << c.fi_len;
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
      // A refused record is reported once; a second message for the same record would fail here.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line: " << out;
    }
  }
  // Every cut of a good record reads as unreadable, never past its end.
  const std::string full = full_record(Texts{});
  // The view points into the full buffer, so the missing bytes really lie behind its end. A reader
  // that trusted the size inside the record rather than the view's length would succeed and fail
  // the test. The loop starts with an empty view.
  for (size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(FI_Fetch(std::string_view(full.data(), n))) << n;
  EXPECT_FALSE(FI_Fetch("not a record at all"));
}

TEST(ItemRecord, SplitStringsAndStore) {
  const std::string full = full_record(Texts{});
  const std::string state = FI_MakeState(&full, nullptr);
  item_parts parts;
  // One missing side is no error: the split returns 0 and leaves that side's blob and info unset.
  EXPECT_EQ(FI_Split(state, &parts), 0);
  ASSERT_TRUE(parts.remote_blob);
  EXPECT_EQ(*parts.remote_blob, full);
  ASSERT_TRUE(parts.remote_info);
  EXPECT_EQ(parts.remote_info->version, 0x1112131415161718u);
  EXPECT_FALSE(parts.local_blob);
  EXPECT_FALSE(parts.local_info);

  item_strings s;
  EXPECT_EQ(FI_GetStrings(full, &s), 0);
  const Texts t;
  EXPECT_EQ(s.id, t.id);
  EXPECT_EQ(s.cmd_params, t.cmd);
  EXPECT_EQ(s.etag, t.etag);
  EXPECT_EQ(s.storageId, t.storage);
  EXPECT_EQ(s.parentId, t.parent);
  EXPECT_EQ(s.extra_id, t.x_id);
  EXPECT_EQ(s.extra_iblockId, t.x_iblock);
  EXPECT_EQ(s.extra_sectionId, t.x_section);
  EXPECT_EQ(s.extra_linkSectionId, t.x_link);
  EXPECT_EQ(s.extra_rootSectionId, t.x_root);
  EXPECT_EQ(s.extra_name, t.x_name);
  EXPECT_EQ(s.renamed_to, t.renamed_to);
  // s still holds the texts of the full record, so this also shows that an absent item clears its
  // old value.
  EXPECT_EQ(FI_GetStrings(empty_record(), &s), 0);
  EXPECT_EQ(s.id, "");

  // FI_Store changes the block inside the given string, so the work is done on a copy. The length
  // stays the same because only the fixed 200 bytes are replaced.
  std::string copy = full;
  file_info fi = *FI_Fetch(copy);
  fi.is_deleted = 1;
  fi.deleted_ts = 42;
  ASSERT_TRUE(FI_Store(copy, fi));
  EXPECT_EQ(copy.size(), full.size());
  EXPECT_EQ(FI_Fetch(copy)->deleted_ts, 42u);
  // Versions match here but the block has 12 bytes, so there is no room for a file_info and the
  // store must refuse.
  std::string broken = odd_record(504, 12);
  EXPECT_FALSE(FI_Store(broken, fi));
}

// --- lookups and walks over a files database ----------------------------------

struct FileInfoDbTest : ::testing::Test {
  // Declared first, so it is built before the account and destroyed after it.
  zvtest::TempHome home;
  std::unique_ptr<Account> account = account_new("p.example", "bob", "pw");
  db_env* db = nullptr;

  void SetUp() override {
    const std::string path = account_path("p.example", "bob", "/files.mdb");
    // Makes the folder only: the path is cut at its last slash. db_open adds ".db3" to the name it
    // is given.
    ASSERT_EQ(zv::make_dirs(path.substr(0, path.rfind('/'))), 0);
    db = db_open(path, account.get(), "test");
    ASSERT_NE(db, nullptr);
  }
  void TearDown() override { db_env_close(); }

  // Static, so that PrepareTest can build the same records without this fixture.
  static std::string rec(const char* id, uint8_t deleted = 0, uint8_t renamed = 0) {
    return binn_bytes(FI_Create(5, 6, 7, 0, 0, 0, deleted, renamed, "W", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, id,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, 0)
                          .get());
  }
  void put(const std::string& path, const std::string& state, const char* id = "") {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(db_put2(db, DB_FILES, path, state, id, 0, 0, "test"), 0);
  }
  // Writes the files row and the id-to-path row, which the lookups by id need together. The
  // deleted flag goes into the local side only.
  void both(const std::string& path, const char* id, uint8_t deleted = 0) {
    const std::string r = rec(id), l = rec(id, deleted);
    put(path, FI_MakeState(&r, &l), id);
    ASSERT_EQ(db_put2(db, DB_IDS, id, path, "", 0, 0, "test"), 0);
  }
};

TEST_F(FileInfoDbTest, Find) {
  both("/Docs/a.txt", "id1");
  item_parts parts;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(FI_Find2(db, "/missing", &parts, "caller"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("no value for (/missing) (src=caller)"), std::string::npos) << out;

  auto state = FI_Find2(db, "/Docs/a.txt", &parts, "caller");
  ASSERT_TRUE(state);
  EXPECT_TRUE(parts.local_info && parts.remote_info);
  EXPECT_TRUE(FI_Find2_ro(db, "/Docs/a.txt", &parts, "caller"));
  // Finds the row stored as "/Docs/a.txt" although the case differs in both folder and name.
  EXPECT_TRUE(FI_Find2_ci(db, "/docs/A.TXT", &parts, "caller", true));
  EXPECT_FALSE(FI_Find2_ci(db, "/Docs/a.txt", &parts, "caller", true)) << "the exact path itself is skipped";
  EXPECT_FALSE(parts.local_blob) << "outputs are reset";
}

// The neighbours "/aXb/" and "/A_B/" would match "/a_b/" if "_" were taken as an SQL wildcard or
// case were ignored. Neither may be visited.
TEST_F(FileInfoDbTest, SnapshotWalkGivesReadableChildrenOnly) {
  both("/a_b/x", "1");
  both("/a_b/y/z", "2");
  both("/aXb/x", "3");
  both("/A_B/x", "4");
  // The bad record has the right size and is refused for its version alone.
  const std::string good = rec("5"), bad = odd_record(503, 200);
  put("/a_b/remote_only", FI_MakeState(&good, nullptr));
  put("/a_b/old_layout", FI_MakeState(&good, &bad));
  put("/a_b/no_value", "");
  put("/a_b/no_parts", FI_MakeState(nullptr, nullptr));

  std::vector<std::string> seen;
  testing::internal::CaptureStdout();
  const uint64_t rows = for_each_snapshot_db_item(
      db, "/a_b/", [&](db_env*, int, uint64_t, std::string_view, std::string_view path, const item_parts& parts) {
        EXPECT_TRUE(parts.local_info && parts.remote_info);
        seen.emplace_back(path);
        return 1;  // answers do not stop the walk
      });
  const std::string out = testing::internal::GetCapturedStdout();
  // All six rows under the prefix count: x, y/z and the four unreadable ones. Only the two with
  // both sides readable reach the callback.
  EXPECT_EQ(rows, 6u);
  EXPECT_EQ(seen, (std::vector<std::string>{"/a_b/x", "/a_b/y/z"}));
  EXPECT_NE(out.find("FI_get_attr ERROR: wrong_format (1)"), std::string::npos);
  EXPECT_NE(out.find("FI_get_attr ERROR: wrong_format (2)"), std::string::npos);
  EXPECT_NE(out.find("Failed to read item status! (/a_b/remote_only)"), std::string::npos);
  EXPECT_NE(out.find("Failed to read item status! (/a_b/old_layout)"), std::string::npos);
  EXPECT_EQ(for_each_snapshot_db_item(db, "", nullptr), 0u) << "an empty prefix is refused";
}

TEST_F(FileInfoDbTest, NamesOfAnId) {
  both("/one", "id1");
  both("/two", "id1");
  both("/three", "id2");
  std::vector<std::string> names;
  // The count is the number of names met, and answering 1 does not end this walk either.
  EXPECT_EQ(for_each_name_of_id(db, "id1",
                                [&](db_env*, int, uint64_t, std::string_view, std::string_view path) {
                                  names.emplace_back(path);
                                  return 1;
                                }),
            2u);
  EXPECT_EQ(names, (std::vector<std::string>{"/one", "/two"}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(for_each_name_of_id(db, nullptr, nullptr), 0u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ID is null"), std::string::npos);
}

// "|5" fits four ids. "/deleted" drops out by its local flag and "/no_record" because it has no
// files row, which leaves "/first" and "/second". The ids are not met in plain byte order, where
// "FL" would come before "fl" and "/first" would be last.
TEST_F(FileInfoDbTest, PathByIdPart) {
  both("/first", "fl|10|5");
  both("/deleted", "fl|11|5", 1);
  both("/second", "FL|12|5");
  both("/other", "fl|13|6");
  ASSERT_EQ(db_put2(db, DB_IDS, "fl|14|5", "/no_record", "", 0, 0, "test"), 0);
  EXPECT_EQ(find_path_by_id_part(db, "|5"), "/second");  // the last live one met
  EXPECT_EQ(find_path_by_id_part(db, "|13|6"), "/other");
  EXPECT_EQ(find_path_by_id_part(db, "|12|5"), "/second");
  EXPECT_EQ(find_path_by_id_part(db, "|9"), "");
  // An empty part finds nothing, although it is contained in each id.
  EXPECT_EQ(find_path_by_id_part(db, ""), "");
}

// --- preparation, reset and check ----------------------------------------------

struct PrepareTest : ::testing::Test {
  zvtest::TempHome home;
  std::unique_ptr<Account> account = account_new("p.example", "bob", "pw");
  // Initialised after home, since members are built in the order they are declared.
  std::string path = account_path("p.example", "bob", "/files.mdb");

  void SetUp() override {
    zv::set_wait_scale(0.001);
    ASSERT_EQ(zv::make_dirs(path.substr(0, path.rfind('/'))), 0);
  }
  void TearDown() override {
    close_ev_db();
    db_env_close();
    // The scale outlives the fixture, so it is put back for the tests that follow.
    zv::set_wait_scale(1.0);
  }
  std::string setting(const char* name) { return get_account_setting("p.example", "bob", name); }
  // Reads "8" after a successful start and "" while the marker is missing.
  std::string marker() { return read_account_file("p.example", "bob", "/.upgrade8"); }
  // One files row and one queued event, then everything closed again.
  void fill() {
    db_env* db = db_open(path, account.get(), "fill");
    ASSERT_NE(db, nullptr);
    const std::string r = FileInfoDbTest::rec("id1");
    ASSERT_EQ(db_put2(db, DB_FILES, "/kept", FI_MakeState(&r, &r), "id1", 0, 0, "test"), 0);
    db_env_close();
    ASSERT_EQ(open_ev_db1(*account), 0);
    // An event left by the case before would spoil the count: the fourth case keeps its event, and
    // the fifth expects exactly one. The queue is opened again after the clearing, before the new
    // event goes in.
    clear_ev_db();
    ASSERT_EQ(open_ev_db1(*account), 0);
    uint64_t ev = 0;
    ASSERT_EQ(register_event(1, "/q", 0, "", false, true, 0, 0, "", "", 0, &ev, "", "", "M", "test"), 0);
    close_ev_db();
    // A known non-zero version, so that a reset shows as 0.
    save_max_version("p.example", "bob", 5000, 3);
  }
  uint64_t queued() {
    EXPECT_EQ(open_ev_db1(*account), 0);
    uint64_t n = 0;
    // The comma expression counts the event and answers 0.
    for_each_event([&](uint64_t, const fs_event&, const char*) { return ++n, 0; }, ev_filter::all, 0, nullptr,
                   nullptr);
    close_ev_db();
    return n;
  }
  bool has_row(db_env* db) {
    int err = 0;
    return db_get(db, DB_FILES, "/kept", &err).has_value();
  }
};

TEST_F(PrepareTest, MarkerAndResetSettingDecide) {
  // Without the marker a reset happens even when the setting says "false". With it, only "true"
  // resets.
  const struct {
    bool marker;
    const char* reset;
    bool resets;
    const char* line;  // nullptr: no RESET line at all
  } cases[] = {
      {false, "", true, "RESET: upgrade8"},
      {false, "false", true, "RESET: upgrade8"},
      {true, "true", true, "RESET: true"},
      {true, "false", false, "RESET: false"},
      {true, "", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.marker ? "marker, reset=" : "no marker, reset=") + c.reset);
    // Refilled each time, because a case that resets leaves nothing for the next one to check.
    fill();
    if (c.marker)
      ASSERT_EQ(write_account_str("p.example", "bob", "/.upgrade8", "8"), 0);
    else
      std::remove(account_path("p.example", "bob", "/.upgrade8").c_str());
    set_account_setting("p.example", "bob", "reset", c.reset);

    int err = -1;
    db_env* db = nullptr;
    const std::string out = zvtest::captured_stdout([&] { db = db_prepare(*account, &err); });
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(db->owner, account.get());
    EXPECT_TRUE(zvtest::contains(out, "DB OK"));
    EXPECT_EQ(zvtest::contains(out, "Resetting DB"), c.resets) << out;
    if (c.line)
      EXPECT_TRUE(zvtest::contains(out, c.line)) << out;
    else
      EXPECT_FALSE(zvtest::contains(out, "RESET")) << out;
    EXPECT_EQ(has_row(db), !c.resets);
    EXPECT_EQ(marker(), "8");
    EXPECT_EQ(load_max_version("p.example", "bob", nullptr, nullptr, nullptr), c.resets ? 0u : 5000u);
    // A reset turns the setting to "false", whatever it was; otherwise "true" would wipe the data
    // again at each start. Without a reset the setting is left as it was.
    EXPECT_EQ(setting("reset"), c.resets ? "false" : c.reset);
    db_env_close();
    EXPECT_EQ(queued(), c.resets ? 0u : 1u);
  }
}

TEST_F(PrepareTest, AFailedResetIsTriedAgainAtTheNextStart) {
  // The event queue cannot be opened: a folder stands where its file goes.
  fill();
  const std::string queue = account_path("p.example", "bob", "/.zvd_fs_events.db3");
  ASSERT_EQ(std::rename(queue.c_str(), (queue + ".away").c_str()), 0);
  ASSERT_EQ(zv::make_dirs(queue), 0);
  int err = -1;
  db_env* db = db_prepare(*account, &err);
  ASSERT_NE(db, nullptr) << "the start goes on";
  // The marker is the record of a finished reset. If it were written now, the next start would
  // skip the reset and keep the old events.
  EXPECT_EQ(marker(), "") << "no marker after a failed reset";
  EXPECT_EQ(setting("reset"), "");
  db_env_close();

  ASSERT_EQ(rmdir(queue.c_str()), 0);
  // The original queue comes back with its event, so the count of 0 below proves that the second
  // try reached it.
  ASSERT_EQ(std::rename((queue + ".away").c_str(), queue.c_str()), 0);
  db = db_prepare(*account, &err);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(marker(), "8");
  EXPECT_EQ(queued(), 0u);

  // A requested reset whose table delete fails keeps the request.
  const std::string r = FileInfoDbTest::rec("id1");
  // The trigger below fires per deleted row, so the table needs at least one row for the delete to
  // fail.
  ASSERT_EQ(db_put2(db, DB_FILES, "/kept", FI_MakeState(&r, &r), "id1", 0, 0, "test"), 0);
  // The trigger is stored in the database file, so it survives the close and is in force when
  // db_prepare opens the file again.
  ASSERT_EQ(sqlite3_exec(db->connection,
                         "CREATE TRIGGER keep BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'kept'); END", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  db_env_close();
  set_account_setting("p.example", "bob", "reset", "true");
  db = db_prepare(*account, &err);
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(has_row(db));
  // The marker exists by now, so this setting is all that makes the next start try again.
  EXPECT_EQ(setting("reset"), "true");
}

TEST_F(PrepareTest, CheckCountsDamage) {
  EXPECT_EQ(db_check(path), 0) << "a new database is sound";

  // Rows that do not decode.
  db_env* db = db_open(path, account.get(), "test");
  ASSERT_NE(db, nullptr);
  const std::string good = FileInfoDbTest::rec("id1"), bad = odd_record(504, 12);
  ASSERT_EQ(db_put2(db, DB_FILES, "/good", FI_MakeState(&good, &good), "id1", 0, 0, "t"), 0);
  ASSERT_EQ(db_put2(db, DB_FILES, "/one_side", FI_MakeState(&good, nullptr), "id1", 0, 0, "t"), 0);
  ASSERT_EQ(db_put2(db, DB_FILES, "/garbage", "not binn at all", "x", 0, 0, "t"), 0);
  ASSERT_EQ(db_put2(db, DB_FILES, "/bad_part", FI_MakeState(&good, &bad), "y", 0, 0, "t"), 0);
  db_env_close();
  std::string out;
  int n = -1;
  out = zvtest::captured_stdout([&] { n = db_check(path); });
  // "/garbage" and "/bad_part" make the 2.
  EXPECT_EQ(n, 2) << out;
  EXPECT_TRUE(zvtest::contains(out, "(/one_side) incomplete record")) << "logged, not counted";
  // A null answer means no database was open to be closed.
  EXPECT_EQ(db_env_close(), nullptr) << "the check leaves nothing open";

  // Damaged pages under sound records.
  ASSERT_EQ(std::remove((path + ".db3").c_str()), 0);
  db = db_open(path, account.get(), "test");
  // The 500-byte text makes the table large: each row holds two records of more than 700 bytes,
  // over 420,000 bytes for 300 rows. The damage below then hits pages in use.
  const std::string big = binn_bytes(FI_Create(5, 6, 7, 0, 0, 0, 0, 0, "W", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr,
                                               "id", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, std::string(500, 'c').c_str(), 0)
                                         .get());
  ASSERT_EQ(db_begin_transaction(db), 0);
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(db_put2(db, DB_FILES, "/f" + std::to_string(i), FI_MakeState(&big, &big), "id", 0, 0, "t"), 0);
  ASSERT_EQ(db_commit_transaction(db), 0);
  db_env_close();
  // Shows the file is sound first, so the errors counted later come from the damage alone.
  EXPECT_EQ(db_check(path), 0);
  std::string bytes = zvtest::read_file_text(path + ".db3");
  ASSERT_GT(bytes.size(), 40960u);
  // Overwrites bytes 12288 to 32767 with a fixed pattern. The start of the file, with SQLite's
  // header, stays whole, so it still opens as a database.
  for (size_t i = 3 * 4096; i < 8 * 4096; ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
  ASSERT_TRUE(zvtest::write_file(path + ".db3", bytes));
  out = zvtest::captured_stdout([&] { n = db_check(path); });
  EXPECT_GT(n, 0) << out;
  // Either message will do: the damage may be found by the page check or by a read that fails.
  EXPECT_TRUE(zvtest::contains(out, "quick_check: ") || zvtest::contains(out, "Corrupted DB")) << out;

  // A file that is no database at all.
  ASSERT_TRUE(zvtest::write_file(path + ".db3", std::string(8192, 'z')));
  out = zvtest::captured_stdout([&] { n = db_check(path); });
  EXPECT_EQ(n, 1) << out;
  EXPECT_TRUE(zvtest::contains(out, "Corrupted DB")) << out;
}

TEST_F(PrepareTest, ADamagedDatabaseIsMovedAsideAndStartedAfresh) {
  // With the marker in place and no reset requested, neither can explain the version of 0 below;
  // it has to come from the damage.
  ASSERT_EQ(write_account_str("p.example", "bob", "/.upgrade8", "8"), 0);
  save_max_version("p.example", "bob", 5000, 3);
  ASSERT_TRUE(zvtest::write_file(path + ".db3", std::string(8192, 'z')));
  int err = -1;
  std::string out;
  db_env* db = nullptr;
  out = zvtest::captured_stdout([&] { db = db_prepare(*account, &err); });
  ASSERT_NE(db, nullptr) << out;
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(zvtest::contains(out, "DB errors cnt=1")) << out;
  // The damaged file is kept byte for byte under a new name, not deleted.
  EXPECT_EQ(zvtest::read_file_text(path + ".db3.corrupted"), std::string(8192, 'z'));
  EXPECT_EQ(load_max_version("p.example", "bob", nullptr, nullptr, nullptr), 0u) << "the next pull is a full one";
  const std::string r = FileInfoDbTest::rec("id1");
  EXPECT_EQ(db_put2(db, DB_FILES, "/new", FI_MakeState(&r, &r), "id1", 0, 0, "t"), 0);
}

TEST_F(PrepareTest, OpenFailureGivesTwo) {
  ASSERT_EQ(zv::make_dirs(path + ".db3"), 0);  // a folder where the file goes
  // Starts at 0 so that the 2 must have been written by db_prepare.
  int err = 0;
  EXPECT_EQ(db_prepare(*account, &err), nullptr);
  EXPECT_EQ(err, 2);
}

}  // namespace
