/*
 * Picks user texts from one static table in which a row is a message and a column a language. A
 * lookup finds its row by number or by the Russian text, and column_of then turns a language
 * number into the column to return. Unless the caller names a language, it comes from the
 * environment, which is read again on each lookup, so nothing is cached and no setup call is
 * needed. Text that matches no row as it stands is converted from code page 1251 to UTF-8 and
 * compared once more.
 */
#include "messages.h"

#include <cstdlib>
#include <cstring>

#include "encoding.h"

namespace {

// The order here is the order of the texts inside each table row, so a new language needs its
// place in both. COL_COUNT must stay last because it sizes the row.
enum Column { COL_RU, COL_EN, COL_DE, COL_ES, COL_PT, COL_UK, COL_FR, COL_COUNT };

// Lookups stop at the first row without a Russian text, so new rows go before the closing null row
// and need all seven texts. Some texts are printf formats: the translations of one row must keep
// the same placeholders in the same order.
struct MessageRow {
  int id;
  const char* text[COL_COUNT];
};

// Columns: Russian, English, German, Spanish, Portuguese, Ukrainian, French.
const MessageRow kMessages[] = {
    {301, {"Неправильный пароль", "Wrong password", "Falsches Passwort", "Contraseña incorrecta", "Senha incorreta",
           "Неправильный пароль", "Wrong password"}},
    {302, {"Ошибка", "Error", "Irrung", "Error", "Erro", "Ошибка", "Error"}},
    {303, {"Каталог диска не существует...", "Sync directory does not exist...", "Drive Verzeichnis existiert nicht...",
           "El directorio de sincronización no existe ...", "O diretório de sincronização não existe ...",
           "Каталог диска не существует...", "Sync directory does not exist..."}},
    {304, {"Синхронизация...", "Synchronization...", "Synchronisation...", "Sincronización ...", "Sincronização ...",
           "Синхронизация...", "Synchronization..."}},
    {305, {"Диск: синхронизация...", "Drive: synchronization...", "Drive: synchronization...", "Drive: sincronización ...",
           "Drive: sincronização ...", "Диск: синхронизация...", "Drive: synchronization..."}},
    {306, {"Диск: синхронизировано", "Drive is connected and synced", "Zelvora.Drive: Synchronisiert",
           "La unidad está conectada y sincronizada", "A unidade está conectada e sincronizada", "Диск: синхронизировано",
           "Drive is connected and synced"}},
    {307, {"Диск: пауза", "Drive: pause", "Zelvora.Drive: Pause", "Drive: pausa", "Drive: pausa", "Диск: пауза",
           "Drive: pause"}},
    {308, {"Свободно %.0f из %.0f MB", "%.0f free out of %.0f MB", "Verfügbar %.0f von %.0f MB", "%.0f libre de %.0f MB",
           "%.0f livre de %.0f MB", "Свободно %.0f из %.0f MB", "%.0f free out of %.0f MB"}},
    {309, {"Диск: ошибки: %i", "Drive: Errors: %i", "Drive: Irrung: %i", "Unidad: Errores: %i", "Unidade: Erros: %i",
           "Диск: ошибки: %i", "Drive: Errors: %i"}},
    {310, {"Вы уверены, что хотите открыть файл\n%s?", "Are you sure you want to open the file\n%s?",
           "Möchten Sie die Datei %s wirklich öffnen?", "¿Seguro que quieres abrir el archivo\n%s?",
           "Tem certeza de que deseja abrir o arquivo\n%s?", "Вы уверены, что хотите открыть файл\n%s?",
           "Are you sure you want to open the file\n%s?"}},
    {311, {"Сохраненные файлы", "Stored files", "Gespeicherte Dateien", "Archivos almacenados", "Arquivos armazenados",
           "Збережені файли", "Fichiers conservés"}},
    {300, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
};

// A number outside the listed cases gives English, so the result is always a valid index into a
// row.
Column column_of(int lang) {
  switch (lang) {
    case UI_LANG_RUSSIAN: return COL_RU;
    case UI_LANG_GERMAN: return COL_DE;
    case UI_LANG_SPANISH: return COL_ES;
    case UI_LANG_PORTUGUESE: return COL_PT;
    case UI_LANG_FRENCH: return COL_FR;
    default: return COL_EN;
  }
}

// Compares whole texts byte for byte. The result points into the static table and stays valid;
// null means that no row matched.
const MessageRow* find_russian(std::string_view text) {
  for (const MessageRow* row = kMessages; row->text[COL_RU]; ++row)
    if (text == row->text[COL_RU]) return row;
  return nullptr;
}

// The language part of a locale name: "de_DE.UTF-8" -> "de".
std::string_view locale_language(const char* locale) {
  std::string_view s(locale);
  // Cuts at whichever separator comes first: "pt-BR" gives "pt", and "C" has none and stays whole.
  const size_t cut = s.find_first_of("_.@-");
  return cut == std::string_view::npos ? s : s.substr(0, cut);
}

// Code page 1251, bytes 0x80..0xBF (0xC0..0xFF are U+0410..U+044F). 0x98 is
// unassigned and kept as the C1 control of the same number.
const char16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C,
    0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122, 0x0459, 0x203A,
    0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9,
    0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

}  // namespace

std::string user_locale_language() {
  // The locale that messages are shown in.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as unset, so the next one is tried. The copy is
    // needed because the view points into the environment's own storage.
    if (v && *v) return std::string(locale_language(v));
  }
  return std::string();
}

int get_ui_lang() {
  if (const char* pref = std::getenv("PREFFERED_LANG")) {
    static const struct { const char* name; int lang; } kPreferred[] = {
        {"de", UI_LANG_GERMAN}, {"en", UI_LANG_ENGLISH}, {"es", UI_LANG_SPANISH}, {"fr", UI_LANG_ENGLISH},
        {"pt", UI_LANG_PORTUGUESE}, {"ru", UI_LANG_RUSSIAN}, {"uk", UI_LANG_RUSSIAN},
    };
    // The match is exact and case-sensitive: "DE" or "de_DE" finds nothing here and the locale
    // decides instead.
    for (const auto& p : kPreferred)
      if (std::strcmp(pref, p.name) == 0) return p.lang;
  }
  const std::string lang = user_locale_language();
  if (lang == "de") return UI_LANG_GERMAN;
  if (lang == "es") return UI_LANG_SPANISH;
  if (lang == "pt") return UI_LANG_PORTUGUESE;
  if (lang == "ru" || lang == "uk") return UI_LANG_RUSSIAN;
  return UI_LANG_ENGLISH;
}

std::string get_message(int id) {
  // The range must grow together with the table, or a new row is never found by number. Formats
  // such as 308 ("%.0f free out of %.0f MB") come back unfilled, and the caller supplies the
  // values.
  if (id >= 301 && id <= 311) {
    for (const MessageRow* row = kMessages; row->text[COL_RU]; ++row)
      if (row->id == id) return row->text[column_of(get_ui_lang())];
  }
  return "[" + std::to_string(id) + "] translate me";
}

std::string cp1251_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // take them for ASCII. Example: 0xCE is 0x0E above 0xC0 and becomes U+041E, while 0x88 takes
    // entry 8 of the table, U+20AC.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) out += ch;
    else if (c >= 0xC0) append_utf8(out, 0x0410 + (c - 0xC0));
    else append_utf8(out, kCp1251High[c - 0x80]);
  }
  return out;
}

std::string translate_text(std::string_view text, int lang) {
  const MessageRow* row = find_russian(text);
  // The second try serves callers whose text is still in code page 1251. A hit returns the table's
  // UTF-8 text; a miss returns the caller's bytes as they came, not the converted ones.
  if (row == nullptr) row = find_russian(cp1251_to_utf8(text));
  if (row == nullptr) return std::string(text);
  return row->text[column_of(lang)];
}

std::string translate(std::string_view text) { return translate_text(text, get_ui_lang()); }
