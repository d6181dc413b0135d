// binn readers over arbitrary bytes: iterate, look keys up with every wanted
// type, walk nested objects, and copy what reads back into a new object,
// which must then read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "binn.h"

namespace {

// Each key is asked for as each of these types, so reads that convert from the stored type run as
// well as exact matches.
const int kTypes[] = {BINN_NULL,  BINN_BOOL,   BINN_UINT8,   BINN_INT8,    BINN_UINT16, BINN_INT16,
                      BINN_UINT32, BINN_INT32, BINN_UINT64,  BINN_INT64,   BINN_FLOAT32, BINN_FLOAT64,
                      BINN_STRING, BINN_BLOB,  BINN_OBJECT,  BINN_LIST,    BINN_MAP};

void touch(const void* p, int size) {
  // Reads every byte the reader claims is there (AddressSanitizer checks).
  volatile uint8_t sink = 0;
  // The volatile sink keeps the compiler from dropping the reads; a size of zero or less reads
  // nothing.
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (int i = 0; i < size; ++i) sink = static_cast<uint8_t>(sink ^ b[i]);
}

void check_object(const uint8_t* data, size_t size, int depth) {
  // The input itself is depth 0, so nine nested levels are read and the next returns at once,
  // which bounds the recursion.
  if (depth > 8) return;
  binn_size(data, size);
  binn_iter it;
  if (!binn_iter_init(&it, data, size, BINN_OBJECT)) return;
  binn_handle copy(binn_object());
  char key[256];
  binn value;
  while (binn_object_next(&it, key, &value)) {
    if (std::strlen(key) > 255) abort();
    for (int type : kTypes) {
      uint64_t out[2] = {0, 0};
      int out_size = 0;
      // Only these five types leave a pointer in out; for the others it holds a plain value, which
      // must not be followed.
      if (binn_object_get(data, size, key, type, out, &out_size) &&
          (type == BINN_STRING || type == BINN_BLOB || type == BINN_OBJECT || type == BINN_LIST || type == BINN_MAP)) {
        const void* p;
        std::memcpy(&p, out, sizeof p);
        touch(p, out_size);
        // A length equal to out_size is fine: "abc" with size 3 has its terminator at index 3,
        // just after the value.
        if (type == BINN_STRING && std::strlen(static_cast<const char*>(p)) > static_cast<size_t>(out_size)) abort();
        if (type == BINN_OBJECT) check_object(static_cast<const uint8_t*>(p), static_cast<size_t>(out_size), depth + 1);
      }
    }
    if (const char* s = binn_object_str(data, size, key)) touch(s, static_cast<int>(std::strlen(s)));
    if (value.type == BINN_STRING) {
      // A refused set is passed over. A difference counts only when the value has no zero byte
      // within its size, because strcmp stops at the first zero.
      if (binn_object_set(copy.get(), key, BINN_STRING, value.ptr, value.size) &&
          std::strcmp(binn_object_str(copy.get(), key), reinterpret_cast<const char*>(value.ptr)) != 0 &&
          std::memchr(value.ptr, 0, static_cast<size_t>(value.size)) == nullptr)
        abort();
    } else if (value.type == BINN_UINT64 || value.type == BINN_INT64) {
      if (binn_object_set(copy.get(), key, value.type, &value.vint64, 0)) {
        int64_t back = 0;
        // An unsigned value above 2^63-1 has no int64 form, so a failed or different read is an
        // error for BINN_INT64 alone.
        if (!binn_object_get(copy.get(), key, BINN_INT64, &back, nullptr) && value.type == BINN_INT64) abort();
        if (value.type == BINN_INT64 && back != value.vint64) abort();
      }
    }
  }
  binn_ptr(copy.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_object(data, size, 0);
  // A key taken from the input, looked up directly.
  if (size > 2) {
    const size_t klen = data[0] % 8;
    // Keeps size - 1 - klen from wrapping below zero. With data[0] = 10, klen is 2, the key is
    // bytes 1 and 2, and the object starts at byte 3.
    if (klen + 1 <= size) {
      std::string key(reinterpret_cast<const char*>(data + 1), klen);
      key = key.c_str();
      const char* s = binn_object_str(data + 1 + klen, size - 1 - klen, key.c_str());
      if (s) touch(s, static_cast<int>(std::strlen(s)));
    }
  }
  return 0;
}
