// The real daemon against a portal that lies: replies longer or shorter
// than the item they name, a page state that never changes, a page far too
// large to read, pages with bytes that are no UTF-8. Nothing of a bad reply
// is kept or logged whole, a bad item waits (longer each time) instead of
// being fetched on every pass, and the good items still arrive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "encoding.h"
#include "support/daemon_sync.h"
#include "support/tree_snapshot.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct BadPortal : zvtest::DaemonE2E {
  // Polls until the condition holds or the deadline passes; meanwhile the
  // largest partial download of /lie.txt seen.
  bool until(const std::function<bool()>& condition, uint64_t* largest_part = nullptr,
             std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto end = Clock::now() + deadline;
    for (;;) {
      if (largest_part)
        for (const auto& [path, entry] : zvtest::local_tree(folder))
          if (path.rfind("/.lie.txt.", 0) == 0) *largest_part = std::max<uint64_t>(*largest_part, entry.content.size());
      if (condition()) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  size_t requests(const std::string& action, const std::string& path = "") {
    size_t n = 0;
    for (const auto& e : journal_of(action))
      if (path.empty() || e.value("path", "") == path) ++n;
    return n;
  }
  // A Snapshot reply of these items (the emulator's own forms), armed for
  // every page.
  void snapshot_reply(const std::vector<nlohmann::ordered_json>& items, const std::string& page_state = "",
                      const std::string& raw_item = "") {
    nlohmann::ordered_json page;
    page["status"] = "success";
    page["snapshot"] = items;
    if (!page_state.empty()) page["nextPageState"] = page_state;
    std::string text = page.dump();
    if (!raw_item.empty()) text.replace(text.find("\"snapshot\":[") + 12, 0, raw_item + ",");
    emu->fail("action=Snapshot&count=-1&body=" + url_encode(text));
  }
  nlohmann::ordered_json item(const std::string& path) {
    return nlohmann::ordered_json::parse(emu->item(path).dump());
  }
  // The wait the daemon set after the nth failed download of /lie.txt (0
  // when it did not log one).
  uint64_t next_try_ms(int nth) {
    const std::string out = fendo->out();
    const size_t at = out.find("Download of (/lie.txt) failed " + std::to_string(nth) + " time(s)");
    const std::string mark = "next try in ";
    const size_t in = at == std::string::npos ? at : out.find(mark, at);
    return in == std::string::npos ? 0 : std::strtoull(out.c_str() + in + mark.size(), nullptr, 10);
  }
  uint64_t stdout_size() {
    struct stat sb {};
    return stat(home.path("run" + std::to_string(runs) + "/fendo.out").c_str(), &sb) == 0 ? sb.st_size : 0;
  }
};

// A Download reply longer or shorter than the item: never written past the
// item's size, nothing kept, and the next tries wait longer each time.
struct LyingSize {
  const char* name;
  const char* content;  // of /lie.txt on the portal
  const char* fault;    // its Download replies
  const char* logged;
};
void PrintTo(const LyingSize& c, std::ostream* os) { *os << c.name; }

struct LyingDownloads : BadPortal, ::testing::WithParamInterface<LyingSize> {};

TEST_P(LyingDownloads, AreRefusedAndBackOff) {
  const LyingSize c = GetParam();
  start_portal({{"lie.txt", c.content}, {"ok.txt", "fine"}});
  emu->fail(std::string("action=Download&path=/lie.txt&count=-1&") + c.fault);
  start_fendo();
  uint64_t largest = 0;
  // The good item arrives; the bad one failed twice.
  ASSERT_TRUE(until(
      [&] {
        return zvtest::read_file_text(folder + "/ok.txt") == "fine" &&
               count_of(fendo->out(), "Download of (/lie.txt) failed") >= 2;
      },
      &largest))
      << fendo->out();
  EXPECT_NE(fendo->out().find(c.logged), std::string::npos);
  EXPECT_LE(requests("Download", "/lie.txt"), 3u) << "fetched on every pass";
  // Each wait is longer than the one before, and a pass finds the item
  // waiting (how soon the next pass comes depends on the machine's load,
  // so the first waits may have passed before it).
  EXPECT_LT(next_try_ms(1), next_try_ms(2)) << fendo->out();
  EXPECT_TRUE(until([&] { return count_of(fendo->out(), "Download of (/lie.txt) waits") >= 1; }, &largest))
      << fendo->out();
  EXPECT_LE(largest, std::string(c.content).size());
  EXPECT_FALSE(zvtest::path_exists(folder + "/lie.txt"));
  EXPECT_LT(stdout_size(), 8u << 20) << "the reply went into the log";
  stop_fendo();
  for (const auto& [path, entry] : zvtest::local_tree(folder)) EXPECT_EQ(path.find(".part"), std::string::npos) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LyingDownloads,
    ::testing::Values(LyingSize{"Longer", "0123456789", "bytes=50000000", "Reply refused after"},
                      LyingSize{"Shorter", "a text of some forty bytes, give or take", "bytes=5",
                                "Downloaded size 5 differs from expected"}),
    [](const ::testing::TestParamInfo<LyingSize>& info) { return std::string(info.param.name); });

// A page state that never changes ends the pass with an error; the items of
// the page are stored and the down-sync starts.
TEST_F(BadPortal, StuckPageStateEndsThePass) {
  start_portal({{"ok.txt", "fine"}});
  snapshot_reply({item("/ok.txt")}, "stuck");
  start_fendo();
  ASSERT_TRUE(until([&] { return zvtest::read_file_text(folder + "/ok.txt") == "fine"; })) << fendo->out();
  EXPECT_NE(fendo->out().find("the page state repeats"), std::string::npos);
  EXPECT_LE(requests("Snapshot"), 4u);
  stop_fendo();
}

// A page past the bound is refused before it is read or logged; the next
// pass brings the drive.
TEST_F(BadPortal, OversizedPageIsRefused) {
  start_portal({{"ok.txt", "fine"}});
  emu->fail("action=Snapshot&count=1&bytes=" + std::to_string(70u << 20));
  start_fendo();
  ASSERT_TRUE(until([&] { return fendo->out().find("Reply refused after") != std::string::npos; })) << fendo->out();
  pull_now();
  ASSERT_TRUE(until([&] { return zvtest::read_file_text(folder + "/ok.txt") == "fine"; })) << fendo->out();
  EXPECT_LT(stdout_size(), 8u << 20) << "the page went into the log";
  stop_fendo();
}

// A page with an item whose text is no UTF-8 (a stray byte, an escaped
// surrogate without partner): the item is refused and reported, the other
// items of the page arrive, and later passes do not stop at it.
TEST_F(BadPortal, UnreadableItemHoldsBackOnlyItself) {
  start_portal({{"ok.txt", "fine"}, {"bad.txt", "bad"}, {"also ok.txt", "also fine"}});
  nlohmann::ordered_json bad = item("/bad.txt");
  bad["path"] = "/bad@.txt";
  bad["name"] = "bad@.txt";
  std::string bad_byte = bad.dump(), bad_escape = bad.dump();
  bad_byte.replace(bad_byte.find('@'), 1, "\xff");
  bad_byte.replace(bad_byte.find('@'), 1, "\xff");
  bad_escape.replace(bad_escape.find('@'), 1, "\\ud800");
  bad_escape.replace(bad_escape.find('@'), 1, "\\ud800");
  snapshot_reply({item("/ok.txt"), item("/also ok.txt")}, "", bad_byte + "," + bad_escape);
  start_fendo();
  ASSERT_TRUE(until([&] {
    return zvtest::read_file_text(folder + "/ok.txt") == "fine" &&
           zvtest::read_file_text(folder + "/also ok.txt") == "also fine";
  })) << fendo->out();
  EXPECT_EQ(count_of(fendo->out(), "unreadable item refused"), 2u) << "both, reported once each\n" << fendo->out();
  pull_now();
  ASSERT_TRUE(until([&] { return requests("Snapshot") >= 2; }));
  stop_fendo();
  const zvtest::Tree here = zvtest::local_tree(folder);
  EXPECT_EQ(here.size(), 2u);
}

}  // namespace
