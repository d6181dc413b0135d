// The engine's process-wide command line with the product's additions.
//
// After the engine has parsed the process's arguments, every process except
// the crash-report handlers ("crashpad-handler", "fallback-handler") gets,
// in this order:
//   --lang=<setting "lang">      when the setting has 2 bytes or more
//   --enable-features=<list>     the given list with ChromeRootStoreUsed
//   --autoplay-policy=no-user-gesture-required
//   --no-sandbox --no-first-run --enable-logging
//   --log-file=<application-data base>/zelvora.log
// and the product's own switches take effect: "zvrnet=<host>" replaces the
// first two service hosts, "one" / "two" write the setting
// "zvd_two_windows_mode" as "0" / "1" (both given: "1").
#pragma once
#include <string>

namespace zelvora {

constexpr const char* kRootStoreFeature = "ChromeRootStoreUsed";

// True when this call created the process-wide command line (and made the
// additions); false when it existed already and nothing was done.
bool InitProcessCommandLine(int argc, const char* const* argv);

// The feature list with ChromeRootStoreUsed: alone for an empty list,
// unchanged when the text occurs in it, else added after a comma.
std::string with_root_store_feature(const std::string& features);

}  // namespace zelvora
