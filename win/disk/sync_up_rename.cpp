// The up-sync rename: a local move carried to the portal as a move.
#include "account.h"
#include "log_line.h"
#include "sync_up.h"

int sync_up::rename(fs_event& ev, Account&, const std::string& path, const std::string&, const file_info*,
                    const file_info*, const std::string*) {
  // The portal's move is not built yet: the row stays queued and is looked
  // at again on every pass, so nothing of the move is lost meanwhile.
  LOG_TRACE("Rename <%llu> (%s) -> (%s) is not carried to the portal yet, left pending",
            static_cast<unsigned long long>(ev.ev_id), ev.param, path.c_str());
  return 0;
}
