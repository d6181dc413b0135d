// snapshot: the reader of the portal's drive items. A Snapshot page (or the
// item that an upload or delete reply carries) becomes one snapshot_item per
// item object, handed to a snapshot_item_fn with every value already in the
// form an item record keeps it.
//
// - Items are read leniently, key by key (a missing key or another JSON type
//   gives the documented default), but a path is handed on only when it is a
//   safe record path (leading "/", no empty, "." or ".." segment, no control
//   character) and not excluded by the name rules; anything else is logged
//   and dropped, so a hostile path never reaches the disk.
// - cmd_params, the body of an item's later Download, Delete, lock, unlock
//   and GetPublicLink requests, URL-encodes every value it carries (id,
//   storage id, version, id parts, extra keys and values), so a value from
//   the portal can never add a field to those requests.
// - Nothing here keeps state between calls: the item count belongs to the
//   running parse_snapshot call, so transfer threads may read their reply
//   items while the pull reads a page.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "snapshot_item.h"

struct db_env;
struct http_request;

// Longest command-parameter text an item may have; longer ones are refused.
constexpr size_t CMD_PARAMS_MAX = 279999;
// Longest item path taken (no local file system holds a longer one).
constexpr size_t SNAPSHOT_PATH_MAX = 4095;
// Bytes of a page the log shows.
constexpr size_t SNAPSHOT_LOG_EXCERPT = 1000;

// What parse_snapshot saw of one page, beside the item count.
struct snapshot_page {
  int parse_error = 0;        // the JSON reader's error number, 0 when the text parsed
  bool has_snapshot = false;  // the root is an object with a "snapshot" key
  int item_result = 0;        // the callback's answer that stopped the walk, 0 when none did
  // The text had bytes that are no UTF-8 (or lone escaped surrogates); they
  // were replaced and the items that carried them refused.
  bool repaired = false;
};

// The three parts cut out of an item id "xxIBLOCK|SECTION|xOBJECT". An id
// with fewer than two "|" gives three empty parts.
struct item_id_parts {
  std::string iblock, section, object;
};
item_id_parts cut_id_parts(std::string_view id);

// The command parameters of an item (item is the JSON object, id parts as
// cut_id_parts gives them).
std::string build_cmd_params(const nlohmann::ordered_json& item, const std::string& id, const std::string& storage_id,
                             const std::string& version_text, const item_id_parts& parts);

// Reads one Snapshot page: the settings into the account's "lock_enabled"
// and "publink_enabled", the items to cb (origin 0, context env), the page
// state into env->next_page_state. request->account gives the host, login
// and API level. Returns the number of item objects met; *err (optional)
// the JSON reader's error number or 0; *page (optional) the details.
int parse_snapshot(std::string_view reply, const snapshot_item_fn& cb, db_env* env, http_request* request,
                   int* err, snapshot_page* page = nullptr);

// parse_snapshot for a page its caller has parsed already (the pull's page
// handler, which checks the session on the same value): no second parse.
// repaired: pieces of the text that are no UTF-8 were replaced, so items
// that carry one are refused. The log excerpt is the caller's
// (log_page_excerpt).
int read_snapshot_page(const nlohmann::ordered_json& root, bool repaired, const snapshot_item_fn& cb, db_env* env,
                       http_request* request, snapshot_page* page = nullptr);
// The page's log line: its size and its first SNAPSHOT_LOG_EXCERPT bytes.
void log_page_excerpt(std::string_view reply);

// Reads one item object and calls cb once (when it hands the item on).
// The callback's answer, or 0 when no call was made. tag is not used.
int get_fs_item_info2(const nlohmann::ordered_json& item, const snapshot_item_fn& cb, int origin, void* context,
                      const char* tag, int api_level);
// The same for an item that a reply handler read in the key-sorted form
// (the extra pairs then follow in key order).
int get_fs_item_info2(const nlohmann::json& item, const snapshot_item_fn& cb, int origin, void* context,
                      const char* tag, int api_level);

// get_fs_item_info2 (origin 0) for every member whose value is an object,
// up to the first non-zero answer (in *result when given). The number of
// items met.
int snapshot_object_iterator(const nlohmann::ordered_json& obj, const snapshot_item_fn& cb, void* context, int api_level,
                             int* result = nullptr);
