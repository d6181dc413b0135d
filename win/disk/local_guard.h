// local_guard: the one rule before a road replaces, deletes, renames or
// trashes a local file on the portal's behalf: placing a download, the
// local side of a portal delete or rename, folder merges, conflict copies
// (and, through guard_target::known, the drive's cache operations).
//
// Invariants
// - Bytes leave a path only when they are proven on the portal or are kept
//   first. Proven: their MD5 equals a portal content the road holds (a
//   complete download), or the file's metadata stream shows them as the
//   bytes the engine last synced (size and hash, or time where the stream
//   has no hash; without a stream the versions database knows the file's
//   time). Kept: a backup or conflict copy beside it, or the trash with a
//   notice. GUARD_KEEP leaves the choice to the road: keep them first, or
//   leave the file where it is.
// - Nothing is done under a writer. The rule takes a write lease on the
//   file (platform/file_lease.h) and the road acts while the guard holds
//   it: nobody has the file open then, and nobody opens it before the
//   guard lets go. A file held open elsewhere (by another program or
//   another task of this one) answers GUARD_WAIT; the road then changes
//   nothing, says why (guard_report_wait) and the item comes up again on a
//   later pass.
// - While a guard holds a file, nothing in this process opens it by its
//   path (the open would wait for the lease's break, up to the kernel's
//   lease-break time): the rule reads it through the lease's descriptor,
//   and a road lets go (release) as soon as it has acted, before it
//   refreshes times, streams or records of the file.
// - The rule itself never changes a file or a record.
//
// Any thread may call it; a guard belongs to its caller's stack.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_lease.h"

struct Account;

enum guard_answer {
  GUARD_GO = 0,  // proven on the portal: act now, while the guard holds the file
  GUARD_KEEP,    // the portal may lack these bytes: keep them first, or leave them; the file is held
  GUARD_WAIT,    // open elsewhere: change nothing now, try again on a later pass
  GUARD_GONE,    // nothing at the path
  GUARD_FAIL,    // not a regular file, or it cannot be read (error in local_guard::error)
};

// What a road knows of the bytes before the rule looks at them. A road
// that keeps its own state of unsent bytes (the drive's cached copies) says
// so; the rule then only takes the lease.
enum guard_known {
  GUARD_LOOK = 0,     // the rule proves it (MD5, metadata stream, versions database)
  GUARD_ON_PORTAL,    // the road knows these bytes are on the portal
  GUARD_UNSENT,       // the road knows the portal lacks them
};

struct guard_target {
  std::string full_path;                // the local file
  std::string rel_path;                 // its record path ("/"-prefixed)
  std::string id;                       // the record's id, "" when unknown
  std::vector<std::string> portal_md5;  // MD5s of portal contents the road holds
  guard_known known = GUARD_LOOK;
};

struct local_guard {
  guard_answer answer = GUARD_FAIL;
  std::string md5;     // the file's MD5 when the rule computed it, else ""
  std::string holder;  // GUARD_WAIT: the program holding the file, when it can be named
  int error = 0;       // GUARD_FAIL: the errno
  zv::FileLease lease;  // held for GO and KEEP until release() or the guard's end

  // The path still names the file the rule looked at.
  bool still_at(const std::string& path) const { return lease.still_at(path); }
  void release() { lease.release(); }
};

// Looks at the file for one road (named in the log) and holds it on GO and
// KEEP. The answer is also in g->answer.
guard_answer guard_local_file(const Account& account, const guard_target& target, const char* road,
                              local_guard* g);

// A whole folder before it goes (to the trash, or merged away): GUARD_GO
// when every file below is proven and none is open; GUARD_KEEP when some
// file holds bytes the portal may lack; GUARD_WAIT when some file is open
// elsewhere; GUARD_FAIL when the folder cannot be listed. *first names the
// first file that decided. Our own partial downloads and links do not
// count. No lease stays held: a file opened after the look goes with the
// folder to wherever the folder goes.
guard_answer guard_local_tree(const Account& account, const std::string& rel_path, const std::string& folder,
                              const char* road, std::string* first);

// Whether the file still holds the bytes the engine synced (the stream or
// versions-database half of the proof): its size is the one its metadata
// stream records and, where the stream holds a hash, its content has that
// hash (md5, when given, is the file's hash already computed); a stream
// without a hash needs the file's time. Without a stream, the versions
// database knows the file's time. *has_stream tells which rule decided.
bool local_copy_synced(const Account& account, const std::string& rel_path, const std::string& local_path,
                       const char* id, const std::string& md5, bool* has_stream);

// A road that waits for a writer says so: a log line, the desktop
// application's "local_access_denied" notice naming the program (at most
// once an hour per path), and pending work so that the down-sync comes
// back soon.
void guard_report_wait(const Account& account, char kind, const std::string& rel_path, const std::string& full_path,
                       const local_guard& g, uint64_t version);

// The Win32-style error of a road that waits for a writer: a sharing
// violation, as Windows answers a rename of a file open elsewhere.
constexpr int GUARD_SHARING_VIOLATION = 32;
