// The clipboard stand-in: the text a Windows build would put on the
// clipboard goes into one per-user file, "<app data dir>/clipboard.txt"
// (mode 0600), replaced whole each time. A desktop integration (or a test)
// reads it from there.
#pragma once
#include <string>

namespace zv {

std::string clipboard_file();
// Replaces the text (temporary file renamed into place). 0 or an errno value.
int clipboard_set_text(const std::string& text);
// The current text; empty when there is none.
std::string clipboard_get_text();

}  // namespace zv
