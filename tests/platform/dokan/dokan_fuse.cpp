// The dokan1 library alone, mounted for real with a tiny pass-through set of
// callbacks over a backing folder: what the kernel's requests become
// (dispositions, access and share modes, delete-on-close, renames, times and
// attributes, data), the share-mode table, NTSTATUS answers as errno, and
// the mount and unmount rules.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dokan/dokan.h"
#include "platform/unicode.h"
#include "platform/win_file.h"
#include "support/mounts.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using zvtest::fuse_usable;
using zvtest::mount_type_at;

// --- what the callbacks saw ---------------------------------------------------

struct Create {
  // The path as the callback received it, with backslashes and relative to the mount, so a file f0
  // in its root is stored as "\f0".
  std::string name;
  // This and the next three fields keep the raw values handed to t_create, before
  // DokanMapKernelToUserCreateFileFlags turns them into user-mode ones. The tests therefore
  // compare them with FILE_OPEN or FILE_CREATE, not with OPEN_EXISTING or CREATE_NEW.
  ACCESS_MASK access;
  ULONG share;
  ULONG disposition;
  ULONG options;
};

// Filled by the callbacks on the library's side and read by the test's own thread. The mutex
// guards the two vectors; the counters are atomic and need no lock.
struct Recorder {
  std::mutex m;
  std::vector<Create> creates;
  std::vector<std::string> events;  // "cleanup <name> doc=<0|1>", "close <name>", "delete <name> doc=<0|1>", "move ..."
  // Mounting, unmounting and the free-space query do not raise this count, and clear() does not
  // reset it. A test that wants to see silence has to compare two readings.
  std::atomic<int> calls{0};
  std::atomic<int> mounted{0}, unmounted{0};

  void event(std::string e) {
    std::lock_guard<std::mutex> lk(m);
    events.push_back(std::move(e));
  }
  // Copies and empties the list under one lock, so an event that arrives meanwhile is kept for the
  // next call and none is handed out twice.
  std::vector<std::string> take_events() {
    std::lock_guard<std::mutex> lk(m);
    auto out = events;
    events.clear();
    return out;
  }
  // The last open of the name that asked for data (not attributes only).
  bool last_data_open(const std::string& name, Create* out) {
    // Searches from the newest entry back and leaves *out alone when nothing fits. FILE_READ_DATA
    // is the same bit as FILE_LIST_DIRECTORY, so opening a folder for listing counts as a data
    // open too; ListingsShowTheFolder depends on that.
    std::lock_guard<std::mutex> lk(m);
    for (auto it = creates.rbegin(); it != creates.rend(); ++it)
      if (it->name == name && (it->access & (FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA))) {
        *out = *it;
        return true;
      }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(m);
    creates.clear();
    events.clear();
  }
};

// The callbacks are plain functions, so they reach the current test's state through these two
// globals. Both must be set before a mount starts, since requests may come in as soon as it is up.
Recorder* g_rec = nullptr;
std::string g_back;  // the backing folder

std::string utf8(LPCWSTR name) { return zv::wide_to_utf8(name).value_or("?"); }
// Turns a mount path into a backing path: "\dir\in.txt" becomes g_back + "/dir/in.txt". The root
// "\" becomes g_back itself, without a trailing slash.
std::string backing(LPCWSTR name) {
  std::string p = utf8(name);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p == "/" ? g_back : g_back + p;
}
// Context holds the handle plus one, so that 0 can mean "nothing open" even though 0 is a possible
// handle: handle 0 is stored as 1 and comes back as 0.
zv::file_handle handle_of(DOKAN_FILE_INFO* info) { return static_cast<zv::file_handle>(info->Context) - 1; }
// Callers also pass the 0 of a successful call through here, so they rely on 0 mapping to a
// success status.
NTSTATUS status_of(int win32) { return DokanNtStatusFromWin32(static_cast<DWORD>(win32)); }

// Names "\status-XXXXXXXX" answer that status to every open.
bool forced_status(const std::string& name, NTSTATUS* out) {
  // The rest of the name is read as hexadecimal, so "\status-C0DEC0DE" answers 0xC0DEC0DE.
  // std::stoul throws when no hex digit follows the prefix; the test that uses these names prints
  // eight digits.
  const std::string prefix = "\\status-";
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  *out = static_cast<NTSTATUS>(std::stoul(name.substr(prefix.size()), nullptr, 16));
  return true;
}

// Records the request, answers forced names, then opens the backing item. Files and folders take
// separate paths, and on success both leave the handle in Context for the later callbacks.
NTSTATUS t_create(LPCWSTR FileName, DOKAN_IO_SECURITY_CONTEXT*, ACCESS_MASK DesiredAccess, ULONG FileAttributes,
                  ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, DOKAN_FILE_INFO* info) {
  ++g_rec->calls;
  const std::string name = utf8(FileName);
  {
    // The request is recorded before anything can fail, so refused opens show up in creates too.
    // The block ends the lock before any file work starts.
    std::lock_guard<std::mutex> lk(g_rec->m);
    g_rec->creates.push_back({name, DesiredAccess, ShareAccess, CreateDisposition, CreateOptions});
  }
  NTSTATUS forced;
  if (forced_status(name, &forced)) return forced;
  ACCESS_MASK access;
  DWORD flags, creation;
  DokanMapKernelToUserCreateFileFlags(DesiredAccess, FileAttributes, CreateOptions, CreateDisposition, &access,
                                      &flags, &creation);
  const std::string path = backing(FileName);
  // Looked up before the open because the caller need not know whether the name is a file or a
  // folder. The answer also tells the folder branch whether the item was there before it created
  // anything.
  const DWORD attributes = zv::file_attributes(path);
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A caller that insists on a file is refused when the name is a folder. Otherwise IsDirectory
    // is set, which picks the branch below and later makes t_cleanup use rmdir instead of unlink.
    if (CreateOptions & FILE_NON_DIRECTORY_FILE) return STATUS_FILE_IS_A_DIRECTORY;
    info->IsDirectory = 1;
  }
  zv::file_handle h = zv::NO_FILE;
  if (info->IsDirectory) {
    if (creation == CREATE_NEW || creation == OPEN_ALWAYS) {
      const int err = zv::create_directory(path);
      // With OPEN_ALWAYS, error 183 falls through to the open below. With CREATE_NEW, every
      // non-zero error ends the call.
      if (err != 0 && (err != 183 || creation == CREATE_NEW)) return status_of(err);
    }
    // Reached when the library had already set IsDirectory on entry but the name belongs to a
    // plain file.
    if (exists && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return STATUS_NOT_A_DIRECTORY;
    // Windows file rules need FILE_FLAG_BACKUP_SEMANTICS to get a handle on a folder. Access 0
    // asks for no data access, and OPEN_EXISTING fits because any creation has already happened
    // above.
    if (int err = zv::create_file(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &h)) return status_of(err);
    info->Context = static_cast<ULONG64>(h + 1);
    // The folder is open and its handle stored by now, so the collision status tells the library
    // that the item already existed; it does not report a failed open. The file branch below ends
    // the same way.
    return creation == OPEN_ALWAYS && exists ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
  }
  bool existed = false;
  if (int err = zv::create_file(path, access, creation, flags, &h, &existed)) return status_of(err);
  info->Context = static_cast<ULONG64>(h + 1);
  return existed ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
}

// Runs when the last user of an open is done. The handle is closed and Context cleared first, and
// only then is the item removed if DeleteOnClose is still set; the delete callbacks themselves
// remove nothing.
void t_cleanup(LPCWSTR FileName, DOKAN_FILE_INFO* info) {
  ++g_rec->calls;
  g_rec->event("cleanup " + utf8(FileName) + " doc=" + std::to_string(info->DeleteOnClose));
  if (info->Context) zv::close_file(handle_of(info));
  info->Context = 0;
  if (info->DeleteOnClose) {
    const std::string path = backing(FileName);
    if (info->IsDirectory)
      rmdir(path.c_str());
    else
      unlink(path.c_str());
  }
}

// Has nothing to release, since t_cleanup has already closed the handle. It only records that the
// close followed the cleanup.
void t_close(LPCWSTR FileName, DOKAN_FILE_INFO*) {
  ++g_rec->calls;
  g_rec->event("close " + utf8(FileName));
}

NTSTATUS t_read(LPCWSTR, void* buf, DWORD len, DWORD* got, LONGLONG off, DOKAN_FILE_INFO* info) {
  ++g_rec->calls;
  const int err = zv::read_file(handle_of(info), buf, len, static_cast<uint64_t>(off), got);
  return status_of(err);
}

NTSTATUS t_write(LPCWSTR, const void* buf, DWORD len, DWORD* put, LONGLONG off, DOKAN_FILE_INFO* info) {
  ++g_rec->calls;
  // For an append the offset passed in is replaced by the current size of the file, so the data
  // lands at its end.
  uint64_t at = static_cast<uint64_t>(off);
  if (info->WriteToEndOfFile) zv::file_size(handle_of(info), &at);
  return status_of(zv::write_file(handle_of(info), buf, len, at, put));
}

NTSTATUS t_info(LPCWSTR, BY_HANDLE_FILE_INFORMATION* out, DOKAN_FILE_INFO* info) {
  ++g_rec->calls;
  return status_of(zv::file_information(handle_of(info), out));
}

NTSTATUS t_find(LPCWSTR PathName, PFillFindData fill, DOKAN_FILE_INFO* info) {
  ++g_rec->calls;
  std::vector<WIN32_FIND_DATAW> entries;
  if (int err = zv::find_files(backing(PathName), entries)) return status_of(err);
  // A non-zero answer from fill stops the listing early, and the call still counts as a success.
  for (WIN32_FIND_DATAW& e : entries)
    if (fill(&e, info)) break;
  return STATUS_SUCCESS;
}

NTSTATUS t_set_attributes(LPCWSTR FileName, DWORD attributes, DOKAN_FILE_INFO*) {
  ++g_rec->calls;
  // The attributes are written in decimal, so a read-only request reads "attributes \t.txt 1".
  g_rec->event("attributes " + utf8(FileName) + " " + std::to_string(attributes));
  return status_of(zv::set_file_attributes(backing(FileName), attributes));
}

NTSTATUS t_set_time(LPCWSTR, const FILETIME* c, const FILETIME* a, const FILETIME* w, DOKAN_FILE_INFO* info) {
  ++g_rec->calls;
  return status_of(zv::set_file_time(handle_of(info), c, a, w));
}

// Answers only whether the delete may go ahead. Success here lets DeleteOnClose stay set, and
// t_cleanup then unlinks the file.
NTSTATUS t_delete_file(LPCWSTR FileName, DOKAN_FILE_INFO* info) {
  ++g_rec->calls;
  g_rec->event("delete " + utf8(FileName) + " doc=" + std::to_string(info->DeleteOnClose));
  return STATUS_SUCCESS;
}

// Lists the backing folder to decide whether it may go. If this refuses, the cleanup that follows
// arrives with DeleteOnClose at 0 and the folder stays.
NTSTATUS t_delete_dir(LPCWSTR FileName, DOKAN_FILE_INFO* info) {
  ++g_rec->calls;
  g_rec->event("rmdir " + utf8(FileName) + " doc=" + std::to_string(info->DeleteOnClose));
  std::vector<WIN32_FIND_DATAW> entries;
  if (int err = zv::find_files(backing(FileName), entries)) return status_of(err);
  for (const WIN32_FIND_DATAW& e : entries) {
    const std::u16string n(e.cFileName);
    // A listing includes "." and ".." even for an empty folder, so they must not count as
    // contents; without this test no folder could be deleted.
    if (n != u"." && n != u"..") return STATUS_DIRECTORY_NOT_EMPTY;
  }
  return STATUS_SUCCESS;
}

NTSTATUS t_move(LPCWSTR FileName, LPCWSTR NewFileName, BOOL replace, DOKAN_FILE_INFO*) {
  ++g_rec->calls;
  g_rec->event("move " + utf8(FileName) + " " + utf8(NewFileName) + " replace=" + std::to_string(replace));
  const std::string from = backing(FileName), to = backing(NewFileName);
  // RENAME_NOREPLACE lets the kernel check for the target and rename in one step, so no other file
  // can slip in between. Failures other than EEXIST are all answered as access denied.
  const int rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), replace ? 0 : RENAME_NOREPLACE);
  return rc == 0 ? STATUS_SUCCESS : (errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION : STATUS_ACCESS_DENIED);
}

NTSTATUS t_set_end(LPCWSTR, LONGLONG size, DOKAN_FILE_INFO* info) {
  ++g_rec->calls;
  return status_of(zv::set_end_of_file(handle_of(info), static_cast<uint64_t>(size)));
}

// The three sizes differ on purpose of the check in TimesAndAttributes: 3 GiB available, 10 GiB in
// total and 4 GiB free, so two values swapped on the way to statvfs would show.
NTSTATUS t_free_space(ULONGLONG* available, ULONGLONG* total, ULONGLONG* free_bytes, DOKAN_FILE_INFO*) {
  *available = 3ULL << 30;
  *total = 10ULL << 30;
  *free_bytes = 4ULL << 30;
  return STATUS_SUCCESS;
}

NTSTATUS t_mounted(DOKAN_FILE_INFO*) {
  ++g_rec->mounted;
  return STATUS_SUCCESS;
}
NTSTATUS t_unmounted(DOKAN_FILE_INFO*) {
  ++g_rec->unmounted;
  return STATUS_SUCCESS;
}

DOKAN_OPERATIONS pass_through() {
  DOKAN_OPERATIONS ops{};
  ops.ZwCreateFile = t_create;
  ops.Cleanup = t_cleanup;
  ops.CloseFile = t_close;
  ops.ReadFile = t_read;
  ops.WriteFile = t_write;
  ops.GetFileInformation = t_info;
  ops.FindFiles = t_find;
  ops.SetFileAttributes = t_set_attributes;
  ops.SetFileTime = t_set_time;
  ops.DeleteFile = t_delete_file;
  ops.DeleteDirectory = t_delete_dir;
  ops.MoveFile = t_move;
  ops.SetEndOfFile = t_set_end;
  ops.GetDiskFreeSpace = t_free_space;
  ops.Mounted = t_mounted;
  ops.Unmounted = t_unmounted;
  return ops;
}

// --- mounts -----------------------------------------------------------------

std::u16string wide(const std::string& s) { return zv::utf8_to_wide(s).value(); }

// One DokanMain on a thread of its own.
class Mount {
 public:
  // The thread works on addresses inside this object, and MountPoint points into wpoint_, so the
  // object has to stay in place until DokanMain returns. The thread starts in the body because
  // done_ and result_ are declared after thread_ and would not be initialised yet in the
  // initialiser list.
  Mount(std::string point, DOKAN_OPERATIONS ops) : point_(std::move(point)), wpoint_(wide(point_)), ops_(ops) {
    options_.Version = DOKAN_VERSION;
    options_.MountPoint = wpoint_.c_str();
    // result_ is a plain int, so it must be written before done_. The atomic store publishes it,
    // and a reader that sees done_ as true sees the result as well.
    thread_ = std::thread([this] { result_ = DokanMain(&options_, &ops_); done_ = true; });
  }
  // Asks for an unmount only if DokanMain is still running, so a mount that was refused cannot
  // take down another one on the same folder. It then blocks until the thread ends, unless
  // wait_done has already joined it.
  ~Mount() {
    if (!done_) DokanRemoveMountPoint(wpoint_.c_str());
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the folder answers as this mount.
  bool wait_mounted() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      // DokanMain returning here means the mount was refused or has ended, so waiting out the ten
      // seconds would be pointless.
      if (done_) return false;
      struct stat st;
      // The type shows that the mount is in place; the stat also makes it answer a request. That
      // request reaches the callbacks, which is why SetUp clears the recorder afterwards.
      if (mount_type_at(point_) == "fuse.zv_dokan" && stat(point_.c_str(), &st) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits for DokanMain to return; its result, or 1 when it did not.
  int wait_done(std::chrono::milliseconds deadline = 10s) {
    // Polls done_ every 10 ms and joins the thread once it is set. It may succeed only once per
    // object, because joining a second time throws. On a timeout the thread keeps running and the
    // destructor has to end it.
    for (auto end = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < end;) {
      if (done_) {
        thread_.join();
        return result_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return 1;
  }
  bool unmount() { return DokanRemoveMountPoint(wpoint_.c_str()) == TRUE; }
  const std::u16string& wpoint() const { return wpoint_; }

 private:
  std::string point_;
  std::u16string wpoint_;
  DOKAN_OPTIONS options_{};
  DOKAN_OPERATIONS ops_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  int result_ = 1;
};

class DokanFuse : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp at once with mount still null, which is why TearDown tests it first.
    if (!fuse_usable()) GTEST_SKIP() << zvtest::NO_FUSE;
    // These globals are set before the Mount below is built, because its callbacks use them from
    // another thread.
    g_rec = &rec;
    g_back = home.path("back");
    mnt = home.path("mnt");
    ASSERT_EQ(mkdir(g_back.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    mount = std::make_unique<Mount>(mnt, pass_through());
    ASSERT_TRUE(mount->wait_mounted());
    // Drops the opens caused by wait_mounted, so each test starts with an empty record.
    rec.clear();
  }
  // Unmounts explicitly instead of leaving it to the destructor, so that the result of DokanMain
  // is checked after each test. A test that has unmounted by itself must reset mount first.
  void TearDown() override {
    if (mount) {
      EXPECT_TRUE(mount->unmount());
      EXPECT_EQ(mount->wait_done(), DOKAN_SUCCESS);
      mount.reset();
    }
  }

  std::string at(const std::string& rel) const { return mnt + "/" + rel; }
  std::string back(const std::string& rel) const { return g_back + "/" + rel; }

  // Members are destroyed in reverse order: the mount goes first, while the recorder its callbacks
  // write to still exists, and the temporary home goes last.
  zvtest::TempHome home;
  Recorder rec;
  std::string mnt;
  std::unique_ptr<Mount> mount;
};

// The events from the first one that begins with `from` on (the lookups
// before it open and close for attributes too).
std::vector<std::string> events_from(const std::vector<std::string>& events, const std::string& from) {
  // Returns the tail of the list including the matching event, or an empty list when nothing
  // begins with the text.
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].compare(0, from.size(), from) == 0) return {events.begin() + static_cast<long>(i), events.end()};
  return {};
}

// The last event that begins with `prefix`.
std::string last_event(const std::vector<std::string>& events, const std::string& prefix) {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->compare(0, prefix.size(), prefix) == 0) return *it;
  return "";
}

// Returns 0 when the open works and its errno otherwise. The mode matters only when O_CREAT makes
// a new file. The descriptor is closed at once, so the caller sees just the effect of the open.
int open_errno(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// --- the tests ----------------------------------------------------------------

TEST_F(DokanFuse, OpenFlagsBecomeCreateDispositions) {
  struct row {
    const char* what;
    int flags;
    bool exists;
    int err;
    std::vector<ULONG> dispositions;  // what the data open may ask (the kernel looks the name up first or not)
    const char* content;              // after the open; nullptr: no file
  };
  // An empty disposition list means that no data open may reach t_create at all: the attribute
  // lookup alone settles "read missing", "truncate missing" and "exclusive existing".
  const row rows[] = {
      {"read existing", O_RDONLY, true, 0, {FILE_OPEN}, "abc"},
      {"read missing", O_RDONLY, false, ENOENT, {}, nullptr},
      {"create missing", O_WRONLY | O_CREAT, false, 0, {FILE_OPEN_IF}, ""},
      {"create existing", O_WRONLY | O_CREAT, true, 0, {FILE_OPEN, FILE_OPEN_IF}, "abc"},
      {"exclusive missing", O_WRONLY | O_CREAT | O_EXCL, false, 0, {FILE_CREATE}, ""},
      {"exclusive existing", O_WRONLY | O_CREAT | O_EXCL, true, EEXIST, {}, "abc"},
      {"truncate existing", O_WRONLY | O_TRUNC, true, 0, {FILE_OVERWRITE}, ""},
      {"truncate missing", O_WRONLY | O_TRUNC, false, ENOENT, {}, nullptr},
      {"create and truncate missing", O_RDWR | O_CREAT | O_TRUNC, false, 0, {FILE_OVERWRITE_IF}, ""},
      {"create and truncate existing", O_RDWR | O_CREAT | O_TRUNC, true, 0, {FILE_OVERWRITE, FILE_OVERWRITE_IF}, ""},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets a name of its own, f0, f1 and so on, so nothing the kernel remembers about an
    // earlier row can affect the next.
    const std::string name = "f" + std::to_string(n++);
    if (r.exists) {
      ASSERT_TRUE(zvtest::write_file(back(name), "abc"));
    }
    rec.clear();
    EXPECT_EQ(open_errno(at(name), r.flags), r.err);
    Create c{};
    const bool opened = rec.last_data_open("\\" + name, &c);
    EXPECT_EQ(opened, !r.dispositions.empty());
    if (opened) {
      EXPECT_NE(std::find(r.dispositions.begin(), r.dispositions.end(), c.disposition), r.dispositions.end())
          << "disposition " << c.disposition;
      EXPECT_TRUE(c.options & FILE_NON_DIRECTORY_FILE);
      // O_RDONLY, O_WRONLY and O_RDWR are values of one field and not separate flags, and O_RDONLY
      // is 0, so they have to be compared under O_ACCMODE.
      const bool writes = (r.flags & O_ACCMODE) != O_RDONLY;
      EXPECT_EQ((c.access & FILE_WRITE_DATA) != 0, writes);
      EXPECT_EQ((c.access & FILE_READ_DATA) != 0, (r.flags & O_ACCMODE) != O_WRONLY);
      // Every open shares everything, as Linux files do.
      EXPECT_EQ(c.share, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    }
    if (r.content)
      EXPECT_EQ(zvtest::read_file_text(back(name)), r.content);
    else
      EXPECT_FALSE(zvtest::path_exists(back(name)));
  }
  // A stat opens for attributes only.
  rec.clear();
  struct stat st;
  // f0 is the file of the first row, which exists and was only read, so the stat succeeds.
  ASSERT_EQ(stat(at("f0").c_str(), &st), 0);
  Create c{};
  EXPECT_FALSE(rec.last_data_open("\\f0", &c));
}

// Programs on the mount meet Linux semantics, never a Windows share mode:
// a file open for writing may be opened by another writer, deleted,
// renamed and replaced, and the open keeps its data.
TEST_F(DokanFuse, OpenFilesBehaveAsOnLinux) {
  // Each operation returns 0 on success and an errno on failure; -1 means that its own preparation
  // failed. All of them run while a.txt is held open for writing.
  const struct {
    const char* what;
    std::function<int()> op;
  } cases[] = {
      {"a second writer", [this] { return open_errno(at("a.txt"), O_WRONLY | O_APPEND); }},
      {"a reader", [this] { return open_errno(at("a.txt"), O_RDONLY); }},
      {"a delete", [this] { return unlink(at("a.txt").c_str()) == 0 ? 0 : errno; }},
      {"a rename", [this] { return rename(at("a.txt").c_str(), at("b.txt").c_str()) == 0 ? 0 : errno; }},
      {"a file put in its place",
       [this] {
         if (!zvtest::write_file(back("c.txt"), "c")) return -1;
         return rename(at("c.txt").c_str(), at("a.txt").c_str()) == 0 ? 0 : errno;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, because the one before may have deleted, renamed or replaced it.
    ASSERT_TRUE(zvtest::write_file(back("a.txt"), "abc"));
    const int writer = open(at("a.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(c.op(), 0);
    // The open keeps writing its own file.
    EXPECT_EQ(write(writer, "d", 1), 1);
    EXPECT_EQ(close(writer), 0);
    // Which names are left depends on the case: the rename leaves b.txt, the delete leaves
    // neither. The results are therefore not checked.
    unlink(back("a.txt").c_str());
    unlink(back("b.txt").c_str());
  }
}

TEST_F(DokanFuse, DeletesHappenAtCleanup) {
  ASSERT_TRUE(zvtest::write_file(back("gone.txt"), "x"));
  ASSERT_EQ(unlink(at("gone.txt").c_str()), 0);
  // Checked straight after unlink returns, so the cleanup that removes the backing file must have
  // run by then.
  EXPECT_FALSE(zvtest::path_exists(back("gone.txt")));
  const std::vector<std::string> expected = {"delete \\gone.txt doc=1", "cleanup \\gone.txt doc=1",
                                             "close \\gone.txt"};
  EXPECT_EQ(events_from(rec.take_events(), "delete"), expected);

  ASSERT_EQ(mkdir(back("full").c_str(), 0755), 0);
  ASSERT_TRUE(zvtest::write_file(back("full/in.txt"), "x"));
  // t_delete_dir finds in.txt and answers STATUS_DIRECTORY_NOT_EMPTY, which comes back to the
  // caller as ENOTEMPTY.
  EXPECT_EQ(rmdir(at("full").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(zvtest::path_exists(back("full/in.txt")));
  const std::vector<std::string> refused = {"rmdir \\full doc=1", "cleanup \\full doc=0", "close \\full"};
  EXPECT_EQ(events_from(rec.take_events(), "rmdir"), refused) << "a refused delete is not carried out at cleanup";

  ASSERT_EQ(mkdir(at("empty").c_str(), 0755), 0);
  EXPECT_TRUE(zvtest::path_exists(back("empty")));
  ASSERT_EQ(rmdir(at("empty").c_str()), 0);
  EXPECT_FALSE(zvtest::path_exists(back("empty")));
}

TEST_F(DokanFuse, RenamesReplaceUnlessAskedNotTo) {
  ASSERT_TRUE(zvtest::write_file(back("a.txt"), "new"));
  ASSERT_TRUE(zvtest::write_file(back("b.txt"), "old"));
  ASSERT_EQ(rename(at("a.txt").c_str(), at("b.txt").c_str()), 0);
  EXPECT_EQ(zvtest::read_file_text(back("b.txt")), "new");
  EXPECT_FALSE(zvtest::path_exists(back("a.txt")));
  EXPECT_EQ(last_event(rec.take_events(), "move"), "move \\a.txt \\b.txt replace=1");

  // "Do not replace" reaches the callback; an existing target stays.
  ASSERT_TRUE(zvtest::write_file(back("c.txt"), "c"));
  EXPECT_EQ(renameat2(AT_FDCWD, at("c.txt").c_str(), AT_FDCWD, at("b.txt").c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(zvtest::read_file_text(back("b.txt")), "new");
  ASSERT_EQ(renameat2(AT_FDCWD, at("c.txt").c_str(), AT_FDCWD, at("d.txt").c_str(), RENAME_NOREPLACE), 0);
  // Looks at the last move only, so the check does not depend on whether the refused rename above
  // was passed to t_move.
  EXPECT_EQ(last_event(rec.take_events(), "move"), "move \\c.txt \\d.txt replace=0");

  // An open item keeps working under its new name, and its cleanup says so.
  ASSERT_EQ(mkdir(back("dir").c_str(), 0755), 0);
  ASSERT_TRUE(zvtest::write_file(back("dir/in.txt"), "inside"));
  // The file is opened before its parent folder is renamed, so the library has to carry the new
  // path over to an open item below that folder.
  const int fd = open(at("dir/in.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rename(at("dir").c_str(), at("moved").c_str()), 0);
  char buf[16] = {};
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 6);
  EXPECT_STREQ(buf, "inside");
  // Throws away what the open and the rename recorded, so the cleanup looked for below can only
  // come from the close.
  rec.take_events();
  close(fd);
  bool cleaned = false;
  // close() does not wait for the file system to handle the release, so the cleanup may come
  // later. The loop allows about two seconds, 200 rounds of 10 ms, and looks at each event once
  // because take_events empties the list.
  for (int i = 0; i < 200 && !cleaned; ++i) {
    for (const std::string& e : rec.take_events())
      if (e == "cleanup \\moved\\in.txt doc=0") cleaned = true;
    if (!cleaned) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(cleaned);
}

TEST_F(DokanFuse, TimesAndAttributes) {
  ASSERT_TRUE(zvtest::write_file(back("t.txt"), "t"));
  // FILETIME counts units of 100 ns, so the nanoseconds are multiples of 100: 123456700 ns is
  // exactly 1234567 units and can survive the round trip unchanged.
  struct timespec times[2] = {{1500000000, 123456700}, {1600000000, 987654300}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("t.txt").c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(stat(back("t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456700);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654300);
  ASSERT_EQ(stat(at("t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654300) << "100-ns precision on the way back";

  // Leaving the access time alone.
  struct timespec only_write[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("t.txt").c_str(), only_write, 0), 0);
  ASSERT_EQ(stat(back("t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);

  // Read-only is the only attribute a mode carries.
  ASSERT_EQ(chmod(at("t.txt").c_str(), 0444), 0);
  ASSERT_EQ(stat(back("t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(last_event(rec.take_events(), "attributes"), "attributes \\t.txt 1");
  std::this_thread::sleep_for(1100ms);  // the kernel keeps attributes for a second
  ASSERT_EQ(stat(at("t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u) << "only the owner reaches the mount";
  ASSERT_EQ(chmod(at("t.txt").c_str(), 0644), 0);
  // With write permission back there is no attribute left to set, and Windows expresses that as
  // FILE_ATTRIBUTE_NORMAL, which is 128.
  EXPECT_EQ(last_event(rec.take_events(), "attributes"), "attributes \\t.txt 128");
  ASSERT_EQ(stat(back("t.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u);

  // Setting the owner the file already has is accepted as no change, while a different owner is
  // refused. A group of -1 means "leave the group alone", so the second call tests the user alone.
  EXPECT_EQ(chown(at("t.txt").c_str(), getuid(), getgid()), 0);
  EXPECT_EQ(chown(at("t.txt").c_str(), getuid() + 1, static_cast<gid_t>(-1)), -1);
  EXPECT_EQ(errno, EPERM);

  struct statvfs sv;
  ASSERT_EQ(statvfs(mnt.c_str(), &sv), 0);
  // statvfs counts in blocks of f_frsize bytes, so each count is multiplied back into bytes before
  // it is compared with what t_free_space answered.
  EXPECT_EQ(sv.f_blocks * sv.f_frsize, 10ULL << 30);
  EXPECT_EQ(sv.f_bavail * sv.f_frsize, 3ULL << 30);
  EXPECT_EQ(sv.f_bfree * sv.f_frsize, 4ULL << 30);
}

TEST_F(DokanFuse, LargeSequentialWriteAndReadByteForByte) {
  // 48 MiB, or 50331648 bytes, is written in pieces of at most 1 MiB, so the file takes many
  // separate write and read requests at growing offsets.
  constexpr size_t kSize = 48u << 20;
  const std::string data = zvtest::random_bytes(kSize, 7);
  const int out = open(at("big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  for (size_t done = 0; done < kSize;) {
    // write may take less than it was offered, so the loop moves on by what was really written.
    const ssize_t n = write(out, data.data() + done, std::min<size_t>(1u << 20, kSize - done));
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  ASSERT_EQ(close(out), 0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 48 MiB.
  EXPECT_TRUE(zvtest::read_file_text(back("big.bin")) == data) << "the backing file differs";

  std::string read_back;
  read_back.reserve(kSize);
  const int in = open(at("big.bin").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  char buf[128 * 1024];
  // The loop ends on an error just as it does at the end of the file; the size check below tells
  // the two apart.
  for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) read_back.append(buf, static_cast<size_t>(n));
  close(in);
  EXPECT_EQ(read_back.size(), kSize);
  EXPECT_TRUE(read_back == data) << "what the mount reads differs";

  // Appends land at the end.
  const int app = open(at("big.bin").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(app, 0);
  ASSERT_EQ(write(app, "tail", 4), 4);
  close(app);
  struct stat st;
  ASSERT_EQ(stat(back("big.bin").c_str(), &st), 0);
  // The four appended bytes must bring the size to 50331652; a write at offset 0 would leave it at
  // 50331648.
  EXPECT_EQ(static_cast<size_t>(st.st_size), kSize + 4);
}

TEST_F(DokanFuse, ListingsShowTheFolder) {
  ASSERT_EQ(mkdir(back("sub").c_str(), 0755), 0);
  ASSERT_TRUE(zvtest::write_file(back("sub/x.txt"), "x"));
  ASSERT_TRUE(zvtest::write_file(back("y.txt"), "yy"));
  std::vector<std::string> names;
  DIR* d = opendir(mnt.c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  // readdir promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {".", "..", "sub", "y.txt"};
  EXPECT_EQ(names, expected);
  // Folder opens ask for a listing, not for data of files.
  Create c{};
  ASSERT_TRUE(rec.last_data_open("\\", &c));
  EXPECT_TRUE(c.options & FILE_DIRECTORY_FILE);
  EXPECT_EQ(c.access & (FILE_WRITE_DATA | DELETE), 0u);
  struct stat st;
  ASSERT_EQ(stat(at("sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat(at("y.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2);
}

TEST_F(DokanFuse, StatusAnswersBecomeErrno) {
  struct row {
    NTSTATUS status;
    int err;
  };
  const row rows[] = {
      {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT}, {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
      {STATUS_ACCESS_DENIED, EACCES},         {STATUS_SHARING_VIOLATION, EBUSY},
      {STATUS_OBJECT_NAME_COLLISION, EEXIST}, {STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
      {STATUS_DISK_FULL, ENOSPC},             {STATUS_NOT_A_DIRECTORY, ENOTDIR},
      {STATUS_FILE_IS_A_DIRECTORY, EISDIR},   {STATUS_MEDIA_WRITE_PROTECTED, EROFS},
      {STATUS_NAME_TOO_LONG, ENAMETOOLONG},   {STATUS_IO_DEVICE_ERROR, EIO},
      {STATUS_UNSUCCESSFUL, EIO},             {static_cast<NTSTATUS>(0xC0DEC0DE), EIO},
  };
  for (const row& r : rows) {
    char name[32];
    // The status is printed as eight hex digits, which forced_status parses back out of the name.
    // The last row carries a code without a meaning of its own and expects the general answer EIO.
    snprintf(name, sizeof name, "status-%08X", static_cast<unsigned>(r.status));
    struct stat st;
    EXPECT_EQ(stat(at(name).c_str(), &st), -1);
    EXPECT_EQ(errno, r.err) << name;
  }
  // Names a Windows file system cannot carry.
  EXPECT_EQ(open_errno(at("back\\slash"), O_WRONLY | O_CREAT), EINVAL);
  // The byte 0xff cannot occur in valid UTF-8, so this name has no wide form that could be passed
  // to a callback.
  EXPECT_EQ(open_errno(at("bad\xff"), O_WRONLY | O_CREAT), EILSEQ);
}

// --- mount and unmount ------------------------------------------------------------

TEST_F(DokanFuse, UnmountEndsOpenFilesAndTheirCallbacks) {
  ASSERT_TRUE(zvtest::write_file(back("held.txt"), "held"));
  const int fd = open(at("held.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  rec.clear();
  // The unmount is asked for while fd is still open, so no release from the kernel has ended the
  // file yet.
  ASSERT_TRUE(mount->unmount());
  EXPECT_EQ(mount->wait_done(), DOKAN_SUCCESS);
  // Read after DokanMain has returned. The same counter is read again 100 ms later, and any
  // callback in between would make the two differ.
  const int calls = rec.calls.load();
  const std::vector<std::string> ended = {"cleanup \\held.txt doc=0", "close \\held.txt"};
  EXPECT_EQ(rec.take_events(), ended) << "the library ends the open the kernel never released";
  EXPECT_EQ(rec.unmounted.load(), 1);
  EXPECT_NE(mount_type_at(mnt), "fuse.zv_dokan");
  char c;
  EXPECT_EQ(pread(fd, &c, 1, 0), -1) << "the file ended with its mount";
  close(fd);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.calls.load(), calls) << "no callback after DokanMain returned";
  // Keeps TearDown from unmounting and joining a second time, which would fail because both have
  // already happened here.
  mount.reset();
}

TEST_F(DokanFuse, MountPointsMustBeFreeEmptyFolders) {
  const std::string busy_text = mnt;
  DOKAN_OPERATIONS ops = pass_through();
  auto try_mount = [&](const std::string& point) {
    // DokanMain is expected to return an error by itself. The destructor then sees done_ set and
    // does not unmount, which matters for the busy case, where the folder belongs to the fixture's
    // own mount.
    Mount second(point, ops);
    return second.wait_done();
  };
  EXPECT_EQ(try_mount(mnt), DOKAN_MOUNT_POINT_ERROR) << "busy";
  ASSERT_EQ(mkdir(home.path("full").c_str(), 0755), 0);
  ASSERT_TRUE(zvtest::write_file(home.path("full/x"), "x"));
  EXPECT_EQ(try_mount(home.path("full")), DOKAN_MOUNT_POINT_ERROR) << "not empty";
  EXPECT_EQ(try_mount(home.path("missing")), DOKAN_MOUNT_POINT_ERROR) << "missing";
  ASSERT_TRUE(zvtest::write_file(home.path("plain"), "x"));
  EXPECT_EQ(try_mount(home.path("plain")), DOKAN_MOUNT_POINT_ERROR) << "not a folder";

  DOKAN_OPTIONS old{};
  old.Version = 99;
  const std::u16string w = wide(home.path("other"));
  old.MountPoint = w.c_str();
  // Called on the test's own thread, because it must return without mounting. The folder "other"
  // was not created either, so the result also shows that the version is checked before the mount
  // point.
  EXPECT_EQ(DokanMain(&old, &ops), DOKAN_VERSION_ERROR);

  // The list shows this mount.
  // Other tests' mounts on this machine are listed too.
  std::vector<DOKAN_CONTROL> list(256);
  ULONG n = 0;
  ASSERT_EQ(DokanGetMountPointList(list.data(), static_cast<ULONG>(list.size()), FALSE, &n), TRUE);
  bool found = false;
  // Only the first n entries were filled in; the rest of the 256 are still zeroed.
  for (ULONG i = 0; i < n; ++i)
    if (zv::wide_to_utf8(list[i].MountPoint).value_or("") == mnt) found = true;
  EXPECT_TRUE(found);
}

TEST_F(DokanFuse, RemoveMountPointLeavesOtherMountsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string other = home.path("tmpfs");
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  // The leading :: is needed because the fixture has a member named mount that hides the system
  // call.
  ASSERT_EQ(::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  EXPECT_EQ(DokanRemoveMountPoint(wide(other).c_str()), FALSE);
  EXPECT_EQ(mount_type_at(other), "tmpfs");
  // Takes the tmpfs away again, since nothing else in the test would and the temporary home still
  // contains its folder.
  EXPECT_EQ(umount2(other.c_str(), MNT_DETACH), 0);
  EXPECT_EQ(DokanRemoveMountPoint(wide(home.path("nothing")).c_str()), FALSE);
}

// A mount whose process has ended is removed; the drive of a living process
// is not.
TEST(DokanFuseStale, StaleMountIsRemovedLiveOneIsNot) {
  if (!fuse_usable()) GTEST_SKIP() << zvtest::NO_FUSE;
  zvtest::TempHome home;
  const std::string point = home.path("mnt");
  // Set before the fork so that the child, whose callbacks use it, starts with the same value.
  g_back = home.path("back");
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(g_back.c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Recorder r;
    g_rec = &r;
    const std::u16string w = wide(point);
    DOKAN_OPTIONS options{};
    options.Version = DOKAN_VERSION;
    options.MountPoint = w.c_str();
    DOKAN_OPERATIONS ops = pass_through();
    // _exit ends the child without running the destructors of the objects it inherited from the
    // parent, and without going on into the rest of the test.
    _exit(DokanMain(&options, &ops) == 0 ? 0 : 1);
  }
  bool up = false;
  // Waits up to about five seconds, 500 rounds of 10 ms, for the child's mount to appear.
  for (int i = 0; i < 500 && !up; ++i) {
    up = mount_type_at(point) == "fuse.zv_dokan";
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up);
  EXPECT_EQ(DokanRemoveMountPoint(wide(point).c_str()), FALSE) << "the drive of a running process";
  EXPECT_EQ(mount_type_at(point), "fuse.zv_dokan");
  // SIGKILL cannot be caught, so the child gets no chance to unmount, and the mount outlives its
  // process.
  kill(child, SIGKILL);
  // Collecting the child is needed before the next checks: until then it remains as a zombie, and
  // its process id still exists.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(mount_type_at(point), "fuse.zv_dokan") << "left behind by the killed process";
  EXPECT_EQ(DokanRemoveMountPoint(wide(point).c_str()), TRUE);
  // An empty type means that nothing is mounted on the folder any more.
  EXPECT_EQ(mount_type_at(point), "");
}

}  // namespace
