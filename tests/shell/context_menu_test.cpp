// The context menu from the item's records and the account's switches, its
// verbs and help texts, which ids it accepts, and the commands that work
// without Fendo's command modes: portal links (to a recording opener),
// send to, and the drive's requests with the cache deletion that follows.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "config.h"
#include "context_menu_ext.h"
#include "credentials.h"
#include "fileprop.h"
#include "platform/clipboard.h"
#include "platform/com/com_runtime.h"
#include "platform/com/message_box.h"
#include "process.h"
#include "shell_module.h"
#include "shell_strings.h"
#include "support/files_db.h"
#include "support/shell_ext.h"
#include "support/udp_recorder.h"

namespace {

using zvtest::Part;
namespace fs = std::filesystem;

// Exercises the context menu object inside the test process: a test writes an account's files and
// item records, selects a path, and checks the ids inserted, the texts returned and the effects of
// the commands. The fixture's helpers build a fresh object for each call, so state carries over
// only through records, settings, files and the process's account table. Links and message boxes
// go to recorders instead of the desktop. A derived fixture adds a cache folder and a socket that
// answers in place of Fendo, which lets a test choose between a refused and a granted request.
constexpr UINT kFirst = 100;

// One listed account, bob on p.example, whose synchronised folder is `folder`. Paths below it are
// matched with the records a test puts; paths elsewhere count as outside the account.
struct MenuTest : zvtest::FilesDbTest {
  std::string folder = home.path("Drive");
  // Held from SetUp to TearDown. The mutex is recursive, so code called on this thread can take it
  // again.
  std::unique_lock<std::recursive_mutex> lock;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> boxes;  // text, title

  void SetUp() override {
    zvtest::FilesDbTest::SetUp();
    setenv("LC_ALL", "C", 1);
    // The host's name matters: under a program that is not the file manager, Initialize refuses
    // the selection and no test here would get a menu.
    ASSERT_EQ(shell_module_attach(nullptr, "/opt/filemanager/explorer.exe"), 1);
    lock = std::unique_lock(config_lock());
    // The account table belongs to the process, not to the temporary home, so an earlier test's
    // accounts are dropped here and this test's in TearDown.
    forget_accounts();
    ASSERT_TRUE(zvtest::write_tabs({"https://p.example/?login=bob"}));
    ASSERT_TRUE(zvtest::write_account_file("p.example", "bob", "/.sync", folder + "\n"));
    ASSERT_TRUE(zvtest::write_account_file("p.example", "bob", "/.pathToDiscuss", "/talk/\n"));
    ASSERT_TRUE(zvtest::write_account_file("p.example", "bob", "/.pathToUserLib", "/docs/u1/\n"));
    fs::create_directories(folder);
    // This callback and the message box one below capture the fixture's address, so TearDown has
    // to clear both before the fixture is destroyed.
    set_menu_link_opener([this](const std::string& link) {
      opened.push_back(link);
      return 0;
    });
    set_message_box_sink([this](const std::string& text, const std::string& title) { boxes.emplace_back(text, title); });
  }
  void TearDown() override {
    set_menu_link_opener(nullptr);
    set_message_box_sink(nullptr);
    forget_accounts();
    // Released by hand, after the last call that touches the accounts and before the base fixture
    // takes its own state down.
    lock.unlock();
    unsetenv("LC_ALL");
    zvtest::FilesDbTest::TearDown();
  }

  void set(const char* name, const char* value) { ASSERT_EQ(set_account_setting("p.example", "bob", name, value), 0); }

  // A menu object initialised with the selection; null when Initialize fails.
  FileContextMenuExt* object(const std::vector<std::string>& paths, HBITMAP bitmap = nullptr) {
    auto* menu = new FileContextMenuExt(bitmap);
    auto* selection = new DataObject(paths);
    // Initialize has to take what it needs from the selection, since the caller's reference is
    // dropped on the next line, before any menu is asked for.
    const HRESULT hr = menu->Initialize(nullptr, selection, nullptr);
    selection->Release();
    // A refused selection also releases the menu object, so a null result leaves nothing to clean
    // up. A non-null result belongs to the caller, who must release it.
    if (FAILED(hr)) {
      menu->Release();
      return nullptr;
    }
    return menu;
  }

  // The menu as offsets ("-" for a separator), e.g. "-,2,3,6,-"; "" when
  // nothing was added. *hr gets QueryContextMenu's answer.
  std::string menu_of(const std::string& path, UINT flags = CMF_NORMAL, HRESULT* hr = nullptr,
                      Menu* out = nullptr) {
    FileContextMenuExt* ext = object({path});
    // Keeps a refused Initialize apart from an empty menu, which gives an empty string.
    if (ext == nullptr) return "<no init>";
    Menu menu;
    // The range starts at 100 so that ids and offsets differ: an item inserted with id 103 is
    // printed as 3. Code that mixed up the two would show wrong numbers.
    const HRESULT r = ext->QueryContextMenu(&menu, 0, kFirst, kFirst + 100, flags);
    ext->Release();
    if (hr) *hr = r;
    std::string s;
    for (const Menu::Item& item : menu.items) {
      if (!s.empty()) s += ",";
      s += item.separator() ? "-" : std::to_string(item.id - kFirst);
    }
    if (out) *out = menu;
    return s;
  }

  // Runs a command by offset after the menu was asked.
  HRESULT invoke(const std::string& path, UINT offset) {
    FileContextMenuExt* ext = object({path});
    if (ext == nullptr) return E_UNEXPECTED;
    Menu menu;
    // Offsets are accepted according to what this query inserted, so it must come before
    // InvokeCommand on the same object.
    ext->QueryContextMenu(&menu, 0, kFirst, kFirst + 100, CMF_NORMAL);
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    // The command is given as an offset, not as a menu id: lock is 9 here, not 109. The small
    // integer travels in the pointer field, which is how InvokeCommand tells an offset from a verb
    // string.
    info.lpVerb = MAKEINTRESOURCEA(offset);
    const HRESULT hr = ext->InvokeCommand(&info);
    ext->Release();
    return hr;
  }
  // Runs a command by its UTF-16 verb without asking for the menu first, so verbs have to work on
  // an object that was only initialised.
  HRESULT invoke_verb(const std::string& path, const std::u16string& verb) {
    FileContextMenuExt* ext = object({path});
    if (ext == nullptr) return E_UNEXPECTED;
    CMINVOKECOMMANDINFOEX info{};
    // The larger size together with the Unicode mask tells InvokeCommand, which receives a pointer
    // to the shorter structure, that the wide verb field is present.
    info.cbSize = sizeof info;
    info.fMask = CMIC_MASK_UNICODE;
    info.lpVerbW = verb.c_str();
    const HRESULT hr = ext->InvokeCommand(&info);
    ext->Release();
    return hr;
  }

  // An on-demand account with its mount point; returns the cache folder.
  std::string on_demand() {
    // The status is stored with its own quotation marks inside the value. It and the mount point
    // file together make the account an on-demand one.
    EXPECT_EQ(RG_Set("disk_status_bob@p.example", "\"elastic\""), 0);
    EXPECT_TRUE(zvtest::write_account_file("p.example", "bob", "/.mountPoint", mount + "\n"));
    std::string cache;
    EXPECT_EQ(get_vfs_cache_dir(cache, "p.example", "bob"), 0);
    return cache;
  }
  // A cached copy whose size and time match the record (Part's size 10, ots 4000).
  void cached_in_step(const std::string& file) {
    ASSERT_TRUE(zvtest::write_file(file, "0123456789"));
    // The time has to be set after the write, which would otherwise leave the current time on the
    // file.
    ASSERT_TRUE(zvtest::set_mtime_ms(file, 4000));
  }

  // No drive is mounted here and the tests do not create this folder. Paths below it are
  // recognised by comparing them with the account's mount point.
  std::string mount = home.path("mnt");
};

TEST_F(MenuTest, ItemsFollowTheRecordsAndTheSwitches) {
  const Part file = Part().with_id("st5|3|f17");
  const Part dir = Part().as_dir().with_id("st5|3|d4");
  put_synced("/synced.txt", file);
  put("/behind.txt", file, file.with_version(1));
  put_synced("/no-id.txt", file.with_id(""));
  put_synced("/locked.txt", file.as_locked(1700));
  // The flag of as_locked is set in one of the two records here and in the other one on the next
  // line. Either is enough for unlock (10) to appear while locking is enabled; without it in both,
  // as for locked.txt, neither lock nor unlock is shown.
  put("/locked-mine.txt", file.as_locked(1700), file.as_locked(1700, true));
  put("/locked-remote.txt", file.as_locked(1700, true), file);
  put_synced("/dir", dir);
  // The second record is missing. Such a path lies inside the account, so it gets an empty menu
  // and not the send to item of an outside path.
  put("/remote-only.txt", file, std::nullopt);

  // Empty settings do not act alike: an empty lock setting leaves lock (9) out, while an empty
  // publink setting keeps the link (2) in and it takes "false" to remove it.
  struct Case {
    const char* rel;
    const char* lock, *publink, *extranet;
    const char* items;
  } cases[] = {
      {"/synced.txt", "", "", "", "-,2,3,6,-"},
      {"/synced.txt", "true", "", "", "-,2,3,6,9,-"},
      {"/synced.txt", "true", "false", "", "-,3,6,9,-"},
      {"/behind.txt", "", "", "", "-,3,6,-"},  // versions differ: no link
      {"/no-id.txt", "", "", "", "-,3,6,-"},
      {"/locked.txt", "true", "", "", "-,2,3,6,-"},  // nobody may unlock it
      {"/locked-mine.txt", "true", "", "", "-,2,3,6,10,-"},
      {"/locked-remote.txt", "true", "", "", "-,2,3,6,10,-"},
      {"/locked-mine.txt", "false", "", "", "-,2,3,6,-"},
      {"/dir", "true", "", "", "-,2,5,6,-"},
      {"/dir", "", "false", "1", "-,6,-"},  // extranet users share nothing
      {"/remote-only.txt", "", "", "", ""},
      {"/unknown.txt", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + " lock=" + c.lock + " publink=" + c.publink + " extranet=" + c.extranet);
    set("lock_enabled", c.lock);
    set("publink_enabled", c.publink);
    ASSERT_TRUE(zvtest::write_account_file("p.example", "bob", "/.extranet", std::string(c.extranet) + "\n"));
    HRESULT hr = E_FAIL;
    EXPECT_EQ(menu_of(folder + c.rel, CMF_NORMAL, &hr), c.items);
    // The code returned is the fixed number of offsets, not the number of items. "-,2,3,6,-" has
    // five entries and 6 as its highest offset, yet reports the same value as a menu that reaches
    // 10. The host uses it to keep later ids clear of this range. An empty menu reports 0.
    EXPECT_EQ(HRESULT_CODE(hr), *c.items ? MENU_OFFSETS : 0u);
    EXPECT_TRUE(SUCCEEDED(hr));
  }

  // Outside every account: send to alone; the folder itself is outside too.
  EXPECT_EQ(menu_of(home.path("elsewhere.txt")), "1");
  EXPECT_EQ(menu_of(folder), "1");
  // Two items: the handler takes none.
  EXPECT_EQ(object({folder + "/synced.txt", folder + "/dir"}), nullptr);
  // Only the default-only menu hides the items.
  EXPECT_EQ(menu_of(folder + "/synced.txt", CMF_DEFAULTONLY), "");
  EXPECT_EQ(menu_of(folder + "/synced.txt", CMF_EXTENDEDVERBS), "-,2,3,6,-");
}

TEST_F(MenuTest, OnDemandItemsOfferFreeSpaceForCopiesOnThePortal) {
  const std::string cache = on_demand();
  const Part file = Part().with_id("st5|3|f17");
  const Part dir = Part().as_dir().with_id("st5|3|d4");
  for (const char* rel : {"/cached.txt", "/changed.txt", "/online.txt"}) put_synced(rel, file);
  put_synced("/cached-dir", dir);
  put_synced("/online-dir", dir);
  cached_in_step(cache + "/cached.txt");
  // Twenty bytes against the record's ten, so the copy does not match the portal's version and
  // free space (11) is withheld.
  ASSERT_TRUE(zvtest::write_file(cache + "/changed.txt", "written on the drive"));
  // An empty cached folder is enough for free space to be offered on a folder. Always keep (12)
  // appears with or without it.
  fs::create_directories(cache + "/cached-dir");

  struct Case {
    const char* rel;
    const char* items;
  } cases[] = {
      {"/cached.txt", "-,2,3,6,11,-"},
      {"/changed.txt", "-,2,3,6,-"},  // not uploaded yet: not freed
      {"/online.txt", "-,2,3,6,-"},
      {"/cached-dir", "-,2,5,6,11,12,-"},
      {"/online-dir", "-,2,5,6,12,-"},
  };
  for (const Case& c : cases) EXPECT_EQ(menu_of(mount + c.rel), c.items) << c.rel;
}

TEST_F(MenuTest, ItemsCarryTheirTextsAndTheBitmapGoesOnTheFirst) {
  put_synced("/synced.txt", Part().with_id("st5|3|f17"));
  const std::string icon = home.path("102.svg");
  ASSERT_TRUE(zvtest::write_file(icon, "<svg/>"));
  HBITMAP bitmap = icon_to_menu_bitmap(icon, SMALL_ICON_SIZE, SMALL_ICON_SIZE);
  ASSERT_NE(bitmap, nullptr);
  // A missing icon file gives a null bitmap, which the menu object also accepts, as the helper's
  // default argument shows.
  EXPECT_EQ(icon_to_menu_bitmap(home.path("missing.svg"), 16, 16), nullptr);

  FileContextMenuExt* ext = object({folder + "/synced.txt"}, bitmap);
  ASSERT_NE(ext, nullptr);
  Menu menu;
  menu.items.push_back(Menu::Item{MFT_STRING, 0, 1, "Open", ""});  // the host's own item
  // Ids 100 to 112 are thirteen, just enough for offsets 0 to 12. Inserting at position 1 puts the
  // five new entries after the host's own item, which makes six.
  EXPECT_EQ(HRESULT_CODE(ext->QueryContextMenu(&menu, 1, kFirst, kFirst + 12, CMF_NORMAL)), MENU_OFFSETS);
  ASSERT_EQ(menu.items.size(), 6u);
  EXPECT_EQ(menu.items[0].text, "Open");
  EXPECT_TRUE(menu.items[1].separator());
  EXPECT_EQ(menu.items[2].text, "Zelvora: Get Public URL");
  // The icon goes on the first command, not on the separator before it, and the items that follow
  // have none.
  EXPECT_EQ(menu.items[2].bitmap, icon);
  EXPECT_EQ(menu.items[3].text, "Discuss in Zelvora");
  EXPECT_EQ(menu.items[3].bitmap, "");
  EXPECT_EQ(menu.items[4].text, "Open in Zelvora");
  EXPECT_TRUE(menu.items[5].separator());
  // A range that cannot hold every offset gets nothing.
  Menu small;
  // Ids 100 to 111 leave no room for offset 12. The menu is left out whole, although this file's
  // items need nothing above 6, and S_OK with code 0 tells the host that no ids were used.
  EXPECT_EQ(ext->QueryContextMenu(&small, 0, kFirst, kFirst + 11, CMF_NORMAL), S_OK);
  EXPECT_TRUE(small.items.empty());
  ext->Release();

  FileContextMenuExt* outside = object({home.path("elsewhere.txt")}, icon_to_menu_bitmap(icon, 16, 16));
  ASSERT_NE(outside, nullptr);
  Menu one;
  outside->QueryContextMenu(&one, 0, kFirst, kFirst + 50, CMF_NORMAL);
  ASSERT_EQ(one.items.size(), 1u);
  EXPECT_EQ(one.items[0].text, "Send to Zelvora");
  EXPECT_EQ(one.items[0].bitmap, icon);
  outside->Release();
}

// With a language given, load_string answers from that language's texts, and an empty language
// still yields a text. An id without a string gives an empty one instead of an error.
TEST(ShellStrings, TablesOfTheSevenLanguages) {
  struct Case {
    int id;
    const char* language;
    const char* text;
  } cases[] = {
      {IDS_SEND_TO, "en", "Send to Zelvora"},
      {IDS_SEND_TO, "ru", "Отправить в Zelvora"},
      {IDS_LOCK, "de", "Zum Bearbeiten sperren"},
      {IDS_ALWAYS_KEEP, "de", "Always keep on this device"},  // the German table's own
      {IDS_ALWAYS_KEEP, "uk", "Завжди зберігати на цьому пристрої"},
      {IDS_FREE_SPACE, "pt", "Liberar espaço"},
      {IDS_OPEN, "fr", "Ouvrir dans Zelvora"},
      {IDS_UNLOCK, "es", "Desbloquear"},
      {IDS_PUBLIC_LINK, "ja", "Zelvora: Get Public URL"},
      {IDS_SHARE, "", "Configure Shared Access"},
      {122, "en", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(load_string(c.id, c.language), c.text) << c.id << " " << c.language;
  // Without a language argument the choice comes from the environment: de_DE.UTF-8 selects the
  // German texts.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(load_string(IDS_UNLOCK), "Entsperren");
  unsetenv("LC_ALL");
}

TEST_F(MenuTest, VerbsAndHelpTextsInUtf16Only) {
  FileContextMenuExt* ext = object({home.path("elsewhere.txt")});
  ASSERT_NE(ext, nullptr);
  // Fills the buffer with '#' before the call, so that text left untouched can be told from an
  // empty text. The loop's bound of 64 matters in the untouched case, where there is no terminator
  // to stop at.
  auto ask = [&](UINT_PTR offset, UINT kind, UINT size, HRESULT* hr) {
    char16_t buf[64];
    std::fill(std::begin(buf), std::end(buf), u'#');
    *hr = ext->GetCommandString(offset, kind, nullptr, reinterpret_cast<char*>(buf), size);
    std::string out;
    for (size_t i = 0; i < 64 && buf[i] != 0; ++i) out += static_cast<char>(buf[i]);
    return out;
  };
  // A null text means the buffer must stay as it was. That holds for the refused offsets 0, 9 and
  // 11, and also for the ANSI kinds, which answer S_OK for a known offset without writing.
  struct Case {
    UINT_PTR offset;
    UINT kind;
    HRESULT hr;
    const char* text;  // "#..." when untouched
  } cases[] = {
      {1, GCS_VERBW, S_OK, "ZvAction"},       {1, GCS_HELPTEXTW, S_OK, "Zelvora"},
      {2, GCS_VERBW, S_OK, "zvlink"},         {3, GCS_VERBW, S_OK, "zvdiscuss"},
      {3, GCS_HELPTEXTW, S_OK, "zvdicsuss"},  {6, GCS_VERBW, S_OK, "zvopen"},
      {6, GCS_HELPTEXTA, S_OK, nullptr},      {2, GCS_VERBA, S_OK, nullptr},
      {9, GCS_VERBW, E_INVALIDARG, nullptr},  {11, GCS_HELPTEXTW, E_INVALIDARG, nullptr},
      {0, GCS_VERBW, E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    HRESULT hr = S_FALSE;
    const std::string got = ask(c.offset, c.kind, 64, &hr);
    EXPECT_EQ(hr, c.hr) << c.offset << " " << c.kind;
    if (c.text)
      EXPECT_EQ(got, c.text) << c.offset << " " << c.kind;
    else
      EXPECT_EQ(got.substr(0, 4), "####") << c.offset << " " << c.kind;
  }
  // A buffer too small gets an empty text and the error, never a cut verb.
  HRESULT hr = S_OK;
  // "ZvAction" has eight characters and needs a ninth for its terminator, so a size of 8 is one
  // short.
  EXPECT_EQ(ask(1, GCS_VERBW, 8, &hr), "");
  // The low part, 0x7A, is 122, the Windows code for a buffer that is too small.
  EXPECT_EQ(hr, static_cast<HRESULT>(0x8007007Au));
  ext->Release();
}

TEST_F(MenuTest, OnlyInsertedIdsAndKnownVerbsRun) {
  const Part file = Part().with_id("st5|3|f17");
  put_synced("/a.txt", file);
  const std::string a = folder + "/a.txt";
  // Verbs compare without regard to case; an unknown one fails quietly.
  EXPECT_EQ(invoke_verb(a, u"ZVOPEN"), S_OK);
  EXPECT_EQ(invoke_verb(a, u"zvDiscuss"), S_OK);
  // Sharing has no verb; it is reached by its offset alone.
  EXPECT_EQ(invoke_verb(a, u"zvshare"), E_FAIL);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(boxes.empty());
  // Offsets: what the menu holds runs; the rest is refused with the box.
  EXPECT_EQ(invoke(a, MENU_OPEN), S_OK);
  EXPECT_EQ(opened.size(), 3u);
  // This offset succeeds without opening anything; the count of three checked after the loop
  // covers it too.
  EXPECT_EQ(invoke(a, MENU_NOTHING), S_OK);
  // Lock is refused because the setting that enables it is not set here, and share because the
  // item is a file. Both are valid offsets in other menus, so a range check alone would let them
  // through.
  for (UINT offset : {0u, 7u, 13u, 200u, static_cast<UINT>(MENU_LOCK), static_cast<UINT>(MENU_SHARE)}) {
    boxes.clear();
    EXPECT_EQ(invoke(a, offset), E_FAIL) << offset;
    ASSERT_EQ(boxes.size(), 1u) << offset;
    EXPECT_EQ(boxes[0], std::make_pair(std::string("unknown verb"), std::string("InvokeCommand")));
  }
  EXPECT_EQ(opened.size(), 3u);
  // The ANSI verb knows send to only.
  FileContextMenuExt* ext = object({a});
  ASSERT_NE(ext, nullptr);
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof info;
  info.lpVerb = "zvlink";
  // The same verb works in UTF-16; here the plain structure without the Unicode mask makes the
  // object read the ANSI field.
  EXPECT_EQ(ext->InvokeCommand(&info), E_FAIL);
  info.lpVerb = "ZVACTION";
  // Accepted although this item's menu holds no send to entry: verbs are not checked against the
  // inserted ids.
  EXPECT_EQ(ext->InvokeCommand(&info), S_OK);
  ext->Release();
}

TEST(MenuCommandIds, ObjectIdOfAnItemId) {
  struct Case {
    const char* id;
    const char* object;
  } cases[] = {
      {"st5|3|f17", "17"},  {"x|s9", "9"},   {"a|f1|s2", "1|s2"}, {"b|s2|f1", "1"},
      {"st5|3|d4", "4"},    {"st5|3|", ""},  {"abc", ""},      {"a|b", ""},
  };
  // An "|f" marker wins over "|s" wherever it stands, and everything after it is returned, digits
  // or not: "a|f1|s2" gives "1|s2" and "b|s2|f1" gives "1". Without a marker, or with nothing
  // behind it, the result is empty.
  for (const Case& c : cases) EXPECT_EQ(id_digits(c.id), c.object) << c.id;
  EXPECT_EQ(dir_of_path("C:\\a\\b.so"), "C:/a");
  EXPECT_EQ(dir_of_path("/opt/z/ShellExt/x.so"), "/opt/z/ShellExt");
  EXPECT_EQ(dir_of_path("x.so"), "");
  EXPECT_EQ(command_line_text({"/opt/Fendo/Fendo", "p.example:8443", "bob", "@2", "plink", "st5|3|f17"}),
            "/opt/Fendo/Fendo p.example:8443 bob @2 plink st5|3|f17");
  command_target t;
  t.tab_host = "p.example:8443";
  t.login = "bob";
  t.id = "st5|3|f17";
  std::vector<std::string> argv = fendo_command(t, "lock");
  // The first element is the program's path, which depends on where the test runs, so it is
  // compared separately below.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"p.example:8443", "bob", "@2", "lock", "st5|3|f17"}));
  EXPECT_EQ(argv[0], fendo_program_path());
  t.intranet = true;  // the saved intranet password
  EXPECT_EQ(fendo_command(t, "plink")[3], "@1");
  // An argument is quoted when it holds a space or a quotation mark, or is empty, as an empty one
  // would otherwise vanish from the line. A backslash before a quotation mark is doubled and the
  // mark gets one of its own, so one becomes three. A backslash at the end of an unquoted argument
  // stays single.
  EXPECT_EQ(command_line_text({"/my files/Fendo", "say \"hi\"", "a\\\"b", "end\\", ""}),
            "\"/my files/Fendo\" \"say \\\"hi\\\"\" \"a\\\\\\\"b\" end\\ \"\"");
}

TEST_F(MenuTest, PortalPagesGoToTheDesktopApplicationAsLinks) {
  const Part file = Part().with_id("st5|3|f17");
  const Part dir = Part().as_dir().with_id("st5|3|d4");
  // A space, quotation marks, an ampersand and Cyrillic letters all have to be percent-encoded as
  // UTF-8 bytes, or they would break the link.
  const std::string odd = "/Mein Ordner \"x\" & Отчёт";
  put_synced("/a b.txt", file);
  put_synced(odd, dir);
  put_synced("/only-id.txt", file.with_id("st5"));

  EXPECT_EQ(invoke_verb(folder + "/a b.txt", u"zvopen"), S_OK);
  EXPECT_EQ(invoke_verb(folder + "/a b.txt", u"zvdiscuss"), S_OK);
  EXPECT_EQ(invoke_verb(folder + odd, u"zvopen"), S_OK);
  EXPECT_EQ(invoke_verb(folder + odd, u"zvdiscuss"), S_OK);  // nothing for a folder
  EXPECT_EQ(invoke(folder + odd, MENU_SHARE), S_OK);
  EXPECT_EQ(invoke_verb(folder + "/only-id.txt", u"zvopen"), S_OK);  // no object id: nothing
  EXPECT_EQ(invoke_verb(folder + "/unknown.txt", u"zvopen"), S_OK);  // no record: nothing
  const std::vector<std::string> want = {
      "zv://v3/open/https://p.example/zelvan/tools/disk/focus.php?action=showObjectInGrid&objectId=17",
      "zv://v3/open/https://p.example/talk/?WFILES[]=17",
      "zv://v3/open/https://p.example/docs/u1/Mein%20Ordner%20%22x%22%20%26%20%D0%9E%D1%82%D1%87%D1%91%D1%82",
      "zv://v3/open/https://p.example/zelvan/tools/disk/focus.php?objectId=4&cmd=share&action=showObjectInGrid&ncc=1",
  };
  // Seven commands ran and four links are expected, in the order of the commands. The other three
  // returned S_OK without opening anything, so the result alone does not show whether a link was
  // opened.
  EXPECT_EQ(opened, want);

  // The top folder of the account, a host with a port, and plain http.
  command_target t;
  t.tab_host = "p.example:8080";
  t.folder = folder;
  // Written without the slash that ends the account file's value. The link adds its own, so the
  // top folder, whose relative path is empty, ends in "/docs/u1/".
  t.user_lib_path = "/docs/u1";
  EXPECT_EQ(open_folder_link(t, folder), "zv://v3/open/http://p.example:8080/docs/u1/");
  // The suffix is appended to "http", so "s" gives https and the empty default above gives plain
  // http.
  t.url_suffix = "s";
  EXPECT_EQ(open_file_link(t, "a&b"),
            "zv://v3/open/https://p.example:8080/zelvan/tools/disk/focus.php?action=showObjectInGrid&objectId=a%26b");

  // A link longer than the shell takes is not opened.
  opened.clear();
  // Two names of 1500 letters make a path of 3002 characters even before the link's prefix is
  // added. The folder is put as a record, not created on disk.
  const std::string deep = "/" + std::string(1500, 'n') + "/" + std::string(1500, 'm');
  put_synced(deep, dir);
  EXPECT_EQ(invoke_verb(folder + deep, u"zvopen"), S_OK);
  EXPECT_TRUE(opened.empty());
}

TEST_F(MenuTest, SendToCopiesIntoTheFirstAccountsFolderUnderAFreeName) {
  const std::string notes = home.path("elsewhere/notes.txt");
  const std::string tree = home.path("elsewhere/tree");
  ASSERT_TRUE(zvtest::write_file(notes, "mine"));
  ASSERT_TRUE(zvtest::write_file(tree + "/sub/x.txt", "x"));
  EXPECT_EQ(invoke(notes, MENU_SEND_TO), S_OK);
  // The verb runs the same command as the offset. As notes.txt is already there, the number goes
  // before the extension and the first copy is not overwritten.
  EXPECT_EQ(invoke_verb(notes, u"ZvAction"), S_OK);
  EXPECT_EQ(invoke(tree, MENU_SEND_TO), S_OK);
  EXPECT_EQ(zvtest::read_file_text(folder + "/notes.txt"), "mine");
  EXPECT_EQ(zvtest::read_file_text(folder + "/notes (2).txt"), "mine");
  EXPECT_EQ(zvtest::read_file_text(folder + "/tree/sub/x.txt"), "x");
  EXPECT_TRUE(boxes.empty());

  // A folder that holds the destination is not copied into it.
  EXPECT_EQ(invoke(home.root(), MENU_SEND_TO), S_OK);
  // The box is how this failure reaches the user, since InvokeCommand still answers S_OK.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].second, "Send to Zelvora");
  EXPECT_FALSE(fs::exists(folder + "/" + fs::path(home.root()).filename().string()));

  // An on-demand account copies into its cache folder, not onto the drive.
  const std::string cache = on_demand();
  // The commands above have already loaded the account table, and on_demand does not touch the tab
  // list. Changing that file's time makes the table be read again with the new status.
  ASSERT_TRUE(zvtest::set_mtime_ms(get_config_dir() + "/tabs.txt", 1600000000000ULL));
  EXPECT_EQ(invoke(notes, MENU_SEND_TO), S_OK);
  EXPECT_EQ(zvtest::read_file_text(cache + "/notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(mount + "/notes.txt"));
}

TEST_F(MenuTest, SendToSkipsAnAccountNoLongerListed) {
  const std::string notes = home.path("elsewhere/notes.txt");
  ASSERT_TRUE(zvtest::write_file(notes, "mine"));
  // Loads the account table while bob is still listed; the rest of the test depends on that record
  // being there.
  EXPECT_EQ(invoke(notes, MENU_SEND_TO), S_OK);
  ASSERT_EQ(zvtest::read_file_text(folder + "/notes.txt"), "mine");
  // The tab list now names another account only; bob's record stays in the
  // table (first by key, same order) but is no longer a destination.
  const std::string other = home.path("Other");
  fs::create_directories(other);
  ASSERT_TRUE(zvtest::write_tabs({"https://q.example/?login=eve"}));
  ASSERT_TRUE(zvtest::write_account_file("q.example", "eve", "/.sync", other + "\n"));
  // A fixed time differs from the one seen at the first command even when both writes fall within
  // the clock's resolution.
  ASSERT_TRUE(zvtest::set_mtime_ms(get_config_dir() + "/tabs.txt", 1600000000000ULL));
  EXPECT_EQ(invoke(notes, MENU_SEND_TO), S_OK);
  // Confirms that bob's record is still in the table, so that the copy going elsewhere shows he
  // was skipped and not merely forgotten.
  EXPECT_EQ(tab_accounts().count("p.example"), 1u);
  EXPECT_EQ(zvtest::read_file_text(other + "/notes.txt"), "mine");
  // The first command left notes.txt here, so a second copy sent to bob would have taken this
  // name.
  EXPECT_FALSE(fs::exists(folder + "/notes (2).txt"));
}

TEST_F(MenuTest, CommandsOfFendoReportAProgramThatCannotStart) {
  put_synced("/a.txt", Part().with_id("st5|3|f17"));
  set("lock_enabled", "true");
  ASSERT_EQ(zv::clipboard_set_text("before"), 0);
  // An earlier link is left in place so that a command reading this file without a successful run
  // would put it on the clipboard and be caught below.
  ASSERT_TRUE(zvtest::write_account_file("p.example", "bob", "/.lastlink", "https://old.example/link\n"));
  // The test program has no Fendo beside it.
  ASSERT_FALSE(fs::exists(fendo_program_path()));
  // Offset 9 is accepted because locking was enabled above. The command counts as handled, S_OK,
  // even though its program cannot start.
  EXPECT_EQ(invoke(folder + "/a.txt", MENU_LOCK), S_OK);
  EXPECT_EQ(invoke_verb(folder + "/a.txt", u"zvlink"), S_OK);
  ASSERT_EQ(boxes.size(), 2u);
  // Error 2 is the system's code for a file that does not exist.
  EXPECT_EQ(boxes[0], std::make_pair(std::string(" err=2"), std::string("CreateProcess")));
  EXPECT_EQ(boxes[1], boxes[0]);
  // Nothing started, nothing recorded, and no old link made up as new.
  EXPECT_FALSE(fs::exists(account_path("p.example", "bob", "/.lock_cmd")));
  EXPECT_FALSE(fs::exists(account_path("p.example", "bob", "/.plink_cmd")));
  EXPECT_EQ(zv::clipboard_get_text(), "before");
}

// Adds an on-demand account whose RPC port is a recorder, with a cache holding copies in step with
// their records, a changed one, one with no record and one whose record has version 0.
struct DriveRequestTest : MenuTest {
  zvtest::UdpRecorder rpc;  // the account's fendo_rpc
  std::string cache;
  std::string answer = "ERR";

  void SetUp() override {
    MenuTest::SetUp();
    ASSERT_TRUE(rpc.ok());
    // The reply is read from `answer` at each datagram, so a test can change it after SetUp. The
    // initial "ERR" stands for a Fendo that could not free the space.
    rpc.set_responder([this](const zvtest::Datagram&) { return std::optional<std::string>(answer); });
    set("fendo_rpc", std::to_string(rpc.port()).c_str());
    cache = on_demand();
    const Part file = Part().with_id("st5|3|f17");
    const Part dir = Part().as_dir().with_id("st5|3|d4");
    put_synced("/Отчёт за год.txt", file);
    put_synced("/changed.txt", file);
    put_synced("/docs", dir);
    put_synced("/docs/in-step.txt", file);
    put_synced("/docs/sub", dir);
    put_synced("/docs/sub/in-step.txt", file);
    // The cached file written for it below has the record's size but keeps its time of writing,
    // and the record's version is 0. It has to survive freeing the folder.
    put_synced("/docs/new.txt", file.with_version(0));
    cached_in_step(cache + "/Отчёт за год.txt");
    ASSERT_TRUE(zvtest::write_file(cache + "/changed.txt", "written on the drive"));
    cached_in_step(cache + "/docs/in-step.txt");
    cached_in_step(cache + "/docs/sub/in-step.txt");
    ASSERT_TRUE(zvtest::write_file(cache + "/docs/unknown.txt", "no record"));
    ASSERT_TRUE(zvtest::write_file(cache + "/docs/new.txt", "0123456789"));
  }
};

TEST_F(DriveRequestTest, FreeSpaceAsksFendoAndDeletesOnlyCopiesOnThePortal) {
  // Fendo cannot free the space itself (no drive in it): the extension
  // deletes what is on the portal.
  EXPECT_EQ(invoke(mount + "/Отчёт за год.txt", MENU_FREE_SPACE), S_OK);
  EXPECT_EQ(invoke(mount + "/docs", MENU_FREE_SPACE), S_OK);
  EXPECT_EQ(invoke_verb(mount + "/docs", u"zvopen"), S_OK);
  // Requests carry the path relative to the account, in UTF-8 and with a leading slash. Opening
  // the folder's page in between sends none.
  EXPECT_EQ(rpc.texts(), (std::vector<std::string>{"ZvrFreeUpSpace /Отчёт за год.txt", "ZvrFreeUpSpace /docs"}));
  EXPECT_FALSE(fs::exists(cache + "/Отчёт за год.txt"));
  EXPECT_FALSE(fs::exists(cache + "/docs/in-step.txt"));
  // The only file in sub was in step, so the emptied folder goes as well. Its parent stays because
  // two files in it are kept.
  EXPECT_FALSE(fs::exists(cache + "/docs/sub"));
  EXPECT_EQ(zvtest::read_file_text(cache + "/docs/unknown.txt"), "no record");
  EXPECT_EQ(zvtest::read_file_text(cache + "/docs/new.txt"), "0123456789");
  // A changed copy is not even offered.
  EXPECT_EQ(invoke(mount + "/changed.txt", MENU_FREE_SPACE), E_FAIL);
  EXPECT_TRUE(fs::exists(cache + "/changed.txt"));
  // A link in the cache is not followed to what it names.
  const std::string outside = home.path("outside");
  put_synced("/linked", Part().as_dir().with_id("st5|3|d9"));
  put_synced("/linked/in-step.txt", Part().with_id("st5|3|f17"));
  cached_in_step(outside + "/in-step.txt");
  // The file behind this link matches its record in size and time, so nothing but the link itself
  // keeps it from being deleted.
  fs::create_directory_symlink(outside, cache + "/linked");
  EXPECT_EQ(invoke(mount + "/linked", MENU_FREE_SPACE), S_OK);
  EXPECT_TRUE(fs::exists(outside + "/in-step.txt"));

  // Without a running Fendo the copies on the portal go all the same.
  set("fendo_rpc", "");
  // Put back because the request above deleted it; the recorder is cleared next so that an empty
  // list speaks for this command alone.
  cached_in_step(cache + "/docs/in-step.txt");
  rpc.clear();
  EXPECT_EQ(invoke(mount + "/docs", MENU_FREE_SPACE), S_OK);
  EXPECT_TRUE(rpc.texts().empty());
  EXPECT_FALSE(fs::exists(cache + "/docs/in-step.txt"));
  // A copy the drive has not sent yet (its list in the account's folder)
  // stays, even one that looks like the portal's.
  cached_in_step(cache + "/docs/in-step.txt");
  // Entries are paths relative to the account. Size and time match the record here, so the list is
  // the one thing that holds the copy back.
  ASSERT_TRUE(zvtest::write_account_file("p.example", "bob", "/vfs_pending_uploads.json", R"(["/docs/in-step.txt"])"));
  EXPECT_EQ(invoke(mount + "/docs", MENU_FREE_SPACE), S_OK);
  EXPECT_TRUE(fs::exists(cache + "/docs/in-step.txt"));
}

TEST_F(DriveRequestTest, WhenFendoFreedTheSpaceTheExtensionLeavesTheCacheToIt) {
  // With "OK" the extension has to trust the reply and delete nothing. The recorder frees nothing
  // either, so the in-step copy still being there at the end shows that the extension kept out of
  // the cache.
  answer = "OK";
  EXPECT_EQ(invoke(mount + "/docs", MENU_FREE_SPACE), S_OK);
  EXPECT_EQ(invoke(mount + "/docs", MENU_ALWAYS_KEEP), S_OK);
  EXPECT_EQ(rpc.texts(), (std::vector<std::string>{"ZvrFreeUpSpace /docs", "ZvrAlwaysKeep /docs"}));
  EXPECT_TRUE(fs::exists(cache + "/docs/in-step.txt"));
  // Always keep is a folder's command; a file's menu does not hold it.
  EXPECT_EQ(invoke(mount + "/Отчёт за год.txt", MENU_ALWAYS_KEEP), E_FAIL);
}

}  // namespace
