// The portal emulator's writes as the client sends them: chunked Upload
// parts and their tokens, Update (commit, conflicts, renames and moves,
// refusals), Directory, edit-in-place, the support upload, and faults on
// these actions.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "support/portal_emu.h"
#include "support/temp_home.h"

namespace zvtest {
namespace {

using nlohmann::json;

std::string text(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

std::string md5_of(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += {kHex[out[i] >> 4], kHex[out[i] & 15]};
  return hex;
}

// Bytes of every value, so that a part cut at the wrong place shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// The journal entries of one action, oldest first.
std::vector<json> entries(const json& journal, const std::string& action) {
  std::vector<json> out;
  for (const json& e : journal)
    if (e["action"] == action) out.push_back(e);
  return out;
}

// The reply starts with {"status":WORD, as the client's readers expect.
void expect_status(const HttpReply& r, const std::string& word) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("{\"status\":\"" + word + "\"", 0), 0u) << r.body;
}

class PortalWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu.ok()) << emu.error();
    ASSERT_TRUE(ann.open("ann", "pw-ann"));
  }

  // Uploads and commits a new file in parent (null: the root); its reply.
  json create(const std::string& name, const std::string& data, const json* parent = nullptr) {
    std::string token = ann.upload(name, data, 5);
    HttpReply r = ann.write("Update", ann.new_item_body(name, 1700000000000, token, parent));
    expect_status(r, "success");
    return r.json();
  }
  json folder(const std::string& name, const json* parent = nullptr) {
    HttpReply r = ann.write("Directory", ann.new_item_body(name, 0, "", parent));
    expect_status(r, "success");
    return r.json();
  }

  TempHome home;
  PortalEmu emu{PortalOptions().with_users({"ann:pw-ann", "bob:pw-bob"})};
  PortalClient ann{emu};
};

TEST_F(PortalWrites, PartsOfEverySizeCommitTheWholeFile) {
  struct Case {
    size_t size;
    uint64_t part;
    std::vector<std::string> ranges;  // Content-Range of each part, "" for none
  } cases[] = {
      {0, 5, {""}},
      {3, 5, {""}},
      {5, 5, {"bytes 0-4/5", "bytes 5-4/5"}},
      {10, 5, {"bytes 0-4/10", "bytes 5-9/10", "bytes 10-9/10"}},
      {12, 5, {"bytes 0-4/12", "bytes 5-9/12", "bytes 10-11/12"}},
      {12000000, 5242880, {"bytes 0-5242879/12000000", "bytes 5242880-10485759/12000000", "bytes 10485760-11999999/12000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    emu.clear_journal();
    std::string data = pattern(c.size), name = "f" + std::to_string(c.size) + ".bin";
    std::vector<HttpReply> parts;
    std::string token = ann.upload(name, data, c.part, &parts);
    ASSERT_FALSE(token.empty());
    // Each part hands back a new token, which the next part carries.
    std::vector<json> sent = entries(emu.journal(), "Upload");
    ASSERT_EQ(sent.size(), c.ranges.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]["range"], c.ranges[i]);
      EXPECT_EQ(sent[i].value("token", ""), i ? text(parts[i - 1].json(), "token") : "");
      EXPECT_EQ(parts[i].body, R"({"status":"success","token":")" + text(parts[i].json(), "token") + "\"}");
    }

    HttpReply r = ann.write("Update", ann.new_item_body(name, 1700000000000, token, nullptr));
    expect_status(r, "success");
    json item = r.json();
    EXPECT_EQ(text(item, "path"), "/" + name);
    EXPECT_EQ(text(item, "size"), std::to_string(c.size));
    EXPECT_EQ(text(item, "etag"), md5_of(data));
    EXPECT_EQ(text(item, "originalTimestamp"), "1700000000000");
    EXPECT_GT(std::stoull(text(item, "version")), 1000u);
    EXPECT_EQ(text(item, "id").rfind("st27|501|f", 0), 0u);
    EXPECT_EQ(item["extra"]["name"], name);
    // The reply is the item as the snapshot lists it.
    json listed = emu.item("/" + name);
    for (auto& [k, v] : listed.items()) EXPECT_EQ(item[k], v) << k;
    HttpReply d = ann.download(PortalClient::cmd_params(item));
    EXPECT_TRUE(d.body == data) << d.body.size();
  }
}

TEST_F(PortalWrites, TokensHandOverAndRefuseWhatDoesNotFollow) {
  std::string data = pattern(15);
  auto part = [&](size_t from, const std::string& token, std::string range = "") {
    if (range.empty()) range = "bytes " + std::to_string(from) + "-" + std::to_string(from + 4) + "/15";
    return ann.upload_part("t.bin", data.substr(std::min<size_t>(from, 15), 5), token, range);
  };
  std::string t1 = text(part(0, "").json(), "token");
  std::string t2 = text(part(5, t1).json(), "token");
  ASSERT_FALSE(t2.empty());
  EXPECT_NE(t1, t2);
  // Refusals leave the upload as it was.
  struct Refusal {
    size_t from;
    std::string token, range;
    std::string message_starts;
  } refusals[] = {
      {10, t1, "", "Wrong range: the next part starts at 10"},  // the old token may only resend its own part
      {0, t2, "", "Wrong range"},                               // a part already sent, with the new token
      {10, t2, "bytes 10-13/15", "Content-Range does not match the part (5 bytes)"},
      {10, t2, "bytes 10-14/16", "Wrong total size"},
      {15, t2, "bytes 15-19/15", "Malformed Content-Range"},  // past the end
      {10, t2, "items 10-14/15", "Malformed Content-Range"},
      {10, "", "", "Not found file by token"},  // a later part without a token
      {10, std::string(32, 'e'), "", "Not found file by token"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.range + " " + r.message_starts);
    HttpReply reply = part(r.from, r.token, r.range);
    expect_status(reply, "error");
    EXPECT_EQ(text(reply.json(), "message").rfind(r.message_starts, 0), 0u) << reply.body;
  }
  // The reply of the second part was lost: the client sends it again with
  // the token it carried; the copy replaces the first and gets a new token.
  std::string t2b = text(part(5, t1).json(), "token");
  ASSERT_FALSE(t2b.empty());
  EXPECT_NE(t2b, t2);
  expect_status(part(10, t2), "error");  // the lost reply's token is gone
  // Committing before the last part, or with a token that is not the last.
  expect_status(ann.write("Update", ann.new_item_body("t.bin", 1, t2b, nullptr)), "error");
  std::string t3 = text(part(10, t2b).json(), "token");
  expect_status(ann.write("Update", ann.new_item_body("t.bin", 1, t2b, nullptr)), "error");
  // Another user cannot commit it.
  PortalClient bob(emu);
  ASSERT_TRUE(bob.open("bob", "pw-bob"));
  HttpReply theirs = bob.write("Update", bob.new_item_body("t.bin", 1, t3, nullptr));
  EXPECT_EQ(text(theirs.json(), "message"), "Not found file by token");

  HttpReply ok = ann.write("Update", ann.new_item_body("t.bin", 1, t3, nullptr));
  expect_status(ok, "success");
  EXPECT_EQ(text(ok.json(), "etag"), md5_of(data));
  // A commit takes the upload: sent again, the token is unknown.
  HttpReply again = ann.write("Update", ann.new_item_body("t.bin", 1, t3, nullptr));
  EXPECT_EQ(again.body, R"({"status":"error","message":"Not found file by token"})");
  EXPECT_EQ(emu.get("/_emu/uploads").json()["open"], 0);
}

TEST_F(PortalWrites, UpdateCommitsSettlesAndRefuses) {
  json docs = folder("docs");
  json f = create("a.txt", "first", &docs);
  EXPECT_EQ(text(f, "path"), "/docs/a.txt");
  EXPECT_EQ(text(f, "parentId"), text(docs, "id"));

  // New content on the current version: same id, revision + 1, new etag.
  std::string t = ann.upload("a.txt", "second!", 5);
  HttpReply r = ann.write("Update", PortalClient::update_body(f, "a.txt", 1700000001000, t, &docs));
  expect_status(r, "success");
  json g = r.json();
  EXPECT_EQ(text(g, "id"), text(f, "id"));
  EXPECT_EQ(text(g, "revision"), "2");
  EXPECT_EQ(text(g, "etag"), md5_of("second!"));
  EXPECT_GT(std::stoull(text(g, "version")), std::stoull(text(f, "version")));

  // Content on a version that is no longer current: old_version with the
  // item as it is; the same content as the item's settles without a change.
  r = ann.write("Update", PortalClient::update_body(f, "a.txt", 1700000001000, ann.upload("a.txt", "third", 5), &docs));
  expect_status(r, "old_version");
  EXPECT_EQ(text(r.json(), "etag"), text(g, "etag"));
  EXPECT_EQ(text(r.json(), "version"), text(g, "version"));
  r = ann.write("Update", PortalClient::update_body(f, "a.txt", 1700000001000, ann.upload("a.txt", "second!", 5), &docs));
  expect_status(r, "success");
  EXPECT_EQ(text(r.json(), "version"), text(g, "version"));

  // Renames and moves without content keep the id and the content.
  json other = folder("other");
  r = ann.write("Update", PortalClient::update_body(g, "b.txt", 1, "", &other));
  expect_status(r, "success");
  json moved = r.json();
  EXPECT_EQ(text(moved, "path"), "/other/b.txt");
  EXPECT_EQ(text(moved, "id"), text(f, "id"));
  EXPECT_EQ(text(moved, "etag"), md5_of("second!"));
  EXPECT_EQ(text(moved, "originalTimestamp"), "1700000001000");
  r = ann.write("Update", PortalClient::update_body(moved, "b.txt", 1, "", nullptr));
  EXPECT_EQ(text(r.json(), "path"), "/b.txt");
  const json stale = moved;
  moved = r.json();
  // A move decided on a version that is no longer current is a conflict;
  // the same move sent again (its reply lost) finds it done.
  r = ann.write("Update", PortalClient::update_body(stale, "elsewhere.txt", 1, "", nullptr));
  expect_status(r, "old_version");
  EXPECT_EQ(text(r.json(), "path"), "/b.txt");
  EXPECT_EQ(text(r.json(), "version"), text(moved, "version"));
  r = ann.write("Update", PortalClient::update_body(stale, "b.txt", 1, "", nullptr));
  expect_status(r, "success");
  EXPECT_EQ(text(r.json(), "version"), text(moved, "version"));

  // Refusals, each set up on its own item.
  json taken = create("taken.txt", "t");
  json lower = create("case.txt", "c");
  json locked = create("locked.txt", "l");
  emu.post("/_emu/lock?path=%2Flocked.txt&by=2&can_unlock=false");
  locked = emu.item("/locked.txt");
  json ro = create("ro.txt", "r");
  emu.post("/_emu/attr?path=%2Fro.txt&permission=R");
  ro = emu.item("/ro.txt");
  json gone_folder = folder("gone");
  emu.remove("/gone");
  struct Case {
    const char* what;
    std::string action, body;
    std::string status, contains;
  } cases[] = {
      {"name taken", "Update", PortalClient::update_body(moved, "taken.txt", 1, "", nullptr), "non_unique_name",
       "\"path\":\"/taken.txt\""},
      {"other letter case", "Update", PortalClient::update_body(moved, "CASE.txt", 1, "", nullptr), "denied",
       "DISK_OBJ_22000"},
      {"bad name", "Update", PortalClient::update_body(moved, "a\\b", 1, "", nullptr), "denied",
       "name should not have"},
      {"locked by another", "Update", PortalClient::update_body(locked, "locked.txt", 1, "", nullptr), "error",
       "DISK_FILE_22007"},
      {"read-only", "Update", PortalClient::update_body(ro, "ro2.txt", 1, "", nullptr), "access_denied", ""},
      {"parent deleted", "Update", ann.new_item_body("n.txt", 1, ann.upload("n.txt", "n", 5), &gone_folder),
       "not_found", "Parent folder not found"},
      {"no token", "Update", ann.new_item_body("n.txt", 1, "", nullptr), "error", "Not found file by token"},
      {"folder as file", "Update", PortalClient::update_body(docs, "d", 1, "", nullptr), "error", ""},
      {"file as folder", "Directory", PortalClient::update_body(moved, "d", 1, "", nullptr), "error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply reply = ann.write(c.action, c.body);
    expect_status(reply, c.status);
    EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
  }
  EXPECT_EQ(text(emu.item("/b.txt"), "id"), text(f, "id"));  // none of them moved it
  (void)taken;
  (void)lower;

  // A quota counts the drive's live files.
  ASSERT_EQ(emu.post("/_emu/config?quota=20").status, 200);
  r = ann.write("Update", ann.new_item_body("big.bin", 1, ann.upload("big.bin", pattern(30), 5), nullptr));
  expect_status(r, "no_space");
  EXPECT_EQ(emu.get("/_emu/item?path=%2Fbig.bin").status, 404);
}

TEST_F(PortalWrites, DirectoriesAreCreatedMovedAndRenamed) {
  json a = folder("A");
  EXPECT_EQ(a["isDirectory"], true);
  for (const char* key : {"id", "storageId", "version"}) EXPECT_FALSE(text(a, key).empty()) << key;
  for (const char* key : {"id", "iblockId", "sectionId", "rootSectionId", "name"})
    EXPECT_FALSE(text(a["extra"], key).empty()) << key;
  json b = folder("B", &a);
  EXPECT_EQ(text(b, "path"), "/A/B");
  create("x.txt", "x", &b);

  // Asked again, a folder is the same folder without a new version; a file
  // of that name answers with the file.
  HttpReply again = ann.write("Directory", ann.new_item_body("B", 0, "", &a));
  expect_status(again, "success");
  EXPECT_EQ(text(again.json(), "id"), text(b, "id"));
  EXPECT_EQ(text(again.json(), "version"), text(b, "version"));
  HttpReply file_there = ann.write("Directory", ann.new_item_body("x.txt", 0, "", &b));
  expect_status(file_there, "non_unique_name");
  EXPECT_EQ(file_there.json()["isDirectory"], false);
  // The saved-files folder is marked in the journal.
  ann.write("Directory", ann.new_item_body("Stored files", 0, "", nullptr) + "&directoryType=saved_files");
  EXPECT_EQ(entries(emu.journal(), "Directory").back()["detail"], "directoryType=saved_files");

  // A folder cannot go below itself.
  HttpReply loop = ann.write("Directory", PortalClient::update_body(a, "A", 1, "", &b));
  EXPECT_EQ(loop.body, R"({"status":"error","message":"Error in action move"})");

  // A rename carries everything below; the snapshot reports the folder alone.
  uint64_t before = 0;
  for (const json& it : ann.full_snapshot(0)) before = std::max<uint64_t>(before, std::stoull(text(it, "version")));
  HttpReply ren = ann.write("Directory", PortalClient::update_body(b, "C", 1, "", nullptr));
  expect_status(ren, "success");
  EXPECT_EQ(text(ren.json(), "path"), "/C");
  EXPECT_EQ(text(ren.json(), "id"), text(b, "id"));
  EXPECT_EQ(text(emu.item("/C/x.txt"), "path"), "/C/x.txt");
  std::vector<json> changes = ann.full_snapshot(before);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(text(changes[0], "path"), "/C");
}

TEST_F(PortalWrites, LocksAndLinksFollowTheirOwnersAndSwitches) {
  json f = create("doc.txt", "d");
  std::string params = PortalClient::cmd_params(f);
  HttpReply l = ann.item_action("lock", params);
  expect_status(l, "success");
  EXPECT_EQ(text(l.json()["lock"], "createdBy"), "1");
  EXPECT_EQ(l.json()["lock"]["canUnlock"], true);
  // The owner of a lock may still write.
  expect_status(ann.write("Update", PortalClient::update_body(emu.item("/doc.txt"), "doc2.txt", 1, "", nullptr)),
                "success");
  expect_status(ann.item_action("unlock", params), "success");
  EXPECT_FALSE(emu.item("/doc2.txt").contains("lock"));

  // Another user's lock: refused unless it may be overridden.
  emu.post("/_emu/lock?path=%2Fdoc2.txt&by=2&can_unlock=false");
  for (const char* action : {"lock", "unlock"}) {
    HttpReply r = ann.item_action(action, params);
    EXPECT_EQ(r.body, R"({"status":"denied","message":"The file is locked by another user"})") << action;
  }
  EXPECT_EQ(text(emu.item("/doc2.txt")["lock"], "createdBy"), "2");
  emu.post("/_emu/lock?path=%2Fdoc2.txt&by=2&can_unlock=true");
  expect_status(ann.item_action("unlock", params), "success");

  // Each switch refuses on its own.
  struct Case {
    const char* settings;
    const char* action;
    const char* status;
  } cases[] = {
      {"lockAllowed=false", "lock", "error"},      {"lockEnabled=false", "unlock", "error"},
      {"lockAllowed=true&lockEnabled=true", "lock", "success"},
      {"externalLinkAllowed=false", "GetPublicLink", "error"},
      {"externalLinkAllowed=true&externalLinkEnabled=false", "GetPublicLink", "error"},
      {"externalLinkEnabled=true", "GetPublicLink", "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ASSERT_EQ(emu.post(std::string("/_emu/settings?") + c.settings).status, 200);
    expect_status(ann.item_action(c.action, params), c.status);
  }
  std::string link = text(ann.item_action("GetPublicLink", params).json(), "link");
  EXPECT_EQ(link, text(ann.item_action("GetPublicLink", params).json(), "link"));  // stable
  EXPECT_EQ(link.rfind(emu.base_url() + "/pub/", 0), 0u) << link;
}

TEST_F(PortalWrites, EditInPlaceDownloadsAndTakesTheSavedFile) {
  json f = create("Book.docx", "v1");
  json urls = emu.edit_urls("/Book.docx");
  std::string dl = text(urls, "download"), ul = text(urls, "upload");
  ASSERT_EQ(dl.rfind(emu.base_url() + "/desktop_app/edit/download/?id=", 0), 0u) << dl;
  ASSERT_EQ(ul.rfind(emu.base_url() + "/desktop_app/edit/upload/?id=", 0), 0u) << ul;

  HttpReply d = ann.edit_download(dl);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "v1");
  EXPECT_NE(d.header("content-disposition").find("Book.docx"), std::string::npos);
  // Without the login session: the client's cue to log in again.
  PortalClient stranger(emu);
  EXPECT_EQ(stranger.edit_download(dl).body, R"({"status":"denied","message":"Need to authorize"})");

  HttpReply u = ann.edit_upload(ul, "Book.docx", "v2, edited");
  expect_status(u, "success");
  EXPECT_EQ(text(u.json(), "id"), text(f, "id"));
  EXPECT_EQ(text(u.json(), "etag"), md5_of("v2, edited"));
  EXPECT_EQ(ann.edit_download(dl).body, "v2, edited");

  std::string good = ann.token();
  ann.set_token(std::string(32, '0'));
  HttpReply wrong = ann.edit_upload(ul, "Book.docx", "v3");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(text(wrong.json(), "token_sid"), good);
  ann.set_token(good);
  emu.post("/_emu/lock?path=%2FBook.docx&by=2&can_unlock=false");
  HttpReply locked = ann.edit_upload(ul, "Book.docx", "v3");
  expect_status(locked, "error");
  EXPECT_NE(locked.body.find("DISK_FILE_22007"), std::string::npos);
  EXPECT_EQ(ann.edit_download(dl).body, "v2, edited");

  std::vector<json> journal = entries(emu.journal(), "EditUpload");
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0]["path"], "/Book.docx");
  EXPECT_EQ(journal[0]["name"], "Book.docx");
  EXPECT_EQ(journal[0]["bytes"], 10);
}

TEST_F(PortalWrites, SupportUploadRecordsTheFormAndTheFile) {
  std::string zip = pattern(70000);
  std::vector<FormPart> form = {
      {"action", "DesktopSendLogs"}, {"unique_id", std::string(40, 'a')}, {"hash", std::string(32, 'b')},
      {"portal", "portal.example"},  {"zvr_user", "Y"},                    {"locale", "en_US"},
      {"email", "me@example.com"},   {"ticket", "3832301"},                {"message", ""},
      {"file", zip, "C:\\Users\\me\\zv_logs.zip", "application/zip"},
  };
  PortalClient client(emu);  // no login: the support service has no session
  std::string target = "/rest/support.php?unique_id=" + std::string(40, 'a') + "&hash=" + std::string(32, 'b');
  HttpReply r = client.post_form(target, form);
  EXPECT_EQ(r.body, R"({"status":"success","message":"Logs received","id":"1"})");

  json got = emu.support_uploads();
  ASSERT_EQ(got.size(), 1u);
  const json& u = got[0];
  EXPECT_EQ(u["query"]["unique_id"], std::string(40, 'a'));
  EXPECT_EQ(u["fields"]["ticket"], "3832301");
  EXPECT_EQ(u["fields"]["message"], "");
  std::vector<std::string> order;
  for (const FormPart& f : form) order.push_back(f.name);
  EXPECT_EQ(u["order"], json(order));
  ASSERT_EQ(u["files"].size(), 1u);
  EXPECT_EQ(u["files"][0]["type"], "application/zip");
  EXPECT_EQ(u["files"][0]["size"], zip.size());
  EXPECT_EQ(u["files"][0]["md5"], md5_of(zip));
  EXPECT_TRUE(emu.get("/_emu/support/file?seq=1").body == zip);

  // Forms the service refuses are recorded too.
  form.pop_back();
  expect_status(client.post_form(target, form), "error");
  expect_status(client.post_form("/rest/support.php", {{"action", "DesktopSendLogs"}, {"file", "z", "z.zip"}}), "error");
  EXPECT_EQ(emu.support_uploads().size(), 3u);
  EXPECT_EQ(emu.support_uploads()[1]["reply"], "error");
  ASSERT_EQ(emu.post("/_emu/support/clear").status, 200);
  EXPECT_EQ(emu.support_uploads().size(), 0u);
}

TEST_F(PortalWrites, FaultsWorkOnTheNewActions) {
  std::string data = pattern(10);
  // An answering fault leaves the upload alone: the part is sent again
  // with the same token.
  std::string t1 = text(ann.upload_part("f.bin", data.substr(0, 5), "", "bytes 0-4/10").json(), "token");
  emu.fail("action=Upload&status=503");
  EXPECT_EQ(ann.upload_part("f.bin", data.substr(5), t1, "bytes 5-9/10").status, 503);
  // A reply cut short after the part was stored: the resend replaces it.
  emu.fail("action=Upload&cut=5");
  HttpReply cut = ann.upload_part("f.bin", data.substr(5), t1, "bytes 5-9/10");
  EXPECT_NE(cut.curl_code, 0);
  std::string t2 = text(ann.upload_part("f.bin", data.substr(5), t1, "bytes 5-9/10").json(), "token");
  ASSERT_FALSE(t2.empty());
  // A commit whose reply was lost: sent again, its token is gone.
  emu.fail("action=Update&path=/f.bin&cut=3");
  EXPECT_NE(ann.write("Update", ann.new_item_body("f.bin", 1, t2, nullptr)).curl_code, 0);
  EXPECT_EQ(text(ann.write("Update", ann.new_item_body("f.bin", 1, t2, nullptr)).json(), "message"),
            "Not found file by token");
  EXPECT_EQ(text(emu.item("/f.bin"), "etag"), md5_of(data));

  emu.fail("action=Directory&json=denied&message=DISK_FILE_22006");
  expect_status(ann.write("Directory", ann.new_item_body("d", 0, "", nullptr)), "denied");
  emu.fail("action=EditDownload&expire=1");
  EXPECT_EQ(ann.edit_download(text(emu.edit_urls("/f.bin"), "download")).body,
            R"({"status":"denied","message":"Need to authorize"})");
  emu.fail("action=DesktopSendLogs&drop=1");
  EXPECT_EQ(PortalClient(emu).post_form("/rest/support.php?unique_id=u&hash=h", {{"file", "z", "z.zip"}}).curl_code,
            52);
  EXPECT_EQ(emu.support_uploads().size(), 0u);

  json journal = emu.journal();
  std::vector<std::string> faults;
  for (const json& e : journal)
    if (!e["fault"].get<std::string>().empty()) faults.push_back(e["action"].get<std::string>() + " " + e["fault"].get<std::string>());
  EXPECT_EQ(faults, (std::vector<std::string>{"Upload status=503", "Upload cut=5", "Update cut=3",
                                              "Directory status=200", "EditDownload expire", "DesktopSendLogs drop"}));
}

}  // namespace
}  // namespace zvtest
