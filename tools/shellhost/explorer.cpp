// explorer.exe: stands in for the file manager that hosts file-manager
// extensions. It finds the extensions the way the file manager does, in
// the registry store (the overlay identifiers under HKLM and HKCU, the
// context-menu handlers of "*" and "Directory" under HKCR, each class's
// library under HKCR CLSID), loads them through the class-server layer and
// asks them what the file manager would ask.
//
//   explorer.exe [--all] PATH...
//     one line per path: the path, the overlay shown (the identifier of the
//     best priority among those that claim it, the first by name on a tie)
//     and its icon file, or "-"; --all adds every identifier that claims it.
//   explorer.exe --menu PATH... [--invoke VERB|OFFSET]
//     the context menu of the selection: one line per item (position,
//     command id, text, verb, bitmap file) from each handler; --invoke runs a
//     command by its verb or its offset and prints the answer.
//
// It ends with 1 when an extension left a thread of its own running.
// The name is the one the extension accepts as its host.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/com_runtime.h"
#include "platform/com/menu.h"
#include "platform/registry.h"
#include "platform/unicode.h"

namespace {

constexpr const char* kOverlayKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";
constexpr UINT kFirstCommandId = 1;
constexpr UINT kLastCommandId = 0x7FFF;

void usage() {
  std::fprintf(stderr,
               "usage: explorer.exe [--all] PATH...\n"
               "       explorer.exe --menu PATH... [--invoke VERB|OFFSET]\n");
}

std::string hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

std::string trim_leading_blanks(const std::string& s) {
  const size_t p = s.find_first_not_of(' ');
  return p == std::string::npos ? std::string() : s.substr(p);
}

// The process's threads: an extension may start none of its own, since the
// host unloads it while such a thread would still run its code.
int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Overlay {
  std::string name;
  IShellIconOverlayIdentifier* object = nullptr;
  std::string icon;
  int priority = 0;
};

// The registered identifiers in name order (HKLM first when a name is under
// both roots), each loaded and asked for its icon and priority.
std::vector<Overlay> load_overlays() {
  std::map<std::string, std::string> ids;  // name -> class id text
  for (zv::RegHive root : {zv::RegHive::HKLM, zv::RegHive::HKCU}) {
    std::vector<std::string> names;
    if (zv::reg_list_subkeys(root, kOverlayKey, &names) != 0) continue;
    for (const std::string& name : names) {
      std::string id;
      if (ids.count(name) == 0 && zv::reg_get_string(root, std::string(kOverlayKey) + "\\" + name, "", &id) == 0)
        ids[name] = id;
    }
  }
  std::vector<Overlay> out;
  for (const auto& [name, id] : ids) {
    CLSID clsid{};
    if (!guid_from_string(id, &clsid)) {
      std::fprintf(stderr, "overlay '%s': not a class id: %s\n", name.c_str(), id.c_str());
      continue;
    }
    Overlay o;
    o.name = name;
    const HRESULT hr =
        CoCreateInstance(clsid, nullptr, IID_IShellIconOverlayIdentifier, reinterpret_cast<void**>(&o.object));
    if (FAILED(hr)) {
      std::fprintf(stderr, "overlay '%s' %s: %s\n", name.c_str(), id.c_str(), hex(hr).c_str());
      continue;
    }
    char icon[4096] = {};
    int index = 0;
    DWORD flags = 0;
    if (SUCCEEDED(o.object->GetOverlayInfo(icon, sizeof icon, &index, &flags))) o.icon = icon;
    if (FAILED(o.object->GetPriority(&o.priority))) o.priority = 100;
    out.push_back(std::move(o));
  }
  return out;
}

int show_overlays(const std::vector<std::string>& paths, bool all) {
  std::vector<Overlay> overlays = load_overlays();
  if (overlays.empty()) std::fprintf(stderr, "no overlay identifiers registered\n");
  for (const std::string& path : paths) {
    const DWORD attributes = is_dir(path) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    const Overlay* shown = nullptr;
    std::string members;
    for (const Overlay& o : overlays) {
      if (o.object->IsMemberOf(path.c_str(), attributes) != S_OK) continue;
      if (!members.empty()) members += ",";
      members += trim_leading_blanks(o.name);
      if (shown == nullptr || o.priority < shown->priority) shown = &o;
    }
    std::string line = path + "\t" + (shown ? trim_leading_blanks(shown->name) : "-") + "\t" +
                       (shown && !shown->icon.empty() ? shown->icon : "-");
    if (all) line += "\t" + (members.empty() ? std::string("-") : members);
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  for (Overlay& o : overlays) o.object->Release();
  return overlays.empty() ? 1 : 0;
}

// The class ids of the menu handlers registered for a type: the subkey's
// name, or its default value when the name is not a class id.
std::vector<CLSID> menu_handlers(const std::string& type) {
  const std::string key = type + "\\shellex\\ContextMenuHandlers";
  std::vector<std::string> names;
  std::vector<CLSID> out;
  if (zv::reg_list_subkeys(zv::RegHive::HKCR, key, &names) != 0) return out;
  for (const std::string& name : names) {
    CLSID clsid{};
    std::string value;
    if (guid_from_string(name, &clsid) ||
        (zv::reg_get_string(zv::RegHive::HKCR, key + "\\" + name, "", &value) == 0 &&
         guid_from_string(value, &clsid)))
      out.push_back(clsid);
  }
  return out;
}

std::string verb_of(IContextMenu* menu, UINT offset) {
  char16_t verb[256] = {};
  if (menu->GetCommandString(offset, GCS_VERBW, nullptr, reinterpret_cast<char*>(verb), 256) != S_OK) return "";
  std::u16string_view text(verb);
  auto utf8 = zv::wide_to_utf8(text);
  return utf8 ? *utf8 : std::string();
}

HRESULT invoke(IContextMenu* menu, const std::string& what) {
  const bool offset = !what.empty() && std::all_of(what.begin(), what.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (offset) {
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.lpVerb = MAKEINTRESOURCEA(static_cast<unsigned>(std::stoul(what)));
    return menu->InvokeCommand(&info);
  }
  const std::u16string wide = zv::utf8_to_wide(what).value_or(u"");
  CMINVOKECOMMANDINFOEX info{};
  info.cbSize = sizeof info;
  info.fMask = CMIC_MASK_UNICODE;
  info.lpVerb = what.c_str();
  info.lpVerbW = wide.c_str();
  return menu->InvokeCommand(&info);
}

int show_menu(const std::vector<std::string>& paths, const std::string& invoke_what) {
  const std::string type = paths.size() == 1 && is_dir(paths[0]) ? "Directory" : "*";
  const std::vector<CLSID> handlers = menu_handlers(type);
  if (handlers.empty()) {
    std::fprintf(stderr, "no context-menu handlers registered for %s\n", type.c_str());
    return 1;
  }
  int status = 0;
  for (const CLSID& clsid : handlers) {
    const std::string id = guid_to_string(clsid);
    IShellExtInit* init = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init));
    if (FAILED(hr)) {
      std::fprintf(stderr, "handler %s: %s\n", id.c_str(), hex(hr).c_str());
      status = 1;
      continue;
    }
    auto* selection = new DataObject(paths);
    hr = init->Initialize(nullptr, selection, nullptr);
    selection->Release();
    IContextMenu* menu = nullptr;
    if (SUCCEEDED(hr)) hr = init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu));
    init->Release();
    if (FAILED(hr)) {
      std::printf("handler %s: no items (%s)\n", id.c_str(), hex(hr).c_str());
      continue;
    }
    HMENU popup = CreatePopupMenu();
    hr = menu->QueryContextMenu(popup, 0, kFirstCommandId, kLastCommandId, CMF_NORMAL);
    std::printf("handler %s: %s, %u command offsets\n", id.c_str(), hex(hr).c_str(),
                SUCCEEDED(hr) ? HRESULT_CODE(hr) : 0u);
    for (size_t i = 0; i < popup->items.size(); ++i) {
      const Menu::Item& item = popup->items[i];
      if (item.separator()) {
        std::printf("%zu\t----\n", i);
        continue;
      }
      const UINT offset = item.id - kFirstCommandId;
      const std::string verb = verb_of(menu, offset);
      std::printf("%zu\t%u\t%s\t%s\t%s\n", i, item.id, item.text.c_str(), verb.empty() ? "-" : verb.c_str(),
                  item.bitmap.empty() ? "-" : item.bitmap.c_str());
    }
    if (!invoke_what.empty() && SUCCEEDED(hr) && HRESULT_CODE(hr) > 0) {
      const HRESULT done = invoke(menu, invoke_what);
      std::printf("InvokeCommand(%s): %s\n", invoke_what.c_str(), hex(done).c_str());
      if (FAILED(done)) status = 1;
    }
    DestroyMenu(popup);
    menu->Release();
  }
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool all = false;
  bool menu = false;
  std::string invoke_what;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--all") {
      all = true;
    } else if (a == "--menu") {
      menu = true;
    } else if (a == "--invoke" && i + 1 < argc) {
      invoke_what = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      usage();
      return 2;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty() || (!menu && !invoke_what.empty())) {
    usage();
    return 2;
  }
  const int threads = thread_count();
  int rc = menu ? show_menu(paths, invoke_what) : show_overlays(paths, all);
  if (CoFreeUnusedLibraries() != 0) std::fprintf(stderr, "a server is still in use at exit\n");
  if (const int left = thread_count() - threads; left > 0) {
    std::fprintf(stderr, "a server left %d thread(s) running\n", left);
    rc = 1;
  }
  return rc;
}
