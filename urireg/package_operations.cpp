/*
 * Installs, finds, inspects and removes packages in a per-user store folder, tying each to a
 * desktop entry that handles a URI scheme. The operations object holds no state; its methods work
 * from the disk and the current trusted-key setting. add_package checks the package, unpacks it
 * into a temporary folder, registers the entry and only then renames the folder to its FullName.
 * That name links the parts: desktop_file_id derives the entry's id from it, and the store scans
 * split it at "_" into five fields. Temporary folders begin with a dot, which keeps them out of
 * those scans.
 */
#include "urireg/package_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/trash.h"
#include "platform/unicode.h"
#include "urireg/desktop_entry.h"
#include "urireg/package_file.h"

namespace urireg {
namespace {

constexpr const char* kSettingsKey = "Software\\Zelvan\\Desktop\\3.0";
constexpr const char* kTrustedKeysValue = "package_trusted_keys";

// The setting is read again on each call, so a changed key list applies to the next check. If no
// text comes back the list is empty, and verify then answers CERT_E_UNTRUSTEDROOT to a well-formed
// signature.
std::vector<std::string> trusted_keys() {
  std::string text;
  zv::reg_get_string(zv::RegHive::HKCU, kSettingsKey, kTrustedKeysValue, &text);
  return parse_trusted_keys(text);
}

// A FullName that can name a folder of the store.
bool full_name_ok(const std::string& s) {
  // The leading dot rules out "." and ".." as well as the temporary folders, so remove_package
  // cannot be pointed at them, and without a slash the name stays directly below the store.
  if (s.empty() || s[0] == '.' || s.find('/') != std::string::npos) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t p; (p = s.find(sep, start)) != std::string::npos; start = p + 1)
    out.push_back(s.substr(start, p - start));
  out.push_back(s.substr(start));
  return out;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // never follows links
}

// A fresh folder "<store>/.<what>-XXXXXX"; empty on failure (errno set).
std::string temp_folder(const std::string& store, const char* what) {
  // mkdtemp replaces the six X in place, so tmpl holds the real name afterwards. The folder lies
  // inside the store so that the later renames stay within one file system, which rename requires.
  std::string tmpl = store + "/." + what + "-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

HRESULT read_small_file(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hresult_from_errno(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxManifestBytes) {
    close(fd);
    return E_INVALID_DATA;
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return hresult_from_errno(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked again while reading, since the file may grow after fstat.
    if (data.size() > kMaxManifestBytes) {
      close(fd);
      return E_INVALID_DATA;
    }
  }
  close(fd);
  *out = std::move(data);
  return S_OK;
}

// The package file opened, with its manifest read.
struct OpenedPackage {
  PackageFile file;
  std::string xml;
};

HRESULT open_package(const std::string& path, OpenedPackage* p) {
  if (!is_absolute_path(path)) return E_INVALIDARG;
  if (HRESULT hr = p->file.open(path); hr != S_OK) return hr;
  return p->file.read_manifest(&p->xml);
}

// The program of the entry: the manifest's Executable below the external
// root, which must stay below it.
HRESULT program_path(const std::string& root, std::string executable, std::string* out) {
  // Backslashes become slashes first, so the segment test sees both kinds of separator. With the
  // root "/opt/app/" and "bin\tool" the result is "/opt/app/bin/tool", while "bin\..\tool" is
  // refused at its second segment.
  std::replace(executable.begin(), executable.end(), '\\', '/');
  if (executable.empty() || executable[0] == '/') return E_INVALID_DATA;
  for (const std::string& seg : split(executable, '/'))
    if (seg.empty() || seg == "." || seg == "..") return E_INVALID_DATA;
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  *out = (base == "/" ? "" : base) + "/" + executable;
  return S_OK;
}

// rmdir removes only an empty folder, so while another package remains the first call fails and
// nothing changes. The parent is tried only once the store itself is gone.
void drop_empty_store() {
  const std::string store = package_store_dir();
  if (rmdir(store.c_str()) == 0) rmdir(store.substr(0, store.rfind('/')).c_str());
}

// Older versions of the same Name and Publisher: replaced by an update.
HRESULT remove_older_versions(const ManifestIdentity& added, const std::string& added_full_name,
                              FreedesktopPackageOperations& ops) {
  DIR* d = opendir(package_store_dir().c_str());
  if (!d) return S_OK;
  // The names are collected before anything is removed, because remove_package renames folders in
  // the very directory being listed.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    const std::vector<std::string> parts = split(name, '_');
    if (name == added_full_name || name[0] == '.' || parts.size() != 5 ||
        ascii_lower(parts[0]) != ascii_lower(added.name))
      continue;
    std::string xml;
    ManifestIdentity other;
    // A package stays if its manifest cannot be read, its Publisher differs or its version is not
    // below the added one; only the Name is compared without regard to case.
    if (read_small_file(package_store_dir() + "/" + name + "/" + kManifestEntry, &xml) != S_OK ||
        read_manifest_identity(xml, &other) != S_OK || other.publisher != added.publisher ||
        version_to_u64(other.version) >= version_to_u64(added.version))
      continue;
    if (HRESULT hr = ops.remove_package(name); hr != S_OK) return hr;
  }
  return S_OK;
}

}  // namespace

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

HRESULT path_to_file_uri(const std::string& path, std::string* uri) {
  if (!uri || !is_absolute_path(path)) return E_INVALIDARG;
  *uri = "file://" + zv::trash_url_encode(path);
  return S_OK;
}

std::string package_store_dir() { return zv::data_home() + "/Zelvan/Packages"; }

HRESULT staged_package_path(const std::string& full_name, std::string* path) {
  if (!full_name_ok(full_name)) return E_PATH_NOT_FOUND;
  const std::string dir = package_store_dir() + "/" + full_name;
  if (!is_dir(dir)) return E_PATH_NOT_FOUND;
  *path = dir;
  return S_OK;
}

std::string publisher_id(const std::string& publisher) {
  std::string utf16le;
  if (const auto wide = zv::utf8_to_wide(publisher)) {
    // Each UTF-16 unit is stored low byte first whatever the machine's byte order, so "A" becomes
    // the bytes 41 00 and the id is the same everywhere.
    for (char16_t u : *wide) {
      utf16le += static_cast<char>(u & 0xFF);
      utf16le += static_cast<char>(u >> 8);
    }
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(utf16le.data()), utf16le.size());
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | digest[i];
  static const char kCrockford[] = "0123456789abcdefghjkmnpqrstvwxyz";
  std::string out;
  // 64 bits and one zero bit of padding: 13 groups of five.
  for (int i = 0; i < 13; ++i) {
    const int shift = 59 - 5 * i;
    // i = 0 shifts by 59 and takes the top five bits; i = 11 shifts by 4. For i = 12 the shift is
    // -1, so the last four bits move left by one and the padding zero fills the lowest place: 1011
    // becomes 10110, which is 22 and written "p".
    const uint64_t group = shift >= 0 ? (bits >> shift) & 31 : (bits << -shift) & 31;
    out += kCrockford[group];
  }
  return out;
}

std::string package_full_name(const ManifestIdentity& id) {
  return id.name + "_" + version_text(id.version) + "_" + id.architecture + "_" + id.resource_id + "_" +
         publisher_id(id.publisher);
}

// The signature is not looked at here, so the identity is only what the manifest claims until the
// file has also passed verify_package_signature.
HRESULT FreedesktopPackageOperations::read_package_identity(const std::string& package_path, PackageIdentity* out) {
  if (!out) return E_INVALIDARG;
  OpenedPackage p;
  if (HRESULT hr = open_package(package_path, &p); hr != S_OK) return hr;
  ManifestIdentity id;
  if (HRESULT hr = read_manifest_identity(p.xml, &id); hr != S_OK) return hr;
  *out = {id.name, id.publisher, id.application_id, id.version, package_full_name(id)};
  return S_OK;
}

HRESULT FreedesktopPackageOperations::verify_package_signature(const std::string& package_path) {
  PackageFile file;
  if (!is_absolute_path(package_path)) return E_INVALIDARG;
  if (HRESULT hr = file.open(package_path); hr != S_OK) return hr;
  return file.verify(trusted_keys());
}

HRESULT FreedesktopPackageOperations::find_installed_package(const PackageIdentity& identity,
                                                             std::optional<InstalledPackage>* out) {
  if (!out) return E_POINTER;
  // S_OK with an empty out means not installed, which includes a store that does not exist yet.
  out->reset();
  const std::string store = package_store_dir();
  DIR* d = opendir(store.c_str());
  if (!d) return errno == ENOENT ? S_OK : hresult_from_errno(errno);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  // readdir promises no order; sorting makes the choice repeatable when several folders share a
  // Name.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::vector<std::string> parts = split(name, '_');
    PackageVersion version;
    if (name[0] == '.' || parts.size() != 5 || !parse_version(parts[1], &version) ||
        ascii_lower(parts[0]) != ascii_lower(identity.name) || !is_dir(store + "/" + name))
      continue;
    // Name and version come from the folder first and give way to the manifest's if it can be
    // read. full_name stays the folder's own, since remove_package needs exactly that name to find
    // it.
    InstalledPackage found{parts[0], "", version, name, store + "/" + name};
    // The manifest tells the Publisher; without it the package still counts
    // (it can be removed), with no Publisher to match.
    std::string xml;
    ManifestIdentity id;
    if (read_small_file(found.installed_path + "/" + kManifestEntry, &xml) == S_OK &&
        read_manifest_identity(xml, &id) == S_OK) {
      found.name = id.name;
      found.publisher = id.publisher;
      found.version = id.version;
    }
    *out = found;
    return S_OK;
  }
  return S_OK;
}

HRESULT FreedesktopPackageOperations::add_package(const std::string& package_path,
                                                  const std::string& external_root) {
  std::string package_uri, root_uri;
  if (HRESULT hr = path_to_file_uri(package_path, &package_uri); hr != S_OK) return hr;
  if (HRESULT hr = path_to_file_uri(external_root, &root_uri); hr != S_OK) return hr;
  if (!is_dir(external_root)) return E_PATH_NOT_FOUND;

  // One open serves the check and the unpacking: the bytes verified are the
  // bytes installed.
  OpenedPackage p;
  if (HRESULT hr = open_package(package_path, &p); hr != S_OK) return hr;
  // No manifest field is parsed until the signature is accepted. The identity, program path and
  // exec line are then worked out before the store is touched, so a failure in any of them leaves
  // nothing to undo.
  if (HRESULT hr = p.file.verify(trusted_keys()); hr != S_OK) return hr;
  ManifestIdentity id;
  UriHandlerManifest details;
  if (HRESULT hr = read_manifest_identity(p.xml, &id); hr != S_OK) return hr;
  if (HRESULT hr = parse_uri_handler_manifest(p.xml, &details); hr != S_OK) return hr;
  if (!scheme_ok(details.handler_name)) return E_INVALID_DATA;
  std::string program, exec;
  if (HRESULT hr = program_path(external_root, id.executable, &program); hr != S_OK) return hr;
  if (HRESULT hr = exec_line(program, details.parameters, &exec); hr != S_OK) return hr;

  const std::string full_name = package_full_name(id);
  const std::string store = package_store_dir();
  const std::string target = store + "/" + full_name;
  const std::string entry_id = desktop_file_id(full_name);
  // Taken before any change, because it decides the way back: undo removes the desktop entry only
  // when nothing was installed under this name, as otherwise the entry id is already the installed
  // copy's.
  const bool reinstall = exists(target);
  if (int err = zv::make_dirs(store, 0700); err != 0) return hresult_from_errno(err);
  const std::string staging = temp_folder(store, "staging");
  if (staging.empty()) return hresult_from_errno(errno);
  if (HRESULT hr = p.file.unpack(staging); hr != S_OK) {
    remove_tree(staging);
    return hr;
  }

  auto undo = [&](HRESULT hr) {
    if (!reinstall) remove_desktop_entry(entry_id);
    remove_tree(staging);
    return hr;
  };
  if (HRESULT hr = write_desktop_entry({id.name, exec, details.handler_name, full_name, root_uri}); hr != S_OK)
    return undo(hr);
  if (HRESULT hr = set_scheme_default(details.handler_name, entry_id); hr != S_OK) return undo(hr);

  // The old copy of the same package stays in place until the new one is.
  std::string old;
  if (reinstall) {
    // rename may replace an empty directory, so the fresh temporary folder serves as a reserved
    // name to move the old copy onto.
    old = temp_folder(store, "old");
    if (old.empty() || rename(target.c_str(), old.c_str()) != 0) return undo(hresult_from_errno(errno));
  }
  if (rename(staging.c_str(), target.c_str()) != 0) {
    const HRESULT hr = hresult_from_errno(errno);
    // The target name is free at this point, so the old copy can move back before undo clears the
    // staging folder.
    if (!old.empty()) rename(old.c_str(), target.c_str());
    return undo(hr);
  }
  if (!old.empty()) remove_tree(old);
  // Runs last, so an older version goes only once the new one is in place. The new folder also
  // keeps drop_empty_store from removing the store during these removals.
  return remove_older_versions(id, full_name, *this);
}

HRESULT FreedesktopPackageOperations::remove_package(const std::string& full_name) {
  if (!full_name_ok(full_name)) return E_INVALIDARG;
  const std::string store = package_store_dir();
  const std::string target = store + "/" + full_name;
  const std::string entry_id = desktop_file_id(full_name);
  // Either half is enough to go on, so a removal that stopped after the entry was deleted can be
  // repeated to clear the folder.
  if (!exists(target) && !exists(applications_dir() + "/" + entry_id)) return E_FILE_NOT_FOUND;
  if (HRESULT hr = remove_desktop_entry(entry_id); hr != S_OK) return hr;
  if (exists(target)) {
    // Out of the way first, so no half-removed package keeps the name.
    const std::string gone = temp_folder(store, "removing");
    if (gone.empty() || rename(target.c_str(), gone.c_str()) != 0) return hresult_from_errno(errno);
    remove_tree(gone);
  }
  drop_empty_store();
  return S_OK;
}

HRESULT FreedesktopPackageOperations::read_package_manifest_details(const std::string& package_path,
                                                                    UriHandlerManifest* out) {
  if (!out) return E_INVALIDARG;
  OpenedPackage p;
  if (HRESULT hr = open_package(package_path, &p); hr != S_OK) return hr;
  return parse_uri_handler_manifest(p.xml, out);
}

HRESULT FreedesktopPackageOperations::read_installed_manifest_details(const InstalledPackage& installed,
                                                                      UriHandlerManifest* out) {
  if (!out) return E_INVALIDARG;
  std::string dir = installed.installed_path;
  if (dir.empty())
    if (HRESULT hr = staged_package_path(installed.full_name, &dir); hr != S_OK) return hr;
  std::string xml;
  HRESULT hr = read_small_file(dir + "/" + kManifestEntry, &xml);
  // If the recorded folder gives no manifest, the store folder of the same FullName is tried. When
  // there is none, or it is the folder just read, the first error is returned.
  if (hr != S_OK) {
    std::string staged;
    if (staged_package_path(installed.full_name, &staged) != S_OK || staged == dir) return hr;
    if (HRESULT again = read_small_file(staged + "/" + kManifestEntry, &xml); again != S_OK) return again;
  }
  return parse_uri_handler_manifest(xml, out);
}

}  // namespace urireg
