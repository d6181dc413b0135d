/*
 * Looks up a menu text in a constant in-memory table by id and language. The two-argument
 * load_string turns the language code into a column index, then scans the rows for the id and
 * returns a copy of the text where the two meet. The one-argument form gets the code from
 * user_locale_language and hands it on. Nothing here is changed after it is set up, so lookups
 * need no lock and no earlier call.
 */
#include "shell_strings.h"

#include <cstring>

#include "messages.h"

namespace {

// The order is the order of the texts in each row of kRows, so moving a name here without moving
// the texts shows the wrong language. COLUMNS stays last because its value, 7, sizes the text
// array.
enum Column { EN, DE, ES, FR, PT, RU, UK, COLUMNS };

struct Row {
  int id;
  // A row with fewer than seven texts still compiles and leaves null pointers at its end, and
  // load_string would build a std::string from null, which is undefined. A new language therefore
  // needs a text in every row.
  const char* text[COLUMNS];
};

// Rows are found by id, so their order is free; with a duplicate id the first row wins.
const Row kRows[] = {
    {IDS_SEND_TO,
     {"Send to Zelvora", "An Zelvora senden", "Enviar a Zelvora", "Envoyer vers Zelvora", "Enviar para o Zelvora",
      "Отправить в Zelvora", "Надіслати в Zelvora"}},
    {IDS_PUBLIC_LINK,
     {"Zelvora: Get Public URL", "Zelvora: Öffentlichen Link abrufen", "Zelvora: obtener enlace público",
      "Zelvora : obtenir le lien public", "Zelvora: obter link público", "Zelvora: получить публичную ссылку",
      "Zelvora: отримати публічне посилання"}},
    {IDS_OPEN,
     {"Open in Zelvora", "In Zelvora öffnen", "Abrir en Zelvora", "Ouvrir dans Zelvora", "Abrir no Zelvora",
      "Открыть в Zelvora", "Відкрити в Zelvora"}},
    {IDS_SHARE,
     {"Configure Shared Access", "Freigabe konfigurieren", "Configurar acceso compartido",
      "Configurer l'accès partagé", "Configurar acesso compartilhado", "Настроить общий доступ",
      "Налаштувати спільний доступ"}},
    {IDS_DISCUSS,
     {"Discuss in Zelvora", "In Zelvora besprechen", "Comentar en Zelvora", "Discuter dans Zelvora",
      "Discutir no Zelvora", "Обсудить в Zelvora", "Обговорити в Zelvora"}},
    {IDS_COPY_LINK,
     {"Copy public link", "Öffentlichen Link kopieren", "Copiar enlace público", "Copier le lien public",
      "Copiar link público", "Копировать публичную ссылку", "Копіювати публічне посилання"}},
    {IDS_SHARE_FOLDER,
     {"Share folder with coworkers", "Ordner für Kollegen freigeben", "Compartir carpeta con compañeros",
      "Partager le dossier avec des collègues", "Compartilhar pasta com colegas",
      "Открыть доступ к папке коллегам", "Надати доступ до папки колегам"}},
    {IDS_SHARE_SHORT,
     {"Share", "Freigeben", "Compartir", "Partager", "Compartilhar", "Поделиться", "Поділитися"}},
    {IDS_LINK_SAVED,
     {"The link has been saved to the clipboard.", "Der Link wurde in die Zwischenablage kopiert.",
      "El enlace se ha copiado al portapapeles.", "Le lien a été copié dans le presse-papiers.",
      "O link foi copiado para a área de transferência.", "Ссылка скопирована в буфер обмена.",
      "Посилання скопійовано до буфера обміну."}},
    {IDS_DRIVE,
     {"Zelvora.Drive", "Zelvora.Drive", "Zelvora.Drive", "Zelvora.Drive", "Zelvora.Drive", "Zelvora.Drive",
      "Zelvora.Drive"}},
    {IDS_LOCK,
     {"Lock for edit", "Zum Bearbeiten sperren", "Bloquear para editar", "Verrouiller pour modification",
      "Bloquear para edição", "Заблокировать для редактирования", "Заблокувати для редагування"}},
    {IDS_UNLOCK,
     {"Unlock", "Entsperren", "Desbloquear", "Déverrouiller", "Desbloquear", "Разблокировать", "Розблокувати"}},
    {IDS_FREE_SPACE,
     {"Free space", "Speicherplatz freigeben", "Liberar espacio", "Libérer de l'espace", "Liberar espaço",
      "Освободить место", "Звільнити місце"}},
    // The German table holds the English text here.
    {IDS_ALWAYS_KEEP,
     {"Always keep on this device", "Always keep on this device", "Mantener siempre en este dispositivo",
      "Toujours conserver sur cet appareil", "Manter sempre neste dispositivo", "Всегда хранить на этом устройстве",
      "Завжди зберігати на цьому пристрої"}},
};

// The match is exact and case-sensitive: "pt" gives PT, while "pt_BR" or "PT" falls through to EN.
Column column_of(const std::string& language) {
  static const struct {
    const char* code;
    Column column;
  } kCodes[] = {{"de", DE}, {"es", ES}, {"fr", FR}, {"pt", PT}, {"ru", RU}, {"uk", UK}};
  // "en" has no entry because the fallback below covers it.
  for (const auto& c : kCodes)
    if (language == c.code) return c.column;
  return EN;
}

}  // namespace

// For example, id 121 with "fr" picks column 3 and returns "Déverrouiller".
std::string load_string(int id, const std::string& language) {
  const Column column = column_of(language);
  for (const Row& row : kRows)
    if (row.id == id) return row.text[column];
  // Ids 118, 119 and 122 have no row and end here.
  return std::string();
}

// The language is asked for on each call and not kept here.
std::string load_string(int id) { return load_string(id, user_locale_language()); }
