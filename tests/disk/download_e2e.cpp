// download_file against the portal emulator: resume, ranges the portal
// does not honour, error replies and a full disk.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <random>

#include "config.h"
#include "download.h"
#include "edit.h"
#include "file_info_db.h"
#include "file_info_upd.h"
#include "file_status.h"
#include "file_win.h"
#include "fs_event2_db.h"
#include "platform/paths.h"
#include "sdb.h"
#include "support/client_account.h"
#include "support/files_db.h"

namespace {

using zvtest::Part;

bool exists(const std::string& p) {
  struct stat sb {};
  return lstat(p.c_str(), &sb) == 0;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class DownloadE2E : public zvtest::FolderE2E {
 protected:
  // The portal item at path, and its record as a snapshot leaves it: the
  // remote side from the portal, a local side that never took a version.
  void portal_file(const std::string& path, const std::string& content) {
    emu.put(path, content);
    const Part remote = portal_part(path);
    Part local = remote.with_version(0);
    put(path, remote, local);
  }
  void put(const std::string& path, const Part& remote, const Part& local) {
    const std::string r = remote.bytes(false), l = local.bytes(true);
    ASSERT_EQ(db_put2(db, DB_FILES, path, FI_MakeState(&r, &l), remote.id.c_str(), 0, 0, "test"), 0);
  }
  file_info local_side(const std::string& path) {
    item_parts parts;
    EXPECT_TRUE(FI_Find2(db, path, &parts, "test").has_value());
    return parts.local_info.value_or(file_info{});
  }
  uint64_t remote_version(const std::string& path) {
    item_parts parts;
    FI_Find2(db, path, &parts, "test");
    return parts.remote_info ? parts.remote_info->version : 0;
  }
  std::string temp(const std::string& rel) { return dl_temp_path(local(rel), remote_version(rel)); }
  int download(const std::string& rel) {
    return download_file(*ann, db, rel.c_str(), local(rel).c_str(), nullptr, 0);
  }
  // The Download requests the portal received: "status range".
  std::vector<std::string> downloads() {
    std::vector<std::string> out;
    for (const auto& e : emu.journal())
      if (e.value("action", "") == "Download")
        out.push_back(std::to_string(e.value("status", -1)) + " " + e.value("range", ""));
    return out;
  }
};

TEST_F(DownloadE2E, PlacesTheFileAndMarksItSynced) {
  const std::string content = random_bytes(70000, 1);
  portal_file("/docs/a.bin", content);
  EXPECT_EQ(download("/docs/a.bin"), 0);
  EXPECT_EQ(zvtest::read_file_text(local("/docs/a.bin")), content);
  EXPECT_FALSE(exists(temp("/docs/a.bin")));
  EXPECT_EQ(local_side("/docs/a.bin").version, remote_version("/docs/a.bin"));
  EXPECT_EQ(downloads(), (std::vector<std::string>{"200 "}));
  EXPECT_TRUE(xattr_match(*ann, local("/docs/a.bin").c_str(), local_side("/docs/a.bin"),
                          emu.item("/docs/a.bin").value("id", "").c_str(), nullptr));
  EXPECT_TRUE(notice_with("disk_file_stop", "\"/docs/a.bin\""));

  // Called again: the file already is that version; nothing is fetched.
  emu.clear_journal();
  EXPECT_EQ(download("/docs/a.bin"), 0);
  EXPECT_TRUE(downloads().empty());
}

// An empty workbook from the portal arrives as the empty-workbook template
// (office programs refuse a 0-byte .xlsx); other empty files stay empty.
TEST_F(DownloadE2E, EmptyWorkbookBecomesTheTemplate) {
  portal_file("/docs/Book.XLSX", "");
  portal_file("/docs/empty.txt", "");
  EXPECT_EQ(download("/docs/Book.XLSX"), 0);
  EXPECT_EQ(download("/docs/empty.txt"), 0);
  EXPECT_EQ(zvtest::read_file_text(local("/docs/Book.XLSX")),
            std::string(reinterpret_cast<const char*>(EDIT_EMPTY_XLSX), EDIT_EMPTY_XLSX_SIZE));
  EXPECT_EQ(zvtest::read_file_text(local("/docs/empty.txt")), "");
}

// A partial temporary file is resumed; what the portal sends for the range
// request decides what happens to the partial bytes.
TEST_F(DownloadE2E, ResumeAndRangesThePortalDoesNotHonour) {
  const std::string content = random_bytes(100000, 2);
  const struct {
    const char* name;
    const char* fault;     // armed for the first Download
    std::string partial;   // temporary file before the call
    std::vector<std::string> expect;
  } cases[] = {
      {"resumed with a range", "", content.substr(0, 40000), {"206 bytes=40000-"}},
      {"range ignored: the whole file replaces the partial bytes", "ignore_range=1",
       std::string(40000, 'x'), {"200 bytes=40000-"}},
      {"206 without Content-Range: started over", "status=206&body=zzzz&type=application/octet-stream",
       content.substr(0, 40000), {"206 bytes=40000-", "200 "}},
      {"416: started over", "status=416", content.substr(0, 40000), {"416 bytes=40000-", "200 "}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "/r" + std::to_string(++i) + ".bin";
    portal_file(rel, content);
    ASSERT_TRUE(zvtest::write_file(temp(rel), c.partial));
    emu.clear_journal();
    if (*c.fault) emu.fail(std::string("action=Download&") + c.fault);
    EXPECT_EQ(download(rel), 0);
    EXPECT_EQ(zvtest::read_file_text(local(rel)), content);
    EXPECT_FALSE(exists(temp(rel)));
    EXPECT_EQ(downloads(), c.expect);
    EXPECT_EQ(local_side(rel).version, remote_version(rel));
  }
}

TEST_F(DownloadE2E, InterruptedTransferIsKeptAndResumed) {
  const std::string content = random_bytes(200000, 3);
  portal_file("/cut.bin", content);
  emu.fail("action=Download&cut=65536");
  EXPECT_EQ(download("/cut.bin"), 18);  // partial transfer: kept for later
  EXPECT_FALSE(exists(local("/cut.bin")));
  const std::string kept = zvtest::read_file_text(temp("/cut.bin"));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept, content.substr(0, kept.size()));
  EXPECT_EQ(local_side("/cut.bin").version, 0u) << "still pending";

  emu.clear_journal();
  EXPECT_EQ(download("/cut.bin"), 0);
  EXPECT_EQ(zvtest::read_file_text(local("/cut.bin")), content);
  EXPECT_EQ(downloads(), (std::vector<std::string>{"206 bytes=" + std::to_string(kept.size()) + "-"}));
}

TEST_F(DownloadE2E, CompleteTemporaryFileIsPlacedWithoutARequest) {
  const std::string content = random_bytes(5000, 4);
  portal_file("/done.bin", content);
  ASSERT_TRUE(zvtest::write_file(temp("/done.bin"), content));
  emu.clear_journal();
  EXPECT_EQ(download("/done.bin"), 0);
  EXPECT_EQ(zvtest::read_file_text(local("/done.bin")), content);
  EXPECT_TRUE(downloads().empty());
  EXPECT_EQ(local_side("/done.bin").version, remote_version("/done.bin"));
  EXPECT_TRUE(notice_with("disk_gone", "/done.bin"));
  EXPECT_TRUE(notice_with("disk_file_start", "\"/done.bin\""));
  EXPECT_TRUE(notice_with("disk_progress", "/done.bin"));
  EXPECT_TRUE(notice_with("disk_file_stop", "\"/done.bin\""));
}

TEST_F(DownloadE2E, MissingOnThePortalIsMarkedNotFound) {
  const std::string content = random_bytes(50000, 5);
  const struct {
    const char* name;
    const char* fault;
    bool remove;  // deleted on the portal: the JSON not_found reply
    int result;
  } cases[] = {
      {"404", "status=404", false, 404},
      {"403", "status=403", false, 403},
      {"not_found reply", "", true, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "/nf" + std::to_string(++i) + ".bin";
    portal_file(rel, content);
    ASSERT_TRUE(zvtest::write_file(temp(rel), content.substr(0, 1000)));
    if (*c.fault) emu.fail(std::string("action=Download&") + c.fault);
    if (c.remove) emu.remove(rel);
    app.clear();
    EXPECT_EQ(download(rel), c.result);
    EXPECT_FALSE(exists(temp(rel)));
    EXPECT_FALSE(exists(local(rel)));
    EXPECT_EQ(fi_permissions(local_side(rel)), "NF");
    EXPECT_TRUE(notice_with("disk_file_error", "not_found"));
  }
}

// A JSON reply longer than a small file is still read as the portal's
// answer, not refused as a body longer than the item: an ended session is
// renewed and the file arrives; a file the portal no longer has is marked.
TEST_F(DownloadE2E, AnAnswerLongerThanASmallFileIsStillRead) {
  portal_file("/small.txt", "tiny");
  emu.expire_sessions("ann");
  emu.clear_journal();
  EXPECT_EQ(download("/small.txt"), 0);
  EXPECT_EQ(zvtest::read_file_text(local("/small.txt")), "tiny");
  EXPECT_EQ(zvtest::journal_count(emu, "login"), 1u);

  portal_file("/gone.txt", "");
  emu.remove("/gone.txt");
  app.clear();
  EXPECT_EQ(download("/gone.txt"), 0);
  EXPECT_FALSE(exists(local("/gone.txt")));
  EXPECT_EQ(fi_permissions(local_side("/gone.txt")), "NF");
  EXPECT_TRUE(notice_with("disk_file_error", "not_found"));
}

TEST_F(DownloadE2E, StreamEtagMismatchFetchesAgain) {
  const std::string content = random_bytes(3000, 6);
  portal_file("/e.bin", content);
  // Same time and size as the record, but the stream names another etag.
  const std::string mine = random_bytes(3000, 7);
  ASSERT_TRUE(zvtest::write_file(local("/e.bin"), mine));
  const uint64_t ots = std::stoull(emu.item("/e.bin").value("originalTimestamp", "0"));
  utime_times t{static_cast<int64_t>(ots / 1000), static_cast<int64_t>(ots / 1000)};
  ASSERT_EQ(utf8_utime(local("/e.bin").c_str(), &t), 0);
  ASSERT_EQ(FS_set_attr(local("/e.bin").c_str(), 0, 3000, 0, ots, ots, 1, "x", "other-etag", "test", "", "ann",
                        ann->host.c_str(), 1),
            0);
  EXPECT_EQ(download("/e.bin"), 0);
  EXPECT_EQ(downloads().size(), 1u);
  EXPECT_EQ(zvtest::read_file_text(local("/e.bin")), content);
}

// A full disk: the transfer fails with a write error, the partial file is
// kept and reported as "local_no_space", and the next call resumes it.
TEST_F(DownloadE2E, NoSpaceKeepsThePartialFile) {
  const std::string content = random_bytes(3 << 20, 8);
  portal_file("/big.bin", content);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  // Files of this process may not grow past 1 MiB: writes beyond fail the
  // way a full disk fails them.
  struct rlimit small = old;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int res = download("/big.bin");
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(res, 23);
  EXPECT_FALSE(exists(local("/big.bin")));
  const std::string kept = zvtest::read_file_text(temp("/big.bin"));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept, content.substr(0, kept.size()));
  EXPECT_TRUE(notice_with("disk_file_error", "local_no_space"));

  emu.clear_journal();
  EXPECT_EQ(download("/big.bin"), 0);
  EXPECT_EQ(zvtest::read_file_text(local("/big.bin")), content);
  EXPECT_EQ(downloads(), (std::vector<std::string>{"206 bytes=" + std::to_string(kept.size()) + "-"}));
}

}  // namespace
