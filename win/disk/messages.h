// The few user texts of the program (the "disk" status line, the
// edit-in-place question, the folder of refused files) in seven languages,
// looked up by number or by their Russian source text.
#pragma once
#include <string>
#include <string_view>

// Language numbers (code-page-like) that select a column.
enum : int {
  UI_LANG_GERMAN = 1250,
  UI_LANG_RUSSIAN = 1251,
  UI_LANG_ENGLISH = 1252,
  UI_LANG_FRENCH = 2060,
  UI_LANG_PORTUGUESE = 2070,
  UI_LANG_SPANISH = 3082,
};

// The language part of the user's message locale (LC_ALL, LC_MESSAGES,
// LANG, the first one set): "de_DE.UTF-8" gives "de"; empty when none is set.
std::string user_locale_language();

// PREFFERED_LANG when it is exactly one of de, en, es, fr, pt, ru, uk;
// otherwise the language of the user's locale (LC_ALL, LC_MESSAGES, LANG):
// German 1250, Russian and Ukrainian 1251, Spanish 3082, Portuguese 2070,
// anything else 1252.
int get_ui_lang();

// Text of message id (301..311) in the current language; for other ids
// "[<id>] translate me".
std::string get_message(int id);

// The row whose Russian text equals text (as UTF-8, or else read as code
// page 1251) in the given language's column; text unchanged when no row
// matches.
std::string translate_text(std::string_view text, int lang);
std::string translate(std::string_view text);

// Code page 1251 bytes as UTF-8.
std::string cp1251_to_utf8(std::string_view text);
