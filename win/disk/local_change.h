// local_change: the change test of a synchronised file's local side.
//
// The portal's times are whole seconds, and so are the records' times: a
// file edited within the second of its last sync, a file given an old time
// (cp -p, an unpacked archive) and a database written twice in a second
// all look unchanged to them. Every local decision (the up-sync's walk,
// the full scan, the upload's unchanged-file rule, the local delete of an
// item the portal deleted) asks this module instead, which compares what
// the file system gives exactly (nanosecond modification time, size, inode,
// change time) with what it gave when the record was taken, kept beside
// the record (db_stat_put, sdb.h). The rule is the one git uses for its
// index:
//   - a stamp that differs is a change, unless the content hash kept with
//     the record says the bytes are the same (the hash decides);
//   - a stamp that is equal is no change, unless the file is racily clean:
//     its modification time falls in the second the record was taken (or
//     later), so a write after the record may have kept the stamp. Such a
//     file is compared by content; without a hash it counts as changed.
// A file whose stamp says it still holds the bytes of another version
// than the one asked about is not unchanged. A record taken before stamps
// were kept (no row, or a row of another version the file no longer
// matches) falls back to the record's own times, with the same racy rule
// against the moment the record was built and the metadata stream's MD5 as
// the hash.
//
// Threads: any; the rows go through the files database's own locking.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/fs_ops.h"
#include "sdb.h"

struct Account;
struct file_info;

// The file's modification time falls in the second the record was taken,
// or later: a later write within that second may have kept the stamp.
bool racily_clean(uint64_t mtime_ns, uint64_t taken_ms);

// Whether the file at full (record path `path`) still holds the content
// the record side `base` vouches for: the local side after a sync, or the
// portal's side when that is what the caller asks about. False for a path
// that is no regular file (gone, a folder, a link). why (may be null)
// receives the reason for the log.
bool local_file_unchanged(const Account& account, db_env* db, const std::string& path, const std::string& full,
                          const file_info& base, std::string* why = nullptr);

// Whether the local file of a record changed since the last sync: against
// the local side when it took a version here; else against the portal's
// side when the file's record was taken for that version (an own upload
// of a new item); else, where nothing is known of what lies on the disk,
// only a time newer than the portal's is a change (an older copy waits for
// its download).
bool local_file_changed(const Account& account, db_env* db, const std::string& path, const std::string& full,
                        const file_info& R, const file_info* L, std::string* why = nullptr);

// For a file from elsewhere (pub): true only when its content hashes as
// the content kept with the record of the portal's version base.version.
bool same_as_recorded(db_env* db, const std::string& path, const std::string& full, const file_info& base);

// Takes the record of the file as holding the portal's `version`: its
// stamp now (or `stamp` when the caller read it before the content), the
// time `taken_ms` the content was read (0: now) and md5, the hash of that
// content ("" when unknown: it is computed when the file is racily clean
// or small). A caller that gives taken_ms but no stamp read the content
// before the stamp is read here: the file is not hashed now (a write in
// between would be taken for that content); without md5 a racily clean
// file then counts as changed.
void local_stat_take(db_env* db, const std::string& path, const std::string& full, uint64_t version,
                     const zv::file_stamp* stamp = nullptr, std::string md5 = std::string(), uint64_t taken_ms = 0);

// The hex MD5 of an open file's whole content; the file is left at its
// start. False when it cannot be read.
bool md5_open_file(FILE* f, std::string* hex);

// The nearest symbolic link among full and the folders between root and it
// (root itself not counted: the synchronised folder may be a link), or ""
// when none. Nothing below root is ever reached through one.
std::string link_on_the_way(const std::string& root, const std::string& full);

// A folder itself, not a link to one.
bool is_real_folder(const std::string& full);

// After the down-sync placed the portal's `version` at the path, or found
// it there already (by the record's times, size and etag): the record is
// taken, unless one of that version is kept already and the file no longer
// matches it (an edit within the second the down-sync cannot see: the
// up-sync's change test must still find it).
void local_stat_confirm(const Account& account, db_env* db, const std::string& path, const std::string& full,
                        uint64_t version, std::string md5 = std::string(), uint64_t taken_ms = 0);

// Files below this size get their hash with every record (a later touch
// that keeps the bytes is then no change); larger ones only when racy.
constexpr uint64_t LOCAL_HASH_ALWAYS_BELOW = 0x100000;
