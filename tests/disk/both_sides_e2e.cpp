// Both sides at once, with the real daemon against the emulator: a table of
// changes made in the folder and on the portal to the same items. Each case
// lives in a folder of its own, so the whole table runs in one daemon.
// Whatever the order, every content written on either side is afterwards
// in the folder, on the portal or in the trash, and both sides end equal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_line.h"
#include "platform/paths.h"
#include "config.h"
#include "support/daemon_sync.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Our partial downloads are no content of either side.
bool is_partial(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return name.size() > 6 && name[0] == '.' && name.compare(name.size() - 5, 5, ".part") == 0;
}

zvtest::Tree without_partials(zvtest::Tree t) {
  for (auto it = t.begin(); it != t.end();) it = is_partial(it->first) ? t.erase(it) : std::next(it);
  return t;
}

// Every file's content in the user's trash.
std::multiset<std::string> trash_contents() {
  std::multiset<std::string> out;
  std::error_code ec;
  const std::string files = zv::data_home() + "/Trash/files";
  for (auto it = fs::recursive_directory_iterator(files, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.insert(zvtest::read_file_text(it->path().string()));
  return out;
}

struct BothSidesE2E;

// The changes of one case, made below the case's folder.
struct Act {
  BothSidesE2E& t;
  std::string dir;                   // "/c07"
  std::vector<std::string>* written;  // every content a change wrote

  std::string local(const std::string& rel) const;
  void write(const std::string& rel, const std::string& content, uint64_t mtime_ms = 0);
  void remove(const std::string& rel);
  void rename(const std::string& from, const std::string& to);
  // An editor's save: the new content in a temporary file, renamed over.
  void editor_save(const std::string& rel, const std::string& content);
  void put(const std::string& rel, const std::string& content, uint64_t mtime_ms = 0);
  void premove(const std::string& rel);
  void prename(const std::string& from, const std::string& to);
};

struct BothCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> seed;  // below the case folder; "x/" an empty folder
  std::function<void(Act&)> local;
  std::function<void(Act&)> portal;
  // Paths below the case folder that must end with this content on both
  // sides (an empty content: must not exist).
  std::vector<std::pair<std::string, std::string>> want;
  // The case folder holds nothing but `want` at the end: no conflict copy
  // where only one side changed the content.
  bool exact = false;
};

// Same size, same second: only the content tells these edits apart.
constexpr uint64_t kSameSecond = 1700000000000;

std::vector<BothCase> both_cases() {
  return {
      {"edit/edit", {{"f.txt", "base"}},
       [](Act& a) { a.write("f.txt", a.dir + " local edit"); },
       [](Act& a) { a.put("f.txt", a.dir + " portal edit"); }, {}},
      {"edit/delete", {{"f.txt", "base"}},
       [](Act& a) { a.write("f.txt", a.dir + " local edit"); },
       [](Act& a) { a.premove("f.txt"); }, {{"f.txt", "/c02 local edit"}}},
      {"delete/edit", {{"f.txt", "base"}},
       [](Act& a) { a.remove("f.txt"); },
       [](Act& a) { a.put("f.txt", a.dir + " portal edit"); }, {{"f.txt", "/c03 portal edit"}}},
      {"delete/delete", {{"f.txt", "base"}, {"other.txt", "other"}},
       [](Act& a) { a.remove("f.txt"); },
       [](Act& a) { a.premove("f.txt"); }, {{"f.txt", ""}, {"other.txt", "other"}}, true},
      {"rename/edit", {{"f.txt", "base"}},
       [](Act& a) { a.rename("f.txt", "g.txt"); },
       [](Act& a) { a.put("f.txt", a.dir + " portal edit"); }, {{"g.txt", "/c05 portal edit"}, {"f.txt", ""}}, true},
      {"edit/rename", {{"f.txt", "base"}},
       [](Act& a) { a.write("f.txt", a.dir + " local edit"); },
       [](Act& a) { a.prename("f.txt", "g.txt"); }, {{"g.txt", "/c06 local edit"}, {"f.txt", ""}}, true},
      {"move/edit", {{"f.txt", "base"}, {"sub/", ""}},
       [](Act& a) { a.rename("f.txt", "sub/f.txt"); },
       [](Act& a) { a.put("f.txt", a.dir + " portal edit"); }, {{"sub/f.txt", "/c07 portal edit"}, {"f.txt", ""}},
       true},
      {"edit/move", {{"f.txt", "base"}, {"sub/", ""}},
       [](Act& a) { a.write("f.txt", a.dir + " local edit"); },
       [](Act& a) { a.prename("f.txt", "sub/f.txt"); }, {{"sub/f.txt", "/c08 local edit"}, {"f.txt", ""}}, true},
      {"folder rename/edit inside", {{"d/f.txt", "base"}, {"d/g.txt", "g"}},
       [](Act& a) { a.rename("d", "e"); },
       [](Act& a) { a.put("d/f.txt", a.dir + " portal edit"); },
       {{"e/f.txt", "/c09 portal edit"}, {"e/g.txt", "g"}}, true},
      {"edit inside/folder rename", {{"d/f.txt", "base"}, {"d/g.txt", "g"}},
       [](Act& a) { a.write("d/f.txt", a.dir + " local edit"); },
       [](Act& a) { a.prename("d", "e"); }, {{"e/f.txt", "/c10 local edit"}, {"e/g.txt", "g"}}, true},
      {"editor save/edit", {{"f.txt", "base"}},
       [](Act& a) { a.editor_save("f.txt", a.dir + " local save"); },
       [](Act& a) { a.put("f.txt", a.dir + " portal edit"); }, {}},
      {"folder delete/edit inside", {{"d/f.txt", "base"}, {"d/g.txt", "g"}},
       [](Act& a) { a.remove("d"); },
       [](Act& a) { a.put("d/f.txt", a.dir + " portal edit"); }, {{"d/f.txt", "/c12 portal edit"}}},
      {"edit inside/folder delete", {{"d/f.txt", "base"}, {"d/g.txt", "g"}},
       [](Act& a) { a.write("d/f.txt", a.dir + " local edit"); },
       [](Act& a) { a.premove("d"); }, {{"d/f.txt", "/c13 local edit"}}},
      {"same size, same second", {{"f.txt", "base text"}},
       [](Act& a) { a.write("f.txt", a.dir + " loc", kSameSecond); },
       [](Act& a) { a.put("f.txt", a.dir + " prt", kSameSecond); }, {}},
      {"new/new", {{"other.txt", "other"}},
       [](Act& a) { a.write("n.txt", a.dir + " local new"); },
       [](Act& a) { a.put("n.txt", a.dir + " portal new"); }, {}},
      {"new/new same content", {{"other.txt", "other"}},
       [](Act& a) { a.write("n.txt", "same new content"); },
       [](Act& a) { a.put("n.txt", "same new content"); },
       {{"n.txt", "same new content"}, {"other.txt", "other"}}, true},
      {"rename/rename", {{"f.txt", "base"}},
       [](Act& a) { a.rename("f.txt", "g.txt"); },
       [](Act& a) { a.prename("f.txt", "h.txt"); }, {{"f.txt", ""}}},
      {"rename/delete", {{"f.txt", "base"}},
       [](Act& a) { a.rename("f.txt", "g.txt"); },
       [](Act& a) { a.premove("f.txt"); }, {{"f.txt", ""}}},
      {"delete/rename", {{"f.txt", "base"}},
       [](Act& a) { a.remove("f.txt"); },
       [](Act& a) { a.prename("f.txt", "g.txt"); }, {{"f.txt", ""}}},
      {"edit/edit same content", {{"f.txt", "base"}},
       [](Act& a) { a.write("f.txt", "the same new content"); },
       [](Act& a) { a.put("f.txt", "the same new content"); }, {{"f.txt", "the same new content"}}, true},
      {"move/folder rename", {{"a/f.txt", "base"}, {"b/x.txt", "x"}},
       [](Act& a) { a.rename("a/f.txt", "b/f.txt"); },
       [](Act& a) { a.prename("b", "c"); }, {{"c/f.txt", "base"}, {"c/x.txt", "x"}, {"a/f.txt", ""}}, true},
      {"new inside/folder delete", {{"d/old.txt", "old"}},
       [](Act& a) { a.write("d/new.txt", a.dir + " local new"); },
       [](Act& a) { a.premove("d"); }, {{"d/new.txt", "/c22 local new"}}},
      {"edit/rename and edit", {{"f.txt", "base"}},
       [](Act& a) { a.write("f.txt", a.dir + " local edit"); },
       [](Act& a) {
         a.prename("f.txt", "g.txt");
         a.put("g.txt", a.dir + " portal edit");
       },
       {}},
      {"move and edit/edit", {{"f.txt", "base"}, {"sub/", ""}},
       [](Act& a) {
         a.rename("f.txt", "sub/f.txt");
         a.write("sub/f.txt", a.dir + " local edit");
       },
       [](Act& a) { a.put("f.txt", a.dir + " portal edit"); }, {{"f.txt", ""}}},
      {"folder rename/new inside", {{"d/f.txt", "base"}},
       [](Act& a) { a.rename("d", "e"); },
       [](Act& a) { a.put("d/n.txt", a.dir + " portal new"); },
       {{"e/n.txt", "/c25 portal new"}, {"e/f.txt", "base"}}, true},
  };
}

std::string case_dir(size_t i) {
  std::string name = std::to_string(i + 1);
  return "/c" + (name.size() < 2 ? "0" + name : name);
}

// Waits until folder and portal are equal (partial downloads aside): the
// differences left at the deadline.
std::string converge_apart_from_partials(zvtest::DaemonE2E& t, std::chrono::seconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    const std::string diff = zvtest::tree_diff(zvtest::portal_tree(*t.emu), without_partials(zvtest::local_tree(t.folder)));
    if (diff.empty() || Clock::now() > end) return diff;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

enum class Order { kLocalFirst, kPortalFirst };

struct BothSidesE2E : zvtest::DaemonE2E, ::testing::WithParamInterface<Order> {
  // Waits until folder and portal are equal (partial downloads aside).
  std::string converge(std::chrono::seconds deadline = std::chrono::seconds(90)) {
    return converge_apart_from_partials(*this, deadline);
  }
  // A new local file reaches the portal after every change made before it
  // was looked at; a pull after it lets the down-sync settle.
  void barrier(const std::string& name) {
    ASSERT_TRUE(zvtest::write_file(folder + "/" + name, name));
    ASSERT_TRUE(zvtest::wait_until([&] { return emu->file_if_any("/" + name).has_value(); }, std::chrono::seconds(60)))
        << fendo->out();
    pull_now();
  }
};

std::string Act::local(const std::string& rel) const { return t.folder + dir + "/" + rel; }

void Act::write(const std::string& rel, const std::string& content, uint64_t mtime_ms) {
  written->push_back(content);
  if (mtime_ms == 0) {
    ASSERT_TRUE(zvtest::write_file(local(rel), content));
    return;
  }
  // Written aside with its time, then moved in: the watcher sees one change.
  const std::string aside = t.home.path("staging") + dir + "/" + rel;
  ASSERT_TRUE(zvtest::write_file(aside, content));
  ASSERT_TRUE(zvtest::set_mtime_ms(aside, mtime_ms));
  fs::rename(aside, local(rel));
}

void Act::remove(const std::string& rel) { fs::remove_all(local(rel)); }

void Act::rename(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(local(to)).parent_path());
  fs::rename(local(from), local(to));
}

void Act::editor_save(const std::string& rel, const std::string& content) {
  written->push_back(content);
  const std::string tmp = local(rel) + ".swp~";
  ASSERT_TRUE(zvtest::write_file(tmp, content));
  fs::rename(tmp, local(rel));
}

void Act::put(const std::string& rel, const std::string& content, uint64_t mtime_ms) {
  written->push_back(content);
  t.emu->put(dir + "/" + rel, content, "", mtime_ms);
}

void Act::premove(const std::string& rel) { t.emu->remove(dir + "/" + rel); }

void Act::prename(const std::string& from, const std::string& to) { t.emu->rename(dir + "/" + from, dir + "/" + to); }

TEST_P(BothSidesE2E, EveryContentSurvivesAndBothSidesConverge) {
  const Order order = GetParam();
  const std::vector<BothCase> cases = both_cases();
  std::vector<std::pair<std::string, std::string>> seed;
  for (size_t i = 0; i < cases.size(); ++i)
    for (const auto& [rel, content] : cases[i].seed) seed.emplace_back(case_dir(i).substr(1) + "/" + rel, content);
  start_portal(seed);
  // Copies carry the user's name (a name with the login in it stays here).
  ASSERT_EQ(write_account_str(emu->server(), "ann", "/.userInfo", R"({"name":"Ann"})"), 0);
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  emu->clear_journal();

  std::vector<std::vector<std::string>> written(cases.size());
  std::vector<Act> acts;
  for (size_t i = 0; i < cases.size(); ++i) acts.push_back(Act{*this, case_dir(i), &written[i]});
  // Neither side sees the other's change before both are made: the
  // daemon's writes wait (answered 503, tried again) until the portal's
  // changes are in.
  for (const char* action : {"Upload", "Update", "Directory", "Delete"})
    emu->fail(std::string("action=") + action + "&status=503&count=-1");
  if (order == Order::kPortalFirst) {
    // The portal's changes are older; the daemon hears of them later.
    for (size_t i = 0; i < cases.size(); ++i) cases[i].portal(acts[i]);
    for (size_t i = 0; i < cases.size(); ++i) cases[i].local(acts[i]);
  } else {
    for (size_t i = 0; i < cases.size(); ++i) cases[i].local(acts[i]);
    for (size_t i = 0; i < cases.size(); ++i) cases[i].portal(acts[i]);
  }
  emu->clear_faults();
  pull_now();

  EXPECT_EQ(converge(), "") << fendo->out();
  barrier("barrier1.txt");
  EXPECT_EQ(converge(), "") << fendo->out();
  barrier("barrier2.txt");
  EXPECT_EQ(converge(), "") << fendo->out();

  const zvtest::Tree here = without_partials(zvtest::local_tree(folder));
  const zvtest::Tree there = zvtest::portal_tree(*emu);
  const std::multiset<std::string> trash = trash_contents();
  for (size_t i = 0; i < cases.size(); ++i) {
    const BothCase& c = cases[i];
    const std::string dir = case_dir(i);
    SCOPED_TRACE(dir + " " + c.name);
    for (const std::string& content : written[i]) {
      bool found = trash.count(content) != 0;
      for (const zvtest::Tree* t : {&here, &there})
        for (const auto& [path, entry] : *t) found = found || (entry.kind == zvtest::TreeEntry::kFile && entry.content == content);
      EXPECT_TRUE(found) << "lost: \"" << content << "\"";
    }
    for (const auto& [rel, content] : c.want) {
      const std::string path = dir + "/" + rel;
      for (const zvtest::Tree* t : {&here, &there}) {
        const auto it = t->find(path);
        if (content.empty())
          EXPECT_TRUE(it == t->end()) << path << (t == &here ? " here" : " on the portal");
        else
          EXPECT_TRUE(it != t->end() && it->second.content == content)
              << path << (t == &here ? " here" : " on the portal") << ": "
              << (it == t->end() ? std::string("missing") : it->second.content);
      }
    }
    if (c.exact) {
      std::set<std::string> files, wanted;
      for (const auto& [path, entry] : here)
        if (path.rfind(dir + "/", 0) == 0 && entry.kind == zvtest::TreeEntry::kFile) files.insert(path);
      for (const auto& [rel, content] : c.want)
        if (!content.empty()) wanted.insert(dir + "/" + rel);
      EXPECT_EQ(files, wanted);
    }
  }
  if (HasFailure()) ADD_FAILURE() << "the daemon's output:\n" << fendo->out();
  stop_fendo();
}

INSTANTIATE_TEST_SUITE_P(Orders, BothSidesE2E,
                         ::testing::Values(Order::kLocalFirst, Order::kPortalFirst),
                         [](const ::testing::TestParamInfo<Order>& info) {
                           return std::string(info.param == Order::kLocalFirst ? "LocalFirst" : "PortalFirst");
                         });

}  // namespace

namespace {

struct RenameOverFolderE2E : zvtest::DaemonE2E {
  std::string converge(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return converge_apart_from_partials(*this, deadline);
  }
};

// A local folder renamed over an empty local folder whose portal twin holds
// a file not pulled yet: the portal folder is never deleted to make room.
// The two folders merge: the file comes down, the moved contents go up.
TEST_F(RenameOverFolderE2E, APortalFolderWithContentIsNeverDeletedToMakeRoom) {
  start_portal({{"synced/s.txt", "synced content"}, {"other.txt", "other"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  emu->clear_journal();

  const struct {
    const char* what;
    bool new_folder;  // a folder made here (else the synced one)
  } cases[] = {{"a new local folder", true}, {"a synced folder", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = std::string("/old ") + (c.new_folder ? "1" : "2");
    fs::create_directories(folder + target);
    ASSERT_EQ(converge(), "") << fendo->out();
    // Arrives on the portal; the daemon does not hear of it before the move.
    emu->put(target + "/p.txt", "on the portal only");
    std::string source = "/synced";
    if (c.new_folder) {
      source = "/made here";
      ASSERT_TRUE(zvtest::write_file(folder + source + "/n.txt", "made here"));
    }
    fs::rename(folder + source, folder + target);
    pull_now();
    EXPECT_EQ(converge(), "") << fendo->out();
    EXPECT_EQ(emu->file(target + "/p.txt"), "on the portal only");
    EXPECT_EQ(zvtest::read_file_text(folder + target + "/p.txt"), "on the portal only");
    const std::string moved = c.new_folder ? "/n.txt" : "/s.txt";
    EXPECT_EQ(emu->file(target + moved), c.new_folder ? "made here" : "synced content");
  }
  for (const auto& e : journal_of("Delete"))
    EXPECT_EQ(e.value("path", "").rfind("/old", 0), std::string::npos) << e.dump();
  stop_fendo();
}

}  // namespace

namespace {

// A folder change here meets an edit below the folder that the portal
// made before it, in the order that lost the edit: the daemon hears of the
// edit only while (rename) or after (delete) it carries its own change.
struct FolderChangeOverPortalEditE2E : zvtest::DaemonE2E {
  std::string converge(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return converge_apart_from_partials(*this, deadline);
  }
  void expect_on_both_sides(const std::string& path, const std::string& content) {
    EXPECT_EQ(emu->file_if_any(path).value_or("missing"), content) << "on the portal";
    std::error_code ec;
    EXPECT_EQ(fs::exists(folder + path, ec) ? zvtest::read_file_text(folder + path) : "missing", content) << "here";
  }
};

// The page with the edit is answered before the portal carries out the
// rename (held back there) and would be stored after the records moved.
TEST_F(FolderChangeOverPortalEditE2E, FolderRenameKeepsAnEditPulledWhileTheRenameIsOnItsWay) {
  start_portal({{"d/f.txt", "base"}, {"d/g.txt", "g"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  // One item a page: the page with the edit is kept while the next is
  // asked for, and the move is carried out in between.
  ASSERT_EQ(emu->post("/_emu/config?page_size=1").status, 200);
  emu->put("/d/f.txt", "portal edit");
  emu->put("/later.txt", "later");
  emu->fail("action=Directory&delay=2000");
  emu->fail("action=Snapshot&delay=1000&count=-1");
  fs::rename(folder + "/d", folder + "/e");
  ASSERT_TRUE(fendo->wait_output("RENAME REMOTE DIR")) << fendo->out();
  pull_now();
  // The move is done; the pages of that pass come after it.
  ASSERT_TRUE(fendo->wait_output("Rename remote result")) << fendo->out();
  ASSERT_TRUE(zvtest::wait_until(
      [&] {
        const std::string out = fendo->out();
        return out.find("SNAPSHOT: ", out.rfind("Rename remote result")) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << fendo->out();
  emu->clear_faults();
  EXPECT_EQ(converge(), "") << fendo->out();
  expect_on_both_sides("/e/f.txt", "portal edit");
  expect_on_both_sides("/e/g.txt", "g");
  expect_on_both_sides("/d/f.txt", "missing");
  if (HasFailure()) ADD_FAILURE() << "the daemon's output:\n" << fendo->out();
  stop_fendo();
}

// The daemon has not heard of the edit when the folder goes here.
TEST_F(FolderChangeOverPortalEditE2E, FolderDeleteKeepsAnEditItNeverPulled) {
  start_portal({{"d/f.txt", "base"}, {"d/g.txt", "g"}, {"other.txt", "other"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  emu->put("/d/f.txt", "portal edit");
  fs::remove_all(folder + "/d");
  EXPECT_EQ(converge(), "") << fendo->out();
  expect_on_both_sides("/d/f.txt", "portal edit");
  expect_on_both_sides("/d/g.txt", "missing");
  expect_on_both_sides("/other.txt", "other");
  if (HasFailure()) ADD_FAILURE() << "the daemon's output:\n" << fendo->out();
  stop_fendo();
}

}  // namespace
