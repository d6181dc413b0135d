// Public links against the portal emulator: "/.lastlink" and the notices,
// one request for an item under two paths, refusals and unknown ids as
// errors, plink2's copy under a free name, check_plink and the clipboard,
// and the pub mode of the real Fendo.
#include "plink.h"

#include <gtest/gtest.h>
#include <unistd.h>


#include "cmd_mode.h"
#include "upload.h"
#include "config.h"
#include "path_rules.h"
#include "platform/clipboard.h"
#include "platform/trash.h"
#include "process.h"
#include "sdb.h"
#include "support/fendo_process.h"
#include "support/item_modes.h"

namespace {

// Adds to the shared item fixture what these tests keep asking: whether a text is a link of the
// emulator's form, what /.lastlink holds now, and whether a notice of a given name has come.
class PlinkE2E : public zvtest::ItemModeE2E {
 protected:
  // The emulator's form of a link: <base>/pub/<16 hex digits>/
  bool is_portal_link(const std::string& link) {
    std::string head = emu.base_url() + "/pub/";
    // 17 is the 16 digits and the closing slash. Length and head are checked first, so the search
    // below starts inside the text.
    if (link.size() != head.size() + 17 || link.compare(0, head.size(), head) != 0 || link.back() != '/') return false;
    // The first character that is no lower-case hexadecimal digit must be the last one, the slash;
    // a stray character among the digits would be found earlier.
    return link.find_first_not_of("0123456789abcdef", head.size()) == link.size() - 1;
  }

  int run(const char* verb, const std::string& arg) { return run_mode(plink_main, verb, arg); }

  std::string lastlink() { return read_account_file(emu.server(), "ann", "/.lastlink"); }
  // Compares only the name of a notice, for cases where its text is not fixed.
  bool got_notice(const std::string& name) {
    return app.wait_for([&](const std::vector<zvtest::Datagram>& got) {
      for (const auto& d : got)
        if (zvtest::parse_notice(d.data).name == name) return true;
      return false;
    });
  }
};

TEST_F(PlinkE2E, LinkGoesToLastlinkAndTheNotice) {
  nlohmann::json item = put_item("/docs/a.txt");
  ASSERT_EQ(run("plink", item["id"]), 0);
  std::string link = lastlink();
  EXPECT_TRUE(is_portal_link(link)) << link;
  // Both notices carry the quoted path and a space. Nothing follows in the start notice, while the
  // stop notice has the link there, escaped.
  EXPECT_TRUE(notice("disk_plink_start", "S 0 \"/docs/a.txt\" "));
  EXPECT_TRUE(notice("disk_plink_stop", "S 0 \"/docs/a.txt\" " + escape_quotes(link)));
}

TEST_F(PlinkE2E, AnItemUnderTwoPathsIsAskedOnce) {
  nlohmann::json item = put_item("/docs/a.txt");
  // The same item, so the same id, is entered under a second path.
  zvtest::seed_item(db, item, "/docs/b.txt");
  ASSERT_EQ(run("plink", item["id"]), 0);
  EXPECT_EQ(zvtest::journal_count(emu, "GetPublicLink"), 1u);
}

TEST_F(PlinkE2E, RefusedLinkIsAnErrorNeverAMadeUpLink) {
  // An empty fault means that links are switched off in the emulator's settings. The other row
  // makes the emulator answer {"status":"success"}, which claims success but holds no link.
  struct Case {
    const char* what;
    std::string fault;
  } cases[] = {
      {"switched off", ""},
      {"success without a link", "action=GetPublicLink&body=%7B%22status%22%3A%22success%22%7D"},
  };
  for (const Case& c : cases) {
    nlohmann::json item = put_item("/docs/a.txt");
    if (c.fault.empty()) emu.post("/_emu/settings?externalLinkAllowed=false");
    else emu.fail(c.fault);
    // Drops the notices of the round before, so the checks below see only this run.
    app.clear();
    EXPECT_EQ(run("plink", item["id"]), 13) << c.what;
    // The file keeps the portal's own reply, recognised by its "status", and neither a link nor
    // the name of the notice.
    std::string last = lastlink();
    EXPECT_EQ(last.find("/pub/"), std::string::npos) << last;
    EXPECT_EQ(last.find("plink_error"), std::string::npos) << last;
    EXPECT_NE(last.find("status"), std::string::npos) << c.what << ": the portal's reply: " << last;
    EXPECT_TRUE(got_notice("disk_plink_error")) << c.what;
    // Asked only after the error notice has arrived; before that, a missing stop notice would
    // prove little.
    EXPECT_FALSE(has_notice("disk_plink_stop")) << c.what;
    // Both switches are put back, so the second round runs with links allowed.
    emu.post("/_emu/settings?externalLinkAllowed=true");
    emu.clear_faults();
  }
}

TEST_F(PlinkE2E, UnknownId) {
  EXPECT_EQ(run("plink", "st27|501|f404"), CMD_RESULT_UNKNOWN_ID);
  // The file gets a plain sentence with the id in brackets, while the notice below carries a JSON
  // error text.
  EXPECT_EQ(lastlink(), "not found file for id[st27|501|f404]");
  const std::string text =
      "{\"status\":\"error\", \"errors\" : [], \"detail\" : [{\"message\":\"Unable to find file by id\", \"code\" : 2}]}";
  // With no path known for the id, /unknown takes its place. The JSON is full of quotes and is
  // therefore escaped.
  EXPECT_TRUE(notice("disk_plink_error", "S 0 \"/unknown\" " + escape_quotes(text)));
}

TEST_F(PlinkE2E, Plink2CopiesUnderAFreeNameAndNeverTrashes) {
  std::string outside = home.path("outside/My Report.txt");
  ASSERT_TRUE(zvtest::write_file(outside, "new content"));
  // Both the plain name and the one with (2) are taken, so the copy has to become (3) and leave
  // both files as they were.
  ASSERT_TRUE(zvtest::write_file(sync + "/My Report.txt", "existing"));
  ASSERT_TRUE(zvtest::write_file(sync + "/My Report (2).txt", "existing too"));

  // The argument arrives inside double quotes, which must not become part of the path; the second
  // call below passes a bare one.
  ASSERT_EQ(run("plink2", "\"" + outside + "\""), 0);
  EXPECT_EQ(zvtest::read_file_text(sync + "/My Report.txt"), "existing");
  EXPECT_EQ(zvtest::read_file_text(sync + "/My Report (2).txt"), "existing too");
  EXPECT_EQ(zvtest::read_file_text(sync + "/My Report (3).txt"), "new content");
  // The note holds the path within the synchronised folder, with its leading slash and the name
  // the copy really got.
  EXPECT_EQ(read_account_file(emu.server(), "ann", "/.to_plink"), "/My Report (3).txt");
  // A replaced file would show up in the trash. If there is no trash folder, the count simply
  // stays 0.
  int trashed = 0;
  enum_directory(zv::home_trash_dir(), [&](const std::string&) { ++trashed; }, nullptr);
  EXPECT_EQ(trashed, 0);
  // A file of this name would be left over from an unfinished copy.
  EXPECT_FALSE(utf8_FileExists((sync + "/.My Report.txt.part").c_str()));

  // A free name is the name itself.
  std::string other = home.path("outside/fresh.txt");
  ASSERT_TRUE(zvtest::write_file(other, "x"));
  ASSERT_EQ(run("plink2", other), 0);
  EXPECT_EQ(read_account_file(emu.server(), "ann", "/.to_plink"), "/fresh.txt");
}

TEST_F(PlinkE2E, Plink2WithoutACopyNotesNothing) {
  // Without a copy no path is noted, so check_plink has nothing to match later.
  EXPECT_NE(run("plink2", home.path("outside/missing.txt")), 0);
  EXPECT_EQ(read_account_file(emu.server(), "ann", "/.to_plink"), "");
  EXPECT_TRUE(got_notice("disk_plink_error"));
}

TEST_F(PlinkE2E, CheckPlinkPutsTheLinkOnTheClipboardForTheNotedPathOnly) {
  nlohmann::json item = put_item("/Report.txt");
  // Writes the note directly, in the form plink2 leaves it.
  write_account_str(emu.server(), "ann", "/.to_plink", "/Report.txt");
  auto a = loaded_account();

  // The id is right but the path is not the noted one: nothing is copied and the note stays for
  // the file it names.
  check_plink(*a, db, std::string(item["id"]).c_str(), "/Other.txt");
  EXPECT_EQ(zv::clipboard_get_text(), "");
  EXPECT_EQ(read_account_file(emu.server(), "ann", "/.to_plink"), "/Report.txt");

  check_plink(*a, db, std::string(item["id"]).c_str(), "/Report.txt");
  EXPECT_TRUE(is_portal_link(zv::clipboard_get_text())) << zv::clipboard_get_text();
  // The note is emptied once it has served, so the same file does not take over the clipboard
  // again.
  EXPECT_EQ(read_account_file(emu.server(), "ann", "/.to_plink"), "");
}

TEST_F(PlinkE2E, DaemonWordRestoresTheDaemonsOutput) {
  nlohmann::json item = put_item("/docs/a.txt");
  divert_stdout();
  auto a = loaded_account();
  std::string link;
  // Starts at -1, so the 0 below shows that get_plink has set it. The return value is a separate
  // code.
  int result = -1;
  EXPECT_EQ(get_plink(*a, db, std::string(item["id"]).c_str(), &link, PLINK_BUFFER, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(link.empty());
  std::string text;
  EXPECT_TRUE(daemon_output_is_back(&text));
  EXPECT_EQ(text.find("LINK="), std::string::npos);
}

// Enclosing quotes go, backslashes turn into slashes, and the folder gets one leading slash and
// loses its trailing ones, so Docs// and x.txt give /Docs/x.txt. A file path that ends in a slash
// has no name and gives an empty result.
TEST(PubPath, FolderAndNameAsTheUserGivesThem) {
  const struct {
    const char* file;
    const char* folder;
    const char* expect;
  } cases[] = {
      {"\"/home/u/a b/x.txt\"", "\\Docs\\", "/Docs/x.txt"},
      {"x.txt", "", "/x.txt"},
      {"/p/x.txt", "/", "/x.txt"},
      {"/p/x.txt", "Docs//", "/Docs/x.txt"},
      {"/p/x.txt", "\"/a/b\"", "/a/b/x.txt"},
      {"/p/", "/Docs", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pub_remote_path(c.file, c.folder), c.expect) << c.file << " " << c.folder;
}

// Fendo ... pub FILE FOLDER: the file is on the portal, its link on
// standard output; a refusal ends non-zero and leaves the file alone.
TEST_F(PlinkE2E, PubSendsTheFileAndPrintsItsLink) {
  const std::string file = home.path("elsewhere/note.txt");
  ASSERT_TRUE(zvtest::write_file(file, "published"));
  // Runs the program as a process of its own; the arguments are server, login, password, verb,
  // file and folder.
  zvtest::FendoRun r = zvtest::run_fendo({emu.server(), "ann", "pw", "pub", file, "\\Docs\\"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(emu.file("/Docs/note.txt"), "published");
  const std::string link = emu.base_url() + "/pub/";
  const size_t at = r.out.find(link);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Cuts the link out up to the end of its line, since the form check accepts no character more.
  EXPECT_TRUE(is_portal_link(r.out.substr(at, r.out.find('\n', at) - at)));
  EXPECT_FALSE(zvtest::path_exists(sync + "/Docs/note.txt"));  // the daemon's down-sync brings it
  // The folder made on the portal is not on disk yet: no stream is written there.
  EXPECT_EQ(r.out.find(":FS_set_attr] "), std::string::npos) << r.out;

  const std::string other = home.path("elsewhere/refused.txt");
  ASSERT_TRUE(zvtest::write_file(other, "no"));
  // Makes the portal refuse the Update action, which has to come back as WRITE_DENIED.
  emu.fail("action=Update&json=access_denied");
  r = zvtest::run_fendo({emu.server(), "ann", "pw", "pub", other, "/"});
  EXPECT_EQ(r.code, WRITE_DENIED) << r.err;
  EXPECT_EQ(r.out.find("/pub/"), std::string::npos);
  EXPECT_EQ(zvtest::read_file_text(other), "no");
  // Without the FOLDER argument the run ends with 22, the number of EINVAL.
  EXPECT_EQ(zvtest::run_fendo({emu.server(), "ann", "pw", "pub", other}).code, 22);
}

}  // namespace
