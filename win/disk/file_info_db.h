// file_info_db: item records, the stored state of one drive object.
//
// A files row's binn column holds an item_state: a binn object with the
// blobs "local" (the object as last seen or placed on disk) and "remote" (as
// the portal last reported it), each a serialised item_record. An
// item_record is a binn object of texts, the fixed 200-byte file_info block
// "fi", "v" = "5.0.4" and "vi" = 504. The bytes are a file format (the shell
// extension reads the same rows): they are written exactly as laid out
// below, and read only within the bytes given: a record of another layout
// version, or whose "fi" is not exactly 200 bytes, is unreadable.
//
// Values handed out here are copies owned by the caller.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "binn.h"
#include "sdb.h"

constexpr uint16_t ITEM_RECORD_VI = 504;
constexpr const char ITEM_RECORD_V[] = "5.0.4";
constexpr size_t FILE_INFO_SIZE = 200;

// The stored block, little-endian, in its stored layout.
struct file_info {
  uint64_t size;           // 0
  uint64_t reserved0;      // 8: always 0
  uint64_t original_ts;    // 16: ms; at most 1000 = a marker of the record updates
  uint64_t second_ts;      // 24: original_ts at build time
  uint64_t deleted_ts;     // 32: version at which the part was marked deleted
  uint64_t renamed_ts;     // 40: version of the record at the new name
  uint64_t locked_ts;      // 48: lock creation time (0 = not locked)
  uint64_t version;        // 56
  uint64_t record_ts;      // 64: time the block was built or last marked
  uint64_t revision;       // 72
  uint32_t is_local_part;  // 80
  uint8_t is_dir;          // 84
  uint8_t is_shared;       // 85
  uint8_t is_symlink;      // 86
  uint8_t is_deleted;      // 87
  uint8_t is_renamed;      // 88
  uint8_t reserved1;       // 89
  char permissions[5];     // 90: at most five letters, zero-padded
  char reserved2;          // 95: keeps a five-letter value terminated
  uint32_t created_by;     // 96
  uint32_t modified_by;    // 100
  uint32_t deleted_by;     // 104
  uint32_t renamed_by;     // 108
  uint32_t locked_by;      // 112
  uint8_t can_unlock;      // 116
  uint8_t reserved3[49];   // 117
  int16_t name_len;        // 166: low 16 bits of each text's byte length
  int16_t id_len;
  int16_t reserved4;
  int16_t cmd_params_len;
  int16_t etag_len;
  int16_t storage_id_len;
  int16_t parent_id_len;
  int16_t extra_id_len;
  int16_t extra_iblock_id_len;
  int16_t extra_section_id_len;
  int16_t extra_link_section_id_len;
  int16_t extra_root_section_id_len;
  int16_t extra_name_len;
  int16_t renamed_to_len;  // 192
  uint8_t reserved5[6];    // 194
};
static_assert(sizeof(file_info) == FILE_INFO_SIZE, "file_info is a stored 200-byte block");
static_assert(offsetof(file_info, is_local_part) == 80 && offsetof(file_info, permissions) == 90 &&
                  offsetof(file_info, created_by) == 96 && offsetof(file_info, can_unlock) == 116 &&
                  offsetof(file_info, name_len) == 166 && offsetof(file_info, renamed_to_len) == 192,
              "file_info offsets are stored bytes");
static_assert(std::endian::native == std::endian::little, "file_info is stored little-endian");

// The permission letters as a text (up to five bytes).
std::string fi_permissions(const file_info& fi);
// Whether the permission letters hold the marker ("NF", "AD", "ERR", ...).
bool fi_has_marker(const file_info& fi, const char* marker);
// Replaces them (at most five bytes kept); null leaves them as they are.
void fi_set_permissions(file_info& fi, const char* permissions);

// The twelve texts of an item_record; a missing key reads as "".
struct item_strings {
  std::string id, cmd_params, etag, storageId, parentId, extra_id, extra_iblockId, extra_sectionId, extra_linkSectionId,
      extra_rootSectionId, extra_name, renamed_to;
};

// An item_state split into its parts (copies). A part that is missing or
// unreadable has no file_info.
struct item_parts {
  std::optional<std::string> local_blob, remote_blob;
  std::optional<file_info> local_info, remote_info;
};

// Builds an item_record. Texts may be null or empty (then no key is written
// and the length is 0); permissions keeps at most five bytes. record_ts is
// the current time, second_ts = original_ts. Null when memory runs out.
binn_handle FI_Create(uint64_t version, uint64_t original_ts, uint64_t size, uint8_t is_dir, uint8_t is_symlink,
                      uint8_t is_shared, uint8_t is_deleted, uint8_t is_renamed, const char* permissions,
                      uint32_t created_by, uint32_t modified_by, uint32_t deleted_by, uint64_t deleted_ts,
                      uint32_t renamed_by, uint64_t renamed_ts, uint32_t locked_by, uint64_t locked_ts,
                      uint8_t can_unlock, uint64_t revision, const char* name, const char* id, const char* etag,
                      const char* renamed_to, const char* storageId, const char* parentId, const char* extra_id,
                      const char* extra_iblockId, const char* extra_sectionId, const char* extra_linkSectionId,
                      const char* extra_rootSectionId, const char* extra_name, const char* cmd_params,
                      uint32_t is_local_part);

// FI_Create with every value of a file_info (is_local_part included; its
// record_ts, second_ts and text lengths are set anew) and the texts given
// (name may be null), serialised; nullopt when memory runs out.
std::optional<std::string> FI_CreateFrom(const file_info& fi, const item_strings& strings, const char* name);

// A new item_state holding the parts given ("remote" first); a null part
// is left out.
std::string FI_MakeState(const std::string* remote_blob, const std::string* local_blob);

// The file_info of a serialised item_record; nullopt (with an ERROR line)
// for another layout version or a damaged "fi".
std::optional<file_info> FI_Fetch(std::string_view record);
// Overwrites the "fi" block of a serialised record in place (the record
// updates mark copies this way). False when the record has no readable fi.
bool FI_Store(std::string& record, const file_info& fi);

// Fills what it finds; parts not found are left as they were. Returns 0.
int FI_Split(std::string_view state, item_parts* parts);

// The row's item_state split into parts, without a log line for a missing
// row. nullopt when there is no row or the read failed; *err: 0 or SQLite's
// error.
std::optional<std::string> FI_Read(db_env* db, const std::string& path, item_parts* parts, int* err);

// The row's item_state (nullopt: no row, logged "no value for (%s)
// (src=%s)", or a database error, logged "db_get (%s) error=%i (src=%s)").
// parts is reset and filled from the state.
std::optional<std::string> FI_Find2(db_env* db, const std::string& path, item_parts* parts, const char* src);
std::optional<std::string> FI_Find2_ro(db_env* db, const std::string& path, item_parts* parts, const char* src);
// Found without regard to letter case; exclude_exact skips the row of
// exactly this path (to find a twin that differs in case).
std::optional<std::string> FI_Find2_ci(db_env* db, const std::string& path, item_parts* parts, const char* src,
                                       bool exclude_exact);

// The record's texts. Returns 0.
int FI_GetStrings(std::string_view record, item_strings* strings);
// One text of the record ("" when absent): for a caller that needs only
// that one.
std::string FI_GetString(std::string_view record, const char* key);

// Calls cb for every path linked to the id (the callback's answer does not
// stop the walk). Returns the ids rows visited; a null id logs "ID is null"
// and gives 0.
using name_of_id_fn =
    std::function<int(db_env* db, int kind, uint64_t index, std::string_view id, std::string_view path)>;
uint64_t for_each_name_of_id(db_env* db, const char* id, const name_of_id_fn& cb);

// Calls cb for every files row whose path begins with path_prefix (byte for
// byte, in path order; an empty prefix is refused) and whose parts are both
// readable. Returns the rows visited.
using snapshot_item_walk_fn = std::function<int(db_env* db, int kind, uint64_t index, std::string_view state,
                                                std::string_view path, const item_parts& parts)>;
uint64_t for_each_snapshot_db_item(db_env* db, std::string_view path_prefix, const snapshot_item_walk_fn& cb);

// The path of the live record (local part neither deleted nor renamed) met
// last among the ids that end with part (ASCII case-insensitive); "" when
// none or when part is empty.
std::string find_path_by_id_part(db_env* db, const char* part);

// --- preparation and check of the files database ---------------------------
//
// db_prepare runs once per process start, before any task opens the
// database: it checks the database (moving a damaged one aside), opens it
// as the process's db_env and, once per record layout ("/.upgrade8" missing)
// or when the setting "reset" contains "true", empties both tables and the
// local event queue and sets the saved snapshot version back to 0. The
// marker is written, and "reset" set to "false", only after a reset that
// succeeded: a failed one is tried again at the next start.

// The open db_env, or null with *err 2 (open failed) or 5 (open again after
// the reset failed).
db_env* db_prepare(Account& account, int* err);

// Problems found in the database at path ("<account dir>/files.mdb"): a
// file that is not a database or whose structure SQLite reports damaged
// (PRAGMA quick_check), and rows whose item_state or parts do not decode.
// Closes the current db_env first and leaves none open.
int db_check(const std::string& path);

// Moves a damaged database aside ("<file>.corrupted", replacing an earlier
// one) or, when that fails, empties it; then saves snapshot version 0 so that
// the next pull fetches the whole drive. The number of failed steps.
int backup_corrupted_db(const std::string& path, Account& account);
