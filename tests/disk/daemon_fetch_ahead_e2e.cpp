// The real Fendo daemon fetching the bodies of its next downloads on four
// connections: the tree arrives whole while the portal fails body requests,
// and a local edit made after a body was fetched ahead and before its
// placing is never replaced by it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "config.h"
#include "credentials.h"
#include "file_info_db.h"
#include "support/daemon_sync.h"

namespace {

using Clock = std::chrono::steady_clock;
using zvtest::random_bytes;

// The remote version the files database has committed for a path; 0 when
// none.
uint64_t stored_remote_version(const std::string& db_file, const std::string& path) {
  sqlite3* db = nullptr;
  uint64_t version = 0;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT binn FROM files WHERE pathname = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        const std::string_view blob(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                                    static_cast<size_t>(sqlite3_column_bytes(st, 0)));
        item_parts parts;
        FI_Split(blob, &parts);
        if (parts.remote_info) version = parts.remote_info->version;
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return version;
}

struct DaemonFetchAheadE2E : zvtest::DaemonE2E {
  void SetUp() override {
    zvtest::DaemonE2E::SetUp();
    ASSERT_EQ(RG_Set("download_connections", "4"), 0);
  }

  // Temporary files of downloads left anywhere in the folder.
  std::vector<std::string> partial_files() {
    std::vector<std::string> out;
    for (const auto& [path, entry] : zvtest::local_tree(folder)) {
      const std::string name = path.substr(path.rfind('/') + 1);
      if (name.size() > 5 && name[0] == '.' && name.compare(name.size() - 5, 5, ".part") == 0) out.push_back(path);
    }
    return out;
  }
};

// Every kind of failed body request, several times over, while four
// connections fetch: each file arrives whole, none twice in a wrong form,
// and no temporary file stays.
TEST_F(DaemonFetchAheadE2E, ManyFilesArriveWholeWhileBodyRequestsFail) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 240; ++i)
    files.emplace_back("d" + std::to_string(i / 60) + "/f" + std::to_string(1000 + i) + ".txt",
                       random_bytes(1 + (i * 97) % 5000, 500 + i));
  files.emplace_back("big.bin", random_bytes(3 * zvtest::kMiB + 17, 7));
  start_portal(files);
  // Faults are taken by the requests in the order they come, whichever
  // connection sends them.
  emu->fail("action=Download&status=503&count=12");
  emu->fail("action=Download&status=500&count=4");
  emu->fail("action=Download&drop=1&count=6");
  emu->fail("action=Download&cut=700&count=6");
  emu->fail("action=Download&path=/big.bin&cut=1000000&count=1");
  start_fendo();
  EXPECT_EQ(wait_tree(zvtest::portal_tree(*emu), std::chrono::seconds(120)), "") << fendo->out();
  EXPECT_TRUE(partial_files().empty());
  stop_fendo();
  EXPECT_TRUE(journal_of("Delete").empty());
}

// The first download of a pass hangs a while; the bodies of the next files
// are fetched meanwhile. A file edited here once its new body waits in its
// temporary file keeps the edit: the placing finds the local change, as it
// does for a body it fetched itself.
TEST_F(DaemonFetchAheadE2E, LocalEditAfterTheBodyWasFetchedAheadIsKept) {
  std::vector<std::pair<std::string, std::string>> files;
  for (char c = 'a'; c <= 'h'; ++c) files.emplace_back(std::string("d/") + c + ".txt", std::string("old ") + c);
  start_portal(files);
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();

  // The down-sync pauses until the pull has stored every change: its next
  // passes see them all, the hanging one first.
  ASSERT_EQ(RG_Set("sync_pause", "true"), 0);
  std::vector<uint64_t> versions;
  for (char c = 'a'; c <= 'h'; ++c) {
    const std::string path = std::string("/d/") + c + ".txt";
    emu->put(path, std::string("new from the portal ") + c + " " + random_bytes(40, c));
    versions.push_back(std::stoull(emu->item(path).value("version", "0")));
  }
  const std::string portal_e = emu->file("/d/e.txt");
  const uint64_t version_e = versions[4];
  emu->fail("action=Download&path=/d/a.txt&delay=5000&count=-1");
  pull_now();
  const std::string db_file = account_path(emu->server(), "ann", "/files.mdb") + ".db3";
  bool pulled = false;
  const auto pull_end = Clock::now() + std::chrono::seconds(30);
  while (!pulled && Clock::now() < pull_end) {
    pulled = true;
    for (char c = 'a'; pulled && c <= 'h'; ++c)
      pulled = stored_remote_version(db_file, std::string("/d/") + c + ".txt") == versions[c - 'a'];
    if (!pulled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(pulled) << fendo->out();
  ASSERT_EQ(RG_Set("sync_pause", "false"), 0);

  // The new body of e waits whole in its temporary file, not placed yet.
  const std::string part = folder + "/d/.e.txt." + std::to_string(version_e) + ".part";
  bool fetched = false;
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (!fetched && Clock::now() < end) {
    fetched = zvtest::read_file_text(part) == portal_e;
    if (!fetched) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(fetched) << fendo->out();
  ASSERT_EQ(zvtest::read_file_text(folder + "/d/e.txt"), "old e") << "placed before the pass reached it";
  const std::string edited = "edited here while the new body waited";
  ASSERT_TRUE(zvtest::write_file(folder + "/d/e.txt", edited));

  // Settled: the other files are the portal's, no temporary file is left,
  // and the edit lives on (in place, in a copy beside it, or on the
  // portal); the portal's new content is not lost either.
  auto holds = [](const zvtest::Tree& tree, const std::string& content) {
    for (const auto& [path, entry] : tree)
      if (entry.kind == zvtest::TreeEntry::kFile && entry.content == content) return true;
    return false;
  };
  bool settled = false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!settled && Clock::now() < deadline) {
    const zvtest::Tree local = zvtest::local_tree(folder);
    const zvtest::Tree portal = zvtest::portal_tree(*emu);
    settled = partial_files().empty() && (holds(local, edited) || holds(portal, edited)) &&
              (holds(local, portal_e) || holds(portal, portal_e));
    for (char c = 'a'; settled && c <= 'h'; ++c) {
      const std::string path = std::string("/d/") + c + ".txt";
      if (c != 'e') settled = local.count(path) && portal.count(path) && local.at(path) == portal.at(path);
    }
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(settled) << fendo->out();
  // Never replaced without the edit kept: whenever the edit is gone from
  // the file, some file here holds it.
  const zvtest::Tree local = zvtest::local_tree(folder);
  EXPECT_TRUE(holds(local, edited)) << "the edit is only on the portal, if anywhere";
  stop_fendo();
  EXPECT_TRUE(journal_of("Delete").empty());
}

// Every body hangs: the pass and three fetchers wait on four connections
// at once. A stop ends them all at once; nothing half fetched is left as if
// it were whole, and the next run converges.
TEST_F(DaemonFetchAheadE2E, StopWhileBodiesHangEndsEveryFetchAndTheNextRunConverges) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 10; i < 22; ++i) files.emplace_back("d/f" + std::to_string(i) + ".txt", random_bytes(300 + i, i));
  start_portal(files);
  emu->fail("action=Download&delay=60000&count=-1");
  start_fendo();
  size_t waiting = 0;
  const auto end = Clock::now() + std::chrono::seconds(30);
  while ((waiting = partial_files().size()) < 4 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(waiting, 4u) << fendo->out();

  const auto stop_start = Clock::now();
  fendo->stop(SIGTERM);
  EXPECT_EQ(fendo->wait_exit(std::chrono::seconds(30)), 0) << fendo->err();
  EXPECT_LT(Clock::now() - stop_start, std::chrono::seconds(30));
  // Every task and fetcher ended: none was left behind at the exit.
  EXPECT_EQ(fendo->err().find("did not stop"), std::string::npos) << fendo->err();
  const zvtest::Tree portal = zvtest::portal_tree(*emu);
  for (const std::string& part : partial_files()) {
    // ".f12.txt.<version>.part": what is there is the start of the body.
    const std::string name = part.substr(part.rfind('/') + 1);
    const std::string target = part.substr(0, part.rfind('/') + 1) + name.substr(1, name.find(".txt") + 3);
    ASSERT_TRUE(portal.count(target)) << part;
    const std::string content = zvtest::read_file_text(folder + part);
    EXPECT_LT(content.size(), portal.at(target).content.size()) << part;
    EXPECT_EQ(portal.at(target).content.compare(0, content.size(), content), 0) << part;
  }

  emu->clear_faults();
  start_fendo();
  EXPECT_EQ(wait_tree(portal), "") << fendo->out();
  stop_fendo();
}

}  // namespace
