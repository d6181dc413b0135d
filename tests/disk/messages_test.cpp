/*
 * Checks how the interface language is chosen from environment variables and which text a message
 * number or a Russian source text then gives. The fixture clears the four variables before a test
 * and restores them afterwards, so the machine's own locale has no influence. The tests set
 * variables and call the lookups directly, which have to follow a change made within the same
 * process.
 */
#include "messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Saves and restores the variables that choose the language.
class UiLang : public ::testing::Test {
 protected:
  // SetUp and TearDown walk this list by index, so its length has to match their bound of 4 and
  // the two arrays below.
  static constexpr const char* kVars[] = {"PREFFERED_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      const char* v = std::getenv(kVars[i]);
      // Kept apart from the value, because a variable that was set but empty must come back as
      // empty and not as unset.
      had_[i] = v != nullptr;
      saved_[i] = v ? v : "";
      unsetenv(kVars[i]);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 4; ++i) {
      if (had_[i]) setenv(kVars[i], saved_[i].c_str(), 1);
      else unsetenv(kVars[i]);
    }
  }
  // A null value removes the variable, which lets a table row tell "unset" from "empty".
  static void set(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  bool had_[4] = {};
  std::string saved_[4];
};

TEST_F(UiLang, PreferredLanguageThenLocale) {
  struct Case { const char* preferred; const char* lc_all; const char* lc_messages; const char* lang; int want; };
  const Case cases[] = {
      {"de", nullptr, nullptr, nullptr, 1250},
      {"en", "ru_RU.UTF-8", nullptr, nullptr, 1252},
      {"es", nullptr, nullptr, nullptr, 3082},
      {"fr", nullptr, nullptr, nullptr, 1252},
      {"pt", nullptr, nullptr, nullptr, 2070},
      {"ru", nullptr, nullptr, nullptr, 1251},
      {"uk", nullptr, nullptr, nullptr, 1251},
      {"DE", "ru_RU.UTF-8", nullptr, nullptr, 1251},  // exact match only, then the locale
      {"", nullptr, nullptr, "de_AT.UTF-8", 1250},
      {nullptr, "de_DE.UTF-8", nullptr, "ru_RU.UTF-8", 1250},  // LC_ALL first
      {nullptr, nullptr, "uk_UA.UTF-8", "en_US.UTF-8", 1251},  // then LC_MESSAGES
      {nullptr, "", "", "es_ES", 3082},                         // empty ones are skipped
      {nullptr, nullptr, nullptr, "pt_BR.UTF-8", 2070},
      {nullptr, nullptr, nullptr, "fr_FR.UTF-8", 1252},
      {nullptr, nullptr, nullptr, "C", 1252},
      {nullptr, nullptr, nullptr, nullptr, 1252},
  };
  // All four variables are written for every row, so nothing carries over from the row before.
  for (const auto& c : cases) {
    set("PREFFERED_LANG", c.preferred);
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(get_ui_lang(), c.want) << (c.preferred ? c.preferred : "-") << " " << (c.lc_all ? c.lc_all : "-") << " "
                                     << (c.lang ? c.lang : "-");
  }
}

TEST_F(UiLang, MessagesByNumber) {
  set("PREFFERED_LANG", "de");
  EXPECT_EQ(get_message(306), "Zelvora.Drive: Synchronisiert");
  EXPECT_EQ(get_message(310), "Möchten Sie die Datei %s wirklich öffnen?");
  // 312 and 300 lie just outside the range 301 to 311; such numbers give a placeholder instead of
  // an error.
  EXPECT_EQ(get_message(312), "[312] translate me");
  EXPECT_EQ(get_message(300), "[300] translate me");
  set("PREFFERED_LANG", "uk");  // Russian texts, not the Ukrainian column
  EXPECT_EQ(get_message(311), "Сохраненные файлы");
  set("PREFFERED_LANG", "fr");  // English texts
  EXPECT_EQ(get_message(311), "Stored files");
  set("PREFFERED_LANG", "es");
  EXPECT_EQ(get_message(309), "Unidad: Errores: %i");
  set("PREFFERED_LANG", "pt");
  EXPECT_EQ(get_message(301), "Senha incorreta");
  set("PREFFERED_LANG", "en");
  EXPECT_EQ(get_message(310), "Are you sure you want to open the file\n%s?");
}

TEST_F(UiLang, TranslateRussianSourceTexts) {
  set("PREFFERED_LANG", "en");
  EXPECT_EQ(translate("Ошибка"), "Error");
  EXPECT_EQ(translate("\xCE\xF8\xE8\xE1\xEA\xE0"), "Error");  // the same word in code page 1251
  EXPECT_EQ(translate("Привет"), "Привет");                  // not in the table
  EXPECT_EQ(translate("Ошибка "), "Ошибка ");                // lengths must match
  // The French text is reached by passing 2060; the variable value "fr" selects 1252 and so the
  // English texts.
  EXPECT_EQ(translate_text("Сохраненные файлы", 2060), "Fichiers conservés");
  EXPECT_EQ(translate_text("Ошибка", 1251), "Ошибка");
  // An unknown language number falls back to English.
  EXPECT_EQ(translate_text("Ошибка", 9999), "Error");

  // French repeats English except for 311; every row is reachable.
  set("PREFFERED_LANG", "ru");
  for (int id = 301; id <= 311; ++id) {
    const std::string russian = get_message(id);
    // In UTF-8 the Russian letters start with the byte D0 or D1, so finding either shows that the
    // text is Russian.
    EXPECT_NE(russian.find_first_of("\xD0\xD1"), std::string::npos) << id;  // Cyrillic
    const std::string english = translate_text(russian, 1252);
    EXPECT_NE(english, russian) << id;
    if (id != 311) {
      EXPECT_EQ(translate_text(russian, 2060), english) << id;
    }
  }
}

TEST(Cp1251, HighHalf) {
  // The bytes above 7F are converted one by one, while the ASCII tail passes unchanged.
  EXPECT_EQ(cp1251_to_utf8("\xA8\xB8\xB9\x88\xC0\xFF ok"), "Ёё№€Ая ok");
}

}  // namespace
