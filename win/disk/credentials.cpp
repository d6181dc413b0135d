/*
 * Reads and writes named texts under the user's registry key, opens the saved passwords, and seals
 * and opens DomData values. A DomData read passes through DecryptDomData, which returns plain text
 * at once, then asks the cache of opened values, and only then calls open_sealed. A write is
 * checked for length, sealed and handed to RG_Set. The box key and nonce are derived again from
 * domain, key and a volume serial on each side, so a reader must use the same domain and key texts
 * as the writer.
 */
#include "credentials.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "encoding.h"
#include "log_line.h"
#include "platform/paths.h"
#include "platform/protect.h"
#include "platform/registry.h"
#include "platform/volume.h"

const char* const ZV_REGISTRY_KEY = "Software\\Zelvan\\Desktop\\3.0";

namespace {

// Called by the functions that touch the registry or libsodium directly, since any of them may be
// the first one used. Concurrent first callers wait until the setup has finished.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) log_plain("sodium_init failed\n");
    zv::reg_create_key(zv::RegHive::HKCU, ZV_REGISTRY_KEY);
  });
}

std::string read_value(const std::string& name) {
  init_once();
  std::string out;
  // Every registry error reads as empty text, so callers cannot tell a missing value from an empty
  // one.
  if (zv::reg_get_string(zv::RegHive::HKCU, ZV_REGISTRY_KEY, name, &out) != 0) return std::string();
  return out;
}

// Domain "example.com" with key "lst_ann" gives "v_example.com_lst_ann".
std::string dom_value_name(const std::string& domain, const std::string& key) { return "v_" + domain + "_" + key; }

void blake32(const std::string& in, unsigned char out[32]) {
  crypto_generichash(out, 32, reinterpret_cast<const unsigned char*>(in.data()), in.size(), nullptr, 0);
}

void make_nonce(const std::string& key, uint32_t serial, unsigned char nonce[crypto_secretbox_NONCEBYTES]) {
  unsigned char h[32];
  blake32(key, h);
  // The first 24 of the 32 hash bytes are kept, then four of them give way to the serial. Shifts
  // fix the byte order on every machine: 0x5A56D15C is stored as 5C D1 56 5A.
  std::memcpy(nonce, h, crypto_secretbox_NONCEBYTES);
  nonce[0] = static_cast<unsigned char>(serial & 0xFF);
  nonce[1] = static_cast<unsigned char>((serial >> 8) & 0xFF);
  nonce[2] = static_cast<unsigned char>((serial >> 16) & 0xFF);
  nonce[3] = static_cast<unsigned char>((serial >> 24) & 0xFF);
}

// An empty path stands for the volume of the current directory.
uint32_t serial_of(const std::string& path) {
  uint32_t s = 0;
  if (path.empty()) zv::current_volume_serial(&s);
  else zv::volume_serial(path, &s);
  return s;
}

// The volumes a reader tries before the fixed serials: the current
// directory's, then the system volume and the home volume (in the places of
// "C:\" and "D:\").
void reader_serials(uint32_t out[5]) {
  // EncryptDomData seals with this same serial, so the first try succeeds as long as reader and
  // writer run on the same volume.
  out[0] = serial_of("");
  out[1] = serial_of("/");
  out[2] = serial_of(zv::home_dir());
  out[3] = DOMDATA_FALLBACK_SERIAL_1;
  out[4] = DOMDATA_FALLBACK_SERIAL_2;
}

}  // namespace

std::string RG_Get(const std::string& name) {
  // Only reads are redirected: RG_Set with "password" would write a value of that name, which this
  // function does not return.
  if (name == "password") return unprotect_b64(read_value("sa"));
  if (name == "password2") return unprotect_b64(read_value("sa2"));
  return read_value(name);
}

int RG_Set(const std::string& name, const std::string& text) {
  init_once();
  int err = zv::reg_set_string(zv::RegHive::HKCU, ZV_REGISTRY_KEY, name, text);
  if (err != 0) log_plain("RG_Set error %i\n", err);
  return err;
}

std::string RG_GetRawString(const std::string& name) { return RG_Get(name); }

std::string RG_GetString(const std::string& name) {
  std::string v = RG_Get(name);
  // The size check keeps the length from wrapping below zero for a lone quote, which is returned
  // as it is.
  if (v.size() >= 2 && v[0] == '"') return v.substr(1, v.size() - 2);
  return v;
}

std::string unprotect_b64(const std::string& b64) {
  if (b64.empty()) return std::string();
  std::optional<std::string> blob = base64_decode(b64);
  if (!blob) return std::string();
  std::string plain;
  if (zv::unprotect(*blob, &plain) != 0) return std::string();
  // UTF-16 takes two bytes per unit, so an odd length means the blob is not a saved password.
  if (plain.size() % 2 != 0) return std::string();
  std::u16string wide;
  // Low byte first: 41 00 becomes 0x0041. The casts to unsigned char keep bytes from 0x80 up from
  // spreading their sign into the high half. Zero units at the end are dropped afterwards, so a
  // stored terminator does no harm.
  for (size_t i = 0; i + 1 < plain.size(); i += 2)
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(plain[i]) |
                                         (static_cast<unsigned char>(plain[i + 1]) << 8)));
  while (!wide.empty() && wide.back() == 0) wide.pop_back();
  std::optional<std::string> utf8 = wide_to_utf8(wide);
  return utf8 ? *utf8 : std::string();
}

std::string protect_b64(const std::string& password) {
  std::optional<std::u16string> wide = utf8_to_wide(password);
  if (!wide) return std::string();
  std::string bytes;
  // The mirror of the loop in unprotect_b64, low byte first. No terminator is added.
  for (char16_t c : *wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  std::string blob;
  if (zv::protect(bytes, &blob) != 0) return std::string();
  return base64_encode(blob);
}

std::string EncryptDomDataWithSerial(const std::string& value, const std::string& domain, const std::string& key,
                                     uint32_t serial) {
  init_once();
  unsigned char k[32];
  blake32(domain, k);
  unsigned char nonce[crypto_secretbox_NONCEBYTES];
  make_nonce(key, serial, nonce);
  // The 16-byte tag comes ahead of the ciphertext, so the box is that much longer than the value.
  std::string boxed(value.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(boxed.data()),
                        reinterpret_cast<const unsigned char*>(value.data()), value.size(), nonce, k);
  // The derived key is wiped from the stack; unlike memset, this call is not optimized away.
  sodium_memzero(k, sizeof k);
  return "$s$" + base64_encode(boxed);
}

std::string EncryptDomData(const std::string& value, const std::string& domain, const std::string& key) {
  return EncryptDomDataWithSerial(value, domain, key, serial_of(""));
}

namespace {

// Opened values by (sealed text, domain, key): the same setting is read per
// request, and opening one costs a hash, three volume queries and up to five
// box openings. A changed value is a new text, so an entry never goes stale.
struct opened_cache {
  std::mutex mutex;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> plain;
};

opened_cache& opened() {
  // Never deleted, so threads still running while the process exits can go on using it.
  static auto* c = new opened_cache();
  return *c;
}

constexpr size_t kMaxOpened = 256;

std::string open_sealed(const std::string& text, const std::string& domain, const std::string& key);

}  // namespace

std::string DecryptDomData(const std::string& text, const std::string& domain, const std::string& key) {
  // Text without the prefix counts as plain, which includes the empty text of a missing value;
  // that case therefore logs nothing.
  if (text.size() < 3 || text.compare(0, 3, "$s$") != 0) return text;
  auto id = std::make_tuple(text, domain, key);
  {
    opened_cache& c = opened();
    // The lock is released before the box is opened. Two threads may then open the same value, and
    // emplace keeps the first of two equal results.
    std::lock_guard lk(c.mutex);
    if (auto it = c.plain.find(id); it != c.plain.end()) return it->second;
  }
  std::string plain = open_sealed(text, domain, key);
  // Empty results are not stored, so a failed opening is tried again on the next call and may
  // succeed once the current directory is on another volume.
  if (!plain.empty()) {
    opened_cache& c = opened();
    std::lock_guard lk(c.mutex);
    // A full cache is emptied as a whole instead of tracking use; each value still needed is
    // simply opened once more. Entries of replaced values also go this way.
    if (c.plain.size() >= kMaxOpened) c.plain.clear();
    c.plain.emplace(std::move(id), plain);
  }
  return plain;
}

namespace {

std::string open_sealed(const std::string& text, const std::string& domain, const std::string& key) {
  init_once();
  std::optional<std::string> boxed = base64_decode(std::string_view(text).substr(3));
  // Anything shorter than the 16-byte tag would make the plaintext length below wrap around.
  // Exactly 16 bytes is a sealed empty text and passes.
  if (!boxed || boxed->size() <= crypto_secretbox_MACBYTES - 1) {
    log_plain("GetDomData decode failed: domain=%s name=%s value_len=%u decoded_len=%u sodium=%s\n", domain.c_str(),
              key.c_str(), static_cast<unsigned>(text.size()), static_cast<unsigned>(boxed ? boxed->size() : 0),
              sodium_version_string());
    return std::string();
  }
  unsigned char k[32];
  blake32(domain, k);
  uint32_t serials[5];
  reader_serials(serials);
  std::string plain(boxed->size() - crypto_secretbox_MACBYTES, '\0');
  // A wrong serial gives a wrong nonce, so the tag check fails and the next one is tried. A box
  // that opens is therefore the sealed text and not garbage.
  for (uint32_t serial : serials) {
    unsigned char nonce[crypto_secretbox_NONCEBYTES];
    make_nonce(key, serial, nonce);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   reinterpret_cast<const unsigned char*>(boxed->data()), boxed->size(), nonce,
                                   k) == 0) {
      sodium_memzero(k, sizeof k);
      return plain;
    }
  }
  sodium_memzero(k, sizeof k);
  // The line carries lengths and the serials tried, but neither the sealed text nor the box key.
  log_plain("GetDomData decrypt failed: domain=%s name=%s value_len=%u decoded_len=%u "
            "serials=%08X,%08X,%08X,%08X,%08X sodium=%s\n",
            domain.c_str(), key.c_str(), static_cast<unsigned>(text.size()), static_cast<unsigned>(boxed->size()),
            serials[0], serials[1], serials[2], serials[3], serials[4], sodium_version_string());
  return std::string();
}

}  // namespace

std::string GetDomData(const std::string& domain, const std::string& key) {
  return DecryptDomData(RG_Get(dom_value_name(domain, key)), domain, key);
}

std::string GetUserDomData(const std::string& domain, const std::string& login, const std::string& name) {
  // Must join name and login just as SetUserDomData does, because the joined key goes into both
  // the value name and the nonce.
  return GetDomData(domain, name + "_" + login);
}

int SetDomData(const std::string& domain, const std::string& key, const std::string& value) {
  // At the limit, 176 bytes plus the 16-byte tag make 192, which is 256 characters in Base64 and
  // 259 with "$s$". The log names the value but leaves out its content.
  if (value.size() > DOMDATA_MAX_PLAIN) {
    LOG_ERROR("DomData value too long (%zu bytes): %s", value.size(), dom_value_name(domain, key).c_str());
    return 87;
  }
  return RG_Set(dom_value_name(domain, key), EncryptDomData(value, domain, key));
}

int SetUserDomData(const std::string& domain, const std::string& login, const std::string& name,
                   const std::string& value) {
  return SetDomData(domain, name + "_" + login, value);
}
