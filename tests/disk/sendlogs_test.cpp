// Sending logs, the pure parts: which host a ticket goes to, the locale,
// and which files of the folder may go into the archive.
#include "sendlogs.h"

#include <gtest/gtest.h>

#include "credentials.h"
#include "md5.h"
#include "support/temp_home.h"

namespace {

TEST(SendLogsHost, TicketChoosesTheHost) {
  // A fresh home holds no stored hosts, so the defaults show until RG_Set replaces them below.
  zvtest::TempHome home;
  struct Case {
    const char* ticket;
    bool international;
  } cases[] = {
      {"3832301", true},   {"3832303\n", true}, {"99999999999", true}, {"3832302", false},
      {"3832299", false},  {"", false},         {"0", false},          {"abc", false},
      {"-3832301", false}, {" 3832301", true},
  };
  // The rule is more than a threshold: 3832301 and 3832303 qualify, 3832302 between them does not,
  // and neither does the odd 3832299 below them. Leading blanks and a trailing newline are
  // tolerated, while a minus sign, an empty text or letters give false.
  for (const Case& c : cases) EXPECT_EQ(sendlogs_international(c.ticket), c.international) << c.ticket;

  EXPECT_EQ(sendlogs_host("3832301"), SUPPORT_HOST_DEFAULT);
  EXPECT_EQ(sendlogs_host("3832302"), SUPPORT_HOST_REGIONAL_DEFAULT);
  ASSERT_EQ(RG_Set("support_host", "intl.test:8443"), 0);
  // The quotes around the stored value must not appear in the host that is returned.
  ASSERT_EQ(RG_Set("support_host_regional", "\"regional.test\""), 0);
  EXPECT_EQ(sendlogs_host("3832301"), "intl.test:8443");
  EXPECT_EQ(sendlogs_host(""), "regional.test");
}

TEST(SendLogsForm, LocaleAndHash) {
  zvtest::TempHome home;
  struct Case {
    const char* lang;
    const char* locale;
  } cases[] = {{"ru", "ru_RU"}, {"es", "es_ES"}, {"de", "de_DE"},     {"pt", "pt_PT"}, {"fr", "fr_FR"},
               {"pl", "pl_PL"}, {"uk", "uk_UA"}, {"ru-RU", "en_US"}, {"en", "en_US"}, {"", "en_US"},
               {nullptr, "en_US"}};
  // Only the exact two-letter codes match, so "ru-RU" falls back to en_US just as an empty or null
  // language does.
  for (const Case& c : cases) EXPECT_EQ(sendlogs_locale(c.lang), c.locale) << (c.lang ? c.lang : "unset");

  std::string id(40, 'a');
  EXPECT_EQ(sendlogs_hash(id), md5_hex(id + SUPPORT_SALT_DEFAULT));
  ASSERT_EQ(RG_Set("support_salt", "Qx7#p"), 0);
  // The stored salt is read on each call, so the same id now gives another hash.
  EXPECT_EQ(sendlogs_hash(id), md5_hex(id + "Qx7#p"));
}

TEST(SendLogsArchive, LogFilesOnly) {
  const std::string dir = "/home/u/.config/Zelvan/Desktop/3.0";
  struct Case {
    std::string rel;
    bool skipped;
  } cases[] = {
      {"a.log", false},
      {"fendo_sync_ann@portal.example_1734567890.log", false},
      {"ann@portal.example/fendo_lock.LOG", false},
      {"ab", true},                        // two characters
      {"x/ab", true},                      // its own name is two characters
      {"fendo_sync_x.json", true},         // ".json"
      {"chromium/debug.log", true},        // under a skipped folder
      {"cef_cache/a.log", true},
      {"old.log.old", true},
      {"ann@portal.example/files.mdb.db3", true},  // databases, account files, keys: not logs
      {"ann@portal.example/.cookies", true},
      {"ann@portal.example/.sync", true},
      {"sodium.key", true},
      {"sl_email.txt", true},
      {"zv_logs.zip", true},
      {"ann@127.0.0.1/fendo.log", true},   // "127.0.0.1"
      {"files.mdb.db3-shm", true},
  };
  // The second argument is the offset where the relative path starts. The folder's text has 34
  // characters, so 35 points at the "a" of "a.log", behind the separator. The extension is matched
  // without regard to case, as the .LOG entry shows.
  for (const Case& c : cases)
    EXPECT_EQ(sendlogs_skipped(dir + "/" + c.rel, dir.size() + 1), c.skipped) << c.rel;
}

}  // namespace
