// file_status: the per-file metadata stream "com.rurovozudu.disk" (kept as
// the extended attribute "user.com.rurovozudu.disk"): what the engine last
// knew about a synchronised file or folder, so that it recognises the item
// at a path the files database does not know (a local move, an echo of its
// own write) and refuses a record written for another account.
//
// The stream is one binn status_record (a file format, written byte for
// byte as laid out here). Readers read at most 100,000 bytes and parse only
// the bytes read; a record whose "fs" block is not exactly 64 bytes, or that
// is cut short, counts as no record.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "binn.h"

constexpr const char FS_STREAM_NAME[] = "com.rurovozudu.disk";
constexpr uint16_t STATUS_RECORD_VI = 503;
constexpr const char STATUS_RECORD_V[] = "5.0.3";
constexpr size_t FILE_STATUS_SIZE = 64;
constexpr size_t FS_STREAM_READ_MAX = 100000;
constexpr size_t FS_ACCOUNT_MAX = 299;

// The stored "fs" block, little-endian.
struct file_status {
  uint64_t size;         // 0
  uint64_t reserved;     // 8: writers pass 0
  uint64_t original_ts;  // 16: the item's originalTimestamp, ms
  uint64_t mtime;        // 24: modification time, ms ("mt" of the readers)
  uint64_t version;      // 32
  uint64_t write_ts;     // 40: time of writing, ms
  uint16_t md5_len;      // 48: text lengths, low 16 bits
  uint16_t id_len;
  uint16_t name_len;
  uint16_t src_len;
  uint16_t cmd_params_len;
  uint16_t account_len;  // 58
  uint8_t zero[4];       // 60
};
static_assert(sizeof(file_status) == FILE_STATUS_SIZE, "file_status is a stored 64-byte block");
static_assert(offsetof(file_status, md5_len) == 48 && offsetof(file_status, zero) == 60, "stored offsets");
static_assert(std::endian::native == std::endian::little, "file_status is stored little-endian");

// Files below this size carry the MD5 of their content in the record.
constexpr uint64_t FS_MD5_LIMIT = 0x100000;

// The account text of a record: "login@host", at most 299 bytes (writers and
// the monitor's check form it the same way).
std::string fs_account_text(const char* login, const char* host);

// Builds the status_record; "md5" only for a file below 1 MiB when asked and
// when the content could be read. known_md5: the content's hash when the
// caller has it already (a body checked against its etag), else it is read.
binn_handle FS_make_binn(const char* path, uint8_t is_folder, uint64_t size, uint64_t reserved, uint64_t original_ts,
                         uint64_t mtime, uint64_t version, const char* id, const char* etag, const char* src,
                         const char* cmd_params, const char* login, const char* host, uint8_t want_md5,
                         const char* known_md5 = nullptr);
// Writes the record as the whole stream of the path. setxattr's result:
// 0, or non-zero on failure (logged with errno); a value the file system
// cannot hold is refused whole, never cut.
int FS_set_attr(const char* path, uint8_t is_folder, uint64_t size, uint64_t reserved, uint64_t original_ts,
                uint64_t mtime, uint64_t version, const char* id, const char* etag, const char* src,
                const char* cmd_params, const char* login, const char* host, uint8_t want_md5,
                const char* known_md5 = nullptr);

// The stream's bytes when they hold a record with an "fs" block; nullopt
// otherwise (no stream: silently; unreadable: "FS_get_attr: wrong_format (2)").
std::optional<std::string> FS_get_attr_binn(const char* path);
// The same for the entry `entry` of the folder open as dirfd (path names
// that entry; dirfd -1: by path).
std::optional<std::string> FS_get_attr_binn_at(int dirfd, const char* entry, const char* path);
// The record's "id" / "etag" (no version or account check); nullopt when
// there is no readable record or no such text.
std::optional<std::string> FS_get_id(const char* path);
std::optional<std::string> FS_get_etag(const char* path);
// The record's "id" and "name" in one read ("" for a text it lacks); false
// when there is no readable record.
bool FS_get_id_name(const char* path, std::string* id, std::string* name);

// Validated reading: 0 with version, mt (offset 24) and md5 (at most 32
// characters, "" when absent); 22 for a missing argument or a "vi" below 503;
// 2 for no readable record; 13 for a record of another account.
int FS_get_version_mt_hash(const char* path, const char* account, uint64_t* version, uint64_t* mt, std::string* md5);
int FS_get_version_mt_hash_size(const char* path, const char* account, uint64_t* version, uint64_t* mt,
                                std::string* md5, uint64_t* size);
// The same checks on a record already read (FS_get_attr_binn; nullopt: 2).
int FS_version_mt_hash_of(const std::optional<std::string>& record, const char* account, uint64_t* version,
                          uint64_t* mt, std::string* md5, uint64_t* size = nullptr);
