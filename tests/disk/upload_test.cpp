// Pieces of the write chain that need no portal: whether a refused item
// lies below a symbolic link of the synchronised folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include "file_win_links.h"
#include "support/temp_home.h"
#include "upload.h"

namespace {

TEST(IsUnderSymlink, NearestLinkBetweenTheRootAndTheItem) {
  zvtest::TempHome home;
  const std::string root = home.path("sync");
  ASSERT_TRUE(zvtest::write_file(home.path("elsewhere/deep/f.txt"), "f"));
  ASSERT_TRUE(zvtest::write_file(root + "/plain/f.txt", "f"));
  ASSERT_EQ(utf8_symlink(home.path("elsewhere").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(utf8_symlink(home.path("missing").c_str(), (root + "/dangling").c_str()), 0);
  // A link below a plain folder, and a plain folder reached through a link.
  ASSERT_EQ(utf8_symlink(home.path("elsewhere").c_str(), (root + "/plain/inner").c_str()), 0);
  // The synchronised folder itself reached through a link does not count.
  ASSERT_EQ(utf8_symlink(root.c_str(), home.path("sync-link").c_str()), 0);
  const std::string via_link_root = home.path("sync-link");

  struct Case {
    std::string root, path;
    bool under;
  } cases[] = {
      {root, root + "/plain/f.txt", false},
      {root, root + "/link/deep/f.txt", true},
      {root, root + "/link/f.txt", true},
      {root, root + "/plain/inner/deep/f.txt", true},
      {root, root + "/dangling/f.txt", false},  // its target is no folder
      {root, root + "/link", false},            // the item itself is not looked at
      {via_link_root, via_link_root + "/plain/f.txt", false},
      {root, home.path("elsewhere/deep/f.txt"), false},  // outside the root
      {root, root, false},
      {"", root + "/link/f.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_under_symlink(c.root, c.path), c.under) << c.path;
}

}  // namespace
