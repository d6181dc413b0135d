/*
 * Captures a folder on disk or a user's drive in the emulator as the same kind of sorted map, and
 * reports how two such maps differ. local_tree and portal_tree both key entries by rooted path and
 * set content for files alone, which lets tree_diff compare maps from either source. Whole file
 * contents are held in memory while the maps live.
 */
#include "support/tree_snapshot.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "support/portal_emu.h"
#include "support/temp_home.h"

namespace zvtest {
namespace {

const char* kind_name(TreeEntry::Kind k) {
  switch (k) {
    case TreeEntry::kFolder: return "folder";
    case TreeEntry::kFile: return "file";
    default: return "other";
  }
}

// Describes a file by its size, which keeps content out of failure messages.
std::string entry_text(const TreeEntry& e) {
  if (e.kind != TreeEntry::kFile) return kind_name(e.kind);
  return "file of " + std::to_string(e.content.size()) + " bytes";
}

}  // namespace

Tree local_tree(const std::string& root) {
  namespace fs = std::filesystem;
  Tree out;
  std::error_code ec;
  // With the error code overload an unreadable root yields the end iterator instead of an
  // exception, so the loop is skipped and the tree stays empty.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string full = it->path().string();
    // Strips the root by text alone: with root "/tmp/a", "/tmp/a/docs/x" becomes "/docs/x", the
    // form portal paths are compared with.
    const std::string rel = "/" + it->path().lexically_relative(root).generic_string();
    struct stat sb {};
    TreeEntry e;
    if (lstat(full.c_str(), &sb) != 0) continue;  // gone while walking
    // sb comes from lstat, so a link to a folder fails both tests here and becomes kOther; a
    // regular file keeps the default kind, kFile.
    if (S_ISDIR(sb.st_mode)) {
      e.kind = TreeEntry::kFolder;
    } else if (S_ISREG(sb.st_mode)) {
      e.content = read_file_text(full);
    } else {
      e.kind = TreeEntry::kOther;
    }
    out[rel] = std::move(e);
  }
  return out;
}

Tree portal_tree(PortalEmu& emu, const std::string& user) {
  Tree out;
  for (const auto& item : emu.tree(user)) {
    // A field absent from the item falls back to the given default, so an item without isDirectory
    // is treated as a file.
    const std::string path = item.value("path", "");
    TreeEntry e;
    if (item.value("isDirectory", false)) {
      e.kind = TreeEntry::kFolder;
    } else {
      // A file deleted between the listing and its read is gone.
      std::optional<std::string> content = emu.file_if_any(path, user);
      if (!content) continue;
      e.content = std::move(*content);
    }
    out[path] = std::move(e);
  }
  return out;
}

std::string tree_diff(const Tree& want, const Tree& got) {
  std::string out;
  // The first pass finds missing and differing paths, the second adds paths found in got alone.
  // Both walk sorted maps, so the report's order is stable, with the extras at the end.
  for (const auto& [path, w] : want) {
    auto g = got.find(path);
    if (g == got.end()) {
      out += "missing: " + path + " (" + entry_text(w) + ")\n";
    } else if (!(g->second == w)) {
      out += "differs: " + path + " (want " + entry_text(w) + ", got " + entry_text(g->second);
      // A byte offset makes sense between two files only. "abcd" against "abXd" gives 2; when one
      // content is the start of the other, the offset is the shorter length, so "ab" against "abc"
      // also gives 2.
      if (w.kind == TreeEntry::kFile && g->second.kind == TreeEntry::kFile) {
        size_t i = 0;
        while (i < w.content.size() && i < g->second.content.size() && w.content[i] == g->second.content[i]) ++i;
        out += ", first difference at byte " + std::to_string(i);
      }
      out += ")\n";
    }
  }
  for (const auto& [path, g] : got)
    if (!want.count(path)) out += "extra: " + path + " (" + entry_text(g) + ")\n";
  return out;
}

}  // namespace zvtest
