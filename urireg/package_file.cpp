/*
 * Reads, checks, signs and unpacks a zip package through libzip, with libsodium for hashes and
 * signatures. PackageFile::open must succeed first: it fills zip_ and the name-sorted entries_,
 * which the other methods share, and a refused entry empties both again. verify checks the
 * signature entry against the text signed_message builds, and sign_package signs that same text,
 * so a change to its format must suit both. unpack verifies nothing itself; a caller that needs a
 * checked package calls verify on the same object first.
 */
#include "urireg/package_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/paths.h"

namespace urireg {
namespace {

constexpr const char* kMessageHead = "zv-package-signature-1\n";
constexpr size_t kMaxSignatureBytes = 4096;

// Splits the name at each slash and tests every segment: "a/../b" fails at its second, "a//b" at
// the empty one, and "a/b/" passes because one trailing slash is dropped first. Refusing control
// characters also keeps newlines out of names, which the line-based text of signed_message relies
// on.
bool entry_name_ok(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  // Folders end with "/": the last segment is then empty.
  const std::string path = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::string to_base64(const unsigned char* bytes, size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

// Succeeds only if the whole text decodes to exactly want bytes; out is untouched otherwise.
// Because an end pointer is passed, libsodium stops at a foreign character without failing, so end
// must be compared with the end of the text. A 32-byte key takes 44 characters; with a "!" after
// them it is refused.
bool from_base64(const std::string& text, size_t want, std::string* out) {
  std::string bin(want, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != want)
    return false;
  *out = std::move(bin);
  return true;
}

std::vector<std::string> split_fields(const std::string& text, const char* separators) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Runs of separators count as one, so no field is empty. For a field that reaches the end of the
  // text, end is npos: substr takes the rest and the next search ends the loop.
  while ((pos = text.find_first_not_of(separators, pos)) != std::string::npos) {
    const size_t end = text.find_first_of(separators, pos);
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// A signature that no message can match: R is no point of the group's
// prime-order subgroup (every signer's R is), or S is not below the
// group's order. Seen from the signature alone, before any entry is read.
bool signature_cannot_match(const std::string& signature) {
  const auto* r = reinterpret_cast<const unsigned char*>(signature.data());
  if (crypto_core_ed25519_is_valid_point(r) != 1) return true;
  // S reduced modulo the order stays S exactly when it is below it.
  unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
  // S is the second half of the signature, little-endian, so it fills the low 32 bytes of the 64
  // and the zeros above leave its value unchanged. The signature must be 64 bytes long, which
  // from_base64 ensures in verify.
  std::copy(r + 32, r + 64, wide);
  unsigned char reduced[crypto_core_ed25519_SCALARBYTES];
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  return sodium_memcmp(reduced, r + 32, sizeof reduced) != 0;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

PackageFile::~PackageFile() {
  if (zip_) zip_discard(zip_);
}

HRESULT PackageFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hresult_from_errno(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return E_INVALID_DATA;
  }
  int err = 0;
  // On success the archive owns the descriptor and zip_discard closes it; only after a failure
  // must it be closed here.
  zip_ = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!zip_) {
    close(fd);
    return E_INVALID_DATA;
  }
  auto refuse = [this] {
    zip_discard(zip_);
    zip_ = nullptr;
    entries_.clear();
    return E_INVALID_DATA;
  };
  const zip_int64_t count = zip_get_num_entries(zip_, 0);
  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(zip_, index, 0);
    if (!raw) return refuse();
    const std::string name = raw;
    if (!entry_name_ok(name)) return refuse();
    // "a" and "a/" are one path.
    if (!seen.insert(name.back() == '/' ? name.substr(0, name.size() - 1) : name).second) return refuse();
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(zip_, index, 0, &opsys, &attrs) != 0) return refuse();
    // The upper 16 bits are read as a mode only for entries marked as made on Unix. Attributes of
    // 0xA1FF0000 give the mode 0120777, whose type bits mark a symbolic link, so the package is
    // refused; a type of 0 means none was recorded and passes.
    if (opsys == ZIP_OPSYS_UNIX) {
      const mode_t type = static_cast<mode_t>(attrs >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG && type != S_IFDIR) return refuse();  // links, devices, pipes
    }
    entries_.push_back({index, name, name.back() == '/'});
  }
  // signed_message walks this order, so the signed text does not depend on how the zip arranges
  // its entries.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return S_OK;
}

const PackageFile::Entry* PackageFile::find(const std::string& name) const {
  for (const Entry& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

HRESULT PackageFile::read_entry(const Entry& e, size_t limit, std::string* out) {
  zip_stat_t st;
  // The declared size is held against the limit before the buffer is allocated, so an oversized
  // entry costs no memory.
  if (zip_stat_index(zip_, e.index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > limit)
    return E_INVALID_DATA;
  zip_file_t* f = zip_fopen_index(zip_, e.index, 0);
  if (!f) return E_INVALID_DATA;
  std::string data(static_cast<size_t>(st.size), '\0');
  const zip_int64_t n = st.size ? zip_fread(f, data.data(), st.size) : 0;
  zip_fclose(f);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return E_INVALID_DATA;
  *out = std::move(data);
  return S_OK;
}

HRESULT PackageFile::read_manifest(std::string* xml) {
  const Entry* e = find(kManifestEntry);
  if (!zip_ || !e) return E_INVALID_DATA;
  return read_entry(*e, kMaxManifestBytes, xml);
}

HRESULT PackageFile::signed_message(std::string* message) {
  if (!zip_) return E_INVALID_DATA;
  std::string text = kMessageHead;
  std::vector<char> buf(1 << 16);
  for (const Entry& e : entries_) {
    // The signature cannot cover itself; leaving it out lets sign_package add or replace it
    // without altering the message.
    if (e.name == kSignatureEntry) continue;
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    zip_uint64_t size = 0;
    // A folder contributes its name, a size of 0 and the SHA-256 of no bytes, so empty folders are
    // signed too.
    if (!e.folder) {
      zip_file_t* f = zip_fopen_index(zip_, e.index, 0);
      if (!f) return E_INVALID_DATA;
      zip_int64_t n;
      while ((n = zip_fread(f, buf.data(), buf.size())) > 0) {
        crypto_hash_sha256_update(&h, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<size_t>(n));
        size += static_cast<zip_uint64_t>(n);
      }
      zip_fclose(f);
      if (n < 0) return E_INVALID_DATA;  // damaged data or a wrong checksum
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&h, digest);
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    text += e.name + "\n" + std::to_string(size) + "\n" + hex + "\n";
  }
  *message = std::move(text);
  return S_OK;
}

HRESULT PackageFile::verify(const std::vector<std::string>& trusted_keys) {
  if (sodium_init() < 0) return E_OUTOFMEMORY;
  const Entry* e = find(kSignatureEntry);
  std::string text;
  if (!zip_ || !e || read_entry(*e, kMaxSignatureBytes, &text) != S_OK) return TRUST_E_NOSIGNATURE;
  const std::vector<std::string> fields = split_fields(text, " \t\r\n");
  std::string key, signature;
  if (fields.size() != 3 || fields[0] != "ed25519" || !from_base64(fields[1], crypto_sign_PUBLICKEYBYTES, &key) ||
      !from_base64(fields[2], crypto_sign_BYTES, &signature))
    return TRUST_E_NOSIGNATURE;
  // Keys are compared as raw 32-byte strings, the form parse_trusted_keys returns. An empty list
  // therefore refuses every signature that gets this far.
  if (std::find(trusted_keys.begin(), trusted_keys.end(), key) == trusted_keys.end()) return CERT_E_UNTRUSTEDROOT;
  // The message holds every entry's digest, so checking it costs a read of
  // the whole package: a signature that cannot match any is refused first.
  if (signature_cannot_match(signature)) return TRUST_E_BAD_DIGEST;
  std::string message;
  if (HRESULT hr = signed_message(&message); hr != S_OK) return TRUST_E_BAD_DIGEST;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return TRUST_E_BAD_DIGEST;
  return S_OK;
}

HRESULT PackageFile::unpack(const std::string& dir) {
  if (!zip_) return E_INVALID_DATA;
  std::vector<char> buf(1 << 16);
  for (const Entry& e : entries_) {
    if (e.name == kSignatureEntry) continue;
    const std::string path = dir + "/" + (e.folder ? e.name.substr(0, e.name.size() - 1) : e.name);
    const std::string parent = e.folder ? path : path.substr(0, path.rfind('/'));
    if (int err = zv::make_dirs(parent, 0700); err != 0) return hresult_from_errno(err);
    if (e.folder) continue;
    // The folder is new and holds only what this loop made: nothing to follow.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return hresult_from_errno(errno);
    zip_file_t* f = zip_fopen_index(zip_, e.index, 0);
    // A failure is kept in hr instead of returned at once, so that f and fd are closed on every
    // path. Files already written stay on disk for the caller to remove, as add_package does with
    // its staging folder.
    HRESULT hr = f ? S_OK : E_INVALID_DATA;
    zip_int64_t n = 0;
    while (hr == S_OK && (n = zip_fread(f, buf.data(), buf.size())) > 0)
      if (!write_all(fd, buf.data(), static_cast<size_t>(n))) hr = hresult_from_errno(errno ? errno : EIO);
    if (hr == S_OK && n < 0) hr = E_INVALID_DATA;
    if (f) zip_fclose(f);
    if (close(fd) != 0 && hr == S_OK) hr = hresult_from_errno(errno);
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

HRESULT sign_package(const std::string& path, const unsigned char* secret_key) {
  if (sodium_init() < 0) return E_OUTOFMEMORY;
  // The inner scope below ends the read-only handle before the same path is opened again for
  // writing.
  std::string message;
  {
    PackageFile pf;
    if (HRESULT hr = pf.open(path); hr != S_OK) return hr;
    if (HRESULT hr = pf.signed_message(&message); hr != S_OK) return hr;
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key);
  // A libsodium secret key is the 32-byte seed followed by the public key, so the offset is 64 -
  // 32 = 32.
  const unsigned char* public_key = secret_key + crypto_sign_SECRETKEYBYTES - crypto_sign_PUBLICKEYBYTES;
  const std::string text = std::string("ed25519 ") + to_base64(public_key, crypto_sign_PUBLICKEYBYTES) + " " +
                           to_base64(sig, sizeof sig) + "\n";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), 0, &err);
  if (!z) return E_INVALID_DATA;
  // The final 0 leaves the buffer owned by text, which must live until zip_close has written it.
  // Once zip_file_add succeeds the archive owns src, so it is freed here only when adding failed.
  zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
  if (!src || zip_file_add(z, kSignatureEntry, src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
    if (src) zip_source_free(src);
    zip_discard(z);
    return E_INVALID_DATA;
  }
  // The package file changes only here. A failed zip_close leaves the archive open, so it still
  // has to be discarded.
  if (zip_close(z) != 0) {
    zip_discard(z);
    return E_INVALID_DATA;
  }
  return S_OK;
}

std::vector<std::string> parse_trusted_keys(const std::string& text) {
  std::vector<std::string> keys;
  for (const std::string& field : split_fields(text, " \t\r\n,;")) {
    std::string key;
    if (from_base64(field, crypto_sign_PUBLICKEYBYTES, &key)) keys.push_back(key);
  }
  return keys;
}

}  // namespace urireg
