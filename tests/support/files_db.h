// A files database in a temporary home for the record tests: the account
// "bob@p.example", its db_env, the local and server event queues open, and
// helpers that write and read rows part by part.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account.h"
#include "file_info_db.h"
#include "sdb.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"

namespace zvtest {

// One item_record part, as a test states it.
struct Part {
  uint64_t version = 5000;
  uint64_t ots = 4000;
  uint64_t size = 10;
  bool dir = false;
  bool deleted = false;
  bool renamed = false;
  bool shared = false;
  bool link = false;
  uint64_t deleted_ts = 0;
  uint64_t renamed_ts = 0;
  uint64_t locked_ts = 0;
  uint64_t revision = 0;
  bool can_unlock = false;
  std::string id = "id1";
  std::string etag;
  std::string perms;
  std::string renamed_to;
  std::string cmd_params;
  uint32_t modified_by = 0;

  Part with_id(std::string v) const { Part p = *this; p.id = std::move(v); return p; }
  Part with_version(uint64_t v) const { Part p = *this; p.version = v; return p; }
  Part as_dir() const { Part p = *this; p.dir = true; return p; }
  Part as_deleted(uint64_t ts = 0) const { Part p = *this; p.deleted = true; p.deleted_ts = ts; return p; }
  Part with_perms(std::string v) const { Part p = *this; p.perms = std::move(v); return p; }
  Part with_ots(uint64_t v) const { Part p = *this; p.ots = v; return p; }
  Part with_etag(std::string v) const { Part p = *this; p.etag = std::move(v); return p; }
  Part with_revision(uint64_t v) const { Part p = *this; p.revision = v; return p; }
  Part as_shared() const { Part p = *this; p.shared = true; return p; }
  Part as_link() const { Part p = *this; p.link = true; return p; }
  Part as_locked(uint64_t ts, bool unlockable = false) const {
    Part p = *this;
    p.locked_ts = ts;
    p.can_unlock = unlockable;
    return p;
  }
  Part with_cmd_params(std::string v) const { Part p = *this; p.cmd_params = std::move(v); return p; }
  Part as_renamed(std::string to, uint64_t ts = 0) const {
    Part p = *this;
    p.renamed = true;
    p.renamed_to = std::move(to);
    p.renamed_ts = ts;
    return p;
  }

  std::string bytes(bool local) const;
};

// A row as read back.
struct Row {
  bool found = false;
  item_parts parts;
  item_strings remote_s, local_s;
  const file_info& remote() const { return *parts.remote_info; }
  const file_info& local() const { return *parts.local_info; }
};

// Rows of the local event queue (optionally of one source) and of the
// server queue, as "src pathname".
std::vector<std::string> local_actions(const char* src = nullptr);
std::vector<std::string> server_events();
// What the action wrote to standard output (the log lines).
std::string captured_stdout(const std::function<void()>& action);
inline bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// Drive mode with the calling thread as the account's pull task: the
// desktop application is a recorder and the drive's cache folder lies in the
// temporary home. Undone when it ends.
class DriveMode {
 public:
  DriveMode(Account& account, const TempHome& home);
  ~DriveMode();
  DriveMode(const DriveMode&) = delete;
  DriveMode& operator=(const DriveMode&) = delete;

  // The notices sent since the last call, in order.
  std::vector<Notice> notices();

  UdpRecorder app;
  std::string cache;
};

class FilesDbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a row (either part may be missing) and links the remote id (or
  // else the local id) to the path.
  void put(const std::string& path, const std::optional<Part>& remote, const std::optional<Part>& local);
  // Both parts the same (a synchronised item).
  void put_synced(const std::string& path, const Part& part) { put(path, part, part); }
  Row get(const std::string& path);
  // The paths linked to an id, sorted.
  std::vector<std::string> names(const std::string& id);
  std::vector<std::string> paths();
  // Sets the record time of one part of a stored row (the time the part
  // was last written), which the down-sync compares.
  void set_record_ts(const std::string& path, bool local, uint64_t ts);
  // Makes every later write of the path's files row fail (a constraint
  // error, 19), or lets it through again.
  void refuse_writes(const std::string& path);
  void allow_writes();

  TempHome home;
  std::unique_ptr<Account> account = account_new("p.example", "bob", "pw");
  db_env* env = nullptr;
};

// FilesDbTest with a synchronised folder ("sync" in the temporary home, not
// made here), user id 1 and a recorder standing in for the desktop
// application.
class FolderDbTest : public FilesDbTest {
 protected:
  void SetUp() override;

  std::string local(const std::string& rel) const { return account->sync_dir + rel; }

  UdpRecorder app;
};

}  // namespace zvtest
