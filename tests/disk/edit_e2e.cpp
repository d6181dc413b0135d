// Edit-in-place against the portal emulator with a recording opener: the
// task through the edit endpoint (download, open, save, upload), view-only
// tasks, sessions that expire, refused and failed transfers, URLs of other
// hosts, the empty workbook, unknown types and the change rule.
#include "edit.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "config.h"
#include "encoding.h"
#include "file_win.h"
#include "ipc.h"
#include "path_rules.h"
#include "support/client_account.h"

namespace {

using zvtest::ClientE2E;

// Gives the bytes of the task files: each UTF-16 unit low byte first, with no byte order mark, so
// "A" becomes 41 00. A character outside the basic plane takes two units and so four bytes.
std::string utf16le(const std::string& utf8) {
  std::u16string wide = utf8_to_wide(utf8).value();
  std::string out;
  for (char16_t c : wide) {
    out.push_back(static_cast<char>(c & 0xff));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Sets access and modification time to the same whole second. The assertion returns from this
// helper alone, so after a failure the calling test still runs on.
void set_mtime(const std::string& path, time_t seconds) {
  utimbuf t{seconds, seconds};
  ASSERT_EQ(utime(path.c_str(), &t), 0) << path;
}

// Milliseconds, which is why callers divide by 1000 before they pass a time to set_mtime. The
// result stays 0 if the lookup writes nothing.
uint64_t mtime_of(const std::string& path) {
  uint64_t ms = 0;
  int64_t size = 0;
  get_mtime_size(path.c_str(), &ms, &size);
  return ms;
}

class EditE2E : public ClientE2E {
 protected:
  void SetUp() override {
    ClientE2E::SetUp();
    sync = home.path("sync");
    ann->sync_dir = sync;
    // Runs on whichever thread handles the edit, which is the loop's thread in the endpoint test,
    // so the record is taken under the mutex.
    set_edit_opener([this](const std::string& path) {
      std::lock_guard<std::mutex> lk(mutex);
      opened.push_back(path);
      return 0;
    });
    set_edit_confirm([this](const std::string& caption, const std::string& text) {
      std::lock_guard<std::mutex> lk(mutex);
      asked.push_back(caption + "|" + text);
      return answer_yes.load();
    });
  }
  void TearDown() override {
    // Both callbacks hold a pointer to this fixture, so they are removed before it goes away.
    set_edit_opener(nullptr);
    set_edit_confirm(nullptr);
    ClientE2E::TearDown();
  }

  // A task folder for a document of the drive, as the desktop application
  // prepares it; view_only leaves out "/.ul".
  std::string task(const std::string& folder, const std::string& drive_path, bool view_only = false,
                   const std::string& name = "") {
    // The URLs are made for the drive path as it is now. A test may remove the file or overwrite
    // "/.dl" or "/.ul" afterwards to make a well-formed task fail.
    nlohmann::json urls = emu.edit_urls(drive_path, "ann");
    std::string dir = sync + "/" + folder;
    EXPECT_TRUE(zvtest::write_file(dir + "/.dl", utf16le(urls["download"])));
    if (!view_only) {
      EXPECT_TRUE(zvtest::write_file(dir + "/.ul", utf16le(urls["upload"])));
    }
    // The name defaults to the last part of the drive path. Passing another one gives a task whose
    // URLs work but whose local name is bad.
    EXPECT_TRUE(zvtest::write_file(dir + "/.name", utf16le(name.empty() ? path_basename(drive_path.c_str()) : name)));
    return dir;
  }

  // The path goes into the query without escaping, so tests keep to plain names.
  std::string portal_file(const std::string& path) { return emu.get("/_emu/file?user=ann&path=" + path).body; }

  // The saved document, two seconds newer than "/.wm".
  void save(const std::string& doc, const std::string& content) {
    ASSERT_TRUE(zvtest::write_file(doc, content));
    // The milliseconds are dropped before 2 is added: a "/.wm" at 10900 ms gives a document at 12
    // s. The file must exist by then, so call this after edit_file has downloaded the document.
    set_mtime(doc, static_cast<time_t>(mtime_of(path_dirname(doc.c_str()) + "/.wm") / 1000 + 2));
  }

  // Returns a copy made under the lock, so a test can compare it while the loop's thread may still
  // add to the original.
  std::vector<std::string> opened_now() {
    std::lock_guard<std::mutex> lk(mutex);
    return opened;
  }

  std::string sync;
  // Guards opened and asked; answer_yes is atomic and needs no lock.
  std::mutex mutex;
  std::vector<std::string> opened, asked;
  std::atomic<bool> answer_yes{false};
};

TEST_F(EditE2E, TaskThroughTheEndpointDownloadsOpensAndSendsSavesBack) {
  emu.put("/docs/report.docx", "version 1", "ann");
  std::string dir = task("edit/t1", "/docs/report.docx");
  std::string doc = dir + "/report.docx";

  std::thread loop([this] { edit_loop_at(*ann, 0); });
  int port = 0;
  // The loop publishes its port some time after the thread starts. Values below 100 count as not
  // ready, and the wait ends after 2000 tries of 5 ms, about ten seconds.
  for (int i = 0; i < 2000 && port < 100; ++i) {
    port = get_endpoint_port(ann->server, "ann", FENDO_EDIT_IPC);
    if (port < 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(port, 100);
  // Another file of the folder does nothing; the "/.name" file starts the task.
  ASSERT_EQ(send_to_endpoint(ann->server, "ann", FENDO_EDIT_IPC, "edit_file", dir + "/.ul"), 0);
  // A path relative to the sync folder, unlike the absolute one above; it must lead to the same
  // task folder.
  ASSERT_EQ(send_to_endpoint(ann->server, "ann", FENDO_EDIT_IPC, "edit_file", "edit/t1/.name"), 0);
  // Opened from inside the download; "/.dl" goes once the download has returned.
  ASSERT_TRUE(app.wait_for([&](const std::vector<zvtest::Datagram>&) {
    return !opened_now().empty() && !utf8_FileExists((dir + "/.dl").c_str());
  }));
  EXPECT_EQ(opened_now(), std::vector<std::string>{doc});
  EXPECT_EQ(zvtest::read_file_text(doc), "version 1");
  EXPECT_FALSE(utf8_FileExists((dir + "/.report.docx.part").c_str()));
  // "/.wm" has two uses: its content is the path of the task's document, and its modification time
  // is the reference for later saves.
  EXPECT_EQ(zvtest::read_file_text(dir + "/.wm"), doc);
  EXPECT_FALSE(utf8_is_readonly(doc.c_str()));
  EXPECT_TRUE(notice("disk_launch_app", "R 0 \"report.docx\" "));
  EXPECT_EQ(zvtest::journal_count(emu, "EditDownload"), 1u);

  save(doc, "version 2");
  ASSERT_EQ(send_to_endpoint(ann->server, "ann", FENDO_EDIT_IPC, "updated", doc), 0);
  // The upload runs on the loop's thread, so the portal's content is polled until it changes.
  ASSERT_TRUE(app.wait_for([&](const std::vector<zvtest::Datagram>&) { return portal_file("/docs/report.docx") == "version 2"; }));
  // The sent version is the new reference: a notice without a change sends nothing.
  ASSERT_EQ(send_to_endpoint(ann->server, "ann", FENDO_EDIT_IPC, "updated", doc), 0);
  ASSERT_EQ(send_to_endpoint(ann->server, "ann", FENDO_EDIT_IPC, "stop", ""), 0);
  // With the loop ended, no late upload can arrive after the journal is counted below.
  loop.join();
  // The save was dated ahead of the old reference, perhaps ahead of the clock. The reference must
  // therefore reach at least the document's own time, or the same save would still look new.
  EXPECT_GE(mtime_of(dir + "/.wm"), mtime_of(doc));
  EXPECT_EQ(zvtest::journal_count(emu, "EditUpload"), 1u);
  // A second task word finds no "/.dl": nothing is downloaded again.
  EXPECT_EQ(edit_file(*ann, dir), 1);
  EXPECT_EQ(zvtest::journal_count(emu, "EditDownload"), 1u);
}

TEST_F(EditE2E, ViewOnlyTaskIsReadOnlyAndNeverUploaded) {
  emu.put("/docs/plan.txt", "plan", "ann");
  std::string dir = task("view", "/docs/plan.txt", true);
  std::string doc = dir + "/plan.txt";
  ASSERT_EQ(edit_file(*ann, dir), 0);
  EXPECT_EQ(opened_now(), std::vector<std::string>{doc});
  EXPECT_TRUE(utf8_is_readonly(doc.c_str()));
  save(doc, "changed");
  // The result is the same as for a handled save, so the journal and the portal's content have to
  // show that nothing was sent.
  EXPECT_EQ(updated(*ann, doc), EDIT_RESULT_UPDATED);
  EXPECT_EQ(zvtest::journal_count(emu, "EditUpload"), 0u);
  EXPECT_EQ(portal_file("/docs/plan.txt"), "plan");
}

TEST_F(EditE2E, ExpiredSessionsLogInAgain) {
  emu.put("/a.txt", "first", "ann");
  emu.put("/b.txt", "second", "ann");
  std::string first = task("one", "/a.txt");
  ASSERT_EQ(edit_file(*ann, first), 0);  // caches the session
  // Ends the session on the portal while the client still holds its cached one, so the next
  // download is denied first.
  emu.expire_sessions("ann");
  std::string second = task("two", "/b.txt");
  ASSERT_EQ(edit_file(*ann, second), 0);
  EXPECT_EQ(zvtest::read_file_text(second + "/b.txt"), "second");
  EXPECT_FALSE(utf8_FileExists((second + "/.dl").c_str()));

  emu.fail("action=EditUpload&expire=1");
  save(second + "/b.txt", "second, edited");
  updated(*ann, second + "/b.txt");
  EXPECT_EQ(portal_file("/b.txt"), "second, edited");
  std::vector<std::string> replies;
  // Keeps actions that start with "Edit", so the logins in between stay out of the list. A
  // download that succeeds has an empty reply and leaves just the trailing space.
  for (const auto& e : emu.journal())
    if (e.value("action", "").rfind("Edit", 0) == 0) replies.push_back(e.value("action", "") + " " + e.value("reply", ""));
  // The second download met the expired session, the upload its expiry fault;
  // each was sent again after a new login.
  EXPECT_EQ(replies, (std::vector<std::string>{"EditDownload ", "EditDownload denied", "EditDownload ",
                                                "EditUpload denied", "EditUpload success"}));
}

TEST_F(EditE2E, FailedDownloadKeepsTheTask) {
  emu.put("/gone.txt", "x", "ann");
  std::string dir = task("gone", "/gone.txt");
  emu.remove("/gone.txt", "ann");
  // Zero means the task was taken on, not that the document arrived; the files checked below tell
  // that.
  ASSERT_EQ(edit_file(*ann, dir), 0);
  EXPECT_TRUE(utf8_FileExists((dir + "/.dl").c_str())) << "asked again later";
  EXPECT_FALSE(utf8_FileExists((dir + "/gone.txt").c_str()));
  EXPECT_FALSE(utf8_FileExists((dir + "/.gone.txt.part").c_str()));
  EXPECT_TRUE(opened_now().empty());

  emu.put("/cut.txt", std::string(100000, 'c'), "ann");
  std::string cut = task("cut", "/cut.txt");
  // The transfer breaks off inside a 100000-byte body. The partial data must not appear under the
  // document's name, and "/.dl" must stay so that the same folder can be tried again once the
  // fault is cleared.
  emu.fail("action=EditDownload&cut=10&count=-1");
  edit_file(*ann, cut);
  EXPECT_TRUE(utf8_FileExists((cut + "/.dl").c_str()));
  EXPECT_FALSE(utf8_FileExists((cut + "/cut.txt").c_str()));
  emu.clear_faults();
  ASSERT_EQ(edit_file(*ann, cut), 0);
  EXPECT_EQ(zvtest::read_file_text(cut + "/cut.txt"), std::string(100000, 'c'));
  EXPECT_FALSE(utf8_FileExists((cut + "/.dl").c_str()));
}

TEST_F(EditE2E, FailedUploadIsSentAgainAfterTheNextChange) {
  emu.put("/doc.txt", "v1", "ann");
  std::string dir = task("doc", "/doc.txt");
  std::string doc = dir + "/doc.txt";
  ASSERT_EQ(edit_file(*ann, dir), 0);
  uint64_t wm = mtime_of(dir + "/.wm");
  save(doc, "v2");
  emu.fail("action=EditUpload&json=error&message=Refused");
  updated(*ann, doc);
  EXPECT_EQ(portal_file("/doc.txt"), "v1");
  EXPECT_EQ(mtime_of(dir + "/.wm"), wm) << "the save stays newer than the reference";
  EXPECT_TRUE(app.wait_for([](const std::vector<zvtest::Datagram>& got) {
    for (const auto& d : got)
      if (zvtest::parse_notice(d.data).name == "disk_file_error") return true;
    return false;
  }));
  // No new save is needed: the refused upload left "/.wm" where it was, so the document is still
  // newer. The fault was spent on the first request, so this one succeeds.
  updated(*ann, doc);
  EXPECT_EQ(portal_file("/doc.txt"), "v2");
}

TEST_F(EditE2E, OtherHostsBadNamesAndOtherFilesAreRefused) {
  emu.put("/a.txt", "a", "ann");
  // Each case spoils one thing. An empty dl keeps the working URL from task, so the name alone
  // causes the refusal; the URL cases use a good name.
  struct Case {
    const char* what;
    std::string dl, name;
  } cases[] = {
      {"other host", "http://other-portal.invalid/desktop_app/edit/download/?id=1", "a.txt"},
      {"other port", "http://127.0.0.1:1/desktop_app/edit/download/?id=1", "a.txt"},
      {"colon in the name", "", "a:b.txt"},
      {"parent name", "", ".."},
  };
  for (const Case& c : cases) {
    std::string dir = task(std::string("bad/") + c.what, "/a.txt", false, c.name);
    if (!c.dl.empty()) {
      ASSERT_TRUE(zvtest::write_file(dir + "/.dl", utf16le(c.dl)));
    }
    EXPECT_GE(edit_file(*ann, dir), 1) << c.what;
    EXPECT_TRUE(utf8_FileExists((dir + "/.dl").c_str())) << c.what;
  }
  EXPECT_EQ(zvtest::journal_count(emu, "EditDownload"), 0u);
  EXPECT_TRUE(opened_now().empty());

  // An upload URL elsewhere: the save is not sent there.
  std::string dir = task("ul", "/a.txt");
  ASSERT_EQ(edit_file(*ann, dir), 0);
  // Replaced after the download, so the upload has to go by the file's present content.
  ASSERT_TRUE(zvtest::write_file(dir + "/.ul", utf16le("http://other-portal.invalid/up")));
  save(dir + "/a.txt", "edited");
  updated(*ann, dir + "/a.txt");
  // Nor does another file of a task folder go to the task's upload URL.
  std::string only = task("only", "/a.txt");
  ASSERT_EQ(edit_file(*ann, only), 0);
  // Dated newer than "/.wm" like a real save, so its age cannot be the reason it is held back.
  save(only + "/other.txt", "not the document");
  updated(*ann, only + "/other.txt");
  EXPECT_EQ(zvtest::journal_count(emu, "EditUpload"), 0u);
}

TEST_F(EditE2E, EmptyWorkbookAndUnknownTypes) {
  // Zero bytes on the portal, and an upper-case extension that must still be recognised as a
  // workbook.
  emu.put("/Book.XLSX", "", "ann");
  std::string dir = task("book", "/Book.XLSX");
  ASSERT_EQ(edit_file(*ann, dir), 0);
  std::string book = zvtest::read_file_text(dir + "/Book.XLSX");
  ASSERT_EQ(book.size(), EDIT_EMPTY_XLSX_SIZE);
  // Built with an explicit length because the bytes may contain zeros. "PK" below is the zip
  // signature, as a workbook of this type is a zip package.
  EXPECT_EQ(book, std::string(reinterpret_cast<const char*>(EDIT_EMPTY_XLSX), EDIT_EMPTY_XLSX_SIZE));
  EXPECT_EQ(book.substr(0, 2), "PK");
  EXPECT_EQ(opened_now(), std::vector<std::string>{dir + "/Book.XLSX"});

  // An unknown type is opened only after a Yes.
  for (bool yes : {false, true}) {
    std::string folder = yes ? "yes" : "no";
    emu.put("/" + folder + ".7z", "7z", "ann");
    std::string d = task(folder, "/" + folder + ".7z");
    answer_yes = yes;
    ASSERT_EQ(edit_file(*ann, d), 0);
    // Taken after edit_file has returned, since the callbacks lock the same mutex and it is not
    // recursive. It is released at the end of each round.
    std::lock_guard<std::mutex> lk(mutex);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), "Zelvora|Are you sure you want to open the file\n" + d + "/" + folder + ".7z?");
    // In the "no" round the last opened entry is still the workbook, so the comparison is false;
    // in the "yes" round it is the new file.
    EXPECT_EQ(opened.back() == d + "/" + folder + ".7z", yes);
  }
}

TEST_F(EditE2E, ChangeRule) {
  emu.put("/r.txt", "r", "ann");
  std::string dir = task("rule", "/r.txt");
  std::string doc = dir + "/r.txt";
  ASSERT_EQ(edit_file(*ann, dir), 0);
  // Read once for all cases, which works because the held-back saves leave the reference alone.
  // The case that uploads comes last, as it moves the reference.
  time_t wm = static_cast<time_t>(mtime_of(dir + "/.wm") / 1000);
  struct Case {
    const char* what;
    std::string content;
    time_t offset;
    // Total in the journal after the case, not the number added by it. The empty document is five
    // seconds newer, so its emptiness alone holds it back.
    size_t uploads;
  } cases[] = {
      {"same second", "x", 0, 0},
      {"next second", "x", 1, 0},
      {"empty document", "", 5, 0},
      {"two seconds newer", "x2", 2, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(zvtest::write_file(doc, c.content));
    set_mtime(doc, wm + c.offset);
    updated(*ann, doc);
    EXPECT_EQ(zvtest::journal_count(emu, "EditUpload"), c.uploads) << c.what;
  }
  EXPECT_EQ(portal_file("/r.txt"), "x2");
}

}  // namespace
