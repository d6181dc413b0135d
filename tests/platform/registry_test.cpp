/*
 * Checks a registry kept in one store file under the user's config folder. Values are addressed by
 * hive, key path and name, and calls return 0 or a Win32 error code. The tests cover types, name
 * matching, deletion and file modes, then the shared state: a connection that stays open between
 * calls, and reads that must not go stale. Children and threads write to the same store at once to
 * show that no value is lost. Each test starts with its own temporary home, so the stores do not
 * mix.
 */
#include "platform/registry.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "platform/paths.h"

#include "platform/win_errors.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

using zv::RegHive;
const std::string kKey = "Software\\Zelvan\\Desktop\\3.0";

TEST(Registry, TypedValuesRoundTrip) {
  zvtest::TempHome home;
  ASSERT_EQ(zv::reg_set_string(RegHive::HKCU, kKey, "lang", "de"), 0);
  ASSERT_EQ(zv::reg_set_dword(RegHive::HKCU, kKey, "ipc_port", 20141), 0);
  // A string may contain a zero byte; its length is stored, not found by searching for the end.
  ASSERT_EQ(zv::reg_set_string(RegHive::HKCU, kKey, "blob", std::string("a\0b", 3)), 0);

  std::string s;
  uint32_t d = 0;
  EXPECT_EQ(zv::reg_get_string(RegHive::HKCU, kKey, "lang", &s), 0);
  EXPECT_EQ(s, "de");
  EXPECT_EQ(zv::reg_get_string(RegHive::HKCU, kKey, "blob", &s), 0);
  EXPECT_EQ(s, std::string("a\0b", 3));
  EXPECT_EQ(zv::reg_get_dword(RegHive::HKCU, kKey, "ipc_port", &d), 0);
  EXPECT_EQ(d, 20141u);

  // Other type, missing value, other hive.
  EXPECT_EQ(zv::reg_get_string(RegHive::HKCU, kKey, "ipc_port", &s), zv::ERROR_UNSUPPORTED_TYPE);
  // Types are not converted in either direction: a number is not read as text, nor text as a
  // number.
  EXPECT_EQ(zv::reg_get_dword(RegHive::HKCU, kKey, "lang", &d), zv::ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(zv::reg_get_string(RegHive::HKCU, kKey, "nope", &s), zv::ERROR_FILE_NOT_FOUND);
  // The hives are separate, so the same key and name in the other one is simply not found.
  EXPECT_EQ(zv::reg_get_string(RegHive::HKLM, kKey, "lang", &s), zv::ERROR_FILE_NOT_FOUND);

  // Overwrite changes the type too.
  ASSERT_EQ(zv::reg_set_string(RegHive::HKCU, kKey, "ipc_port", "\"20150\""), 0);
  EXPECT_EQ(zv::reg_get_string(RegHive::HKCU, kKey, "ipc_port", &s), 0);
  EXPECT_EQ(s, "\"20150\"");
}

TEST(Registry, NamesMatchWithoutCaseAndKeepTheirCase) {
  zvtest::TempHome home;
  ASSERT_EQ(zv::reg_set_string(RegHive::HKCU, "Software\\Zelvan", "Sync_Pause", "true"), 0);
  std::string s;
  // A trailing backslash is ignored, so this names the same key as the write above.
  EXPECT_EQ(zv::reg_get_string(RegHive::HKCU, "SOFTWARE\\zelvan\\", "sync_pause", &s), 0);
  EXPECT_EQ(s, "true");
  // The key is spelled a third way and still resolves to the one created first. The value name
  // shows that case folding reaches beyond ASCII: Ä and ä are equal.
  ASSERT_EQ(zv::reg_set_string(RegHive::HKCU, "software\\ZELVAN", "v_Ärger", "1"), 0);
  EXPECT_EQ(zv::reg_get_string(RegHive::HKCU, "Software\\Zelvan", "V_äRGER", &s), 0);

  std::vector<zv::RegValue> values;
  ASSERT_EQ(zv::reg_list_values(RegHive::HKCU, "software\\zelvan", &values), 0);
  ASSERT_EQ(values.size(), 2u);
  // The listing gives the spelling used when the value was written, not the one used to look it
  // up.
  EXPECT_EQ(values[0].name, "Sync_Pause");
  EXPECT_EQ(values[1].name, "v_Ärger");
  std::vector<std::string> keys;
  ASSERT_EQ(zv::reg_list_subkeys(RegHive::HKCU, "", &keys), 0);
  // Three spellings of the path were used, yet one key exists, under its first spelling.
  EXPECT_EQ(keys, std::vector<std::string>{"Software"});

  // The byte 0xff cannot occur in UTF-8, and such a name is refused rather than stored.
  EXPECT_EQ(zv::reg_set_string(RegHive::HKCU, "Software\\bad\xff", "x", "1"), zv::ERROR_INVALID_PARAMETER);
}

TEST(Registry, DeleteKeyTakesItsSubtreeOnly) {
  zvtest::TempHome home;
  // Siblings that share the key's text as a prefix, and names that a LIKE
  // pattern would treat as wildcards, must survive.
  for (const char* k : {"S\\App", "S\\App\\Sub", "S\\App\\Sub\\Deep", "S\\AppX", "S\\App_", "S\\App%"})
    ASSERT_EQ(zv::reg_set_string(RegHive::HKCU, k, "v", k), 0) << k;
  ASSERT_EQ(zv::reg_set_string(RegHive::HKLM, "S\\App", "v", "other hive"), 0);

  std::vector<std::string> keys;
  ASSERT_EQ(zv::reg_list_subkeys(RegHive::HKCU, "S", &keys), 0);
  // Direct children only, without Sub or Deep. The order is that of the folded names: as bytes X
  // (0x58) sorts before _ (0x5f), but x (0x78) sorts after it, so App_ precedes AppX.
  EXPECT_EQ(keys, (std::vector<std::string>{"App", "App%", "App_", "AppX"}));

  // Given in another case than the key was created with; deletion must fold names for the whole
  // subtree too.
  ASSERT_EQ(zv::reg_delete_key(RegHive::HKCU, "s\\app"), 0);
  EXPECT_EQ(zv::reg_open_key(RegHive::HKCU, "S\\App"), zv::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(zv::reg_open_key(RegHive::HKCU, "S\\App\\Sub\\Deep"), zv::ERROR_FILE_NOT_FOUND);
  std::string s;
  EXPECT_EQ(zv::reg_get_string(RegHive::HKCU, "S\\App\\Sub", "v", &s), zv::ERROR_FILE_NOT_FOUND);
  for (const char* k : {"S\\AppX", "S\\App_", "S\\App%"}) {
    EXPECT_EQ(zv::reg_get_string(RegHive::HKCU, k, "v", &s), 0) << k;
    EXPECT_EQ(s, k);
  }
  // The key of the same path in the other hive is untouched.
  EXPECT_EQ(zv::reg_get_string(RegHive::HKLM, "S\\App", "v", &s), 0);

  EXPECT_EQ(zv::reg_delete_key(RegHive::HKCU, "S\\App"), zv::ERROR_FILE_NOT_FOUND);
  // The empty path stands for the root of the hive, which cannot be deleted.
  EXPECT_EQ(zv::reg_delete_key(RegHive::HKCU, ""), zv::ERROR_ACCESS_DENIED);
  EXPECT_EQ(zv::reg_delete_value(RegHive::HKCU, "S\\AppX", "v"), 0);
  EXPECT_EQ(zv::reg_delete_value(RegHive::HKCU, "S\\AppX", "v"), zv::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(zv::reg_open_key(RegHive::HKCU, "S\\AppX"), 0);  // the key stays without values
  ASSERT_EQ(zv::reg_create_key(RegHive::HKCU, "New\\Empty"), 0);
  // Creating a nested key creates its missing parents as keys of their own.
  EXPECT_EQ(zv::reg_open_key(RegHive::HKCU, "New"), 0);
}

// Open descriptors of this process on the store file.
int store_fds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may be closed between the listing and this call. The error code form then
    // yields an empty path, which does not match, instead of throwing.
    if (std::filesystem::read_symlink(e.path(), ec).string() == zv::registry_path()) ++n;
  }
  return n;
}

TEST(Registry, CloseAllLeavesNoDescriptorAndOpensAgain) {
  zvtest::TempHome home;
  ASSERT_EQ(zv::reg_set_string(RegHive::HKCU, kKey, "lang", "fr"), 0);
  // The connection outlives the call that opened it; without this check the zero below would prove
  // nothing.
  EXPECT_GT(store_fds(), 0);
  zv::reg_close_all();
  // Closing is not final: the next read opens the store again and finds the value on disk.
  EXPECT_EQ(store_fds(), 0);
  std::string s;
  EXPECT_EQ(zv::reg_get_string(RegHive::HKCU, kKey, "lang", &s), 0);
  EXPECT_EQ(s, "fr");
}

TEST(Registry, StoreFileIsPrivate) {
  zvtest::TempHome home;
  ASSERT_EQ(zv::reg_set_dword(RegHive::HKCU, kKey, "x", 1), 0);
  struct stat st {};
  ASSERT_EQ(stat(zv::registry_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder is private as well, since files created beside the store would otherwise be open to
  // other users.
  ASSERT_EQ(stat((zv::config_home() + "/Zelvan").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(zv::registry_path(), home.root() + "/home/.config/Zelvan/registry.db");
}

TEST(Registry, DamagedStoreIsReportedAndKept) {
  zvtest::TempHome home;
  // Large enough to be read as a database, but without a valid header.
  const std::string junk(8192, 'x');
  ASSERT_TRUE(zvtest::write_file(zv::registry_path(), junk));
  std::string s;
  EXPECT_EQ(zv::reg_get_string(RegHive::HKCU, kKey, "lang", &s), zv::ERROR_BADDB);
  // A write must fail as well. Starting over with an empty store would destroy what might still be
  // recovered from the file.
  EXPECT_EQ(zv::reg_set_string(RegHive::HKCU, kKey, "lang", "de"), zv::ERROR_BADDB);
  EXPECT_EQ(zvtest::read_file_text(zv::registry_path()), junk);
}

// Two processes write different values of one key at the same time; every
// value of both must be there afterwards.
TEST(Registry, ConcurrentWritersKeepAllValues) {
  zvtest::TempHome home;
  // Made before the children start, so they begin with a parent that already has the store open.
  ASSERT_EQ(zv::reg_set_string(RegHive::HKCU, kKey, "before", "1"), 0);  // parent holds a connection
  constexpr int kPerWriter = 150;
  auto writer = [&](const char* prefix) {
    return [prefix] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string name = std::string(prefix) + std::to_string(i);
        if (zv::reg_set_string(RegHive::HKCU, kKey, name, name) != 0) return 1;
        // A second write goes to a subkey of the writer's own and is overwritten in each round,
        // which mixes updates with the inserts above.
        if (zv::reg_set_dword(RegHive::HKCU, kKey + "\\" + prefix, "n", static_cast<uint32_t>(i)) != 0) return 2;
      }
      return 0;
    };
  };
  int a = zvtest::start_child(writer("a"));
  int b = zvtest::start_child(writer("b"));
  ASSERT_EQ(zvtest::wait_child(a), 0);
  ASSERT_EQ(zvtest::wait_child(b), 0);

  std::vector<zv::RegValue> values;
  ASSERT_EQ(zv::reg_list_values(RegHive::HKCU, kKey, &values), 0);
  // Two writers with 150 values each plus "before" give 301. The "n" values lie in subkeys and are
  // not counted.
  EXPECT_EQ(values.size(), 2u * kPerWriter + 1);
  std::string s;
  for (const char* p : {"a", "b"}) {
    for (int i = 0; i < kPerWriter; ++i) {
      std::string name = p + std::to_string(i);
      ASSERT_EQ(zv::reg_get_string(RegHive::HKCU, kKey, name, &s), 0) << name;
      EXPECT_EQ(s, name);
    }
    uint32_t n = 0;
    EXPECT_EQ(zv::reg_get_dword(RegHive::HKCU, kKey + "\\" + p, "n", &n), 0);
    // The last round wrote 149; a smaller number would mean that a later write was lost.
    EXPECT_EQ(n, static_cast<uint32_t>(kPerWriter - 1));
  }
}

// Reads are served from a cache: a value another process wrote, and this
// process's own write, are read at once.
TEST(Registry, ReadsSeeOtherProcessesWritesAndOwnWritesAtOnce) {
  zvtest::TempHome home;
  ASSERT_EQ(zv::reg_set_string(RegHive::HKCU, kKey, "ts", "first"), 0);
  std::string s;
  ASSERT_EQ(zv::reg_get_string(RegHive::HKCU, kKey, "ts", &s), 0);  // now cached
  ASSERT_EQ(s, "first");
  // The result of the write becomes the child's exit code, so waiting for 0 also checks that the
  // write succeeded.
  int child = zvtest::start_child([] { return zv::reg_set_string(RegHive::HKCU, kKey, "ts", "second"); });
  ASSERT_EQ(zvtest::wait_child(child), 0);
  ASSERT_EQ(zv::reg_get_string(RegHive::HKCU, kKey, "ts", &s), 0);
  // The parent's cached "first" must be dropped although nothing in this process changed it.
  EXPECT_EQ(s, "second");
  ASSERT_EQ(zv::reg_set_string(RegHive::HKCU, kKey, "ts", "third"), 0);
  ASSERT_EQ(zv::reg_get_string(RegHive::HKCU, kKey, "ts", &s), 0);
  EXPECT_EQ(s, "third");
}

}  // namespace

namespace {

// Threads of one process share its connection; their transactions must not
// mix.
TEST(Registry, ThreadsOfOneProcessKeepAllValues) {
  zvtest::TempHome home;
  constexpr int kThreads = 4, kPerThread = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by copy because the loop goes on changing it while the threads
    // run.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerThread; ++i) {
        // The 50 values of a thread are spread over 5 keys, 10 in each: for i = 7 the key ends in
        // k2 and the value is v7. Creating keys and adding values thus overlap between threads.
        const std::string key = kKey + "\\t" + std::to_string(t) + "\\k" + std::to_string(i % 5);
        if (zv::reg_set_dword(RegHive::HKCU, key, "v" + std::to_string(i), static_cast<uint32_t>(i)) != 0) ++failures;
      }
    });
  }
  // The join must come before the counter is read and the values are checked, or writes could
  // still be under way.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      uint32_t v = 0;
      const std::string key = kKey + "\\t" + std::to_string(t) + "\\k" + std::to_string(i % 5);
      // The key is built by the same formula as in the writers; the two must be changed together.
      ASSERT_EQ(zv::reg_get_dword(RegHive::HKCU, key, "v" + std::to_string(i), &v), 0);
      EXPECT_EQ(v, static_cast<uint32_t>(i));
    }
  }
}

}  // namespace
