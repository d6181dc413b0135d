// srv_event_db: the server change-event queue "<account dir>/.zvd_srv_events.db3"
// (table zv_srv_events, the layout of zv_fs_events). The snapshot writer
// offers it one 'P' row per server item; the daemon opens it only at the end
// of its run (down_sync), lists the first rows with an action and closes it.
// While it is closed an offered row is dropped without a word.
//
// Its own process-wide connection under the same lock rule as the local
// queue: the open check, each insert and the close are serialised, so an
// insert either finds the database closed or completes before it closes.
#pragma once
#include <cstdint>

#include "fs_event2_db.h"

struct Account;

namespace srv_event_db {

// Opens the database when closed (0 at once when open); result as
// open_ev_db1 of the local queue.
int open_ev_db(const Account& account);
void close_ev_db();
// Inserts a row when the database is open (else 0 at once, nothing logged).
int register_event(uint64_t hr_time, const char* pathname, int ev_type, const char* descr, bool isdir, bool exist,
                   uint64_t modtime, uint64_t size, const char* hash, const char* id, uint64_t version, uint64_t* ev_id,
                   const char* action, const char* param, const char* src, const char* fn);
// The walk of the local queue over zv_srv_events, without the closed guard
// (a closed database fails at the prepare and answers 0).
uint64_t for_each_event(const ev_walk_fn& cb, ev_filter filter, uint64_t limit, const char* user, int* cb_result);
int events_iterator(uint64_t index, const fs_event& ev, const char* user);
// Opens, lists up to 5 rows with an action, closes. The open's result, or
// the walk's callback result when it visited a row.
int down_sync(const Account& account);

}  // namespace srv_event_db
