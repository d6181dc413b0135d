// The snapshot reader on given JSON: one item object -> the 32 values, the
// command parameters, the name check, refused paths, and whole pages with
// their settings and page state.
#include "snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "account.h"
#include "config.h"
#include "http.h"
#include "sdb.h"
#include "support/temp_home.h"

namespace {

using ojson = nlohmann::ordered_json;

// Every one of the 32 values as "name=value", so a mismatch names the field.
std::vector<std::string> values(const snapshot_item& it) {
  // Flags and numbers both print as decimal text, so a true flag shows as 1.
  auto s = [](auto v) { return std::to_string(v); };
  return {"version=" + s(it.version),
          "originalTimestamp=" + s(it.originalTimestamp),
          "size=" + s(it.size),
          "isDirectory=" + s(it.isDirectory),
          "isSymlink=" + s(it.isSymlink),
          "isShared=" + s(it.isShared),
          "isDeleted=" + s(it.isDeleted),
          "permission=" + it.permission,
          "createdBy=" + s(it.createdBy),
          "modifiedBy=" + s(it.modifiedBy),
          "deletedBy=" + s(it.deletedBy),
          "delete_version=" + s(it.delete_version),
          "lock_createdBy=" + s(it.lock_createdBy),
          "lock_createTimestamp=" + s(it.lock_createTimestamp),
          "lock_canUnlock=" + s(it.lock_canUnlock),
          "revision=" + s(it.revision),
          "path=" + (it.path ? *it.path : std::string("<none>")),
          "id=" + it.id,
          "etag=" + it.etag,
          "storageId=" + it.storageId,
          "parentId=" + it.parentId,
          "extra_id=" + it.extra_id,
          "extra_iblockId=" + it.extra_iblockId,
          "extra_sectionId=" + it.extra_sectionId,
          "extra_linkSectionId=" + it.extra_linkSectionId,
          "extra_rootSectionId=" + it.extra_rootSectionId,
          "extra_name=" + it.extra_name,
          "cmd_params=" + it.cmd_params,
          "not_read=" + s(it.not_read),
          "origin=" + s(it.origin),
          "tag=" + it.tag,
          "context=" + s(reinterpret_cast<uintptr_t>(it.context))};
}

// An item as the portal lists it; cases change it with JSON merge patches.
const char* kBaseItem = R"({"id":"st27|501|f12","storageId":"101","path":"/docs/a.txt","name":"a.txt",
  "parentId":"st27|501|d11","isDirectory":false,"size":"5","version":"1734567890123",
  "originalTimestamp":"1734567890000","revision":"2","etag":"e1","permission":"W","isShared":false,
  "createdBy":"1","modifiedBy":"2",
  "extra":{"id":"12","iblockId":"27","sectionId":"501","rootSectionId":"501","name":"a.txt"}})";

// The separators of the id are escaped as %7C. The storageExtra values are cut from the id
// "st27|501|f12": 27 is the first part without its two letters and 501 the middle part. The
// members of extra follow in the order of the document.
const char* kBaseCmd =
    "id=st27%7C501%7Cf12&storageId=101&version=1734567890123&storageExtra%5BiblockId%5D=27"
    "&storageExtra%5BsectionId%5D=501&extra%5Bid%5D=12&extra%5BiblockId%5D=27&extra%5BsectionId%5D=501"
    "&extra%5BrootSectionId%5D=501&extra%5Bname%5D=a.txt";

// What kBaseItem must give when nothing is patched. Fields not set here keep the defaults of
// snapshot_item, so a case only states what its patch changes.
snapshot_item base_expected(void* context) {
  snapshot_item e;
  e.version = 1734567890123ULL;
  e.originalTimestamp = 1734567890000ULL;
  e.size = 5;
  e.permission = "W";
  e.createdBy = 1;
  e.modifiedBy = 2;
  e.revision = 2;
  e.path = "/docs/a.txt";
  e.id = "st27|501|f12";
  e.etag = "e1";
  e.storageId = "101";
  e.parentId = "st27|501|d11";
  e.extra_id = "12";
  e.extra_iblockId = "27";
  e.extra_sectionId = "501";
  e.extra_rootSectionId = "501";
  e.extra_name = "a.txt";
  e.cmd_params = kBaseCmd;
  e.origin = ITEM_ORIGIN_SNAPSHOT;
  e.tag = SNAPSHOT_ITEM_TAG;
  e.context = context;
  return e;
}

// Keeps the reader's log out of the test output. Only one stdout capture can be active at a time,
// so a test that wants to look at the log has to end this one and start another before TearDown
// runs.
struct Reader : ::testing::Test {
  zvtest::TempHome home;
  void SetUp() override { testing::internal::CaptureStdout(); }
  void TearDown() override { testing::internal::GetCapturedStdout(); }

  // The items handed on for one item object (origin 0, this fixture as context).
  std::vector<snapshot_item> read(const ojson& item, int* rc = nullptr) {
    // Items are copied as they arrive, and the callback answers 0 to let the reader go on. The
    // reader's own result is passed out only when the caller asks for it.
    std::vector<snapshot_item> got;
    int r = get_fs_item_info2(
        item,
        [&](const snapshot_item& it) {
          got.push_back(it);
          return 0;
        },
        ITEM_ORIGIN_SNAPSHOT, this, nullptr, 920);
    if (rc) *rc = r;
    return got;
  }
};

TEST_F(Reader, ItemObjectGivesThe32Values) {
  struct Case {
    const char* name;
    const char* patch;  // merge patch on the base item (null removes a key)
    std::function<void(snapshot_item&)> expect;
  };
  const Case cases[] = {
      {"texts as the portal sends them", "{}", [](snapshot_item&) {}},
      {"numbers where texts are expected",
       R"({"size":1234,"originalTimestamp":1734567890000,"createdBy":3,"revision":9,"deletedBy":7})",
       [](snapshot_item& e) {
         // The fields differ in what they accept: size, revision and deletedBy also take a JSON
         // number, while createdBy, like the timestamp, reads only a text and becomes 0.
         e.size = 1234;
         e.originalTimestamp = 0;  // only a text is read
         e.createdBy = 0;
         e.revision = 9;
         e.deletedBy = 7;
       }},
      {"size as text", R"({"size":"1234"})", [](snapshot_item& e) { e.size = 1234; }},
      {"size text 0 falls back to the number form", R"({"size":"0"})", [](snapshot_item& e) { e.size = 0; }},
      {"deletedBy number 0", R"({"deletedBy":0})", [](snapshot_item&) {}},
      {"negative and signed texts never read as huge", R"({"version":"-1","size":-5,"revision":"-3"})",
       [](snapshot_item& e) {
         // The numeric fields clamp to 0, but the command parameters carry the version's original
         // text. The 13 replaced characters are the digits of 1734567890123.
         e.version = 0;
         e.size = 0;
         e.revision = 0;
         e.cmd_params = std::string(kBaseCmd).replace(std::string(kBaseCmd).find("1734567890123"), 13, "-1");
       }},
      {"missing version is \"0\"", R"({"version":null})",
       [](snapshot_item& e) {
         // A null in a merge patch removes the key, so this is an item without any version. The
         // parameters still name the version, with 0 as its value.
         e.version = 0;
         e.cmd_params = std::string(kBaseCmd).replace(std::string(kBaseCmd).find("1734567890123"), 13, "0");
       }},
      {"version of another type is 0 and sent as 0", R"({"version":1734567890123})",
       [](snapshot_item& e) {
         // Unlike size, a version given as a number is not accepted, and the parameters do not
         // carry its digits either.
         e.version = 0;
         e.cmd_params = std::string(kBaseCmd).replace(std::string(kBaseCmd).find("1734567890123"), 13, "0");
       }},
      {"flags", R"({"isDirectory":true,"isSymlinkFile":true,"isShared":true,"isDeleted":true})",
       [](snapshot_item& e) {
         e.isDirectory = 1;
         e.isSymlink = 1;
         e.isShared = 1;
         e.isDeleted = 1;
       }},
      {"flags given as texts are false", R"({"isDirectory":"true","isShared":1})", [](snapshot_item&) {}},
      {"lock object", R"({"lock":{"createdBy":"4","createTimestamp":"1734567899999","canUnlock":true}})",
       [](snapshot_item& e) {
         // The two lock values are read from texts and the flag from a real boolean. The next case
         // swaps the types and expects the defaults.
         e.lock_createdBy = 4;
         e.lock_createTimestamp = 1734567899999ULL;
         e.lock_canUnlock = 1;
       }},
      {"lock members of other types", R"({"lock":{"createdBy":4,"createTimestamp":5,"canUnlock":"yes"}})",
       [](snapshot_item&) {}},
      {"link section from extra", R"({"extra":{"linkSectionId":"77"}})",
       [](snapshot_item& e) {
         // The patch merges into the existing extra object instead of replacing it, so the new
         // member comes last and its parameter is appended at the end.
         e.extra_linkSectionId = "77";
         e.cmd_params += "&extra%5BlinkSectionId%5D=77";
       }},
      {"without permission and etag", R"({"permission":null,"etag":null,"storageId":null})",
       [](snapshot_item& e) {
         // A missing storageId keeps its parameter with an empty value. The 13 characters replaced
         // are "storageId=101".
         e.permission = "";
         e.etag = "";
         e.storageId = "";
         e.cmd_params = std::string(kBaseCmd).replace(std::string(kBaseCmd).find("storageId=101"), 13, "storageId=");
       }},
      {"path normalised to NFC", "{\"path\":\"/docs/Cafe\\u0301.txt\",\"name\":\"Cafe\\u0301.txt\"}",
       [](snapshot_item& e) { e.path = "/docs/Caf\xC3\xA9.txt"; }},
      {"deleted item with extra but no path",
       R"({"path":null,"name":null,"isDeleted":true,"deletedBy":"3",
          "extra":{"id":"99","iblockId":"28","sectionId":"600","rootSectionId":"601","linkSectionId":"5"}})",
       [](snapshot_item& e) {
         // The id is still "st27|501|f12", yet the expected parts are 99, 28 and 600: without a
         // path they come from extra and not from the id. No command parameters are built for such
         // an item.
         e.path.reset();
         e.isDeleted = 1;
         e.deletedBy = 3;
         e.extra_id = "99";
         e.extra_iblockId = "28";
         e.extra_sectionId = "600";
         e.extra_rootSectionId = "601";
         e.extra_linkSectionId = "5";
         e.cmd_params = "";
       }},
      {"id parts of a short id", R"({"id":"xx12|34|f56","extra":null})",
       [](snapshot_item& e) {
         // With extra removed, the parts come from the id alone: "xx12" loses two characters and
         // gives 12, "f56" loses one and gives 56. The root section repeats the section, and the
         // name stays empty because it is read from extra only.
         e.id = "xx12|34|f56";
         e.extra_id = "56";
         e.extra_iblockId = "12";
         e.extra_sectionId = "34";
         e.extra_rootSectionId = "34";
         e.extra_name = "";
         e.cmd_params =
             "id=xx12%7C34%7Cf56&storageId=101&version=1734567890123&storageExtra%5BiblockId%5D=12"
             "&storageExtra%5BsectionId%5D=34";
       }},
      {"id with one separator has no parts", R"({"id":"xx12|34","extra":null})",
       [](snapshot_item& e) {
         // Fewer than two separators means that no part is taken at all, not even the 12 and 34
         // that are there. The storageExtra parameters remain, with empty values.
         e.id = "xx12|34";
         e.extra_id = e.extra_iblockId = e.extra_sectionId = e.extra_rootSectionId = e.extra_name = "";
         e.cmd_params =
             "id=xx12%7C34&storageId=101&version=1734567890123&storageExtra%5BiblockId%5D="
             "&storageExtra%5BsectionId%5D=";
       }},
      {"crafted values cannot add fields",
       R"({"id":"xx1&a=b|2&c|f3","storageId":"1&x=y","version":"5&token_sid=zz",
          "extra":{"k&v=1":"a&b=c","n":5,"[x]":"%41"}})",
       [](snapshot_item& e) {
         // Each key and value is escaped on its own, so an "&" or "=" inside it cannot start
         // another parameter. The version reads as 5 up to the "&", but its whole text is sent in
         // escaped form. The number under "n" becomes an empty value, and "%41" becomes "%2541",
         // so it decodes to the same three characters and not to "A".
         e.id = "xx1&a=b|2&c|f3";
         e.storageId = "1&x=y";
         e.version = 5;
         e.extra_id = "3";
         e.extra_iblockId = "1&a=b";
         e.extra_sectionId = e.extra_rootSectionId = "2&c";
         e.cmd_params =
             "id=xx1%26a%3Db%7C2%26c%7Cf3&storageId=1%26x%3Dy&version=5%26token_sid%3Dzz"
             "&storageExtra%5BiblockId%5D=1%26a%3Db&storageExtra%5BsectionId%5D=2%26c"
             "&extra%5Bid%5D=12&extra%5BiblockId%5D=27&extra%5BsectionId%5D=501&extra%5BrootSectionId%5D=501"
             "&extra%5Bname%5D=a.txt&extra%5Bk%26v%3D1%5D=a%26b%3Dc&extra%5Bn%5D=&extra%5B%5Bx%5D%5D=%2541";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case, so no patch carries over into the next one.
    ojson item = ojson::parse(kBaseItem);
    item.merge_patch(ojson::parse(c.patch));
    std::vector<snapshot_item> got = read(item);
    ASSERT_EQ(got.size(), 1u);
    snapshot_item want = base_expected(this);
    c.expect(want);
    // Compares all values at once, so a change to a field the case did not mention fails as well.
    EXPECT_EQ(values(got[0]), values(want));
  }
}

TEST_F(Reader, NameCheckTagsItemsWhoseNameDoesNotClosePath) {
  const struct {
    const char* path;
    const char* name;
    const char* tag;
  } cases[] = {
      {"/A/b.txt", "b.txt", "get_fs_item_info2"}, {"/A/b.txt", "c.txt", "BUG_94730_3"},
      {"/Ab.txt", "b.txt", "BUG_94730_2"},        {"/b", "x/ab", "BUG_94730_1"},
      {"/A/b.txt", "", "BUG_94730_2"},  // no name: the check cannot pass
  };
  // The tags follow the way the name fails to close the path. "x/ab" is longer than "/b"; "b.txt"
  // ends "/Ab.txt" but an "A" stands before it instead of a slash; "c.txt" has the slash before it
  // but differs in its text. The item is handed on in each of these cases, and only the tag
  // changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.name);
    ojson item = ojson::parse(kBaseItem);
    item["path"] = c.path;
    // An empty name in the table stands for a missing key, not for an empty text in the item.
    if (*c.name) item["name"] = c.name;
    else item.erase("name");
    std::vector<snapshot_item> got = read(item);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tag, c.tag);
    EXPECT_EQ(got[0].path, c.path);
  }
}

TEST_F(Reader, UnsafeOrExcludedPathsNeverReachTheCallback) {
  // Covers relative paths, the bare root, empty, "." and ".." segments and control characters. The
  // literal is split after \x7f because the "b" would otherwise be read as part of the hex escape,
  // and the explicit length 4 keeps the text behind the embedded zero byte.
  const std::string hostile[] = {"",        "a/b",       "docs",     "/",         "/a/",     "//a",
                                 "/a//b",   "/a/./b",    "/a/../b",  "/..",       "/../etc", "/.",
                                 "/a/..",   "/a\nb",     "/a\tb",    "/a\x7f" "b", "/a\x1b[2Jb",
                                 std::string("/a\0b", 4)};
  for (const std::string& p : hostile) {
    SCOPED_TRACE(testing::PrintToString(p));
    ojson item = ojson::parse(kBaseItem);
    item["path"] = p;
    item["name"] = "b";
    // Ends the fixture's capture and starts a new one, so that the log read below holds only the
    // lines for this path.
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    // Starts at -1, so the 0 checked below must come from the reader: a refused path drops the
    // item without reporting an error.
    int rc = -1;
    EXPECT_TRUE(read(item, &rc).empty());
    EXPECT_EQ(rc, 0);
    std::string log = testing::internal::GetCapturedStdout();
    // Leaves a capture running for the next round and for TearDown, which ends one itself.
    testing::internal::CaptureStdout();
    EXPECT_NE(log.find("unsafe path refused"), std::string::npos);
    // The refusal line shows the path escaped: no raw control character in it.
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
  }
  // Excluded by the name rules: dropped silently, like the program's own names.
  for (const char* p : {"/a\\b", "/docs/.hidden", "/docs/~$a.docx"}) {
    ojson item = ojson::parse(kBaseItem);
    item["path"] = p;
    item["name"] = "x";
    EXPECT_TRUE(read(item).empty()) << p;
  }
}

TEST_F(Reader, ItemsWithoutPathAreHandedOnOnlyWhenDeleted) {
  ojson item = ojson::parse(kBaseItem);
  item.erase("path");
  EXPECT_TRUE(read(item).empty());
  // Present but of the wrong type counts as absent, so the item is dropped until the deleted flag
  // is set below.
  item["path"] = 5;  // not a text: no path
  EXPECT_TRUE(read(item).empty());
  item["isDeleted"] = true;
  ASSERT_EQ(read(item).size(), 1u);
  EXPECT_FALSE(read(item)[0].path.has_value());
  // An array is not an item object and yields nothing.
  EXPECT_TRUE(read(ojson::array()).empty());
  // No callback: nothing is called and the answer is 0.
  EXPECT_EQ(get_fs_item_info2(item, nullptr, 0, nullptr, nullptr, 920), 0);
}

TEST_F(Reader, CommandParametersAboveTheLimitAreRefusedNotCut) {
  ojson item = ojson::parse(kBaseItem);
  // The filler alone has as many characters as the limit allows, so together with the other
  // parameters it must exceed it. The whole item is then withheld, since shortened parameters
  // would name something else.
  item["extra"]["big"] = std::string(CMD_PARAMS_MAX, 'a');
  EXPECT_TRUE(read(item).empty());
  // The base parameters take 233 characters and the name of the new one 16, so the total is 249 +
  // CMD_PARAMS_MAX - 400, which is 151 below the limit.
  item["extra"]["big"] = std::string(CMD_PARAMS_MAX - 400, 'a');
  ASSERT_EQ(read(item).size(), 1u);
}

// Plain nlohmann::json sorts its keys, so the parameters taken from extra may come in another
// order than in kBaseCmd. The test therefore compares the id and the origin, which is passed
// through from the caller.
TEST_F(Reader, SortedJsonOverloadReadsTheSameItem) {
  nlohmann::json item = nlohmann::json::parse(kBaseItem);
  std::vector<snapshot_item> got;
  get_fs_item_info2(
      item,
      [&](const snapshot_item& it) {
        got.push_back(it);
        return 0;
      },
      ITEM_ORIGIN_UPLOAD, nullptr, nullptr, 920);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].origin, ITEM_ORIGIN_UPLOAD);
  EXPECT_EQ(got[0].id, "st27|501|f12");
}

// --- whole pages ------------------------------------------------------------

constexpr const char* kServer = "portal.example";

// Adds what a whole page needs: an account for the settings and an environment for the page state.
// Reader is constructed first, so the temporary home exists before account_new runs.
struct Pages : Reader {
  std::unique_ptr<Account> account = account_new(kServer, "ann", "pw");
  http_request request;
  db_env env;

  void SetUp() override {
    Reader::SetUp();
    // The request only borrows the account, which stays owned by the fixture.
    request.account = account.get();
  }
  // Reads back from the account's stored settings, which is where parse_snapshot leaves what it
  // found on the page.
  std::string setting(const char* name) { return get_account_setting(kServer, "ann", name); }

  // The counters start at -1, a value the tests do not expect, so a result that was never written
  // is noticed.
  struct Outcome {
    int count = -1;
    int err = -1;
    snapshot_page page;
    std::vector<std::string> paths;
  };
  // stop_at counts items from 1. The default 0 never matches, because the list already holds the
  // current item when it is compared.
  Outcome parse(const std::string& text, int stop_at = 0, int stop_rc = 0) {
    Outcome o;
    o.count = parse_snapshot(
        text,
        [&](const snapshot_item& it) {
          o.paths.push_back(it.path.value_or("<none>"));
          EXPECT_EQ(it.context, &env);
          // With stop_at 2 and stop_rc 87, the first item answers 0 and the second 87, which ends
          // the walk.
          return static_cast<int>(o.paths.size()) == stop_at ? stop_rc : 0;
        },
        &env, &request, &o.err, &o.page);
    return o;
  }
};

std::string page_of(const std::vector<std::string>& paths, const std::string& tail = "") {
  ojson page = {{"status", "success"}, {"snapshot", ojson::array()}};
  for (const auto& p : paths) {
    ojson item = ojson::parse(kBaseItem);
    item["path"] = p;
    // The name is the text after the last slash, so the items pass the name check.
    item["name"] = p.substr(p.rfind('/') + 1);
    page["snapshot"].push_back(item);
  }
  std::string text = page.dump();
  // Spliced in as raw text before the closing brace, so the tail must be bare "key":value pairs.
  // It also places them behind the snapshot, where they are read only if the page is followed to
  // its end.
  if (!tail.empty()) text.insert(text.size() - 1, "," + tail);
  return text;
}

TEST_F(Pages, ItemsSettingsAndPageState) {
  std::string text = page_of({"/a", "/b"},
                             R"("settings":{"lockAllowed":false,"lockEnabled":true,"externalLinkAllowed":true,)"
                             R"("externalLinkEnabled":false},"nextPageState":"17_4")");
  // The first "[" opens the snapshot array, as nothing before it contains one. The inserted text
  // ends in a comma and therefore needs an array that already has an item.
  text.insert(text.find("[") + 1, "7,\"x\",null,");  // elements that are not objects are skipped
  Outcome o = parse(text);
  EXPECT_EQ(o.err, 0);
  // The three skipped elements do not count.
  EXPECT_EQ(o.count, 2);
  EXPECT_EQ(o.paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(env.next_page_state, "17_4");
  // The page says lockAllowed false and lockEnabled true, so the stored value follows the Enabled
  // key. The public link setting shows the same with its two values reversed.
  EXPECT_EQ(setting("lock_enabled"), "true");
  EXPECT_EQ(setting("publink_enabled"), "false");
  EXPECT_TRUE(o.page.has_snapshot);
}

// A snapshot may also be an object whose members are the items. Sorted keys would give /a, /m, /z,
// so the expected /z, /a, /m shows that the order of the text is kept.
TEST_F(Pages, SnapshotObjectIsWalkedInDocumentOrder) {
  ojson page = {{"snapshot", ojson::object()}};
  for (const char* p : {"/z", "/a", "/m"}) {
    ojson item = ojson::parse(kBaseItem);
    item["path"] = p;
    // Skips the leading slash, so "/z" gets the name "z" and below the key "kz".
    item["name"] = p + 1;
    page["snapshot"][std::string("k") + (p + 1)] = item;
  }
  // A member that is not an object is passed over and not counted.
  page["snapshot"]["junk"] = "not an item";
  Outcome o = parse(page.dump());
  EXPECT_EQ(o.count, 3);
  EXPECT_EQ(o.paths, (std::vector<std::string>{"/z", "/a", "/m"}));
  EXPECT_TRUE(env.next_page_state.empty());
}

TEST_F(Pages, StopByTheCallbackKeepsSettingsAndPageState) {
  Outcome o = parse(page_of({"/a", "/b", "/c"}, R"("settings":{"lockEnabled":false},"nextPageState":"n2")"), 2, 87);
  // The item that stops the walk is counted, and "/c" is never handed on. The callback's 87 comes
  // back in item_result, apart from the count.
  EXPECT_EQ(o.count, 2);
  EXPECT_EQ(o.paths.size(), 2u);
  EXPECT_EQ(o.page.item_result, 87);
  EXPECT_EQ(env.next_page_state, "n2");
  EXPECT_EQ(setting("lock_enabled"), "false");
}

TEST_F(Pages, PagesThatAreNotSnapshotsChangeNothing) {
  // Stored beforehand so that an overwritten setting shows. The first case carries its own
  // lockEnabled and nextPageState, and neither may be taken over without a snapshot key.
  set_account_setting(kServer, "ann", "lock_enabled", "keep");
  const struct {
    const char* name;
    std::string text;
    bool parse_error;
  } cases[] = {
      {"no snapshot key", R"({"status":"error","settings":{"lockEnabled":false},"nextPageState":"x"})", false},
      {"root is an array", R"([{"snapshot":[]}])", false},
      {"html page", "<html><body>Login</body></html>", true},
      {"cut page", page_of({"/a"}).substr(0, 40), true},
      {"empty text", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, so a page that clears the state is caught just like one that
    // replaces it.
    env.next_page_state = "left";
    Outcome o = parse(c.text);
    EXPECT_EQ(o.count, 0);
    EXPECT_TRUE(o.paths.empty());
    // An error is reported only for text that is not JSON. Valid JSON without a snapshot reports
    // none and is recognised by has_snapshot alone. The cut page ends after 40 characters, inside
    // the id of its first item.
    EXPECT_EQ(o.err != 0, c.parse_error);
    EXPECT_FALSE(o.page.has_snapshot);
    EXPECT_EQ(env.next_page_state, "left");
    EXPECT_EQ(setting("lock_enabled"), "keep");
  }
}

TEST_F(Pages, EmptyLastPageAndByteOrderMark) {
  Outcome o = parse(R"({"status":"success","snapshot":[]})");
  EXPECT_EQ(o.count, 0);
  // An empty array is still a snapshot. With a count of 0 in both cases, this flag is what tells
  // an empty page from a page that is no listing.
  EXPECT_TRUE(o.page.has_snapshot);
  EXPECT_TRUE(env.next_page_state.empty());

  std::string text = page_of({"/a", "/b"}, R"("nextPageState":"p")");
  Outcome plain = parse(text);
  // The plain parse has just stored "p", so without clearing it the last check would pass even if
  // the second parse stored nothing.
  env.next_page_state.clear();
  // The three bytes of a UTF-8 byte order mark are skipped, and the page reads exactly as it does
  // without them.
  Outcome bom = parse("\xEF\xBB\xBF" + text);
  EXPECT_EQ(bom.err, 0);
  EXPECT_EQ(bom.paths, plain.paths);
  EXPECT_EQ(env.next_page_state, "p");
}

}  // namespace
