/*
 * Checks the register of postponed operations: which paths an entry blocks, what is logged, and
 * how entries are replaced and removed. The register and pending_count outlive a single test, so
 * the fixture takes out what it added and the tests compare with a count read beforehand. The
 * queries also print, which is why standard output is captured around them.
 */
#include "postponed.h"

#include <gtest/gtest.h>

namespace {

struct PostponedTest : ::testing::Test {
  std::vector<std::string> added;
  // Entries must go in through here, or TearDown will not know of them and they stay for the next
  // test.
  void add(const std::string& path, const std::string& op) {
    postponed_op_add(path, op);
    added.push_back(path);
  }
  void TearDown() override {
    for (const auto& p : added) postponed_op_remove(p);
  }
};

TEST_F(PostponedTest, EntryBlocksItsPathAndWhatLiesBelowOnly) {
  add("/a/b", "{\"e\":1}");
  struct Case {
    const char* path;
    size_t ops;
    size_t parents;
  };
  const Case cases[] = {
      {"/a/b", 1, 0},   {"/a/b/c", 1, 1}, {"/a/b/c/d.txt", 1, 1}, {"/a/bc", 0, 0},
      {"/a", 0, 0},     {"/z/a/b/c", 0, 0}, {"/a/b.txt", 0, 0},   {"/x/a/b", 0, 0},
  };
  for (const auto& c : cases) {
    const uint64_t pending = pending_count.load();
    testing::internal::CaptureStdout();
    EXPECT_EQ(postponed_ops_count(c.path), c.ops) << c.path;
    EXPECT_EQ(postponed_parent_ops_count(c.path), c.parents) << c.path;
    testing::internal::GetCapturedStdout();
    // Each hit of either query raises the counter: /a/b/c adds 1 and 1, so 2, and /a/bc adds
    // nothing.
    EXPECT_EQ(pending_count.load() - pending, c.ops + c.parents) << c.path;
  }
}

TEST_F(PostponedTest, NestedEntriesAreCountedAndLogged) {
  add("/n", "outer");
  add("/n/m", "inner");
  testing::internal::CaptureStdout();
  EXPECT_EQ(postponed_ops_count("/n/m/f"), 2u);
  EXPECT_EQ(postponed_ops_count("/n/m"), 1u);  // its own entry: folders above are not looked at
  EXPECT_EQ(postponed_parent_ops_count("/n/m"), 1u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Postponed on error: (/n/m/f)[/n/] outer"), std::string::npos) << out;
  EXPECT_NE(out.find("Postponed on error: (/n/m/f)[/n/m/] inner"), std::string::npos) << out;
  EXPECT_NE(out.find("Postponed on error: (/n/m) inner"), std::string::npos) << out;
  // Entries above a path are logged from the outermost inwards.
  EXPECT_LT(out.find("[/n/] outer"), out.find("[/n/m/] inner"));
}

TEST_F(PostponedTest, AddReplacesAndRemoveIsExact) {
  const size_t base = postponed_op_count();
  add("/r/x", "first");
  add("/r/x", "second");
  EXPECT_EQ(postponed_op_count(), base + 1);
  testing::internal::CaptureStdout();
  postponed_ops_count("/r/x");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("(/r/x) second"), std::string::npos);
  // Neither the folder above nor a path below the entry removes it; the result is the number of
  // entries taken out.
  EXPECT_EQ(postponed_op_remove("/r"), 0u);
  EXPECT_EQ(postponed_op_remove("/r/x/y"), 0u);
  EXPECT_EQ(postponed_op_count(), base + 1);
  EXPECT_EQ(postponed_op_remove("/r/x"), 1u);
  EXPECT_EQ(postponed_op_count(), base);
}

}  // namespace
