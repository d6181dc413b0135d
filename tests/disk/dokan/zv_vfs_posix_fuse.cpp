// Programs on the drive meet Linux semantics for open files: a file open
// for writing may be deleted, renamed, replaced or opened by a second
// writer; close() followed at once by a delete or a rename never fails (the
// kernel's release comes after close() has returned); SQLite, which does
// all of that, works. Each case checks the portal and the drive afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/drive_mount.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

struct DrivePosixFuse : zvtest::DriveFuse {};

TEST_F(DrivePosixFuse, AFileOpenForWritingMayBeDeletedRenamedReplacedOrWrittenTwice) {
  const struct {
    const char* what;
    const char* file;
    std::function<int(const std::string& point)> op;  // errno, 0 for success
    const char* expect_path;                          // where the written bytes end ("" : nowhere)
    const char* expect_content;
  } cases[] = {
      {"delete", "/del.txt", [](const std::string& p) { return unlink((p + "/del.txt").c_str()) ? errno : 0; }, "",
       ""},
      {"rename", "/ren.txt",
       [](const std::string& p) { return rename((p + "/ren.txt").c_str(), (p + "/ren2.txt").c_str()) ? errno : 0; },
       "/ren2.txt", "v1 one two"},
      {"second writer", "/two.txt",
       [](const std::string& p) {
         const int fd = open((p + "/two.txt").c_str(), O_WRONLY | O_APPEND);
         if (fd < 0) return errno;
         const int rc = write(fd, " other", 6) == 6 ? 0 : errno;
         close(fd);
         return rc;
       },
       "/two.txt", "v1 one other two"},
      {"replaced", "/rep.txt",
       [](const std::string& p) {
         if (!zvtest::write_file(p + "/rep.new", "replacement")) return EIO;
         return rename((p + "/rep.new").c_str(), (p + "/rep.txt").c_str()) ? errno : 0;
       },
       "/rep.txt", "replacement"},
      // A file only on the portal (never read, so not cached) moved over
      // the open file.
      {"replaced by a portal-only file", "/held.txt",
       [](const std::string& p) {
         return rename((p + "/held_src.txt").c_str(), (p + "/held.txt").c_str()) ? errno : 0;
       },
       "/held.txt", "portal only 1"},
      // The same over a cached file nobody holds open; the open file
      // stays as it was.
      {"portal-only file over a cached file", "/beside.txt",
       [](const std::string& p) {
         if (zvtest::read_file_text(p + "/cached.txt") != "cached") return EIO;
         return rename((p + "/cached_src.txt").c_str(), (p + "/cached.txt").c_str()) ? errno : 0;
       },
       "/beside.txt", "v1 one two"},
  };
  for (const auto& c : cases) emu->put(c.file, "v1");
  emu->put("/held_src.txt", "portal only 1");
  emu->put("/cached.txt", "cached");
  emu->put("/cached_src.txt", "portal only 2");
  mount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(zvtest::eventually([&] { return zvtest::read_file_text(point + c.file) == "v1"; }));
    const int fd = open((point + c.file).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(write(fd, " one", 4), 4);
    EXPECT_EQ(c.op(point), 0);
    EXPECT_EQ(write(fd, " two", 4), 4) << "the open keeps writing";
    EXPECT_EQ(close(fd), 0);
  }
  EXPECT_EQ(converge(), "") << fendo->out();
  const zvtest::Tree portal = zvtest::portal_tree(*emu);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.expect_path) {
      EXPECT_EQ(emu->file_if_any(c.expect_path).value_or("(none)"), c.expect_content);
    }
    if (std::string(c.expect_path) != c.file) {
      EXPECT_FALSE(portal.count(c.file));
    }
  }
  // The file moved over the cached one took its place, and it alone.
  EXPECT_EQ(emu->file_if_any("/cached.txt").value_or("(none)"), "portal only 2");
  EXPECT_FALSE(portal.count("/held_src.txt"));
  EXPECT_FALSE(portal.count("/cached_src.txt"));
  // What was written to the replaced open file is kept beside it.
  size_t kept = 0;
  for (const auto& [path, e] : portal)
    if (path.rfind("/held", 0) == 0 && e.kind == zvtest::TreeEntry::kFile && e.content.rfind("v1 one", 0) == 0)
      ++kept;
  EXPECT_EQ(kept, 1u);
}

// The kernel sends the release of a closed file after close() returned: a
// delete or rename at once after close() meets a file still being closed.
TEST_F(DrivePosixFuse, DeleteOrRenameRightAfterCloseNeverFails) {
  mount();
  int failed = 0;
  std::string first;
  for (int i = 0; i < 200; ++i) {
    const std::string name = point + "/f" + std::to_string(i);
    if (!zvtest::write_file(name, "content " + std::to_string(i))) {
      ++failed;
      continue;
    }
    const int rc = i % 2 ? rename(name.c_str(), (name + ".kept").c_str()) : unlink(name.c_str());
    if (rc != 0) {
      if (first.empty()) first = name + ": " + strerror(errno);
      ++failed;
    }
  }
  EXPECT_EQ(failed, 0) << first;
  EXPECT_EQ(converge(), "") << fendo->out();
  const zvtest::Tree portal = zvtest::portal_tree(*emu);
  for (int i = 0; i < 200; ++i) {
    const std::string name = "/f" + std::to_string(i);
    EXPECT_FALSE(portal.count(name)) << name;
    if (i % 2) {
      EXPECT_EQ(emu->file_if_any(name + ".kept").value_or("(none)"), "content " + std::to_string(i));
    }
  }
}

// SQLite opens, writes, syncs and deletes its journal for every
// transaction: every insert succeeds, and the database reaches the portal.
TEST_F(DrivePosixFuse, SqliteWorksOnTheDrive) {
  mount();
  std::string script = "CREATE TABLE t(n INTEGER);\n";
  for (int i = 0; i < 200; ++i) script += "INSERT INTO t VALUES(" + std::to_string(i) + ");\n";
  ASSERT_TRUE(zvtest::write_file(home.path("script.sql"), script));
  int status = -1;
  const std::string out =
      run("sqlite3 -bail '" + point + "/t.db' < '" + home.path("script.sql") + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out << fendo->out();
  EXPECT_EQ(out, "");
  EXPECT_EQ(run("sqlite3 '" + point + "/t.db' 'SELECT count(*) FROM t' 2>&1", &status), "200\n");
  EXPECT_EQ(converge(), "") << fendo->out();
  EXPECT_FALSE(zvtest::portal_tree(*emu).count("/t.db-journal"));
}

}  // namespace
