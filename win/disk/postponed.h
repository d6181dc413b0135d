// Postponed operations: local renames the down-sync could not carry out
// (the item is held by another program, or the target is in the way).
//
// One process-wide map, ordered by key, from a record path ("/"-prefixed,
// relative to the synchronised folder) to the JSON text of the error notice
// sent for it; one mutex guards every access, and the log lines are written
// while it is held. Until its entry is removed the down-sync and the
// up-sync leave the path and everything below it alone. An entry blocks a
// path when it is the path itself or one of its ancestor folders (a
// path-prefix match ending at a "/"): "/a/b" blocks "/a/b" and "/a/b/c",
// never "/a/bc" nor "/z/a/b/c". Not kept across runs.
//
// pending_count: items met during the last pair of down-sync passes that
// must be looked at again soon; raised here for every blocking match, by the
// down-sync, and reset by it at each counting pass.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

using postponed_op = std::string;

inline std::atomic<uint64_t> pending_count{0};

// Entries that block the path: 1 when the path itself has one (its folders
// are not looked at then), else one per ancestor folder with an entry.
// Each match is logged and raises pending_count.
size_t postponed_ops_count(const std::string& path);
// Entries of folders above the path, logged and counted the same way.
size_t postponed_parent_ops_count(const std::string& path);
// Inserts the entry, or replaces the one of the same path.
void postponed_op_add(const std::string& path, postponed_op op);
// Erases the entry of exactly this path: 1, or 0 when there was none.
size_t postponed_op_remove(const std::string& path);
// Number of entries.
size_t postponed_op_count();
