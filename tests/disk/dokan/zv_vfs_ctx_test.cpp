// The per-open context and what the drive's callbacks do with it: the three
// path forms, the accessors without a context, the ignored-path test; the
// open of cache objects; the data callbacks over the open's handle or a
// handle of their own.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "account.h"
#include "config.h"
#include "subscr.h"
#include "platform/paths.h"
#include "support/files_db.h"
#include "support/temp_home.h"
#include "vfs_copies.h"
#include "vfs_sync.h"
#include "zv_vfs.h"

namespace {

// Runs the drive's callbacks directly, without a mount, against a temporary cache folder, and
// checks returned statuses, context counters and the files left on disk. One DOKAN_FILE_INFO
// stands for an open: its Context integer carries the ZvFileCtx pointer from ZvInitCtx or
// ZvCreateFile to the later calls, until ZvCloseCtx sets it back to 0. The published account, the
// cache folder and the mount point are shared by the whole process, so SetUp sets what the
// callbacks need and TearDown resets it. The last test leaves the shared info alone and races
// contexts of its own against renames.
struct VfsCtxTest : ::testing::Test {
  zvtest::TempHome home;
  // Has to stay below home: members are initialised in the order of their declaration, and this
  // one calls home.path().
  std::string cache = home.path("cache");
  std::unique_ptr<Account> account = account_new("p.example", "bob", "pw");
  DOKAN_FILE_INFO info{};

  void SetUp() override {
    ASSERT_EQ(zv::make_dirs(cache), 0);
    vfs_set_cache_dir(cache);
    account->mode = 1;
    vfs_publish(account.get(), nullptr);
    // The fixture fills these two entries of the library's function table itself; a test that
    // reaches a further entry has to set that one too.
    g_dokan.NtStatusFromWin32 = DokanNtStatusFromWin32;
    g_dokan.MapKernelToUserCreateFileFlags = DokanMapKernelToUserCreateFileFlags;
  }
  void TearDown() override {
    // Runs before the resets below, so that a context left by the test is closed while the account
    // and cache folder are still set.
    if (info.Context) ZvCloseCtx(&info, "test", 0);
    vfs_publish(nullptr, nullptr);
    vfs_set_cache_dir("");
    vfs_set_mount_point_buffer(u"");
  }
  // Gives null while Context is 0, so a test has to check it before using the result.
  ZvFileCtx* ctx() const { return reinterpret_cast<ZvFileCtx*>(static_cast<uintptr_t>(info.Context)); }
  // The argument needs its leading slash, as nothing is put between the two parts.
  std::string at(const std::string& rel) const { return cache + rel; }

  // An open as the library makes it: ZwCreateFile with the disposition.
  NTSTATUS open(const char16_t* name, ACCESS_MASK access, ULONG disposition, ULONG options = 0) {
    // The next line zeroes info, which would lose the pointer to the previous open's context and
    // leave its handle open.
    if (info.Context) ZvCloseCtx(&info, "test", 0);
    info = DOKAN_FILE_INFO{};
    // Goes in as the request's wish; the callback may change it, so tests read it again after the
    // call.
    info.IsDirectory = (options & FILE_DIRECTORY_FILE) ? 1 : 0;
    DOKAN_IO_SECURITY_CONTEXT security{nullptr, access};
    return ZvCreateFile(name, &security, access, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, disposition, options, &info);
  }
};

TEST_F(VfsCtxTest, ThePathFormsOfAnOpen) {
  ZvFileCtx* root = ZvInitCtx(&info, u"\\");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->server_path, "/");
  // The root keeps its slash in the cache form too, so the path ends in "/" here but not for a
  // file.
  EXPECT_EQ(root->cache_path, cache + "/");
  EXPECT_EQ(ZvGetHandle(&info, "test", 1), zv::NO_FILE);

  ZvFileCtx* file = ZvInitCtx(&info, u"\\Docs\\r\u00e9sum\u00e9.txt");  // replaces the first one
  // The path argument can be null because the context already holds the path.
  EXPECT_EQ(ZvGetServerPath(&info, nullptr, "test", 2), "/Docs/r\u00e9sum\u00e9.txt");
  EXPECT_EQ(ZvGetCachePath(&info, nullptr, "test", 3), cache + "/Docs/r\u00e9sum\u00e9.txt");
  EXPECT_EQ(file->write_count.load(), 0u);
  ZvDirtyCtx(&info);
  ZvDirtyCtx(&info);
  // The field counts calls and is no mere flag: two calls give 2.
  EXPECT_EQ(file->write_count.load(), 2u);
  EXPECT_EQ(ZvGetServerNewPath(&info), "");
  ZvSetNewPath(&info, u"\\Moved\\b.txt");
  EXPECT_EQ(ZvGetServerNewPath(&info), "/Moved/b.txt");
  EXPECT_EQ(ZvGetCacheNewPath(&info), cache + "/Moved/b.txt");

  vfs_set_mount_point_buffer(u"/home/bob/ZelvoraDrive");
  // The mount point is stored without a final slash and the drive path brings its own, so the root
  // comes out with one at the end.
  EXPECT_EQ(vfs_mount_path("/"), "/home/bob/ZelvoraDrive/");
  EXPECT_EQ(vfs_mount_path("/Docs/a.txt"), "/home/bob/ZelvoraDrive/Docs/a.txt");
}

TEST_F(VfsCtxTest, AccessorsWithoutAContext) {
  std::string out = zvtest::captured_stdout([&] { EXPECT_EQ(ZvGetHandle(&info, "MirrorReadFile", 42), zv::NO_FILE); });
  EXPECT_TRUE(zvtest::contains(out, "Unknown context (MirrorReadFile:42)")) << out;
  out = zvtest::captured_stdout([&] {
    ZvDirtyCtx(&info);
    // With no context to hold it, the number 7 is only logged, as the 0x7 checked below; it is not
    // an open handle of this test.
    ZvSetHandle(&info, 7);
    EXPECT_EQ(ZvGetServerNewPath(&info), "");
  });
  EXPECT_TRUE(zvtest::contains(out, "Unknown context, h=0x7")) << out;
  EXPECT_EQ(info.Context, 0u) << "nothing made";
  // Asking for a path makes the context.
  EXPECT_EQ(ZvGetServerPath(&info, u"\\x.txt", "test", 1), "/x.txt");
  EXPECT_NE(info.Context, 0u);
  // Closing releases it and closes the handle it holds.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Hands the read end over to the context, which closes it in ZvCloseCtx; the write end stays
  // with the test.
  ZvSetHandle(&info, fds[0]);
  out = zvtest::captured_stdout([&] { ZvCloseCtx(&info, "MirrorCleanup", 9); });
  EXPECT_EQ(info.Context, 0u);
  EXPECT_TRUE(zvtest::contains(out, "(MirrorCleanup:9)")) << out;
  // A second close can fail only because the descriptor is gone already, which proves that
  // ZvCloseCtx closed it.
  EXPECT_EQ(close(fds[0]), -1) << "the handle was closed";
  close(fds[1]);
}

TEST_F(VfsCtxTest, IgnoredPathsAlsoInTheirSynchronisedFolderForm) {
  // With this folder the drive path /Private/a.txt becomes /home/bob/Drive/Private/a.txt, which
  // lies below the row inserted further down. The row never holds the drive form.
  account->sync_dir = "/home/bob/Drive";
  const std::string file = account_path("p.example", "bob", "/.zvd_ignored");
  ASSERT_EQ(zv::make_dirs(file.substr(0, file.rfind('/'))), 0);
  // Comes before the insert, which needs the zvblacklist table to exist.
  InitGidb(*account);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO zvblacklist(pathname) VALUES('/home/bob/Drive/Private')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  std::string out;
  out = zvtest::captured_stdout([] { EXPECT_TRUE(IsBlacklisted("/Private/a.txt")); });
  EXPECT_TRUE(zvtest::contains(out, "Blacklisted: /Private/a.txt")) << "the drive path is logged: " << out;
  EXPECT_FALSE(IsBlacklisted("/Public/a.txt"));
  CloseGidb();
}

TEST_F(VfsCtxTest, OpensActOnTheCache) {
  ASSERT_TRUE(zvtest::write_file(at("/old.txt"), "abc"));
  ASSERT_EQ(zv::make_dirs(at("/Folder")), 0);
  // The rows run in order on one cache folder and build on each other: the third makes new.txt,
  // which is why FILE_CREATE collides in the fourth.
  const struct {
    const char16_t* name;
    ACCESS_MASK access;
    ULONG disposition;
    ULONG options;
    NTSTATUS status;
    uint32_t writes;  // counted by the open
    // IsDirectory after the call, checked for failed opens too. \Folder opened without options
    // goes in as 0 and comes back as 1, while the refused directory open of \old.txt keeps the 1
    // it went in with.
    bool dir;
  } cases[] = {
      {u"\\old.txt", FILE_GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_SUCCESS, 0, false},
      {u"\\old.txt", FILE_GENERIC_WRITE, FILE_OPEN_IF, 0, STATUS_OBJECT_NAME_COLLISION, 0, false},
      {u"\\new.txt", FILE_GENERIC_WRITE, FILE_OVERWRITE_IF, 0, STATUS_SUCCESS, 1, false},
      {u"\\new.txt", FILE_GENERIC_WRITE, FILE_CREATE, 0, STATUS_OBJECT_NAME_COLLISION, 0, false},
      {u"\\none.txt", FILE_GENERIC_READ, FILE_OPEN, 0, STATUS_OBJECT_NAME_NOT_FOUND, 0, false},
      {u"\\Folder", FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_SUCCESS, 0, true},
      {u"\\Folder", FILE_READ_ATTRIBUTES, FILE_OPEN, 0, STATUS_SUCCESS, 0, true},
      {u"\\Folder", FILE_GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY, 0, false},
      {u"\\old.txt", FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY, 0, true},
      {u"\\Made", FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_SUCCESS, 1, true},
      {u"\\proj\\.hg\\store", FILE_GENERIC_READ, FILE_OPEN, 0, STATUS_OBJECT_NAME_NOT_FOUND, 0, false},
  };
  for (const auto& c : cases) {
    const std::string name = vfs_server_path(c.name);
    const NTSTATUS status = open(c.name, c.access, c.disposition, c.options);
    EXPECT_EQ(status, c.status) << name;
    EXPECT_EQ(info.IsDirectory != 0, c.dir) << name;
    // An existing item opened by "open or create" is open; one that was to
    // be made new is not.
    if (status == STATUS_SUCCESS || (status == STATUS_OBJECT_NAME_COLLISION && c.disposition != FILE_CREATE)) {
      ASSERT_NE(ctx(), nullptr) << name;
      EXPECT_NE(ctx()->handle, zv::NO_FILE) << name;
      EXPECT_EQ(ctx()->write_count.load(), c.writes) << name;
    } else {
      EXPECT_EQ(info.Context, 0u) << "a failed open keeps no context: " << name;
    }
  }
  EXPECT_TRUE(zvtest::path_exists(at("/Made")));
  // The FILE_OPEN_IF row had write access to this file, yet opening an existing file that way must
  // not empty it.
  EXPECT_EQ(zvtest::read_file_text(at("/old.txt")), "abc");
  // Overwriting empties the file; its attributes stay.
  ASSERT_EQ(open(u"\\old.txt", FILE_GENERIC_WRITE, FILE_OVERWRITE), STATUS_SUCCESS);
  EXPECT_EQ(zvtest::read_file_text(at("/old.txt")), "");
}

TEST_F(VfsCtxTest, DataCallbacksUseTheOpensHandle) {
  ASSERT_TRUE(zvtest::write_file(at("/data.txt"), "0123456789"));
  ASSERT_EQ(open(u"\\data.txt", FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_OPEN), STATUS_SUCCESS);
  char buf[16] = {};
  DWORD got = 0;
  ASSERT_EQ(MirrorReadFile(u"\\data.txt", buf, 4, &got, 3, &info), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buf, got), "3456");
  // Offset 20 lies beyond the ten bytes: the answer is success with a count of 0, not an error.
  ASSERT_EQ(MirrorReadFile(u"\\data.txt", buf, 8, &got, 20, &info), STATUS_SUCCESS);
  EXPECT_EQ(got, 0u) << "past the end";

  // Each row works on the file the rows before it left, and writes is the running total of the one
  // context. The size goes from 10 to 14 with "XY" at 12, leaving two zero bytes at 10 and 11,
  // then to 15 with "!", whose offset 0 is ignored. Paging writes cannot grow the file: at 15
  // nothing is written or counted, and at 13 only "qr" of "qrs" fits, replacing "Y" and "!".
  const struct {
    const char* what;
    const char* bytes;
    LONGLONG offset;
    bool paging;
    bool to_end;
    DWORD written;
    uint32_t writes;
  } cases[] = {
      {"in place", "ab", 1, false, false, 2, 1},
      {"an empty write counts", "", 0, false, false, 0, 2},
      {"past the end grows", "XY", 12, false, false, 2, 3},
      {"to the end", "!", 0, false, true, 1, 4},
      {"paging at the end", "zz", 15, true, false, 0, 4},
      {"paging cut at the end", "qrs", 13, true, false, 2, 5},
  };
  for (const auto& c : cases) {
    info.PagingIo = c.paging;
    info.WriteToEndOfFile = c.to_end;
    // A value no row expects, so that a count of 0 must come from the callback.
    DWORD written = 99;
    ASSERT_EQ(MirrorWriteFile(u"\\data.txt", c.bytes, static_cast<DWORD>(strlen(c.bytes)), &written, c.offset, &info),
              STATUS_SUCCESS)
        << c.what;
    EXPECT_EQ(written, c.written) << c.what;
    EXPECT_EQ(ctx()->write_count.load(), c.writes) << c.what;
  }
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  EXPECT_EQ(zvtest::read_file_text(at("/data.txt")), std::string("0ab3456789\0\0Xqr", 15));
  EXPECT_EQ(MirrorFlushFileBuffers(u"\\data.txt", &info), STATUS_SUCCESS);

  BY_HANDLE_FILE_INFORMATION bh{};
  ASSERT_EQ(MirrorGetFileInformation(u"\\data.txt", &bh, &info), STATUS_SUCCESS);
  EXPECT_EQ(bh.nFileSizeLow, 15u);
  EXPECT_EQ(bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(VfsCtxTest, DataCallbacksWithoutAContextOpenForTheCall) {
  ASSERT_TRUE(zvtest::write_file(at("/loose.txt"), "loose"));
  char buf[8] = {};
  DWORD got = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(MirrorReadFile(u"\\loose.txt", buf, sizeof buf, &got, 0, &info), STATUS_SUCCESS);
  DWORD written = 0;
  EXPECT_EQ(MirrorWriteFile(u"\\loose.txt", "L", 1, &written, 0, &info), STATUS_SUCCESS);
  EXPECT_EQ(MirrorFlushFileBuffers(u"\\loose.txt", &info), STATUS_SUCCESS);
  BY_HANDLE_FILE_INFORMATION bh{};
  EXPECT_EQ(MirrorGetFileInformation(u"\\", &bh, &info), STATUS_SUCCESS);
  EXPECT_NE(bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // Copied now, since the read of the missing file below is given the same buffer and count.
  const std::string read = std::string(buf, got);
  EXPECT_EQ(MirrorReadFile(u"\\missing.txt", buf, sizeof buf, &got, 0, &info), STATUS_OBJECT_NAME_NOT_FOUND);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(read, "loose");
  // Only the first byte changed, so the handle opened for the write did not empty the file.
  EXPECT_EQ(zvtest::read_file_text(at("/loose.txt")), "Loose");
  EXPECT_TRUE(zvtest::contains(out, "Unknown context (MirrorWriteFile:")) << out;
  EXPECT_EQ(info.Context, 0u);
}

// An open of a file does something while the file is renamed (FUSE runs
// both at once): its close (the kernel's release comes late) leaves no
// count behind at the new name, where it would hold the copy's upload back
// for good; its first write leaves the unsent mark where its bytes now
// are, so that they are sent again should the close's upload fail. Each
// case runs both together many times.
TEST_F(VfsCtxTest, AnOpenRacingARenameOfItsFileCountsAndMarksWhereTheFileIs) {
  // The table of copies is shared by the process; it is emptied and loaded for this account so
  // that no earlier entry affects the counts.
  vfs_copies_forget();
  vfs_copies_load("p.example", "bob");
  const struct {
    const char* what;
    bool unsent_before;  // the rename then stores the table
    std::function<void(DOKAN_FILE_INFO*)> act;
  } cases[] = {
      {"close", true, [](DOKAN_FILE_INFO* o) { ZvCloseCtx(o, "test", 0); }},
      {"first write", false, [](DOKAN_FILE_INFO* o) { EXPECT_EQ(ZvWillWrite(o), STATUS_SUCCESS); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int wrong = 0;
    std::string first;
    for (int i = 0; i < 40; ++i) {
      const std::string from = "/w" + std::to_string(i) + ".txt";
      const std::string to = "/r" + std::to_string(i) + ".txt";
      // The check below wants the unsent mark at the new name in both cases. A close sets none
      // here, so it has to be there before; for the first write it must come from ZvWillWrite
      // itself.
      if (c.unsent_before) {
        ASSERT_EQ(vfs_copy_mark_unsent(from, vfs_base{}), 0);
      }
      DOKAN_FILE_INFO writer{};
      ASSERT_NE(ZvInitCtx(&writer, vfs_server_path_wide(from).c_str()), nullptr);
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      ZvSetHandle(&writer, fds[0]);
      ZvSetWriter(&writer);
      ASSERT_EQ(vfs_copy_writers(from), 1u);
      // Its handle closed already: what races is the work on the context.
      ZvSetHandle(&writer, zv::NO_FILE);
      close(fds[0]);
      close(fds[1]);
      // A starting gate: each thread adds one and spins until it reads 2, so that the action and
      // the rename begin as close together as possible.
      std::atomic<int> ready{0};
      std::thread other([&] {
        ++ready;
        while (ready.load() < 2) {
        }
        c.act(&writer);
      });
      ++ready;
      while (ready.load() < 2) {
      }
      vfs_follow_rename(from, to);
      // The thread uses writer and ready by reference, so it has to end before the results are
      // read and those variables go out of scope.
      other.join();
      // After the close Context is 0 and nothing may be open at the new name; after the first
      // write the context lives on and must be the one writer there.
      const bool counts_right = writer.Context ? vfs_copy_writers(to) == 1 : !vfs_copy_is_open(to);
      if (!counts_right || vfs_copy_writers(from) != 0 || vfs_copy_is_open(from) || !vfs_copy_unsent(to)) {
        // Failures are counted rather than reported each time, and the first name is kept for the
        // message after the loop.
        if (first.empty()) first = to;
        ++wrong;
      }
      // The first-write case still has its context here; it is closed before the entries of both
      // names are dropped.
      if (writer.Context) ZvCloseCtx(&writer, "test", 0);
      vfs_copy_drop(from);
      vfs_copy_drop(to);
    }
    EXPECT_EQ(wrong, 0) << "first at " << first;
  }
  vfs_copies_forget();
}
}  // namespace
