// Account discovery: the tab list and the registry account, the account
// files (their line ends trimmed), the feature flags, on-demand accounts,
// which account holds a path, and the change check.
#include <gtest/gtest.h>

#include "config.h"
#include "credentials.h"
#include "fileprop.h"
#include "log_line.h"
#include "process.h"
#include "support/shell_ext.h"

namespace {

using zvtest::write_account_file;

// Each test writes its tab list, account files or registry values first, then calls
// fileprop_init_dirs() and reads the records it made. The folder is only a path here: no test of
// this fixture creates it on disk.
struct FilePropTest : zvtest::ShellExtTest {
  std::string folder = home.path("Drive");

  // A missing key records a failure and yields an empty static record, so the checks that follow
  // still run instead of reading through end(). On success the reference is to the record in the
  // map itself, so its address can be compared with what a path lookup returns.
  const TabAccount& tab(const std::string& key) {
    static const TabAccount none;
    auto it = tab_accounts().find(key);
    EXPECT_NE(it, tab_accounts().end()) << key;
    return it == tab_accounts().end() ? none : it->second;
  }
};

TEST(UrlUtilities, TabLinePieces) {
  struct Case {
    const char* url;
    const char* host;
    const char* login;
  } cases[] = {
      {"", "", ""},
      {"portal.example", "portal.example", ""},
      {"https://a.example:8443/x/y?login=ann", "a.example:8443", "ann"},
      {"https://a.example?login=ann", "a.example?login=ann", "ann"},
      {"https://", "", ""},
      {"https://b.example/?login=bob%40corp.example&x=1", "b.example", "bob@corp.example"},
      {"https://b.example/?xlogin=no&login=yes", "b.example", "yes"},
      {"https://b.example/?login=", "b.example", ""},
      {"https://b.example/?name=login=no", "b.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_host(c.url), c.host);
    EXPECT_EQ(url_query_param(c.url, "login"), c.login);
  }
  // Text without a "?" counts as a query as a whole, so a bare parameter list can be passed in.
  EXPECT_EQ(url_query_part("a=1&b=2"), "a=1&b=2");
  EXPECT_EQ(url_query_value("a=1&b=2", "b"), "2");
}

TEST_F(FilePropTest, TabListMakesOneRecordPerHost) {
  ASSERT_TRUE(zvtest::write_tabs({
      "https://one.example/?login=ann",
      "  https://skipped.example/?login=lead",   // leading blank
      "ftp://skipped2.example/?login=x",         // does not begin with "h"
      "https://auth.zelvan.net/?login=central",  // the central account host
      "# https://commented.example/?login=x",
      "https://two.example:8443/p?login=bob%40corp#part\r",
      "https://one.example/?login=ann2",          // same host: the later line wins
      "https://evil.example/?login=..%2F..%2Fx",  // a login that is no plain name
      "https://nologin.example/",
  }));
  // This value ends in a slash and a CRLF. The folder is expected without either, and the root
  // with exactly one slash put back.
  ASSERT_TRUE(write_account_file("two.example", "bob@corp", "/.sync", folder + "/\r\n"));
  ASSERT_TRUE(write_account_file("two.example", "bob@corp", "/.proto", "https\n"));
  // The final slash is dropped from this path as well as the line end. The discuss path below
  // loses only its line end and keeps the slash.
  ASSERT_TRUE(write_account_file("two.example", "bob@corp", "/.pathToUserLib", "/company/personal/user/1/disk/path/\r\n"));
  ASSERT_TRUE(write_account_file("two.example", "bob@corp", "/.pathToDiscuss", "/company/discuss/\n"));
  ASSERT_TRUE(write_account_file("two.example", "bob@corp", "/.extranet", "1\n"));
  // Both flags are set to the opposite of what an account without stored values gets. one.example,
  // which stores none, shows those defaults: lock off, publink on.
  ASSERT_EQ(SetUserDomData("two.example", "bob@corp", "lock_enabled", "true"), 0);
  ASSERT_EQ(SetUserDomData("two.example", "bob@corp", "publink_enabled", "false"), 0);
  // Written for ann2 only, so "http" can turn up in the record only if the account files are read
  // for the login of the later line.
  ASSERT_TRUE(write_account_file("one.example", "ann2", "/.proto", "http"));

  fileprop_init_dirs();

  // The keys are hosts without their port, in alphabetical order rather than the order of the
  // list. The full comparison also proves that none of the rejected lines left a record.
  std::vector<std::string> keys;
  for (const auto& [key, t] : tab_accounts()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"nologin.example", "one.example", "two.example"}));

  const TabAccount& two = tab("two.example");
  EXPECT_EQ(two.tab_host, "two.example:8443");
  EXPECT_EQ(two.login, "bob@corp");
  // The order counts accepted lines from 0: ann is 0, bob@corp is 1 and ann2 is 2. Skipped lines
  // use up no number, and a repeated host takes the number of its later line.
  EXPECT_EQ(two.order, 1);
  EXPECT_EQ(two.folder, folder);
  EXPECT_EQ(two.root, folder + "/");
  EXPECT_EQ(two.proto, "https");
  EXPECT_EQ(two.url_suffix, "s");
  EXPECT_EQ(two.user_lib_path, "/company/personal/user/1/disk/path");
  EXPECT_EQ(two.discuss_path, "/company/discuss/");
  EXPECT_EQ(two.extranet, "1");
  EXPECT_TRUE(two.lock_enabled);
  EXPECT_FALSE(two.publink_enabled);
  EXPECT_FALSE(two.on_demand);
  EXPECT_EQ(two.db_base, account_path("two.example", "bob@corp", "/files.mdb"));

  const TabAccount& one = tab("one.example");
  EXPECT_EQ(one.login, "ann2");
  EXPECT_EQ(one.order, 2);
  EXPECT_EQ(one.folder, home.path("home/Documents/Zelvora"));  // no "/.sync"
  EXPECT_EQ(one.proto, "http");
  EXPECT_EQ(one.url_suffix, "");
  EXPECT_FALSE(one.lock_enabled);
  EXPECT_TRUE(one.publink_enabled);

  EXPECT_EQ(tab("nologin.example").login, "");
  // rfind with position 0 is a test for the beginning. The rest depends on when the list was
  // written, so it is not compared here.
  EXPECT_EQ(config_identity().rfind("tabs.txt:", 0), 0u);
}

TEST_F(FilePropTest, WithoutTabListTheRegistryAccountIsUsed) {
  // Both pairs of values are set from the start, so only the mode decides which is used: address2
  // and login2 without one, address and login for "intranet". The stored quotes must not reach the
  // record.
  ASSERT_EQ(RG_Set("address2", "\"https://portal.example:444/\""), 0);
  ASSERT_EQ(RG_Set("login2", "\"carol\""), 0);
  ASSERT_EQ(RG_Set("address", "\"https://intra.example/\""), 0);
  ASSERT_EQ(RG_Set("login", "\"ivan\""), 0);
  fileprop_init_dirs();
  EXPECT_EQ(tab("portal.example").tab_host, "portal.example:444");
  EXPECT_EQ(tab("portal.example").login, "carol");
  EXPECT_EQ(config_identity(), "carol@portal.example:444");

  // Records outlive a new discovery, so without this call portal.example would still be there and
  // the count of 0 below would fail.
  forget_accounts();
  ASSERT_EQ(RG_Set("mode", "\"intranet\""), 0);
  fileprop_init_dirs();
  EXPECT_EQ(tab("intra.example").login, "ivan");
  EXPECT_EQ(tab_accounts().count("portal.example"), 0u);
}

// The value counts with or without its quotes, but what lies between them must match exactly:
// another letter case, a trailing blank or a line feed leaves an ordinary account.
TEST_F(FilePropTest, OnlyTheExactStatusElasticMakesAnOnDemandAccount) {
  struct Case {
    const char* status;
    bool on_demand;
  } cases[] = {{"\"elastic\"", true}, {"elastic", true}, {"\"Elastic\"", false}, {"\"elastic \"", false},
               {"\"elastic\n\"", false}, {"", false}};
  ASSERT_TRUE(zvtest::write_tabs({"https://d.example/?login=dan"}));
  ASSERT_TRUE(write_account_file("d.example", "dan", "/.mountPoint", home.path("mnt") + "\r\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Dropping the records makes each case start afresh, so its result comes from its own status
    // value and not from the case before.
    forget_accounts();
    ASSERT_EQ(RG_Set("disk_status_dan@d.example", c.status), 0);
    fileprop_init_dirs();
    const TabAccount& d = tab("d.example");
    EXPECT_EQ(d.on_demand, c.on_demand);
    if (c.on_demand) {
      std::string cache;
      ASSERT_EQ(get_vfs_cache_dir(cache, "d.example", "dan"), 0);
      // For an on-demand account the folder is the local cache and the root is the mount point.
      // The part below the root is carried over: "mnt/docs/a.txt" becomes "docs/a.txt" below the
      // cache.
      EXPECT_EQ(d.folder, cache);
      EXPECT_EQ(d.root, home.path("mnt") + "/");
      EXPECT_EQ(cache_path_for(home.path("mnt/docs/a.txt"), d), cache + "/docs/a.txt");
    } else {
      // An ordinary account has no cache, so the same path gives an empty result.
      EXPECT_EQ(cache_path_for(home.path("mnt/docs/a.txt"), d), "");
    }
  }
}

// Freeing space deletes below the cache path: a ".." never climbs out.
TEST_F(FilePropTest, CachePathNeverClimbsOutOfTheCache) {
  ASSERT_TRUE(zvtest::write_tabs({"https://d.example/?login=dan"}));
  ASSERT_TRUE(write_account_file("d.example", "dan", "/.mountPoint", home.path("mnt") + "\n"));
  ASSERT_EQ(RG_Set("disk_status_dan@d.example", "\"elastic\""), 0);
  fileprop_init_dirs();
  const TabAccount& d = tab("d.example");
  // This must hold before the cases run. An ordinary account gets an empty path for everything, so
  // the refused cases would pass without testing the rule.
  ASSERT_TRUE(d.on_demand);
  const struct {
    const char* below_mount;
    const char* below_cache;  // nullptr: refused
  } cases[] = {
      {"docs/a.txt", "docs/a.txt"},   {"docs/..a/b..", "docs/..a/b.."}, {"...", "..."},
      {"..", nullptr},                {"../outside", nullptr},          {"docs/../../outside", nullptr},
      {"docs/..", nullptr},           {"docs/../a.txt", nullptr},
  };
  // A component that is exactly ".." is refused even where the path would stay inside, as in
  // "docs/../a.txt". Names that merely contain dots, such as "..a", "b.." and "...", are ordinary
  // and pass unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below_mount);
    const std::string got = cache_path_for(home.path("mnt/") + c.below_mount, d);
    EXPECT_EQ(got, c.below_cache ? d.folder + "/" + c.below_cache : std::string());
  }
}

TEST_F(FilePropTest, APathBelongsToTheAccountWhoseRootHoldsIt) {
  ASSERT_TRUE(zvtest::write_tabs({"https://p.example/?login=bob", "https://q.example/?login=eve"}));
  ASSERT_TRUE(write_account_file("p.example", "bob", "/.sync", folder + "\n"));
  ASSERT_TRUE(write_account_file("q.example", "eve", "/.sync", "relative/folder\n"));
  fileprop_init_dirs();
  EXPECT_EQ(tab("q.example").root, "");  // a relative folder claims nothing

  // Taken after discovery, so that the lookups below can be compared by address: they must return
  // this very record, not an equal one.
  const TabAccount* p = &tab("p.example");
  struct Case {
    std::string path;
    const TabAccount* owner;
    const char* key;
  } cases[] = {
      {folder, nullptr, nullptr},                  // the folder itself
      {folder + "/", nullptr, nullptr},            // equal to the root
      {folder + "/a.txt", p, "/a.txt"},
      {folder + "/sub/b c.txt", p, "/sub/b c.txt"},
      {folder + "/e\xCC\x81.txt", p, "/\xC3\xA9.txt"},  // keys are NFC
      {folder + "2/a.txt", nullptr, nullptr},      // a sibling with the same beginning
      {home.path("drive/a.txt"), nullptr, nullptr},  // another letter case
      {"/etc/passwd", nullptr, nullptr},
  };
  // The root ends in a slash, which is why "Drive2/a.txt" does not match "Drive/". The key is the
  // rest of the path with its leading slash, and "e" followed by the combining accent CC 81
  // becomes the single letter C3 A9.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TabAccount* owner = item_of_path(c.path);
    EXPECT_EQ(owner, c.owner);
    if (owner) {
      // A missing key turns into "-", which matches no expected key, so it fails the check instead
      // of throwing.
      EXPECT_EQ(item_key(*owner, c.path).value_or("-"), c.key);
    }
  }
  EXPECT_EQ(find_tab_for_path(folder + "/a.txt"), p);
}

TEST_F(FilePropTest, EmptySyncFileFallsBackToTheDocumentsFolder) {
  ASSERT_TRUE(zvtest::write_tabs({"https://p.example/?login=bob"}));
  // Only a line end is in the file. Trimmed, it leaves nothing, which must count as no folder set
  // rather than as an empty root.
  ASSERT_TRUE(write_account_file("p.example", "bob", "/.sync", "\r\n"));
  fileprop_init_dirs();
  EXPECT_EQ(tab("p.example").root, home.path("home/Documents/Zelvora") + "/");
}

TEST_F(FilePropTest, ChangeCheckRediscoversOnANewTabList) {
  ASSERT_TRUE(zvtest::write_tabs({"https://p.example/?login=bob"}));
  fileprop_init_dirs();
  EXPECT_FALSE(check_config_changed());  // same identity

  ASSERT_TRUE(zvtest::write_tabs({"https://r.example/?login=rob"}));
  // The identity holds the file time in whole seconds, and two lists written in a row can share
  // one. A fixed time makes the change certain and the expected identity known: 1700000000000 ms
  // gives 1700000000.
  ASSERT_TRUE(zvtest::set_mtime_ms(get_config_dir() + "/tabs.txt", 1700000000000ULL));
  // Read before the check, so that an equal reading after the second check proves that both fell
  // within one second. If the clock has moved on, either answer is allowed.
  const uint64_t changed_at = now_sec();
  EXPECT_TRUE(check_config_changed());
  EXPECT_EQ(tab("r.example").login, "rob");
  EXPECT_EQ(tab_accounts().count("p.example"), 1u);  // records are never removed
  EXPECT_EQ(config_identity(), "tabs.txt:" + std::to_string(static_cast<int32_t>(1700000000u)));

  // Not checked again in the second of a change.
  ASSERT_TRUE(zvtest::set_mtime_ms(get_config_dir() + "/tabs.txt", 1700000100000ULL));
  const bool again = check_config_changed();
  if (now_sec() == changed_at) {
    EXPECT_FALSE(again);
  }
}

TEST_F(FilePropTest, NoAccountAnywhereIsNoChange) {
  fileprop_init_dirs();
  // Discovery and the change check agree on the identity of "nothing", so
  // the check does not rediscover on every request.
  EXPECT_EQ(config_identity(), "");
  EXPECT_FALSE(check_config_changed());
}

}  // namespace
