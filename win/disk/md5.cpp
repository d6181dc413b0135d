/*
 * Computes MD5 digests of byte strings, open descriptors and files, and writes them as hexadecimal
 * text. The callers share one sequence on a context of their own: MD5_Init, then MD5_Update for
 * each piece of data, then MD5_Final, which wipes the context so that it needs a new MD5_Init
 * before reuse. Update hashes whole 64-byte blocks straight from the input and keeps the remainder
 * in the context's buffer for the next call. The file functions return 0 or a Win32 error number
 * and set the hex string only on success.
 */
#include "md5.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_line.h"
#include "platform/win_errors.h"

namespace zv {
namespace {

// floor(abs(sin(i + 1)) * 2^32), RFC 1321 section 3.4.
const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie within 1 to 31, since a shift by 32 is undefined; the table's shifts run from 4 to
// 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Processes whole 64-byte blocks; returns the position after the last one.
const uint8_t* body(MD5_CTX* ctx, const uint8_t* p, size_t size) {
  // size must be a non-zero multiple of 64: the loop tests it only after a block, and anything
  // else would wrap below zero and read on past the data.
  uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
  do {
    // Building each word from single bytes gives little-endian values on any host and lets p be
    // unaligned.
    for (int i = 0; i < 16; ++i)
      ctx->block[i] = uint32_t(p[i * 4]) | uint32_t(p[i * 4 + 1]) << 8 | uint32_t(p[i * 4 + 2]) << 16 |
                      uint32_t(p[i * 4 + 3]) << 24;
    const uint32_t sa = a, sb = b, sc = c, sd = d;
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      // Each group of 16 steps has its own mixing function and order of reading the words. Step
      // 17, for example, takes word (5 * 17 + 1) % 16 = 6 and rotates by kShift[1][1] = 9.
      switch (i / 16) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
      }
      const uint32_t next = b + rotl(a + f + kT[i] + ctx->block[g], kShift[i / 16][i % 4]);
      a = d;
      d = c;
      c = b;
      b = next;
    }
    a += sa;
    b += sb;
    c += sc;
    d += sd;
    p += 64;
  } while (size -= 64);
  ctx->a = a;
  ctx->b = b;
  ctx->c = c;
  ctx->d = d;
  return p;
}

}  // namespace

void MD5_Init(MD5_CTX* ctx) {
  ctx->a = 0x67452301;
  ctx->b = 0xefcdab89;
  ctx->c = 0x98badcfe;
  ctx->d = 0x10325476;
  ctx->lo = 0;
  ctx->hi = 0;
}

void MD5_Update(MD5_CTX* ctx, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const uint32_t saved_lo = ctx->lo;
  // lo keeps the byte count modulo 2^29 and hi counts units of 2^29 bytes, which are 2^32 bits. A
  // smaller lo means the sum wrapped: 0x1fffffff plus 1 gives 0 and carries one into hi.
  if ((ctx->lo = (saved_lo + size) & 0x1fffffff) < saved_lo) ctx->hi++;
  ctx->hi += static_cast<uint32_t>(static_cast<uint64_t>(size) >> 29);

  // Bytes left in the buffer by earlier calls. After 100 bytes, 36 are waiting; 30 more fill the
  // block with 28, and the last 2 start the next one.
  size_t used = saved_lo & 0x3f;
  if (used) {
    const size_t available = 64 - used;
    // An exact fit falls through and is hashed at once, so at most 63 bytes ever wait and
    // MD5_Final has room for its marker byte.
    if (size < available) {
      memcpy(&ctx->buffer[used], p, size);
      return;
    }
    memcpy(&ctx->buffer[used], p, available);
    p += available;
    size -= available;
    body(ctx, ctx->buffer, 64);
  }
  if (size >= 64) {
    p = body(ctx, p, size & ~size_t(0x3f));
    size &= 0x3f;
  }
  memcpy(ctx->buffer, p, size);
}

void MD5_Final(uint8_t result[16], MD5_CTX* ctx) {
  size_t used = ctx->lo & 0x3f;
  ctx->buffer[used++] = 0x80;
  size_t available = 64 - used;
  // The length needs the last 8 bytes of a block. A 55-byte message leaves exactly 8 after the
  // marker; a 56-byte one leaves 7, so this block is zero-filled and hashed, and the length goes
  // into another.
  if (available < 8) {
    memset(&ctx->buffer[used], 0, available);
    body(ctx, ctx->buffer, 64);
    used = 0;
    available = 64;
  }
  memset(&ctx->buffer[used], 0, available - 8);
  // lo is below 2^29, so turning bytes into bits cannot overflow; hi already is the upper half of
  // the bit count.
  const uint32_t bits_lo = ctx->lo << 3;
  const uint32_t bits_hi = ctx->hi;
  for (int i = 0; i < 4; ++i) {
    ctx->buffer[56 + i] = static_cast<uint8_t>(bits_lo >> (8 * i));
    ctx->buffer[60 + i] = static_cast<uint8_t>(bits_hi >> (8 * i));
  }
  body(ctx, ctx->buffer, 64);
  const uint32_t words[4] = {ctx->a, ctx->b, ctx->c, ctx->d};
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) result[w * 4 + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  // The context may have held secret material.
  volatile uint8_t* wipe = reinterpret_cast<volatile uint8_t*>(ctx);
  // Writing through volatile keeps the compiler from dropping these stores as dead when the
  // context goes out of use.
  for (size_t i = 0; i < sizeof *ctx; ++i) wipe[i] = 0;
}

}  // namespace zv

std::string md5_hex_digest(const uint8_t digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[i * 2] = kHex[digest[i] >> 4];
    out[i * 2 + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::string md5_hex(std::string_view data) {
  zv::MD5_CTX ctx;
  zv::MD5_Init(&ctx);
  zv::MD5_Update(&ctx, data.data(), data.size());
  uint8_t digest[16];
  zv::MD5_Final(digest, &ctx);
  return md5_hex_digest(digest);
}

// pread with its own offset starts at byte 0 wherever the descriptor stands and leaves its
// position unchanged. The descriptor stays open for the caller.
int md5_fd(int fd, std::string& hex) {
  zv::MD5_CTX ctx;
  zv::MD5_Init(&ctx);
  static constexpr size_t kBlock = 65536;
  // Not zeroed: a 64 KiB clear per file showed in profiles of small files.
  const std::unique_ptr<char[]> block(new char[kBlock]);
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread(fd, block.get(), kBlock, at);
    // An interrupted read is repeated at the same offset, as nothing was added to the digest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = zv::win_error_from_errno(errno);
      log_plain("ReadFile failed: %d\n", err);
      return err;
    }
    if (n == 0) break;
    // Short reads are fine: only the n bytes received are hashed, and the offset moves by the same
    // amount.
    zv::MD5_Update(&ctx, block.get(), static_cast<size_t>(n));
    at += n;
  }
  uint8_t digest[16];
  zv::MD5_Final(digest, &ctx);
  hex = md5_hex_digest(digest);
  return 0;
}

int md5_file(const std::string& path, std::string& hex) {
  const uint32_t started = tick_count();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // A folder opens here but is no file to hash: refused like a failed open.
  const int open_errno = fd < 0 ? errno : (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ? EISDIR : 0;
  if (open_errno) {
    // A folder was opened successfully, so its descriptor has to be released here.
    if (fd >= 0) close(fd);
    const int err = zv::win_error_from_errno(open_errno);
    log_plain("md5_file: failed to open %s (err1= %d)\n", path.c_str(), err);
    return err;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const int err = md5_fd(fd, hex);
  close(fd);
  if (err != 0) return err;
  // Unsigned subtraction stays right if the 32-bit counter wraps: from 0xfffffff0 to 0x10 is 32.
  const uint32_t took = tick_count() - started;
  if (took > 100)
    log_plain("MD5[%s]=%s, s=%llu, t=%i\n", path.c_str(), hex.c_str(), static_cast<unsigned long long>(st.st_size),
              static_cast<int>(took));
  return 0;
}
