// The portal emulator's storage API as the client reads it: login,
// Initialize, Snapshot paging and changes, Download, Delete, tokens.
#include <gtest/gtest.h>

#include <set>

#include "support/portal_emu.h"
#include "support/temp_home.h"

namespace zvtest {
namespace {

using nlohmann::json;

// Ids, versions and sizes travel as strings in this API. A number in their place reads as "" and
// fails the comparison, which is how a wrong JSON type is noticed.
std::string text(const json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// std::stoull throws on an empty string, so an item without a string version fails the test at
// once instead of counting as version 0.
uint64_t version_of(const json& item) { return std::stoull(text(item, "version")); }

// An empty list gives 0, and asking for a snapshot from 0 means the full drive, not "no changes".
uint64_t max_version(const std::vector<json>& items) {
  uint64_t v = 0;
  for (const json& it : items) v = std::max(v, version_of(it));
  return v;
}

// The result points into items, so it must not be used once that vector is changed or reassigned.
// It is nullptr when no item has the path.
const json* find_path(const std::vector<json>& items, const std::string& path) {
  for (const json& it : items)
    if (text(it, "path") == path) return &it;
  return nullptr;
}

class PortalWire : public ::testing::Test {
 protected:
  // Tests start with ann logged in and holding a token. An emulator that did not start stops the
  // test here, before requests fail for a less clear reason.
  void SetUp() override {
    ASSERT_TRUE(emu.ok()) << emu.error();
    ASSERT_TRUE(ann.open("ann", "pw-ann"));
  }

  // The highest version the client can see in a full snapshot.
  uint64_t client_max() { return max_version(ann.full_snapshot(0)); }

  TempHome home;
  // The order of the users matters: ann gets user id 1 and bob id 2, and tests below compare
  // against those ids.
  PortalEmu emu{PortalOptions().with_users({"ann:pw-ann", "bob:pw-bob"})};
  PortalClient ann{emu};
};

TEST_F(PortalWire, LoginAnswersByCredentials) {
  struct Case {
    const char* login;
    const char* password;
    long status;
  } cases[] = {{"ann", "pw-ann", 200}, {"bob", "pw-bob", 200}, {"ann", "pw-bob", 401},
               {"nobody", "pw-ann", 401}, {"", "", 401},          {"ann", "", 401}};
  // A new client for each row keeps the session of an earlier login from affecting the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.login) + ":" + c.password);
    PortalClient client(emu);
    HttpReply r = client.login(c.login, c.password);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The version header is expected on refused logins too, so it is checked before the rows part
    // ways.
    EXPECT_EQ(r.header("x-zelvan-disk-api"), "920");
    json j = r.json();
    ASSERT_TRUE(j.is_object()) << r.body;
    // The login reply uses only the keys the login reader knows.
    for (auto& [key, value] : j.items())
      EXPECT_TRUE(key == "success" || key == "sessionId" || key == "zelvanSessionId" || key == "userId" ||
                  key == "code" || key == "reason")
          << key;
    if (c.status == 200) {
      EXPECT_EQ(j["success"], true);
      EXPECT_EQ(text(j, "sessionId").size(), 32u);
      EXPECT_EQ(text(j, "zelvanSessionId").size(), 32u);
      EXPECT_EQ(text(j, "userId"), std::string(c.login) == "ann" ? "1" : "2");
      // The cookie has to carry the same session id as the JSON body.
      EXPECT_NE(r.header("set-cookie").find("ZVSESSID=" + text(j, "sessionId")), std::string::npos);
    } else {
      EXPECT_EQ(j["success"], false);
      EXPECT_EQ(r.header("set-cookie"), "");
    }
  }
}

TEST_F(PortalWire, InitializeNeedsTheSessionAndNamesTheStorage) {
  PortalClient stranger(emu);
  // A client without a session is refused with HTTP status 200. The refusal is only in the body,
  // so a caller that looks at the status code alone would take it for success.
  HttpReply denied = stranger.initialize();
  EXPECT_EQ(denied.status, 200);
  EXPECT_EQ(denied.body, R"({"status":"denied","message":"Need to authorize"})");

  HttpReply r = ann.initialize();
  // The raw text is checked because "status" has to come first. The parsed json object sorts its
  // keys, so the order on the wire is lost after parsing.
  EXPECT_EQ(r.body.rfind(R"({"status":"success",)", 0), 0u) << r.body;
  json a = r.json();
  EXPECT_EQ(text(a, "userId"), "1");
  EXPECT_EQ(text(a, "token_sid").size(), 32u);
  EXPECT_TRUE(a["isZvr"].is_boolean());
  EXPECT_TRUE(a["isExtranetUser"].is_boolean());
  // This one is a JSON number, unlike the ids around it, which are strings.
  EXPECT_EQ(a["defaultChunkSize"], 5242880);
  EXPECT_FALSE(text(a, "pathToUserLib").empty());
  EXPECT_FALSE(text(a, "pathToDiscuss").empty());

  PortalClient bob(emu);
  ASSERT_TRUE(bob.open("bob", "pw-bob"));
  json b = bob.initialize().json();
  // Two users share one iblock but have their own storage, section and token.
  EXPECT_NE(text(a, "userStorageId"), text(b, "userStorageId"));
  EXPECT_EQ(text(a["userStorageExtra"], "iblockId"), text(b["userStorageExtra"], "iblockId"));
  EXPECT_NE(text(a["userStorageExtra"], "sectionId"), text(b["userStorageExtra"], "sectionId"));
  EXPECT_NE(ann.token(), bob.token());
}

TEST_F(PortalWire, SnapshotItemsHaveTheClientsShape) {
  emu.put("/docs/report.txt", "content");
  // The lock belongs to user 2, so ann sees a lock that is not hers and that she cannot undo.
  emu.post("/_emu/lock?path=%2Fdocs%2Freport.txt&by=2&can_unlock=0");
  HttpReply r = ann.snapshot(0);
  ASSERT_EQ(r.body.rfind(R"({"status":"success","snapshot":[)", 0), 0u) << r.body;
  json page = r.json();
  EXPECT_EQ(page["settings"], json::parse(R"({"lockAllowed":true,"lockEnabled":true,)"
                                          R"("externalLinkAllowed":true,"externalLinkEnabled":true})"));
  // Everything fits on one page, and the last page has no nextPageState key at all.
  EXPECT_FALSE(page.contains("nextPageState"));
  // The items are copied into a vector of their own, and the two pointers below point into that
  // copy.
  std::vector<json> items(page["snapshot"].begin(), page["snapshot"].end());
  const json* folder = find_path(items, "/docs");
  const json* file = find_path(items, "/docs/report.txt");
  ASSERT_TRUE(folder && file) << r.body;

  // id = two characters, iblock, "|", section, "|", one character, object.
  std::string id = text(*file, "id");
  // With an id like "st27|501|f999999" the bars are at 4 and 8. The cuts below then give "27" from
  // position 2, "501" between the bars and "999999" from position 10, after the one letter that
  // follows the second bar.
  size_t bar1 = id.find('|'), bar2 = id.rfind('|');
  // Equal positions would mean a single bar or none, and the cuts below would make no sense.
  ASSERT_NE(bar1, bar2) << id;
  EXPECT_EQ(id.substr(2, bar1 - 2), text((*file)["extra"], "iblockId"));
  EXPECT_EQ(id.substr(bar1 + 1, bar2 - bar1 - 1), text((*file)["extra"], "rootSectionId"));
  EXPECT_EQ(id.substr(bar2 + 2), text((*file)["extra"], "id"));
  EXPECT_EQ(text(*file, "name"), "report.txt");
  EXPECT_EQ(text((*file)["extra"], "name"), "report.txt");
  EXPECT_EQ(text(*file, "parentId"), text(*folder, "id"));
  EXPECT_EQ(text(*file, "size"), "7");
  // The folder comes first in the tree, so index 1 is the file. Its etag is the MD5 the emulator
  // reports for the content.
  EXPECT_EQ(text(*file, "etag"), emu.tree()[1]["md5"]);
  EXPECT_EQ((*file)["isDirectory"], false);
  EXPECT_EQ((*folder)["isDirectory"], true);
  EXPECT_GT(version_of(*file), 1000u);
  for (const char* key : {"version", "originalTimestamp", "size", "revision", "createdBy", "modifiedBy"})
    EXPECT_TRUE((*file)[key].is_string()) << key;
  // The time of the lock is not known beforehand, so it is copied from the reply. Comparing the
  // whole object still catches an extra or missing key and a canUnlock that is not a boolean.
  EXPECT_EQ((*file)["lock"], json::parse(R"({"createdBy":"2","createTimestamp":")" +
                                         text((*file)["lock"], "createTimestamp") + R"(","canUnlock":false})"));
  EXPECT_FALSE(file->contains("isDeleted"));
}

// The drive holds 10 folders with 105 files each, 10 + 1050 = 1060 items, served in pages of 100.
// The emulator and client are pointers because the seed files must be on disk before the emulator
// starts.
class PortalPaging : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int d = 0; d < 10; ++d)
      for (int f = 0; f < 105; ++f)
        ASSERT_TRUE(write_file(home.path("seed/dir" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"),
                               "file " + std::to_string(d * 1000 + f)));
    // The small page size is what makes paging happen. The counts in the tests below depend on it
    // and on the loops above.
    emu = std::make_unique<PortalEmu>(
        PortalOptions().with_users({"ann:pw"}).with_seed(home.path("seed")).with_args({"--page-size", "100"}));
    ASSERT_TRUE(emu->ok()) << emu->error();
    client = std::make_unique<PortalClient>(*emu);
    ASSERT_TRUE(client->open("ann", "pw"));
  }

  TempHome home;
  std::unique_ptr<PortalEmu> emu;
  std::unique_ptr<PortalClient> client;
};

// Reads the whole drive page by page, checks it against the emulator's own tree, then asks again
// from the highest version seen.
TEST_F(PortalPaging, PagesCoverTheDriveOnceAndThenOnlyChanges) {
  int pages = 0;
  std::vector<json> items = client->full_snapshot(0, &pages);
  json tree = emu->tree();
  ASSERT_EQ(items.size(), 1060u);
  EXPECT_EQ(tree.size(), 1060u);
  // 1060 items in pages of 100 make ten full pages and one of 60.
  EXPECT_EQ(pages, 11);
  std::set<std::string> ids, paths;
  for (const json& it : items) {
    ids.insert(text(it, "id"));
    paths.insert(text(it, "path"));
  }
  // As many distinct ids as items means that no item came twice. Together with the loop over the
  // tree below, none is missing either.
  EXPECT_EQ(ids.size(), 1060u);
  for (const json& t : tree) {
    EXPECT_TRUE(ids.count(t["id"].get<std::string>())) << t;
    EXPECT_TRUE(paths.count(t["path"].get<std::string>())) << t;
  }
  // The journal tells how many items a reply carried, so the limit is checked for the single
  // pages, which full_snapshot has already joined.
  for (const json& entry : emu->journal()) {
    if (entry["action"] == "Snapshot") {
      EXPECT_LE(entry["items"].get<int>(), 100);
    }
  }

  // A version asks for what changed after it, and nothing more.
  uint64_t v = max_version(items);
  EXPECT_TRUE(client->full_snapshot(v).empty());
  emu->put("/dir3/f7.txt", "changed");
  emu->put("/dir9/new.txt", "new");
  std::vector<json> changes = client->full_snapshot(v);
  // Both folders exist already and are not reported again, so only the two files come.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(text(changes[0], "path"), "/dir3/f7.txt");
  EXPECT_EQ(text(changes[1], "path"), "/dir9/new.txt");
  // Changes arrive in rising version order, the earlier put first.
  EXPECT_LT(version_of(changes[0]), version_of(changes[1]));
  EXPECT_GT(version_of(changes[0]), v);
}

TEST_F(PortalPaging, ChangesDuringPagingAreNotLost) {
  // Pages are fetched by hand here, because the change has to fall between the first page and the
  // second.
  HttpReply first = client->snapshot(0);
  json page = first.json();
  std::string state = text(page, "nextPageState");
  ASSERT_FALSE(state.empty());
  // A file of the first page changes: it comes again on a later page.
  std::string changed;
  for (auto& it : page["snapshot"])
    if (it["isDirectory"] == false && changed.empty()) changed = text(it, "path");
  // The drive has only 10 folders, so a page of 100 must contain a file and changed cannot be
  // empty.
  emu->put(changed, "new content");
  std::vector<json> rest;
  // The state is known not to be empty, so at least one request is made. A page without
  // nextPageState reads as "" and ends the loop.
  do {
    json p = client->snapshot(0, state).json();
    for (auto& it : p["snapshot"]) rest.push_back(it);
    state = text(p, "nextPageState");
  } while (!state.empty());
  // The 960 items that were not on the first page, and the changed file a second time: 961.
  EXPECT_EQ(rest.size(), 1060u - 100u + 1u);
  ASSERT_NE(find_path(rest, changed), nullptr);
}

TEST_F(PortalPaging, SnapshotCanBeAnObjectOfItems) {
  // The page size is raised above the 1060 items so that one reply holds them all, and the count
  // below needs no paging.
  ASSERT_EQ(emu->post("/_emu/config?snapshot_form=object&page_size=2000").status, 200);
  json page = client->snapshot(0).json();
  ASSERT_TRUE(page["snapshot"].is_object());
  EXPECT_EQ(page["snapshot"].size(), 1060u);
  // In this form the items are keyed by their own id.
  for (auto& [key, item] : page["snapshot"].items()) EXPECT_EQ(key, text(item, "id"));
}

TEST_F(PortalWire, PortalChangesShowInTheNextSnapshot) {
  // The reply to the first put is kept, because its id and md5 are what the later states are
  // compared with.
  json first = emu.put("/a.txt", "one");
  uint64_t v0 = client_max();

  // Changed content: same id, new etag, higher version, next revision.
  emu.put("/a.txt", "two");
  // Each step asks from the highest version before it, so the counts below cover that step alone.
  std::vector<json> changes = ann.full_snapshot(v0);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(text(changes[0], "id"), first["id"]);
  EXPECT_NE(text(changes[0], "etag"), first["md5"]);
  EXPECT_GT(version_of(changes[0]), v0);
  EXPECT_EQ(text(changes[0], "revision"), "2");

  // Renamed: the same id at the new path; the new parent comes with it.
  uint64_t v1 = max_version(changes);
  // The folder /moved does not exist yet. The rename creates it, which is why two changes follow
  // and not one.
  emu.rename("/a.txt", "/moved/a2.txt");
  changes = ann.full_snapshot(v1);
  ASSERT_EQ(changes.size(), 2u);
  const json* moved = find_path(changes, "/moved/a2.txt");
  const json* parent = find_path(changes, "/moved");
  ASSERT_TRUE(moved && parent);
  EXPECT_EQ(text(*moved, "id"), first["id"]);
  EXPECT_EQ(text(*moved, "name"), "a2.txt");
  EXPECT_EQ(text(*moved, "parentId"), text(*parent, "id"));

  // A renamed folder reports itself; the items below follow it.
  emu.put("/f/x.txt", "x");
  // Taken after the put, so that the creation of /f and its file is not counted among the changes
  // of the rename.
  uint64_t v2 = client_max();
  json x = emu.item("/f/x.txt");
  emu.rename("/f", "/g");
  changes = ann.full_snapshot(v2);
  // The file below the folder has a new path but no entry of its own, so a client has to work out
  // the new paths of the children from the folder's change.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(text(changes[0], "path"), "/g");
  EXPECT_EQ(text(emu.item("/g/x.txt"), "id"), text(x, "id"));

  // Deleted: the folder and everything below it, with isDeleted.
  uint64_t v3 = client_max();
  emu.remove("/g");
  changes = ann.full_snapshot(v3);
  ASSERT_EQ(changes.size(), 2u);
  for (const json& c : changes) {
    EXPECT_EQ(c["isDeleted"], true) << c;
    // No user was named for the removal, and it is put down to user 1.
    EXPECT_EQ(text(c, "deletedBy"), "1");
  }
  EXPECT_TRUE(find_path(changes, "/g") && find_path(changes, "/g/x.txt"));
  // A full snapshot lists live items only.
  std::vector<json> all = ann.full_snapshot(0);
  // What is left is /moved and the file in it. The deleted folder and its file were reported as
  // changes above but are gone from a snapshot from 0.
  EXPECT_EQ(all.size(), 2u);
  for (const json& it : all) EXPECT_FALSE(it.contains("isDeleted")) << it;
}

// Malformed paths, and a folder moved into itself, give 400. An unknown user or a missing item
// gives 404. A place taken by a file gives 409.
TEST_F(PortalWire, ControlRoutesRefuseWhatTheDriveCannotHold) {
  struct Case {
    const char* route;
    long status;
  } cases[] = {
      {"/_emu/put?path=relative.txt", 400},       {"/_emu/put?path=/a/../b", 400},
      {"/_emu/put?path=/a//b", 400},              {"/_emu/put?path=/a/", 400},
      {"/_emu/put?path=/bad%01name", 400},        {"/_emu/put?path=/x&user=nobody", 404},
      {"/_emu/mkdir?path=/file.txt", 409},        {"/_emu/put?path=/file.txt/inner", 409},
      {"/_emu/rename?from=/nope&to=/x", 404},     {"/_emu/rename?from=/dir&to=/dir/sub", 400},
      {"/_emu/rename?from=/dir&to=/file.txt", 409}, {"/_emu/delete?path=/nope", 404},
  };
  // The rows need these two items: the 409 rows run into the file, and one rename tries to move
  // the folder below itself.
  emu.put("/file.txt", "f");
  emu.mkdir("/dir");
  for (const Case& c : cases) {
    HttpReply r = emu.post(c.route, "x");
    EXPECT_EQ(r.status, c.status) << c.route << " " << r.body;
    EXPECT_EQ(text(r.json(), "status"), "error") << c.route;
  }
  // Still only the file and the folder, so a refused call left nothing half made, not even a
  // parent folder.
  EXPECT_EQ(emu.tree().size(), 2u);
}

TEST_F(PortalWire, DownloadServesContentAndRanges) {
  // Ten bytes, each equal to its offset, so a wrong range shows directly in the body.
  // "bytes=4-100" is cut at the last byte and gives 4-9. "bytes=10-" starts just past the end and
  // gives 416.
  const std::string data = "0123456789";
  emu.put("/Отчёт 1.txt", data);
  emu.put("/empty.bin", "");
  std::string params = PortalClient::cmd_params(emu.item("/Отчёт 1.txt"));
  struct Case {
    const char* range;
    long status;
    std::string body;
    const char* content_range;
  } cases[] = {
      {"", 200, data, ""},
      {"bytes=3-", 206, "3456789", "bytes 3-9/10"},
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=4-100", 206, "456789", "bytes 4-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=0-1,3-4", 200, data, ""},  // a range the portal does not serve
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    HttpReply r = ann.download(params, c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // An absent header reads as "", so this also checks that a plain 200 reply has no
    // Content-Range.
    EXPECT_EQ(r.header("content-range"), c.content_range);
    if (c.status != 416) {
      // The name is sent twice. In the plain form the five Cyrillic letters become five
      // underscores, and filename* carries the real name as percent-encoded UTF-8.
      EXPECT_EQ(r.header("content-disposition"),
                "attachment; filename=\"_____ 1.txt\"; filename*=UTF-8''%D0%9E%D1%82%D1%87%D1%91%D1%82%201.txt");
      EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    }
  }
  HttpReply empty = ann.download(PortalClient::cmd_params(emu.item("/empty.bin")));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  // With an empty body, this header is what marks the reply as a file of zero bytes.
  EXPECT_NE(empty.header("content-disposition"), "");

  emu.fail("action=Download&ignore_range=1");
  // With this fault a client that asked for the tail gets the whole file and status 200. Appending
  // that body to the part it already has would spoil the file.
  HttpReply whole = ann.download(params, "bytes=3-");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  json last = emu.journal().back();
  EXPECT_EQ(last["fault"], "ignore_range");
  EXPECT_EQ(last["range"], "bytes=3-");
  EXPECT_EQ(last["path"], "/Отчёт 1.txt");
}

TEST_F(PortalWire, DownloadErrorsAreJsonReplies) {
  emu.put("/gone.txt", "x");
  // The parameters are taken while the file still exists, as the request has to name an item that
  // was there once.
  std::string gone = PortalClient::cmd_params(emu.item("/gone.txt"));
  emu.remove("/gone.txt");
  emu.put("/theirs.txt", "y", "bob");
  emu.mkdir("/folder");
  struct Case {
    std::string params;
    const char* status;
  } cases[] = {
      {gone, "not_found"},
      {PortalClient::cmd_params(emu.item("/theirs.txt", "bob")), "access_denied"},
      {PortalClient::cmd_params(emu.item("/folder")), "error"},
      {"id=st27%7C501%7Cf999999&version=1", "not_found"},
      {"id=garbage", "error"},
      {"version=1", "error"},
  };
  // These refusals come with status 200, even though a range was asked for. The JSON content type
  // and the missing Content-Disposition tell them from file content. A well-formed id with no item
  // behind it is "not_found", while an id that cannot be read is "error".
  for (const Case& c : cases) {
    HttpReply r = ann.download(c.params, "bytes=0-");
    EXPECT_EQ(r.status, 200) << c.params;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.params;
    EXPECT_EQ(r.header("content-disposition"), "") << c.params;
    EXPECT_EQ(r.body.rfind(std::string(R"({"status":")") + c.status + "\"", 0), 0u) << c.params << " " << r.body;
  }
}

TEST_F(PortalWire, DeleteAnswersEveryStatus) {
  emu.put("/keep/a.txt", "a");
  // Keeps the first version of the item, which the next put makes out of date.
  json a = emu.item("/keep/a.txt");

  // old_version: the portal has a newer version; the reply carries it.
  emu.put("/keep/a.txt", "a2");
  // The request names the first version while the portal holds a newer one, so the file is kept.
  // The refusal carries enough about the current item for the client to catch up without another
  // request.
  HttpReply old = ann.remove(PortalClient::cmd_params(a), false);
  ASSERT_EQ(old.body.rfind(R"({"status":"old_version",)", 0), 0u) << old.body;
  json cur = emu.item("/keep/a.txt");
  json o = old.json();
  EXPECT_EQ(text(o, "version"), text(cur, "version"));
  EXPECT_EQ(text(o, "path"), "/keep/a.txt");
  EXPECT_EQ(text(o, "etag"), text(cur, "etag"));
  EXPECT_EQ(o["extra"], cur["extra"]);

  // success with the current version; the snapshot shows the delete.
  uint64_t before = version_of(cur);
  HttpReply ok = ann.remove(PortalClient::cmd_params(cur), false);
  json k = ok.json();
  EXPECT_EQ(ok.body.rfind(R"({"status":"success",)", 0), 0u) << ok.body;
  EXPECT_EQ(text(k, "id"), text(cur, "id"));
  EXPECT_GT(std::stoull(text(k, "version")), before);
  std::vector<json> changes = ann.full_snapshot(before);
  // Only the file is reported, as its folder /keep stays.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["isDeleted"], true);

  // The rest, each from its own set-up.
  emu.put("/renamed.txt", "r");
  // Read before the rename, so it holds a version that the rename makes old.
  json renamed = emu.item("/renamed.txt");
  emu.rename("/renamed.txt", "/renamed2.txt");
  emu.put("/ro.txt", "r");
  emu.post("/_emu/attr?path=%2Fro.txt&permission=R");
  emu.put("/locked.txt", "l");
  emu.post("/_emu/lock?path=%2Flocked.txt&by=2&can_unlock=0");
  emu.put("/mine-locked.txt", "l");
  emu.post("/_emu/lock?path=%2Fmine-locked.txt");
  emu.put("/theirs.txt", "t", "bob");
  emu.put("/dir/sub/x.txt", "x");
  emu.put("/boom.txt", "b");
  // The fault is bound to one path and used once, so the deletes of the other rows cannot take it.
  emu.fail("action=Delete&path=/boom.txt&json=error&message=Delete%20failed");
  // The parameters are strings built while the table is filled, so the items are looked up before
  // the first delete in the loop runs.
  struct Case {
    std::string params;
    bool is_dir;
    std::string reply_starts;
  } cases[] = {
      {PortalClient::cmd_params(cur), false, R"({"status":"not_found",)"},
      {PortalClient::cmd_params(renamed), false, R"({"status":"old_version",)"},
      {PortalClient::cmd_params(emu.item("/ro.txt")), false, R"({"status":"access_denied",)"},
      {PortalClient::cmd_params(emu.item("/locked.txt")), false, R"({"status":"denied",)"},
      {PortalClient::cmd_params(emu.item("/mine-locked.txt")), false, R"({"status":"success",)"},
      {PortalClient::cmd_params(emu.item("/theirs.txt", "bob")), false, R"({"status":"access_denied",)"},
      {PortalClient::cmd_params(emu.item("/boom.txt")), false, R"({"status":"error","message":"Delete failed"})"},
      {PortalClient::cmd_params(emu.item("/dir")), true, R"({"status":"success",)"},
      {"id=st27%7C501%7Cf999999&version=5", false, R"({"status":"not_found",)"},
  };
  for (const Case& c : cases) {
    HttpReply r = ann.remove(c.params, c.is_dir);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind(c.reply_starts, 0), 0u) << c.params << "\n" << r.body;
  }
  // The renamed item's old_version names its new path.
  EXPECT_EQ(text(ann.remove(PortalClient::cmd_params(renamed), false).json(), "path"), "/renamed2.txt");
  // The folder went with everything below it.
  for (const json& t : emu.tree()) EXPECT_EQ(t["path"].get<std::string>().rfind("/dir", 0), std::string::npos) << t;
}

TEST_F(PortalWire, TokenChecksRotationAndExpiry) {
  std::string good = ann.token();
  // The wrong token has the usual length of 32, so it is refused for its value and not for its
  // form.
  ann.set_token(std::string(32, 'f'));
  HttpReply wrong = ann.snapshot(0);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_NE(wrong.body.find("error_token_sid"), std::string::npos);
  // The refusal hands out the valid token, so a client can go on without logging in again.
  EXPECT_EQ(text(wrong.json(), "token_sid"), good);

  // Rotation: the old token is refused and the refusal names the new one,
  // of the same length (the client overwrites the token in place).
  ann.set_token(good);
  emu.rotate_tokens("ann");
  HttpReply rotated = ann.snapshot(0);
  EXPECT_EQ(rotated.status, 403);
  std::string fresh = text(rotated.json(), "token_sid");
  EXPECT_EQ(fresh.size(), good.size());
  EXPECT_NE(fresh, good);
  ann.set_token(fresh);
  EXPECT_EQ(ann.snapshot(0).status, 200);
  // Initialize returns the token already in force. It does not make a new one, which would put the
  // client's copy out of date.
  EXPECT_EQ(text(ann.initialize().json(), "token_sid"), fresh);

  // The same through a fault on one request.
  emu.fail("action=Snapshot&rotate=1");
  // The token changes before this request is answered, so the request that meets the fault is
  // itself refused and has to be sent again with the new token.
  HttpReply once = ann.snapshot(0);
  EXPECT_EQ(once.status, 403);
  ann.set_token(text(once.json(), "token_sid"));
  EXPECT_EQ(ann.snapshot(0).status, 200);

  // Expiry: "Need to authorize" until the client logs in again.
  emu.expire_sessions();
  // An expired session is answered differently from a wrong token: no new token is offered, and
  // only a new login helps.
  EXPECT_EQ(ann.snapshot(0).body, R"({"status":"denied","message":"Need to authorize"})");
  ASSERT_TRUE(ann.open("ann", "pw-ann"));
  EXPECT_EQ(ann.snapshot(0).status, 200);
  emu.fail("action=Download&expire=1");
  emu.put("/x.txt", "x");
  EXPECT_EQ(ann.download(PortalClient::cmd_params(emu.item("/x.txt"))).body,
            R"({"status":"denied","message":"Need to authorize"})");
  // The fault was for one download, but the session it ended stays ended, so the next Snapshot is
  // refused as well.
  EXPECT_EQ(ann.snapshot(0).body, R"({"status":"denied","message":"Need to authorize"})");
}

TEST_F(PortalWire, LockUnlockAndPublicLink) {
  emu.put("/doc.txt", "d");
  std::string params = PortalClient::cmd_params(emu.item("/doc.txt"));
  EXPECT_EQ(text(ann.item_action("lock", params).json(), "status"), "success");
  json locked = emu.item("/doc.txt");
  EXPECT_EQ(text(locked["lock"], "createdBy"), "1");
  // The lock is ann's own, so she can undo it, unlike the lock set by user 2 in the snapshot test.
  EXPECT_EQ(locked["lock"]["canUnlock"], true);
  EXPECT_EQ(text(ann.item_action("unlock", params).json(), "status"), "success");
  // An unlocked item has no "lock" key at all, not an empty or null one.
  EXPECT_FALSE(emu.item("/doc.txt").contains("lock"));

  std::string link = text(ann.item_action("GetPublicLink", params).json(), "link");
  EXPECT_EQ(link.rfind(emu.base_url() + "/pub/", 0), 0u) << link;

  // Both "false" and "0" are taken as false, as the settings read back below show.
  ASSERT_EQ(emu.post("/_emu/settings?lockEnabled=false&externalLinkEnabled=0").status, 200);
  EXPECT_EQ(text(ann.item_action("lock", params).json(), "status"), "error");
  EXPECT_EQ(text(ann.item_action("GetPublicLink", params).json(), "status"), "error");
  json settings = ann.snapshot(0).json()["settings"];
  EXPECT_EQ(settings["lockEnabled"], false);
  // Switching lockEnabled off leaves lockAllowed as it was: the two are separate settings, and
  // locking is refused although it is still allowed.
  EXPECT_EQ(settings["lockAllowed"], true);
  EXPECT_EQ(settings["externalLinkEnabled"], false);
  EXPECT_EQ(text(ann.item_action("Frobnicate", params).json(), "status"), "error");
}

}  // namespace
}  // namespace zvtest
