// merge_folders: moving one local folder tree into another that already
// exists (a rename whose target folder is in the way). Used by the
// down-sync, the up-sync and the drive's cache.
//
// Invariants:
// - No file of either tree is lost: a target file is replaced only after
//   its own version went to the trash (identical content excepted), and a
//   source file older than its counterpart goes to the trash instead of
//   replacing it. Nothing here deletes a file permanently. With the
//   account given, the rule of local_guard decides: a file whose bytes the
//   portal may lack is kept beside the target as a copy (its name carries
//   the user's, as a backup's does) instead of going to the trash.
// - No file open in a program is moved, replaced or trashed: it stays in
//   the source tree, and the merge reports that it could not move it.
// - The source tree is removed only when everything in it was moved, and
//   then only its emptied folders: a file that appeared meanwhile stays.
// - A merge that could not move everything reports failure; what could not
//   be moved stays in the source tree.
//
// State lives in the call's merge_context; any thread may call it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct Account;

// Folders are merged without looking at their contents' records.
struct merge_context {
  std::string source;  // source folder (no trailing "/")
  std::string target;  // target folder (no trailing "/")
  size_t source_len = 0;
  size_t target_len = 0;
  int32_t dir_failures = 0;
  int32_t file_failures = 0;
  const Account* account = nullptr;  // the rule's proof; without it, kept bytes go to the trash
};

// The result of a merge in which something stayed behind (directory not
// empty).
constexpr int MERGE_INCOMPLETE = 145;

// 0 when everything was moved (the source tree is gone); MERGE_INCOMPLETE
// when some item could not be moved (the source keeps it); the Win32 error
// when the source could not be listed.
int merge_folders(const std::string& source, const std::string& target, const Account* account = nullptr);

// The walk's callbacks: one source file, one source folder (after its
// contents).
void mf_add_file(const std::string& path, merge_context* ctx);
void mf_add_dir(const std::string& path, merge_context* ctx);
