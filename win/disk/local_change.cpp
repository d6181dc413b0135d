/*
 * Tells whether a local file still holds the content of a given version, by comparing its present
 * stamp with the row kept in the files database and reading the bytes only where the stamp cannot
 * decide. local_stat_take writes those rows; local_file_unchanged judges by them and renews a row
 * when the bytes prove equal under a new or doubtful stamp. local_file_changed first picks the
 * side to compare with, and local_stat_confirm keeps an existing row from being overwritten by an
 * edited file's stamp. Where no usable row exists, the record's times and the metadata stream
 * decide.
 */
#include "local_change.h"

#include "account.h"
#include "file_info_db.h"
#include "file_status.h"
#include "log_line.h"
#include "md5.h"

namespace {

using ull = unsigned long long;

constexpr uint64_t kNsPerSec = 1000000000ULL;

void say(std::string* why, const char* text) {
  if (why) *why = text;
}

// The file's content against a kept hash; an empty hash proves nothing.
bool same_content(const std::string& full, const std::string& md5) {
  if (md5.empty()) return false;
  std::string now;
  // A file that cannot be hashed counts as different, so a read failure is not taken for a match.
  return md5_file(full, now) == 0 && now == md5;
}

}  // namespace

bool md5_open_file(FILE* f, std::string* hex) {
  if (f == nullptr || fseeko(f, 0, SEEK_SET) != 0) return false;
  zv::MD5_CTX ctx;
  zv::MD5_Init(&ctx);
  std::string buf(1 << 16, '\0');
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) zv::MD5_Update(&ctx, buf.data(), n);
  // fread returns 0 both at the end and on an error, so the flag is read here, before clearerr
  // wipes it. The caller's hex is written only when the whole file was read and the rewind worked.
  const bool ok = !ferror(f);
  clearerr(f);
  uint8_t digest[16];
  zv::MD5_Final(digest, &ctx);
  if (fseeko(f, 0, SEEK_SET) != 0 || !ok) return false;
  *hex = md5_hex_digest(digest);
  return true;
}

// Tries full itself first and then each folder above it. With root "/s" and full "/s/a/b" it looks
// at "/s/a/b" and "/s/a", then stops at root's length. A level whose stamp cannot be read is
// passed over, so the folders of a missing file are still checked. Root is expected without a
// trailing slash.
std::string link_on_the_way(const std::string& root, const std::string& full) {
  // The test for the slash keeps "/s2/x" from passing as a path below "/s".
  if (root.empty() || full.size() <= root.size() + 1 || full.compare(0, root.size(), root) != 0 ||
      full[root.size()] != '/')
    return std::string();
  for (size_t end = full.size(); end > root.size(); end = full.rfind('/', end - 1)) {
    const std::string level = full.substr(0, end);
    zv::file_stamp st;
    if (zv::read_stamp(level.c_str(), &st) == 0 && st.kind == zv::file_stamp::link) return level;
  }
  return std::string();
}

bool is_real_folder(const std::string& full) {
  zv::file_stamp st;
  return zv::read_stamp(full.c_str(), &st) == 0 && st.kind == zv::file_stamp::folder;
}

// The stamps as a whole are not compared, since another file has its own inode and times. Version
// and size come first and spare the hash when they already differ.
bool same_as_recorded(db_env* db, const std::string& path, const std::string& full, const file_info& base) {
  const std::optional<local_stat_row> row = db_stat_get(db, path);
  return row && row->version == base.version && row->stamp.size == base.size && same_content(full, row->md5);
}

// Both sides are cut to whole seconds: a file modified at 12.9 s and recorded at 12.1 s is racy
// (12 >= 12), one modified at 11.9 s is not.
bool racily_clean(uint64_t mtime_ns, uint64_t taken_ms) { return mtime_ns / kNsPerSec >= taken_ms / 1000; }

void local_stat_take(db_env* db, const std::string& path, const std::string& full, uint64_t version,
                     const zv::file_stamp* stamp, std::string md5, uint64_t taken_ms) {
  if (db == nullptr) return;
  local_stat_row row;
  // Set before the stamp is read here. An earlier time can only make more files count as racy,
  // which costs a hash but hides no write.
  row.taken_ms = taken_ms ? taken_ms : now_ms();
  if (stamp) {
    row.stamp = *stamp;
  } else if (zv::read_stamp(full.c_str(), &row.stamp) != 0) {
    // A row left behind would go on describing a file that is no longer there.
    db_stat_del(db, path);
    return;
  }
  if (row.stamp.kind != zv::file_stamp::file) {
    // Only files are compared by their stamp.
    db_stat_del(db, path);
    return;
  }
  const bool content_read_before = stamp == nullptr && taken_ms != 0;
  if (md5.empty() && !content_read_before &&
      (row.stamp.size < LOCAL_HASH_ALWAYS_BELOW || racily_clean(row.stamp.mtime_ns, row.taken_ms))) {
    zv::file_stamp again;
    // Hashed only while the stamp still says the content is the one taken.
    if (md5_file(full, md5) != 0 || zv::read_stamp(full.c_str(), &again) != 0 || again != row.stamp) md5.clear();
  }
  row.version = version;
  // May be empty. Such a row still vouches for the file while the stamp is equal and not racy; as
  // soon as content has to decide, same_content refuses it.
  row.md5 = std::move(md5);
  if (const int rc = db_stat_put(db, path, row); rc != 0) LOG_ERROR("Stamp of (%s) not kept, err=%i", path.c_str(), rc);
}

bool local_file_changed(const Account& a, db_env* db, const std::string& path, const std::string& full,
                        const file_info& R, const file_info* L, std::string* why) {
  // The local side counts only if it took a version and is neither deleted nor renamed; otherwise
  // it does not describe the file at this path.
  if (L && L->version != 0 && !L->is_deleted && !L->is_renamed) return !local_file_unchanged(a, db, path, full, *L, why);
  const std::optional<local_stat_row> row = db_stat_get(db, path);
  if (row && row->version == R.version && row->stamp.kind == zv::file_stamp::file)
    return !local_file_unchanged(a, db, path, full, R, why);
  say(why, "times");
  zv::file_stamp now;
  // The modification time is cut to its second before the comparison: 5.9 s becomes 5000 ms and is
  // not newer than an original_ts of 5000. A missing file is reported as not changed.
  return zv::read_stamp(full.c_str(), &now) == 0 && now.mtime_ns / kNsPerSec * 1000 > R.original_ts;
}

void local_stat_confirm(const Account& a, db_env* db, const std::string& path, const std::string& full,
                        uint64_t version, std::string md5, uint64_t taken_ms) {
  const std::optional<local_stat_row> row = db_stat_get(db, path);
  if (row && row->version == version && row->stamp.kind == zv::file_stamp::file) {
    // Version and size are enough here: with a row of the same version, local_file_unchanged
    // decides by the row and does not come to the record's times. The md5 and taken_ms passed in
    // are not used on this path.
    file_info base{};
    base.version = version;
    base.size = row->stamp.size;
    std::string why;
    // Taken anew when it still holds those bytes.
    if (!local_file_unchanged(a, db, path, full, base, &why))
      LOG_TRACE("Kept the record of (%s): changed since (%s)", path.c_str(), why.c_str());
    return;
  }
  local_stat_take(db, path, full, version, nullptr, std::move(md5), taken_ms);
}

bool local_file_unchanged(const Account& a, db_env* db, const std::string& path, const std::string& full,
                          const file_info& base, std::string* why) {
  zv::file_stamp now;
  if (zv::read_stamp(full.c_str(), &now) != 0 || now.kind != zv::file_stamp::file) {
    say(why, "no file");
    return false;
  }
  const std::optional<local_stat_row> row = db_stat_get(db, path);
  // Only an equal stamp that is not racy proves this. In the other cases a row of another version
  // says nothing about the file, and the record's own times are tried below.
  if (row && row->version != base.version && row->stamp.kind == zv::file_stamp::file && now == row->stamp &&
      !racily_clean(now.mtime_ns, row->taken_ms)) {
    // Provably still the bytes of another version.
    say(why, "holds another version");
    return false;
  }
  if (row && row->version == base.version && row->stamp.kind == zv::file_stamp::file) {
    if (now == row->stamp) {
      // Modified at 12.9 s and recorded at 13.0 s, the file is accepted without being read;
      // recorded at 12.95 s, it must be hashed.
      if (!racily_clean(now.mtime_ns, row->taken_ms)) {
        say(why, "stamp");
        return true;
      }
      if (!same_content(full, row->md5)) {
        say(why, row->md5.empty() ? "racily clean, no hash" : "racily clean, content differs");
        return false;
      }
    } else if (now.size != row->stamp.size || !same_content(full, row->md5)) {
      say(why, "stamp differs");
      return false;
    }
    // The same bytes: the record is taken again, so that a file no longer
    // within its second is not hashed again.
    LOG_TRACE("Same content, new stamp (%s) m:%llu->%llu", path.c_str(), ull(row->stamp.mtime_ns),
              ull(now.mtime_ns));
    // Stores the stamp read before the hash, as a fresh one could already belong to later bytes.
    // The known hash goes along, so the file is not read again.
    local_stat_take(db, path, full, row->version, &now, row->md5);
    say(why, "hash");
    return true;
  }

  // A record taken before stamps were kept: its own times, whole seconds.
  const uint64_t mt_ms = now.mtime_ns / kNsPerSec * 1000;
  if (now.size != base.size) {
    say(why, "size");
    return false;
  }
  const bool newer = mt_ms > base.original_ts;
  // With original_ts 12000, a file modified at 12.9 s is not newer. A record_ts of 13000 then
  // settles it as unchanged, while 12400 is within the same second and needs the stream's hash.
  if (!newer && !racily_clean(now.mtime_ns, base.record_ts)) {
    say(why, "times");
    return true;
  }
  // Only the stream's hash of the same version and size can tell.
  const std::string owner = fs_account_text(a.login.c_str(), a.host.c_str());
  uint64_t version = 0, mt = 0, size = 0;
  std::string md5;
  // The stream counts only if it speaks of the same version and size. A file that was merely
  // touched, and so looks newer, still passes when its bytes match.
  if (FS_get_version_mt_hash_size(full.c_str(), owner.c_str(), &version, &mt, &md5, &size) != 0 ||
      version != base.version || size != base.size || !same_content(full, md5)) {
    say(why, newer ? "newer" : "racily clean");
    return false;
  }
  say(why, "stream hash");
  return true;
}
