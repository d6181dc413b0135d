// MD5 (RFC 1321) over memory and over a file.
//
// The context functions keep their customary names; they live in namespace
// zv so that they never clash with OpenSSL's functions of the same names,
// which fendo_core also links.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv {

struct MD5_CTX {
  uint32_t lo, hi;         // byte count: low 29 bits, then the rest
  uint32_t a, b, c, d;     // state words
  uint8_t buffer[64];      // the block being filled
  uint32_t block[16];      // the block as little-endian words
};

void MD5_Init(MD5_CTX* ctx);
void MD5_Update(MD5_CTX* ctx, const void* data, size_t size);
// Writes the 16-byte digest and wipes the context.
void MD5_Final(uint8_t result[16], MD5_CTX* ctx);

}  // namespace zv

// 32 lower-case hexadecimal digits of a digest.
std::string md5_hex_digest(const uint8_t digest[16]);
// Hex MD5 of a byte string.
std::string md5_hex(std::string_view data);

// Hex MD5 of a file's content into hex. Returns 0, or a Win32 error number
// (2 not found, 3 path not found, 5 access denied, ...) after printing one
// plain line on standard output.
int md5_file(const std::string& path, std::string& hex);
// The same over an open descriptor, read from its start (a file held under
// a lease is read through the holder's own descriptor). 0 or a Win32 error.
int md5_fd(int fd, std::string& hex);
