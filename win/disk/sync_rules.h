// sync_rules: which way one record of the files database has to travel.
//
// R and L are the remote and local file_info of a record. The record rules
// (upload_required, the record form of download_required, delete_required)
// read nothing but the two blocks and the clock, so the database page of
// the local web server may call them from any thread. The context form of
// download_required also looks at the disk, the metadata stream and the
// local event queue, and marks an echoed upload synced.
//
// The permissions text of a block doubles as a marker the transfer code
// writes when it marks a record synced: "R" read-only, "NF" the portal
// answered not_found, "AD" access_denied, "ERR" an unrecognised reply,
// "ETAG" an upload settled by a matching etag. An original_ts of 1000 or
// less is a marker of the delete and restore marks, not a time.
#pragma once
#include <cstdint>
#include <string>

#include "file_info_db.h"
#include "sdb.h"

struct Account;

// Whole-hour differences are time-zone or daylight-saving shifts, not edits.
constexpr uint64_t SYNC_HOUR_MS = 3600000;
// The smallest time difference that counts as a change.
constexpr uint64_t SYNC_MIN_CHANGE_MS = 1001;
// Versions below this are markers and are never downloaded.
constexpr uint64_t SYNC_MIN_VERSION = 1001;
constexpr uint64_t SYNC_OTS_MARKER = 1000;

// True when the local side holds a change the portal lacks. time_diff
// receives L.ots - R.ots; shifted whether that difference is more than a
// whole-hour shift (a negative difference never is). Both outputs may be
// null.
bool upload_required(const Account& account, const char* remote_id, const file_info& R, const file_info& L,
                     int64_t* time_diff, bool* shifted);

// True when the portal holds a newer state than the local side (record
// form: the two blocks only).
bool download_required(const file_info& R, const file_info& L);

// Context form: the record form, then the disk, the metadata stream and the
// local event queue. counting is the down-sync's counting pass; work_left
// is raised for items a working pass will still handle. An echo of an own
// upload is marked synced here (folder mode).
bool download_required(const Account& account, db_env* db, const std::string& path, const std::string& local_path,
                       const file_info& R, const file_info& L, const char* remote_id, const char* remote_etag,
                       bool counting, uint64_t* work_left);

// True when exactly one side is deleted and no not_found or access_denied
// marker holds the record.
bool delete_required(const file_info& R, const file_info& L);
