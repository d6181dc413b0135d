// The launcher's settings store, paths and service host list.
//
// Settings are text values of the current user's key
// "Software\Zelvan\Desktop\3.0" in the registry store, which the desktop
// application, Fendo and the shell extension share. The launcher only reads
// and writes that key; RG_Open also makes the product's other three keys
// exist. A value another program wrote may carry a double quote at each end;
// the readers remove that pair.
//
// The application-data base, "<config home>/Zelvan/Desktop/3.0", is worked
// out once per process. It is unknown when no absolute per-user folder can
// be found (XDG_CONFIG_HOME or HOME relative): the launcher then refuses to
// start rather than write anywhere else.
#pragma once
#include <string>
#include <vector>

#include "platform/unicode.h"

namespace zelvora {

constexpr const char* kSettingsKey = "Software\\Zelvan\\Desktop\\3.0";
constexpr int kServiceHostCount = 12;

// Creates (or opens) the four settings keys; the status of the last one.
int RG_Open();
// The value's text; empty when it is missing, not a text or not UTF-8. A
// store failure other than "not found" writes
// "err1=%i, size=%i, type=%i, name=%s" to standard error.
std::string RG_Get(const std::string& name);
// RG_Get after opening the keys when needed, with one pair of surrounding
// double quotes removed (only a closing quote that matches the opening one).
std::string RG_GetString(const std::string& name);
// The language read of the command-line preparation: RG_GetString.
std::string RG_GetLang(const std::string& name);
// Writes a text value. 0 or the store's error; a value that is not UTF-8 or
// a name of 260 UTF-16 units or more is refused with 87.
int RG_SetString(const std::string& name, const std::string& value);

// Formatted print to standard output.
void print_stdout(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Whether the application-data base is known (an absolute folder).
bool app_data_known();
// "<base>/<name>", or the base alone for an empty name; empty when the base
// is unknown.
std::string app_data_path(const std::string& name);

using zv::utf8_to_wide;
using zv::wide_to_utf8;

// The service host list: 12 entries in a fixed order of roles.
std::vector<std::string> service_hosts();
void set_service_host0(const std::string& host);
void set_service_host1(const std::string& host);

// Tests only: forgets what the process worked out once (keys opened, the
// application-data base).
void forget_settings_state();

}  // namespace zelvora
