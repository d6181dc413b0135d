/*
 * Encrypts strings under a per-user key file with libsodium's secretbox. protect() makes the key
 * if there is none and puts out a version byte, the nonce, then tag and ciphertext; unprotect()
 * checks that layout and only reads the key, never makes one. The key is held in a Key object,
 * whose destructor wipes the bytes on each way out. Both return 0 or a Windows error code and set
 * the output string only on success.
 */
#include "platform/protect.h"

#include <cerrno>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/win_errors.h"

namespace zv {
namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
// One version byte and a 24-byte nonce make 25. With the 16-byte tag, an empty text gives a blob
// of 41 bytes and "hello" one of 46.
constexpr size_t kHeader = 1 + kNonceBytes;

static_assert(kKeyBytes == 32, "secret box key size");

struct Key {
  unsigned char bytes[kKeyBytes];
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

bool sodium_ready() {
  // sodium_init() returns 1 when the library was already set up, so only a negative value is a
  // failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Reads exactly 32 bytes; anything else is a damaged key file.
int read_key(const std::string& path, Key* key) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return win_error_from_errno(errno);
  unsigned char extra;
  ssize_t n = read(fd, key->bytes, kKeyBytes);
  // Asks for a 33rd byte: 0 here proves that the file ends right after the key.
  ssize_t more = n == static_cast<ssize_t>(kKeyBytes) ? read(fd, &extra, 1) : 0;
  int err = errno;
  close(fd);
  if (n < 0 || more < 0) return win_error_from_errno(err);
  if (n != static_cast<ssize_t>(kKeyBytes) || more != 0) return ERROR_INVALID_DATA;
  return 0;
}

bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Makes the key when there is none. The new key is written whole to a
// temporary file and linked into place; link() refuses to replace a key
// that another process made meanwhile, and then that key is used.
int load_or_create_key(Key* key) {
  const std::string path = protect_key_path();
  int err = read_key(path, key);
  // Only a missing key is replaced. Making a new one over a damaged or unreadable file would leave
  // every earlier blob impossible to open.
  if (err != ERROR_FILE_NOT_FOUND) return err;
  std::string dir = path.substr(0, path.rfind('/'));
  if (int e = make_dirs(dir, 0700)) return win_error_from_errno(e);
  // make_dirs() leaves the mode of an existing folder alone, so it is narrowed here.
  chmod(dir.c_str(), 0700);
  std::string tmp = dir + "/.protect.key.XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return win_error_from_errno(errno);
  Key fresh;
  randombytes_buf(fresh.bytes, kKeyBytes);
  bool ok = fchmod(fd, 0600) == 0 && write_all(fd, fresh.bytes, kKeyBytes) && fsync(fd) == 0;
  err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    ok = false;
    err = errno;
  }
  unlink(tmp.c_str());
  if (!ok) return win_error_from_errno(err);
  // Read back instead of using fresh: if another process linked its key first, the file holds that
  // one, and both must use the same.
  return read_key(path, key);
}

}  // namespace

std::string protect_key_path() { return config_home() + "/Zelvan/protect.key"; }

int protect(const std::string& plain, std::string* blob) {
  if (!sodium_ready()) return ERROR_INVALID_FUNCTION;
  Key key;
  if (int e = load_or_create_key(&key)) return e;
  std::string out(kHeader + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  // A nonce must not repeat under one key; 24 random bytes make that negligible. It is no secret
  // and travels in the blob.
  randombytes_buf(p + 1, kNonceBytes);
  crypto_secretbox_easy(p + kHeader, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), p + 1,
                        key.bytes);
  *blob = std::move(out);
  return 0;
}

int unprotect(const std::string& blob, std::string* plain) {
  if (!sodium_ready()) return ERROR_INVALID_FUNCTION;
  // The length test also keeps the subtraction for the output size from wrapping below zero.
  if (blob.size() < kHeader + crypto_secretbox_MACBYTES || static_cast<unsigned char>(blob[0]) != kVersion)
    return ERROR_INVALID_DATA;
  Key key;
  if (int e = read_key(protect_key_path(), &key)) return e;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  std::string out(blob.size() - kHeader - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), p + kHeader, blob.size() - kHeader,
                                 p + 1, key.bytes) != 0) {
    // The tag did not match: wrong key or altered blob. The buffer is cleared and *plain keeps its
    // old value.
    sodium_memzero(out.data(), out.size());
    return ERROR_INVALID_DATA;
  }
  *plain = std::move(out);
  return 0;
}

}  // namespace zv
