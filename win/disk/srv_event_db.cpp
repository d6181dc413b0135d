/*
 * Binds the shared event-store helpers to one store object, g_srv, so this queue reuses the row
 * insert and walk code with its own table, file and connection; down_sync runs open, walk and
 * close in that order.
 */
#include "srv_event_db.h"

#include <mutex>

#include "log_line.h"

namespace srv_event_db {
namespace {

ev_store g_srv{"zv_srv_events", "/.zvd_srv_events.db3", {}};

}  // namespace

int open_ev_db(const Account& account) { return ev_store_open(g_srv, account); }

void close_ev_db() { db3_shared_close(g_srv.conn); }

int register_event(uint64_t hr_time, const char* pathname, int ev_type, const char* descr, bool isdir, bool exist,
                   uint64_t modtime, uint64_t size, const char* hash, const char* id, uint64_t version, uint64_t* ev_id,
                   const char* action, const char* param, const char* src, const char* fn) {
  // Cleared before the open check, so a dropped row leaves the caller with id 0.
  if (ev_id) *ev_id = 0;
  db3_shared_use lk(g_srv.conn);
  if (g_srv.conn.db == nullptr) return 0;
  return ev_insert_event_row(g_srv.conn.db, g_srv.table, hr_time, pathname, ev_type, descr, isdir, exist, modtime, size,
                             hash, id, version, ev_id, action, param, src, fn);
}

uint64_t for_each_event(const ev_walk_fn& cb, ev_filter filter, uint64_t limit, const char* user, int* cb_result) {
  return ev_store_walk(g_srv, cb, filter, limit, user, cb_result, true);
}

// The leading :: picks the global function; without it this one would call itself forever.
int events_iterator(uint64_t index, const fs_event& ev, const char* user) { return ::events_iterator(index, ev, user); }

int down_sync(const Account& account) {
  int rc = open_ev_db(account);
  LOG_TRACE("OPEN DB res=%i", rc);
  int res = 0;
  const uint64_t cnt =
      srv_event_db::for_each_event(srv_event_db::events_iterator, ev_filter::with_action, 5, "***", &res);
  LOG_TRACE("ITERATOR res=%i, cnt=%llu", res, static_cast<unsigned long long>(cnt));
  close_ev_db();
  // With rc 14 and no row visited the answer is 14; with 2 rows visited it is res, whatever rc
  // was.
  return cnt > 0 ? res : rc;
}

}  // namespace srv_event_db
