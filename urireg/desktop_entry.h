// The URI handler on this system's facility: a desktop entry declaring
// "x-scheme-handler/<scheme>", chosen as the scheme's default in the user's
// mimeapps.list (the files xdg-mime and the desktop environments read).
//
// mimeapps.list is edited line by line: the package's entry becomes the
// scheme's value under [Default Applications] and is listed first under
// [Added Associations]; removal drops the entry from every line that names
// it (and a line or group left empty). Everything else in the file stays as
// it was. Files are replaced whole (temporary file, rename).
#pragma once
#include <string>

#include "urireg/hresult.h"

namespace urireg {

struct DesktopEntry {
  std::string name;           // shown name
  std::string exec;           // the Exec value (exec_line)
  std::string scheme;         // lower case
  std::string full_name;      // the package it belongs to
  std::string location_uri;   // the external root as a file URI
};

// "zelvan-<FullName>.desktop"
std::string desktop_file_id(const std::string& full_name);
// "<data home>/applications" and "<config home>/mimeapps.list".
std::string applications_dir();
std::string mimeapps_path();

// A letter, then letters, digits, "+", "-" or ".".
bool scheme_ok(const std::string& scheme);

// The Exec value: the program, then the handler's parameters (split at
// blanks outside double quotes, as a Windows command line is) with "%1"
// standing for the link; without "%1" the link comes last. Arguments are
// quoted and escaped by the desktop entry rules; a "%1" inside an argument
// that needs quotes is refused (E_INVALID_DATA), as is a control character.
HRESULT exec_line(const std::string& program, const std::string& parameters, std::string* exec);

std::string desktop_entry_text(const DesktopEntry& entry);

// The mimeapps.list text with the entry as the default for the MIME type.
std::string mimeapps_with_default(const std::string& text, const std::string& mime, const std::string& id);
// The text without any mention of the entry.
std::string mimeapps_without(const std::string& text, const std::string& id);

// The file-level steps: write the entry, make it the default, take both
// back. 0 or an HRESULT from the errno.
HRESULT write_desktop_entry(const DesktopEntry& entry);
HRESULT set_scheme_default(const std::string& scheme, const std::string& id);
// Removes the entry's file and every association naming it; an entry that
// is not there is no error.
HRESULT remove_desktop_entry(const std::string& id);

}  // namespace urireg
