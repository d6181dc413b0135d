// The snapshot page reader over arbitrary text: whatever the page holds, a
// path handed on is a safe record path and the command parameters are
// exactly the fixed fields plus extra pairs, each "name=value" with nothing
// a value could add.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_quiet.h"
#include "path_rules.h"
#include "sdb.h"
#include "snapshot.h"

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Walks the fields between "&" signs and checks names by position: the five fixed ones in order,
// then extras. Empty parameters pass.
void check_cmd_params(const std::string& cmd) {
  if (cmd.size() > CMD_PARAMS_MAX) abort();
  if (cmd.empty()) return;
  static const char* kFixed[] = {"id", "storageId", "version", "storageExtra%5BiblockId%5D",
                                 "storageExtra%5BsectionId%5D"};
  size_t field = 0, start = 0;
  for (;;) {
    size_t end = cmd.find('&', start);
    // In "id=7&storageId=2" the first "&" is at 4, giving "id=7", and the next field starts at 5;
    // the last field runs to the end.
    std::string_view f(cmd.data() + start, (end == std::string::npos ? cmd.size() : end) - start);
    size_t eq = f.find('=');
    // Exactly one "=" per field: a second would mean that a name or value went in unescaped.
    if (eq == std::string_view::npos || f.find('=', eq + 1) != std::string_view::npos) abort();
    std::string_view name = f.substr(0, eq);
    if (field < 5) {
      // 11 is the 8 characters of "extra%5B" plus the 3 of "%5D", so the shortest name that passes
      // has nothing between them.
      if (name != kFixed[field]) abort();
    } else if (!starts_with(name, "extra%5B") || name.size() < 11 || name.substr(name.size() - 3) != "%5D") {
      abort();
    }
    ++field;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (field < 5) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  db_env env;
  int handed = 0;
  // Starts as a failure, so an err that is never set cannot pass for a successful parse below.
  int err = -1;
  snapshot_page page;
  int count = parse_snapshot(
      text,
      [&](const snapshot_item& it) {
        ++handed;
        if (it.context != &env) abort();
        if (it.path) {
          if (!is_safe_record_path(*it.path)) abort();
          check_cmd_params(it.cmd_params);
        } else {
          if (!it.isDeleted || !it.cmd_params.empty()) abort();
        }
        // The 50th item returns 9, a code of this callback's own, so item_result may be only 0 or
        // 9 afterwards.
        return handed == 50 ? 9 : 0;
      },
      &env, nullptr, &err, &page);
  if (handed > count) abort();
  if (page.parse_error != err) abort();
  // A failed parse must report no items, and with the check of handed above this also means that
  // none reached the callback.
  if (err != 0 && (count != 0 || !env.next_page_state.empty())) abort();
  if (page.item_result != 0 && page.item_result != 9) abort();
  return 0;
}
