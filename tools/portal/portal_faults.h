// Faults the tests arm through /_emu/fail, and the journal of the requests
// the portal routes received.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "portal_util.h"

namespace portal {

struct Fault {
  enum Kind { kDelay, kStatus, kDrop, kCut, kExpire, kRotate, kRedirect, kLoginPage, kIgnoreRange, kLose, kBytes };
  Kind kind = kDelay;
  // Which requests: an action name or "*", optionally one item path, one user.
  std::string action = "*";
  std::string path;
  std::string user;
  int64_t count = 1;  // -1: until cleared
  int64_t delay_ms = 0;
  int status = 0;            // kStatus
  std::string body, type;    // kStatus
  int64_t cut_after = 0;     // kCut: bytes of the body sent before the connection drops
  std::string redirect;      // kRedirect: "same", "other", "auth" or an absolute URL
  int64_t bytes = 0;         // kBytes: length of the body sent (type in `type`)

  // Builds a fault from the query of /_emu/fail; false with err on bad input.
  static bool from_form(const Form& form, Fault& out, std::string& err);
  std::string describe() const;
  nlohmann::ordered_json to_json() const;
};

class Faults {
 public:
  void add(const Fault& f);
  // The first armed fault that matches, with its count taken down.
  bool take(const std::string& action, const std::string& path, const std::string& user, Fault& out);
  // Arms a taken fault once more (a use that must not count).
  void give_back(const Fault& f);
  void clear();
  nlohmann::ordered_json to_json();

 private:
  std::mutex mu_;
  std::deque<Fault> list_;
};

struct JournalEntry {
  std::string action, path, user, range, reply, fault;
  int status = 0;  // HTTP status sent; 0 when the connection was dropped
  uint64_t version = 0;  // the version the request named (Snapshot, Delete, Download)
  int64_t items = -1;    // Snapshot: items in the page
  bool elastic = false;  // the request carried disk_mode=elastic
  // Writes: the name a write named, the upload token a part or a commit
  // carried, the bytes of a file part, other form details
  // ("directoryType=saved_files").
  std::string name, token, detail;
  int64_t bytes = -1;
};

class Journal {
 public:
  void add(JournalEntry e);
  nlohmann::ordered_json to_json();
  void clear();

 private:
  static constexpr size_t kMax = 200000;  // oldest entries go first
  std::mutex mu_;
  uint64_t seq_ = 0;
  std::deque<std::pair<uint64_t, JournalEntry>> entries_;
};

}  // namespace portal
