// Full local scan: a tree of N files (folders of F), every file with one
// modification time as a bulk copy leaves them, walked by the scan task's
// own scan (scan_folder) twice, after one walk that commits each queued
// row on its own as the scan did before it batched them:
//   - unknown: the files database is empty, so every item becomes an 'F'
//     row of the local event queue (each look-up of the queue meets the
//     rows the scan already wrote, all with the same time);
//   - known: every item has a record of its current state, so each costs
//     one record read and no write.
// The scan's pause (100 ms after every 256 items) is the design's and is
// left out (the waits are scaled to nothing); its total is printed apart.
// The reference is a bare walk of the same tree: the directory reads and a
// stat per entry. Also timed: the fatal-upload look-up that each unknown
// item makes, in the form whose plan took the time index and read every
// queued row of that time (per item, on a sample of the paths).
//
//   fs_scan_bench [--files N] [--per-folder F] [--unbatched 0|1]
//
// --unbatched 0 leaves out the walk that commits row by row (minutes at
// 100,000 files).
//
// The scan's log goes to a file in the temporary home.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "account.h"
#include "bench_tree.h"
#include "config.h"
#include "file_info_db.h"
#include "fs_enum.h"
#include "fs_event2_db.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "process.h"
#include "sdb.h"
#include "subscr.h"
#include "support/files_db.h"
#include "support/temp_home.h"

namespace {

constexpr uint64_t kMtimeMs = 1700000000000ULL;

using bench::now_s;

bool make_files(const std::string& root, size_t count, size_t per_folder, std::vector<std::string>& rel) {
  const timeval times[2] = {{static_cast<time_t>(kMtimeMs / 1000), 0}, {static_cast<time_t>(kMtimeMs / 1000), 0}};
  for (size_t i = 0; i < count; ++i) {
    const std::string dir = "/dir" + std::to_string(i / per_folder);
    if (i % per_folder == 0 && mkdir((root + dir).c_str(), 0700) != 0) return false;
    const std::string r = dir + "/file" + std::to_string(i) + ".txt";
    const int fd = open((root + r).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, "12345", 5) != 5) return false;
    close(fd);
    if (utimes((root + r).c_str(), times) != 0) return false;
    rel.push_back(r);
  }
  return true;
}

size_t peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The scan's walk over the folder: seconds, and the items it visited.
double scan(Account& a, uint64_t* items) {
  scan_context ctx;
  ctx.account = &a;
  ctx.db_path = account_path(a.server, a.login, "/files.mdb");
  const double t0 = now_s();
  *items = scan_folder(a, ctx);
  return now_s() - t0;
}

// The same walk with each queued row committed on its own (the scan before
// it batched them); the queue is emptied afterwards for the batched scan.
double scan_unbatched(Account& a, const std::string& queue) {
  scan_context ctx;
  ctx.account = &a;
  ctx.db_path = account_path(a.server, a.login, "/files.mdb");
  const double t0 = now_s();
  enum_directory(
      a.sync_dir, [&](const std::string& p) { scan_file_cb(p, &ctx); },
      [&](const std::string& p) { scan_dir_cb(p, &ctx); });
  double took = now_s() - t0;
  sqlite3* db = nullptr;
  if (sqlite3_open(queue.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "DELETE FROM zv_fs_events", nullptr, nullptr, nullptr) != SQLITE_OK)
    took = -1;
  sqlite3_close(db);
  return took;
}

double bare_walk(const std::string& root, uint64_t* entries) {
  const double t0 = now_s();
  uint64_t n = 0;
  struct stat st {};
  enum_directory(
      root,
      [&](const std::string& p) {
        if (stat(p.c_str(), &st) == 0) ++n;
      },
      [&](const std::string& p) {
        if (stat(p.c_str(), &st) == 0) ++n;
      });
  *entries = n;
  return now_s() - t0;
}

size_t queued_rows(const std::string& queue) {
  sqlite3* db = nullptr;
  size_t n = 0;
  if (sqlite3_open_v2(queue.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM zv_fs_events WHERE src = 'F'", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = static_cast<size_t>(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

// Seconds per item of the fatal-upload look-up in the form without the
// planner hints, against the queue the unknown scan left.
double unhinted_lookup_s(const std::string& queue, const std::vector<std::string>& rel, std::string* plan) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(queue.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  const char* sql =
      "SELECT ev_id, ior FROM zv_fs_events WHERE pathname = ? AND modtime = ? AND processed NOT NULL AND ior > 3 "
      "ORDER BY ev_id DESC limit 1";
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1, &q, nullptr) == SQLITE_OK)
    while (sqlite3_step(q) == SQLITE_ROW) {
      if (!plan->empty()) *plan += "; ";
      *plan += reinterpret_cast<const char*>(sqlite3_column_text(q, 3));
    }
  sqlite3_finalize(q);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  const size_t sample = std::min<size_t>(rel.size(), 500);
  const double t0 = now_s();
  for (size_t i = 0; i < sample; ++i) {
    const std::string& p = rel[i * rel.size() / sample];
    sqlite3_bind_text(s, 1, p.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(kMtimeMs));
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
  }
  const double per = (now_s() - t0) / static_cast<double>(sample);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return per;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 20000, per_folder = 100;
  bool unbatched = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--files")) files = std::strtoul(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--per-folder")) per_folder = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
    else if (!strcmp(argv[i], "--unbatched")) unbatched = std::strtoul(argv[i + 1], nullptr, 10) != 0;
    else {
      fprintf(stderr, "usage: fs_scan_bench [--files N] [--per-folder F] [--unbatched 0|1]\n");
      return 2;
    }
  }
  zvtest::TempHome home;
  auto account = account_new("p.example", "bob", "pw");
  account->sync_dir = home.path("sync");
  mkdir(account->sync_dir.c_str(), 0700);
  std::vector<std::string> rel;
  printf("full scan of %zu files (folders of %zu, one modification time)\n", files, per_folder);
  fflush(stdout);
  if (!make_files(account->sync_dir, files, per_folder, rel)) {
    fprintf(stderr, "cannot make the tree under %s\n", account->sync_dir.c_str());
    return 1;
  }
  // The scan waits for a saved snapshot version only in its loop; the walk
  // and the item step run here directly.
  zv::set_wait_scale(0.0);
  const std::string log = home.path("scan.log");
  const std::string queue = account_path(account->server, account->login, "/.zvd_fs_events.db3");
  uint64_t items_unknown = 0, items_known = 0, entries = 0;
  double unknown_s = -1, known_s = -1, unbatched_s = -1;
  {
    const bench::QuietOutput quiet(log);
    zv::make_dirs(account_path(account->server, account->login, ""));
    db_env* db = db_open(account_path(account->server, account->login, "/files.mdb"), account.get(), "bench");
    const int ev = open_ev_db1(*account);
    if (db == nullptr || ev != 0) {
      fprintf(stderr, "cannot open the databases (files %s, event queue %i)\n", db ? "open" : "not open", ev);
      return 1;
    }
    InitGidb(*account);
    if (unbatched) unbatched_s = scan_unbatched(*account, queue);
    unknown_s = scan(*account, &items_unknown);

    // Every item known as it is: its record's remote side is live and not
    // older than the file.
    db_begin_transaction(db);
    const zvtest::Part part = zvtest::Part().with_ots(kMtimeMs).with_version(kMtimeMs + 5000);
    for (size_t i = 0; i < rel.size(); ++i) {
      const zvtest::Part p = part.with_id("xx1|2|f" + std::to_string(i));
      const std::string remote = p.bytes(false), local = p.bytes(true);
      db_put2(db, DB_FILES, rel[i], FI_MakeState(&remote, &local), p.id.c_str(), 0, 0, "bench");
    }
    for (size_t d = 0; d * per_folder < rel.size(); ++d) {
      const zvtest::Part p = part.as_dir().with_id("xx1|2|d" + std::to_string(d));
      const std::string remote = p.bytes(false), local = p.bytes(true);
      db_put2(db, DB_FILES, "/dir" + std::to_string(d), FI_MakeState(&remote, &local), p.id.c_str(), 1, 0, "bench");
    }
    db_commit_transaction(db);
    known_s = scan(*account, &items_known);
    close_ev_db();
    CloseGidb();
    db_env_close();
  }
  const size_t rows = queued_rows(queue);
  std::string plan;
  const double lookup = unhinted_lookup_s(queue, rel, &plan);
  const double bare_s = bare_walk(account->sync_dir, &entries);
  if ((unbatched && unbatched_s < 0) || unknown_s < 0 || known_s < 0 || rows < files) {
    fprintf(stderr, "scan incomplete: %zu rows queued for %zu files (log: %s)\n", rows, files, log.c_str());
    return 1;
  }
  const double pauses = static_cast<double>(items_unknown / ENUM_PAUSE_EVERY) * ENUM_PAUSE_MS / 1000.0;
  printf("  unknown tree (empty files database): %8.2f s  %8.1f us/item  %zu rows queued\n", unknown_s,
         unknown_s * 1e6 / static_cast<double>(items_unknown), rows);
  if (unbatched)
    printf("  unknown tree, a commit per row:      %8.2f s  %8.1f us/item\n", unbatched_s,
           unbatched_s * 1e6 / static_cast<double>(items_unknown));
  printf("  known tree (every item recorded):    %8.2f s  %8.1f us/item\n", known_s,
         known_s * 1e6 / static_cast<double>(items_known));
  printf("  bare walk (directory reads, a stat): %8.2f s  %8.1f us/item\n", bare_s,
         bare_s * 1e6 / static_cast<double>(std::max<uint64_t>(entries, 1)));
  printf("  ratio to the bare walk: unknown %.1fx, known %.1fx\n", unknown_s / bare_s, known_s / bare_s);
  printf("  the scan's own pauses, left out: %.1f s per scan (%llu items)\n", pauses,
         static_cast<unsigned long long>(items_unknown));
  printf("  fatal-upload look-up without the planner hints: %.2f ms per item (x %llu items = %.0f s); plan: %s\n",
         lookup * 1000.0, static_cast<unsigned long long>(items_unknown),
         lookup * static_cast<double>(items_unknown), plan.c_str());
  printf("  peak resident: %.1f MiB\n", static_cast<double>(peak_kib()) / 1024.0);
  return 0;
}
