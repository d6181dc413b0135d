/*
 * Builds the metadata record that is kept with a synchronised file or folder as an extended
 * attribute, stores it, and reads it back with checks. For writing, FS_set_attr lets FS_make_binn
 * gather the texts and the fixed 64-byte block, then hands the finished bytes over in one call.
 * For reading, the path-based getters go through FS_get_attr_binn_at, which drops a record without
 * a proper block before a key is looked up in it. The getters for id, etag and name stop there;
 * FS_version_mt_hash_of also compares the format number and the account before it gives out
 * values.
 */
#include "file_status.h"

#include <cerrno>
#include <cstring>

#include "file_win_links.h"
#include "log_line.h"
#include "md5.h"

namespace {

// Only the stored length wraps, not the text under its own key: a text of 65,536 bytes is recorded
// as length 0, one of 65,537 as 1.
uint16_t low16(size_t n) { return static_cast<uint16_t>(n & 0xFFFF); }

// The "fs" block of a record, when it is exactly 64 bytes.
std::optional<file_status> status_block(const std::string& record) {
  const void* p = nullptr;
  int size = 0;
  if (!binn_object_get(record.data(), record.size(), "fs", BINN_BLOB, &p, &size) ||
      size != static_cast<int>(FILE_STATUS_SIZE))
    return std::nullopt;
  file_status fs;
  // Copied rather than cast, because a blob inside a byte string need not be aligned for the
  // 64-bit fields.
  std::memcpy(&fs, p, FILE_STATUS_SIZE);
  return fs;
}

std::optional<std::string> record_text(const char* path, const char* key) {
  auto record = FS_get_attr_binn(path);
  if (!record) return std::nullopt;
  const char* text = binn_object_str(record->data(), record->size(), key);
  // The text is copied out before the local record is destroyed. A missing record and a missing
  // key look the same to the caller.
  return text ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace

std::string fs_account_text(const char* login, const char* host) {
  std::string text = std::string(login ? login : "") + "@" + (host ? host : "");
  // Login of 250 bytes and host of 60 make 311 with the "@"; the last 12 bytes are dropped.
  // FS_version_mt_hash_of compares the whole text, so a check must use the text cut here.
  if (text.size() > FS_ACCOUNT_MAX) text.resize(FS_ACCOUNT_MAX);
  return text;
}

binn_handle FS_make_binn(const char* path, uint8_t is_folder, uint64_t size, uint64_t reserved, uint64_t original_ts,
                         uint64_t mtime, uint64_t version, const char* id, const char* etag, const char* src,
                         const char* cmd_params, const char* login, const char* host, uint8_t want_md5,
                         const char* known_md5) {
  binn_handle obj(binn_object());
  if (!obj) return nullptr;
  file_status fs;
  // Lengths of texts that are left out, and the tail bytes, must be stored as 0.
  std::memset(&fs, 0, sizeof fs);
  fs.size = size;
  fs.reserved = reserved;
  fs.original_ts = original_ts;
  fs.mtime = mtime;
  fs.version = version;
  fs.write_ts = now_ms();
  const char* name = path ? path : "";
  bool ok = true;
  // The first failed insertion clears ok and later ones are skipped, so one test at the end covers
  // them all.
  auto add = [&](const char* key, const char* text, uint16_t* len) {
    if (ok && !binn_object_set(obj.get(), key, BINN_STRING, text, static_cast<int>(std::strlen(text)))) ok = false;
    if (len) *len = low16(std::strlen(text));
  };
  // The caller's size decides, not the file on disk: 1,048,575 qualifies, 1,048,576 does not.
  if (size < FS_MD5_LIMIT && !is_folder && want_md5 && path) {
    std::string hex;
    if (known_md5 && *known_md5) hex = known_md5;
    // A file that cannot be hashed still gets its record, just without "md5" and with md5_len 0.
    if (!hex.empty() || md5_file(path, hex) == 0) add("md5", hex.c_str(), &fs.md5_len);
  }
  if (id && *id) add("id", id, &fs.id_len);
  if (etag && *etag) add("etag", etag, nullptr);
  if (src && *src) add("src", src, &fs.src_len);
  add("name", name, &fs.name_len);
  if (cmd_params) add("cmd_params", cmd_params, &fs.cmd_params_len);
  const std::string account = fs_account_text(login, host);
  add("account", account.c_str(), &fs.account_len);
  const uint16_t vi = STATUS_RECORD_VI;
  // The block goes in after the texts because each add fills in one of its length fields.
  if (!ok || !binn_object_set(obj.get(), "fs", BINN_BLOB, &fs, static_cast<int>(sizeof fs)) ||
      !binn_object_set(obj.get(), "v", BINN_STRING, STATUS_RECORD_V, 0) ||
      !binn_object_set(obj.get(), "vi", BINN_UINT16, &vi, 0))
    return nullptr;
  return obj;
}

int FS_set_attr(const char* path, uint8_t is_folder, uint64_t size, uint64_t reserved, uint64_t original_ts,
                uint64_t mtime, uint64_t version, const char* id, const char* etag, const char* src,
                const char* cmd_params, const char* login, const char* host, uint8_t want_md5,
                const char* known_md5) {
  binn_handle record = FS_make_binn(path, is_folder, size, reserved, original_ts, mtime, version, id, etag, src,
                                    cmd_params, login, host, want_md5, known_md5);
  // Nothing has been written at this point, so an earlier record of the path stays in place.
  if (!record) return -1;
  const int rc = setxattr(path, FS_STREAM_NAME, binn_bytes(record.get()));
  // Saved before logging, which may change errno.
  const int err = errno;
  if (rc == 0)
    LOG_TRACE("%s, %i (%s)", path ? path : "", rc, src ? src : "");
  else
    LOG_ERROR("%s, %i, ERR=%i (%s)", path ? path : "", rc, err, src ? src : "");
  return rc;
}

std::optional<std::string> FS_get_attr_binn(const char* path) { return FS_get_attr_binn_at(-1, nullptr, path); }

std::optional<std::string> FS_get_attr_binn_at(int dirfd, const char* entry, const char* path) {
  if (path == nullptr) return std::nullopt;
  std::string bytes;
  if (getxattr_at(dirfd, entry, path, FS_STREAM_NAME, &bytes, FS_STREAM_READ_MAX) < 0) {
    const int err = errno;
    // No such entry and no such attribute are ordinary answers and stay out of the log.
    if (err != ENOENT && err != ENODATA) LOG_ERROR("FS_get_attr_binn: xattr3 err=%i, %s", err, path);
    return std::nullopt;
  }
  if (!status_block(bytes)) {
    LOG_ERROR("FS_get_attr: wrong_format (2)");
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> FS_get_id(const char* path) { return record_text(path, "id"); }
std::optional<std::string> FS_get_etag(const char* path) { return record_text(path, "etag"); }

bool FS_get_id_name(const char* path, std::string* id, std::string* name) {
  const std::optional<std::string> record = FS_get_attr_binn(path);
  if (!record) return false;
  // The strings are assigned only for texts found; pass them in empty to recognise a missing one.
  if (const char* v = binn_object_str(record->data(), record->size(), "id")) *id = v;
  if (const char* v = binn_object_str(record->data(), record->size(), "name")) *name = v;
  return true;
}

int FS_get_version_mt_hash_size(const char* path, const char* account, uint64_t* version, uint64_t* mt,
                                std::string* md5, uint64_t* size) {
  if (!path || !account || !version || !mt || !md5) return 22;
  return FS_version_mt_hash_of(FS_get_attr_binn(path), account, version, mt, md5, size);
}

int FS_version_mt_hash_of(const std::optional<std::string>& record, const char* account, uint64_t* version,
                          uint64_t* mt, std::string* md5, uint64_t* size) {
  if (!account || !version || !mt || !md5) return 22;
  *version = 0;
  *mt = 0;
  // Results are reset before the checks, so a refused record leaves zeros and an empty hash; size
  // is written on success only.
  md5->clear();
  if (!record) return 2;
  auto fs = status_block(*record);
  if (!fs) return 2;
  // Starting from 0 makes a record without "vi" fail like an old one: 502 is refused, 503 and
  // above pass.
  uint16_t vi = 0;
  binn_object_get(record->data(), record->size(), "vi", BINN_UINT16, &vi, nullptr);
  if (vi < STATUS_RECORD_VI) {
    LOG_ERROR("Xattr incompatible version %i", static_cast<int>(vi));
    return 22;
  }
  const char* found = binn_object_str(record->data(), record->size(), "account");
  // A record without an account counts as a mismatch too.
  if (found == nullptr || std::strcmp(found, account) != 0) {
    LOG_ERROR("Xattr data account mismatch (%s,%s)", account, found ? found : "");
    return 13;
  }
  if (const char* hex = binn_object_str(record->data(), record->size(), "md5")) *md5 = std::string(hex).substr(0, 32);
  *version = fs->version;
  *mt = fs->mtime;
  if (size) *size = fs->size;
  return 0;
}

int FS_get_version_mt_hash(const char* path, const char* account, uint64_t* version, uint64_t* mt, std::string* md5) {
  return FS_get_version_mt_hash_size(path, account, version, mt, md5, nullptr);
}
