// Package files for the URI-handler helper's tests: a signing key made at
// test time (trusted through the setting "package_trusted_keys"), manifests
// from a few fields, and zips built from them, signed or not.
//
//   zvtest::PackageKey key = zvtest::make_package_key();
//   zvtest::trust_package_key(key);
//   zvtest::ManifestFields fields;           // Zelvan.Desktop 1.2.3.4, scheme zv
//   fields.hosts = {"portal.zelvan.test"};
//   ASSERT_TRUE(zvtest::write_package(path, zvtest::manifest_xml(fields), {}, &key));
#pragma once
#include <map>
#include <string>
#include <vector>

namespace zvtest {

struct PackageKey {
  unsigned char public_key[32];
  unsigned char secret_key[64];
  std::string public_b64() const;
};

PackageKey make_package_key();
// Adds the key to the trusted keys of the current home.
void trust_package_key(const PackageKey& key);

struct ManifestFields {
  std::string name = "Zelvan.Desktop";
  std::string publisher = "CN=Zelvan Test";
  std::string version = "1.2.3.4";
  std::string application_id = "App";
  std::string executable = "Zelvora";
  std::string handler = "zv";
  std::string parameters = "--protocolhandler=\"%1\"";
  std::vector<std::string> hosts = {"portal.zelvan.test"};
};

// The namespace URIs of the published manifest schema.
extern const char* const kFoundationNs;
extern const char* const kUap3Ns;
extern const char* const kUap5Ns;
extern const char* const kUap7Ns;
extern const char* const kDesktop2Ns;

std::string manifest_xml(const ManifestFields& fields);
// The FullName a package of the default fields at that version is
// installed under.
std::string default_full_name(const std::string& version = "1.2.3.4");

// A zip with "AppxManifest.xml" and the other entries (name -> bytes),
// signed with the key unless it is null. False on failure.
bool write_package(const std::string& path, const std::string& manifest,
                   const std::map<std::string, std::string>& entries, const PackageKey* key);

}  // namespace zvtest
