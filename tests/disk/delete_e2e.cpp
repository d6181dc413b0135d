// delete_remote against the portal emulator: every answer of the Delete
// action, a request that gets no answer, and the echo of an own local
// delete.
#include "delete.h"

#include <gtest/gtest.h>

#include <functional>

#include "config.h"
#include "file_info_db.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "notify.h"
#include "platform/paths.h"
#include "sdb.h"
#include "support/client_account.h"
#include "support/files_db.h"

namespace zvtest {
namespace {

struct DeleteE2E : FolderE2E {
  // The record of a portal item deleted locally: the remote side as the
  // portal lists the item now, the local side marked deleted.
  void deleted_here(const std::string& path) {
    const Part remote = portal_part(path);
    const std::string r = remote.bytes(false), l = remote.as_deleted(remote.version).bytes(true);
    ASSERT_EQ(db_put2(db, DB_FILES, path, FI_MakeState(&r, &l), remote.id.c_str(), remote.dir, 0, "test"), 0);
    ASSERT_EQ(db_put2(db, DB_IDS, remote.id, path, "", 0, 0, "test"), 0);
  }
  file_info remote(const std::string& path) {
    item_parts parts;
    EXPECT_TRUE(FI_Find2(db, path, &parts, "test").has_value());
    return parts.remote_info.value_or(file_info{});
  }
  std::vector<std::string> delete_replies() {
    std::vector<std::string> out;
    for (const auto& e : emu.journal())
      if (e.value("action", "") == "Delete") out.push_back(std::to_string(e.value("status", -1)) + " " + e.value("reply", ""));
    return out;
  }
  // The kind letter of the delete notice for the path ("" when none came).
  std::string notice_kind(const std::string& path) {
    Notify(ann->server, "marker", path);
    EXPECT_TRUE(notice("marker", path));
    for (const std::string& t : app.texts()) {
      const Notice n = parse_notice(t);
      if (n.name == "disk_file_delete" && n.payload.find("\"" + path + "\"") != std::string::npos)
        return n.payload.substr(0, 1);
    }
    return "";
  }
};

TEST_F(DeleteE2E, ReplyTable) {
  const struct {
    const char* name;
    std::function<void(PortalEmu&, const std::string&)> before;  // after the record was made
    const char* fault;
    int result;
    const char* reply;  // the Delete journal entry
    bool remote_marked;
    bool d_row;
    const char* kind;
  } cases[] = {
      {"success", nullptr, "", 0, "200 success", true, true, "D"},
      {"not_found", [](PortalEmu& emu, const std::string& p) { emu.remove(p); }, "", DELETE_REFUSED,
       "200 not_found", true, false, "E"},
      {"denied",
       [](PortalEmu& emu, const std::string& p) {
         ASSERT_EQ(emu.post("/_emu/lock?path=" + p + "&by=2&can_unlock=false").status, 200);
       },
       "", DELETE_REFUSED, "200 denied", true, false, "E"},
      {"access_denied",
       [](PortalEmu& emu, const std::string& p) {
         ASSERT_EQ(emu.post("/_emu/attr?path=" + p + "&permission=R").status, 200);
       },
       "", DELETE_REFUSED, "200 access_denied", true, false, "E"},
      {"error", nullptr, "json=error", DELETE_ERROR, "200 error", true, false, "E"},
      {"renamed on the portal",
       [](PortalEmu& emu, const std::string& p) { emu.rename(p, p + ".moved"); }, "", 0, "200 old_version", true,
       false, "D"},
      {"no reply", nullptr, "drop=1&count=-1", DELETE_NO_REPLY, "0 ", false, false, "E"},
      {"not JSON", nullptr, "body=%3Chtml%3E&type=text/html", DELETE_NO_REPLY, "200 ", false, false, "E"},
      {"unknown status", nullptr, "json=maybe", DELETE_NO_REPLY, "200 maybe", false, false, "E"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/t" + std::to_string(++i) + ".txt";
    emu.put(path, "hello");
    deleted_here(path);
    if (c.before) c.before(emu, path);
    emu.clear_journal();
    if (*c.fault) emu.fail(std::string("action=Delete&") + c.fault);
    std::string id;
    EXPECT_EQ(delete_remote(*ann, db, path.c_str(), &id, 100), c.result);
    emu.clear_faults();
    const std::vector<std::string> replies = delete_replies();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), c.reply);
    EXPECT_EQ(remote(path).is_deleted != 0, c.remote_marked);
    const std::vector<std::string> d_rows = local_actions("D");
    EXPECT_EQ(std::find(d_rows.begin(), d_rows.end(), "D " + path) != d_rows.end(), c.d_row);
    EXPECT_EQ(notice_kind(path), c.kind);
  }
  EXPECT_EQ(emu.tree().size(), 7u) << "only the successful delete (and the test's own) removed an item";
}

// The portal has a newer version: the record takes it. With the content
// this side had (the item was only renamed away and back) the call is to be
// repeated, without a notice, and the repeated call deletes. With other
// content the delete yields: nothing is deleted on the portal, and the
// record waits for that version to come down.
TEST_F(DeleteE2E, OldVersionUpdatesTheRecordAndOnlyTheContentThisSideHadIsDeleted) {
  for (const bool new_content : {false, true}) {
    SCOPED_TRACE(new_content ? "changed on the portal" : "renamed away and back");
    const std::string path = new_content ? "/changed.txt" : "/moved.txt";
    emu.put(path, "one");
    deleted_here(path);
    const uint64_t before = remote(path).version;
    if (new_content) {
      emu.put(path, "two, changed on the portal");
    } else {
      emu.rename(path, path + ".away");
      emu.rename(path + ".away", path);
    }
    emu.clear_journal();
    const int rc = delete_remote(*ann, db, path.c_str(), nullptr, 0);
    EXPECT_GT(remote(path).version, before);
    EXPECT_EQ(remote(path).is_deleted, 0);
    EXPECT_EQ(notice_kind(path), "");
    if (new_content) {
      EXPECT_EQ(rc, DELETE_ECHO);
      item_parts parts;
      ASSERT_TRUE(FI_Find2(db, path, &parts, "test").has_value());
      EXPECT_EQ(parts.local_info->version, 0u) << "waits for the portal's version";
      EXPECT_EQ(parts.local_info->is_deleted, 0);
      EXPECT_EQ(delete_replies(), (std::vector<std::string>{"200 old_version"}));
      EXPECT_EQ(emu.file(path), "two, changed on the portal");
    } else {
      EXPECT_EQ(rc, DELETE_RETRY);
      EXPECT_EQ(delete_remote(*ann, db, path.c_str(), nullptr, 0), 0);
      EXPECT_EQ(delete_replies(), (std::vector<std::string>{"200 old_version", "200 success"}));
      EXPECT_FALSE(emu.file_if_any(path).has_value());
    }
  }
}

TEST_F(DeleteE2E, EchoOfAnOwnLocalDeleteIsNotSent) {
  emu.put("/a.txt", "one");
  deleted_here("/a.txt");
  const file_info r = remote("/a.txt");
  uint64_t ev = 0;
  ASSERT_EQ(register_action(now_ms(), "/a.txt", 0x10200, "ItemIsFile", false, false, r.original_ts, 3, "", "", &ev, "",
                            "", 1, 0, "", "", "", r.version, "X", "test"),
            0);
  emu.clear_journal();
  EXPECT_EQ(delete_remote(*ann, db, "/a.txt", nullptr, 0), DELETE_ECHO);
  EXPECT_TRUE(delete_replies().empty());

  // In drive mode the same delete is sent.
  ann->mode = 1;
  EXPECT_EQ(delete_remote(*ann, db, "/a.txt", nullptr, 0), 0);
  ann->mode = 0;
  EXPECT_EQ(delete_replies(), std::vector<std::string>{"200 success"});
}

}  // namespace
}  // namespace zvtest
