// Whole trees as maps, for tests that compare a local folder with another
// folder or with the emulator's drive: every path and every byte.
//
//   const zvtest::Tree want = zvtest::portal_tree(emu);
//   EXPECT_EQ(zvtest::tree_diff(want, zvtest::local_tree(folder)), "");
#pragma once
#include <map>
#include <string>

namespace zvtest {

class PortalEmu;

struct TreeEntry {
  enum Kind { kFolder, kFile, kOther } kind = kFile;  // kOther: a link or special file
  std::string content;                               // files only
  bool operator==(const TreeEntry& o) const { return kind == o.kind && content == o.content; }
};
// Keys are paths below the root with a leading "/" ("/docs/a.txt").
using Tree = std::map<std::string, TreeEntry>;

// The tree below root; links are entries of their own, never followed.
// Empty when root cannot be read.
Tree local_tree(const std::string& root);
// The user's live drive on the emulator (an empty user: its first user),
// with every file's content (a file deleted while it is read is left out).
Tree portal_tree(PortalEmu& emu, const std::string& user = "");
// The differences, one line per path (missing, extra, kind, size, first
// differing byte); "" when the trees are equal. Contents are never printed.
std::string tree_diff(const Tree& want, const Tree& got);

}  // namespace zvtest
