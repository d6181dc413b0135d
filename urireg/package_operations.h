// The package services the registration decision uses, behind one
// interface so that the decision can be run against a recording fake.
//
// The implementation here (FreedesktopPackageOperations) works on this
// system's facilities:
//   - a package file is a zip holding "AppxManifest.xml", the package's
//     other files and the signature entry "AppxSignature.ed25519"
//     (package_file.h); a signature is trusted when its key is one of the
//     Base64 Ed25519 public keys in the setting "package_trusted_keys"
//     (HKCU "Software\Zelvan\Desktop\3.0", separated by blanks, commas or
//     semicolons);
//   - installed packages live in the per-user package store
//     "<data home>/Zelvan/Packages/<FullName>/" (the unpacked files with
//     their AppxManifest.xml);
//   - the URI handler is a desktop entry "<data home>/applications/
//     zelvan-<FullName>.desktop" declaring x-scheme-handler/<handler Name>,
//     made the scheme's default in "<config home>/mimeapps.list"
//     (desktop_entry.h).
// FullName is "<Name>_<Version>_<architecture>_<ResourceId>_<publisher id>",
// the publisher id 13 characters of Crockford Base32 over the first 8 bytes
// of the SHA-256 of the Publisher in UTF-16LE. Every operation returns an
// HRESULT-style code and never throws.
#pragma once
#include <optional>
#include <string>

#include "urireg/hresult.h"
#include "urireg/manifest.h"

namespace urireg {

struct PackageIdentity {
  std::string name;
  std::string publisher;
  std::string application_id;
  PackageVersion version;
  std::string full_name;  // the name the package is installed under
};

struct InstalledPackage {
  std::string name;
  std::string publisher;  // empty when its manifest cannot be read
  PackageVersion version;
  std::string full_name;
  std::string installed_path;
};

class PackageOperations {
 public:
  virtual ~PackageOperations() = default;
  virtual HRESULT read_package_identity(const std::string& package_path, PackageIdentity* out) = 0;
  virtual HRESULT verify_package_signature(const std::string& package_path) = 0;
  virtual HRESULT find_installed_package(const PackageIdentity& identity, std::optional<InstalledPackage>* out) = 0;
  virtual HRESULT add_package(const std::string& package_path, const std::string& external_root) = 0;
  virtual HRESULT remove_package(const std::string& full_name) = 0;
  virtual HRESULT read_package_manifest_details(const std::string& package_path, UriHandlerManifest* out) = 0;
  virtual HRESULT read_installed_manifest_details(const InstalledPackage& installed, UriHandlerManifest* out) = 0;
};

class FreedesktopPackageOperations : public PackageOperations {
 public:
  HRESULT read_package_identity(const std::string& package_path, PackageIdentity* out) override;
  HRESULT verify_package_signature(const std::string& package_path) override;
  // The first package of the store (in name order) whose Name equals the
  // identity's ignoring ASCII case.
  HRESULT find_installed_package(const PackageIdentity& identity, std::optional<InstalledPackage>* out) override;
  // Verifies and unpacks the package into the store, writes its desktop
  // entry and makes it the scheme's default. An installed package of the
  // same FullName is replaced only once the new one is complete; older
  // versions of the same Name and Publisher go (an update).
  HRESULT add_package(const std::string& package_path, const std::string& external_root) override;
  // Takes back exactly what add_package made: the scheme defaults and
  // associations naming the entry, the entry, the store folder.
  HRESULT remove_package(const std::string& full_name) override;
  HRESULT read_package_manifest_details(const std::string& package_path, UriHandlerManifest* out) override;
  HRESULT read_installed_manifest_details(const InstalledPackage& installed, UriHandlerManifest* out) override;
};

// A path is absolute when it begins with "/".
bool is_absolute_path(const std::string& path);

// "file://" and the path with every byte but unreserved characters and "/"
// percent-encoded. E_INVALIDARG for a path that is not absolute.
HRESULT path_to_file_uri(const std::string& path, std::string* uri);

// The store folder of an installed package: E_PATH_NOT_FOUND for an empty
// FullName, one that cannot be a folder name, or a package not installed.
HRESULT staged_package_path(const std::string& full_name, std::string* path);

// The store: "<data home>/Zelvan/Packages".
std::string package_store_dir();
// FullName and publisher id as described above.
std::string package_full_name(const ManifestIdentity& id);
std::string publisher_id(const std::string& publisher);

}  // namespace urireg
