// The Data Protection API stand-in: protects bytes for the current user.
//
// Key: 32 random bytes in <config home>/Zelvan/protect.key (file 0600,
// folder 0700), made on the first protect() and written atomically (a
// temporary file linked into place, so two processes that start at once end
// up with one key). unprotect() never makes a key.
//
// Blob format (all bytes, no text encoding):
//   [0]        version, 1
//   [1..24]    nonce, 24 random bytes
//   [25..]     crypto_secretbox_easy output: 16-byte tag + ciphertext
// A blob is bound to the key file of the user that made it: another user,
// another machine or a damaged blob fails to open.
//
// Results are Win32 error numbers: 0, 2 (no key file), 13 (blob or key file
// damaged, wrong key, unknown version), or the error of the key file.
#pragma once
#include <string>

namespace zv {

std::string protect_key_path();

int protect(const std::string& plain, std::string* blob);
int unprotect(const std::string& blob, std::string* plain);

}  // namespace zv
