/*
 * Builds app package files from scratch: a manifest as text, a zip around it and, if a key is
 * given, a signature over the result. manifest_xml output goes to write_package, which stores it
 * under the manifest entry name and signs the finished file. For the signature to be accepted as
 * trusted, the public half of the key is registered separately through trust_package_key, in the
 * registry of the current home.
 */
#include "support/uri_package.h"

#include <sodium.h>
#include <zip.h>

#include "platform/registry.h"
#include "urireg/package_file.h"

namespace zvtest {

const char* const kFoundationNs = "http://schemas.microsoft.com/appx/manifest/foundation/windows10";
const char* const kUap3Ns = "http://schemas.microsoft.com/appx/manifest/uap/windows10/3";
const char* const kUap5Ns = "http://schemas.microsoft.com/appx/manifest/uap/windows10/5";
const char* const kUap7Ns = "http://schemas.microsoft.com/appx/manifest/uap/windows10/7";
const char* const kDesktop2Ns = "http://schemas.microsoft.com/appx/manifest/desktop/windows10/2";

std::string PackageKey::public_b64() const {
  // The 32 key bytes become 44 base64 characters plus the terminator, which fits in 64.
  char out[64];
  sodium_bin2base64(out, sizeof out, public_key, sizeof public_key, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

PackageKey make_package_key() {
  PackageKey k;
  // sodium_init returns 1 when the library is already initialised, so only a negative result
  // counts as failure and repeated calls still make keys.
  if (sodium_init() < 0) return k;
  crypto_sign_keypair(k.public_key, k.secret_key);
  return k;
}

void trust_package_key(const PackageKey& key) {
  const char* const reg_key = "Software\\Zelvan\\Desktop\\3.0";
  std::string keys;
  // Reads the present list first, so that keys added earlier stay trusted. Entries are separated
  // by one blank, and adding the same key twice lists it twice.
  zv::reg_get_string(zv::RegHive::HKCU, reg_key, "package_trusted_keys", &keys);
  zv::reg_set_string(zv::RegHive::HKCU, reg_key, "package_trusted_keys",
                     keys + (keys.empty() ? "" : " ") + key.public_b64());
}

std::string manifest_xml(const ManifestFields& s) {
  std::string hosts;
  for (const std::string& h : s.hosts) hosts += "            <uap3:Host Name=\"" + h + "\"/>\n";
  // Starting from a std::string makes the whole chain string concatenation; two plain literals
  // cannot be joined with +.
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") + "<Package xmlns=\"" + kFoundationNs +
         "\" xmlns:uap3=\"" + kUap3Ns + "\" xmlns:uap7=\"" + kUap7Ns + "\" xmlns:desktop2=\"" + kDesktop2Ns +
         "\">\n"
         "  <Identity Name=\"" + s.name + "\" Publisher=\"" + s.publisher + "\" Version=\"" + s.version +
         "\" ProcessorArchitecture=\"neutral\"/>\n"
         "  <Properties><DisplayName>Zelvan</DisplayName></Properties>\n"
         "  <Applications>\n"
         "    <Application Id=\"" + s.application_id + "\" Executable=\"" + s.executable + "\">\n"
         "      <Extensions>\n"
         "        <uap3:Extension Category=\"windows.appUriHandler\">\n"
         "          <uap3:AppUriHandler uap7:Name=\"" + s.handler + "\" desktop2:Parameters=\"" +
         // The attribute value needs its quotes escaped.
         [&] {
           std::string v;
           // Turns --protocolhandler="%1" into --protocolhandler=&quot;%1&quot;, as a bare quote
           // would end the attribute. Other characters and the other fields go in as given, so a
           // caller passes text that is already valid in XML.
           for (char c : s.parameters) v += c == '"' ? std::string("&quot;") : std::string(1, c);
           return v;
         }() +
         "\">\n" + hosts +
         "          </uap3:AppUriHandler>\n"
         "        </uap3:Extension>\n"
         "      </Extensions>\n"
         "    </Application>\n"
         "  </Applications>\n"
         "</Package>\n";
}

std::string default_full_name(const std::string& version) {
  // Only the version varies. The remaining parts are fixed text that has to be kept in step with
  // the defaults in ManifestFields.
  return "Zelvan.Desktop_" + version + "_neutral__khx90zbxex2e4";
}

bool write_package(const std::string& path, const std::string& manifest,
                   const std::map<std::string, std::string>& entries, const PackageKey* key) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  // libzip does not copy the buffers handed to it below, so this map has to outlive zip_close, and
  // the loop binds its strings by reference.
  std::map<std::string, std::string> all = entries;
  // Assigned after the copy, so the manifest argument wins over an entry of the same name.
  all[urireg::kManifestEntry] = manifest;
  for (const auto& [name, bytes] : all) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it is still
      // ours to free.
      if (src) zip_source_free(src);
      zip_discard(z);
      return false;
    }
  }
  // The zip is written to disk here. On failure the handle stays open and must be discarded.
  if (zip_close(z) != 0) {
    zip_discard(z);
    return false;
  }
  // Signing takes the path, so it has to wait until zip_close has written the file. A null key
  // skips it and counts as success.
  return !key || urireg::sign_package(path, key->secret_key) == 0;
}

}  // namespace zvtest
