/*
 * Builds expected bytes by joining pieces: an item is a length-prefixed key, a type byte and a
 * value, and binn_object_bytes puts a header with size and count before the joined items, taking
 * the count from the caller unchecked.
 */
#include "support/binn_golden.h"

namespace zvtest {

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string binn_len(size_t n) {
  return n < 128 ? std::string(1, static_cast<char>(n)) : be32(static_cast<uint32_t>(n) | 0x80000000u);
}

static std::string key(const std::string& k) { return std::string(1, static_cast<char>(k.size())) + k; }

// The length leaves out the closing zero byte: key "a" with value "hi" gives 01 61 A0 02 68 69 00.
std::string binn_str_item(const std::string& k, const std::string& v) {
  return key(k) + "\xA0" + binn_len(v.size()) + v + std::string(1, '\0');
}

std::string binn_blob_item(const std::string& k, const std::string& v) {
  return key(k) + "\xC0" + be32(static_cast<uint32_t>(v.size())) + v;
}

std::string binn_u16_item(const std::string& k, uint16_t v) {
  return key(k) + "\x40" + std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string binn_object_bytes(const std::string& items, int count) {
  const std::string c = binn_len(static_cast<size_t>(count));
  size_t size = 1 + 1 + c.size() + items.size();
  // The size includes its own field, which grows from one byte to four above 127: 125 item bytes
  // with a one-byte count make 128, so 131 is stored.
  if (size > 127) size += 3;
  return "\xE2" + binn_len(size) + c + items;
}

void put_le(std::string& b, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}

uint64_t get_le(std::string_view b, size_t off, int width) {
  uint64_t v = 0;
  // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and overwrite the
  // higher bits of v.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

}  // namespace zvtest
