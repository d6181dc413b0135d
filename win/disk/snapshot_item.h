// snapshot_item: one drive item as the snapshot reader hands it on, every
// value already in the form an item record keeps it.
//
// The reader fills one record per item object of a portal reply and calls a
// snapshot_item_fn with it; the snapshot writer (update_snapshot_db_item)
// and the remote delete are such callbacks. The fields are the 32 values in
// the reader's order; texts that the portal did not give are empty.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Origins of an item.
constexpr int32_t ITEM_ORIGIN_SNAPSHOT = 0;  // a Snapshot page
constexpr int32_t ITEM_ORIGIN_UPLOAD = 1;    // the reply to an own upload
constexpr int32_t ITEM_ORIGIN_DELETE = 3;    // the reply to an own delete

// Tag of an item whose name and path agree; "BUG_94730_<n>" otherwise.
constexpr const char SNAPSHOT_ITEM_TAG[] = "get_fs_item_info2";
constexpr const char SNAPSHOT_BAD_NAME_TAG[] = "BUG_94730_";

struct snapshot_item {
  uint64_t version = 0;            // 1: ms, the portal's version clock
  uint64_t originalTimestamp = 0;  // 2: ms
  uint64_t size = 0;               // 3
  int isDirectory = 0;             // 4: 0 or 1
  uint8_t isSymlink = 0;           // 5: isSymlinkDirectory or isSymlinkFile
  uint8_t isShared = 0;            // 6
  uint8_t isDeleted = 0;           // 7
  std::string permission;          // 8
  int32_t createdBy = 0;           // 9
  int32_t modifiedBy = 0;          // 10
  int32_t deletedBy = 0;           // 11
  uint64_t delete_version = 0;     // 12: 0 from pages; the remote delete passes its own
  int32_t lock_createdBy = 0;      // 13
  uint64_t lock_createTimestamp = 0;  // 14
  uint8_t lock_canUnlock = 0;      // 15
  uint64_t revision = 0;           // 16
  std::optional<std::string> path;  // 17: NFC; none for a deleted item without a path
  std::string id;                  // 18
  std::string etag;                // 19
  std::string storageId;           // 20
  std::string parentId;            // 21
  std::string extra_id;            // 22
  std::string extra_iblockId;      // 23
  std::string extra_sectionId;     // 24
  std::string extra_linkSectionId;  // 25
  std::string extra_rootSectionId;  // 26
  std::string extra_name;          // 27
  std::string cmd_params;          // 28: body of the item's later requests
  uint64_t not_read = 0;           // 29: carried, never read
  int32_t origin = ITEM_ORIGIN_SNAPSHOT;  // 30
  std::string tag = SNAPSHOT_ITEM_TAG;    // 31
  void* context = nullptr;         // 32: the caller's (the db_env for pages)
};

// 0 goes on; any other value stops the walk of the current page and is
// passed back to the reader's caller.
using snapshot_item_fn = std::function<int(const snapshot_item& item)>;
