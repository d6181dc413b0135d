// The extension's string table: the menu's texts in the seven languages of
// its resources (German, English, Spanish, French, Portuguese of Brazil,
// Russian, Ukrainian), picked by the user's message locale as the system
// picks a resource's language; English for any other.
#pragma once
#include <string>

// String ids.
constexpr int IDS_SEND_TO = 108;
constexpr int IDS_PUBLIC_LINK = 109;
constexpr int IDS_OPEN = 110;
constexpr int IDS_SHARE = 111;
constexpr int IDS_DISCUSS = 112;
constexpr int IDS_COPY_LINK = 113;
constexpr int IDS_SHARE_FOLDER = 114;
constexpr int IDS_SHARE_SHORT = 115;
constexpr int IDS_LINK_SAVED = 116;
constexpr int IDS_DRIVE = 117;
constexpr int IDS_LOCK = 120;
constexpr int IDS_UNLOCK = 121;
constexpr int IDS_FREE_SPACE = 123;
constexpr int IDS_ALWAYS_KEEP = 124;

// LoadString: the text of the id in the language, by its two-letter code
// ("de", "en", ...; any other reads English); empty for an id the table
// lacks.
std::string load_string(int id, const std::string& language);
// The same in the user's language.
std::string load_string(int id);
