// The package file: a zip holding "AppxManifest.xml", the package's other
// files, and "AppxSignature.ed25519", the detached signature over the rest:
//
//   ed25519 <Base64 public key> <Base64 signature>
//
// The signed message is "zv-package-signature-1\n" followed, for every other
// entry in byte order of the names, by "<name>\n<size>\n<hex SHA-256>\n", so
// adding, removing, renaming or changing any entry breaks the signature.
//
// Entry names are checked when the file is opened: never empty, absolute,
// with "\", a control character, or an empty, "." or ".." segment, never
// twice, and no entry is a link or a special file. Nothing unpacks outside
// the folder it is given.
#pragma once
#include <zip.h>

#include <string>
#include <vector>

#include "urireg/hresult.h"

namespace urireg {

constexpr const char* kManifestEntry = "AppxManifest.xml";
constexpr const char* kSignatureEntry = "AppxSignature.ed25519";
constexpr size_t kMaxManifestBytes = 4u << 20;

class PackageFile {
 public:
  PackageFile() = default;
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // Opens read-only and checks the entries. The errno's HRESULT for a file
  // that cannot be opened; E_INVALID_DATA for one that is no zip or holds a
  // refused entry.
  HRESULT open(const std::string& path);

  // The manifest's bytes; E_INVALID_DATA when it is missing or larger than
  // kMaxManifestBytes.
  HRESULT read_manifest(std::string* xml);

  // S_OK when the signature entry is well-formed, made by one of the keys
  // (Base64 Ed25519 public keys) and matches the other entries;
  // TRUST_E_NOSIGNATURE (missing or unreadable), CERT_E_UNTRUSTEDROOT (key
  // not trusted), TRUST_E_BAD_DIGEST (does not match). The entries are read
  // only for a trusted key and a signature that could match some message.
  HRESULT verify(const std::vector<std::string>& trusted_keys);

  // Writes every entry but the signature below dir, an existing empty
  // folder (folders 0700, files 0600).
  HRESULT unpack(const std::string& dir);

  // The message the signature covers.
  HRESULT signed_message(std::string* message);

 private:
  struct Entry {
    zip_uint64_t index;
    std::string name;
    bool folder;
  };
  HRESULT read_entry(const Entry& e, size_t limit, std::string* out);
  const Entry* find(const std::string& name) const;

  zip_t* zip_ = nullptr;
  std::vector<Entry> entries_;  // sorted by name
};

// The writer's side: signs the package file in place with a libsodium
// Ed25519 secret key (64 bytes), replacing an earlier signature.
HRESULT sign_package(const std::string& path, const unsigned char* secret_key);

// The keys of a setting text: Base64 public keys separated by blanks,
// commas or semicolons; tokens that are no key are left out.
std::vector<std::string> parse_trusted_keys(const std::string& text);

}  // namespace urireg
