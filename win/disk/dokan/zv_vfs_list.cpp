// Folder listings of the drive (the library's FindFiles): the items that
// have a copy in the cache folder.
#include <map>
#include <string>
#include <vector>

#include "encoding.h"
#include "file_win.h"
#include "log_line.h"
#include "path_rules.h"
#include "zv_vfs.h"

namespace {

// The names listed by the running call of this thread; a listing of the
// files database's items adds only names not listed from the cache.
thread_local std::map<std::u16string, WIN32_FIND_DATAW> t_listed;

}  // namespace

NTSTATUS FendoFindFiles2(LPCWSTR FileName, PFillFindData FillFindData, DOKAN_FILE_INFO* info) {
  t_listed.clear();
  // The items that exist only on the portal are listed here, after the
  // cache, once the listing of the files database is built.
  return MirrorFindFiles(FileName, FillFindData, info);
}

NTSTATUS MirrorFindFiles(LPCWSTR FileName, PFillFindData FillFindData, DOKAN_FILE_INFO* info) {
  std::u16string wide;
  if (!GetFilePath(wide, FileName)) return STATUS_OBJECT_NAME_INVALID;
  std::string folder = wide_to_utf8(wide).value_or(std::string());
  LOG_TRACE("FindFiles : %s\n", folder.c_str());
  std::vector<WIN32_FIND_DATAW> entries;
  if (int err = zv::find_files(folder, entries)) return vfs_status(err);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const bool root = FileName && FileName[0] == u'\\' && !FileName[1];
  int seen = 0;
  for (WIN32_FIND_DATAW& entry : entries) {
    ++seen;
    const std::u16string name(entry.cFileName);
    const std::string joined = folder + "/" + wide_to_utf8(name).value_or(std::string());
    const bool exists = utf8_FileExists(joined.c_str());
    LOG_TRACE("Cache item: (%s) ex=%i", joined.c_str(), exists ? 1 : 0);
    if (!exists || (root && (name == u"." || name == u".."))) continue;
    t_listed[name] = entry;
    if (FillFindData(&entry, info)) break;
  }
  LOG_TRACE("FindFiles (cache) return %d entries in %s", seen, folder.c_str());
  return STATUS_SUCCESS;
}
