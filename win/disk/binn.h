// binn: the binary container format of item records and metadata streams.
//
// The serialised bytes are a file format (database blobs, extended
// attributes, read by the shell extension too), so the writer produces them
// byte for byte:
//   value     = type (1 byte; 2 when bit 4 of the first is set) + data
//   storage   = top three bits of the first type byte: none, 1, 2, 4, 8
//               bytes (big-endian), text (length, bytes, zero), blob (4-byte
//               length, bytes), container (size, count, items)
//   length, size, count: 1 byte below 128, else 4 bytes big-endian with the
//               top bit set
//   container size counts every byte from the container's type byte on
//   object item = key length byte (0..255) + key bytes + value
//
// Readers never trust a header: every form that reads serialised bytes takes
// their real length, and every size and offset is checked against it (and
// against the enclosing container). Damaged data reads as "not found" or as
// the end of an iteration.
//
// A record (`binn`) is either a writable object built here or a value read
// from bytes (pointing into them). One thread uses a record at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum : int {
  BINN_NULL = 0x00,
  BINN_TRUE = 0x01,
  BINN_FALSE = 0x02,
  BINN_UINT8 = 0x20,
  BINN_INT8 = 0x21,
  BINN_UINT16 = 0x40,
  BINN_INT16 = 0x41,
  BINN_UINT32 = 0x60,
  BINN_INT32 = 0x61,
  BINN_FLOAT32 = 0x62,
  BINN_UINT64 = 0x80,
  BINN_INT64 = 0x81,
  BINN_FLOAT64 = 0x82,
  BINN_STRING = 0xA0,
  BINN_BLOB = 0xC0,
  BINN_LIST = 0xE0,
  BINN_MAP = 0xE1,
  BINN_OBJECT = 0xE2,
  BINN_BOOL = 0x80061,  // in-memory boolean; stored as BINN_TRUE / BINN_FALSE
};

constexpr uint32_t BINN_MAGIC = 0x1F22B11F;
constexpr int BINN_MAX_KEY = 255;
constexpr size_t BINN_HEADER_RESERVE = 9;  // type 1 + size 4 + count 4

struct binn {
  uint32_t header = BINN_MAGIC;
  bool allocated = false;       // made by binn_object(); binn_free deletes it
  bool writable = false;        // owns `buffer` and may append
  bool dirty = false;           // the container header in `buffer` is stale
  bool disable_int_compression = false;
  std::vector<uint8_t> buffer;  // writable records: 9-byte reserve, then items
  int type = 0;
  const uint8_t* ptr = nullptr; // serialised bytes, or a read value's data
  int size = 0;                 // serialised size, or a text/blob length
  int count = 0;                // items of a container
  union {
    int8_t vint8;
    int16_t vint16;
    int32_t vint32;
    int64_t vint64;
    uint8_t vuint8;
    uint16_t vuint16;
    uint32_t vuint32;
    uint64_t vuint64;
    float vfloat;
    double vdouble;
    int vbool;
  };
  binn() : vuint64(0) {}
};

struct binn_iter {
  const uint8_t* pnext = nullptr;   // next item
  const uint8_t* plimit = nullptr;  // the container's last byte
  int count = 0;
  int current = 0;
  int type = 0;
};

// --- writer -----------------------------------------------------------

// New writable object (type 0xE2), or nullptr when memory runs out.
binn* binn_object();

// Appends key and value; 1 on success, 0 when refused: not a writable object,
// key null, longer than 255 bytes or already present (ASCII case-insensitive),
// value null for a type that has data (text and blob allow null with size 0),
// an unknown type, or a size that does not fit the format.
//   integers: pvalue points to the C type of `type`; stored compressed to the
//             smallest type that holds the value (unless disabled)
//   BINN_BOOL: pvalue points to an int
//   BINN_STRING: size 0 means strlen(pvalue)
//   BINN_BLOB: size bytes
//   containers: pvalue points to serialised bytes, size is their length
int binn_object_set(binn* obj, const char* key, int type, const void* pvalue, int size);

// Serialised bytes of a record (writing the header first when stale).
const void* binn_ptr(binn* item);
// Serialised size of a record.
int binn_size(binn* item);
// Size in the header of serialised container bytes, 0 when the bytes are no
// container or the header claims more than len bytes.
int binn_size(const void* data, size_t len);

// Serialised bytes of a record as a string ("" for null).
std::string binn_bytes(binn* item);

// --- readers ----------------------------------------------------------

// Finds key and copies its value into *pvalue (the C type of `type`),
// converting within a family: integers with range checks (no negative into
// an unsigned type, nothing that does not fit), float <-> double; texts,
// blobs and containers give a pointer into the bytes (texts zero-terminated)
// and their length in *psize. *pvalue is cleared first. 1 or 0.
int binn_object_get(const void* data, size_t len, const char* key, int type, void* pvalue, int* psize);
int binn_object_get(binn* obj, const char* key, int type, void* pvalue, int* psize);

// The key's zero-terminated text, nullptr when absent or not text.
const char* binn_object_str(const void* data, size_t len, const char* key);
const char* binn_object_str(binn* obj, const char* key);

// 1 when the bytes are a container of `type` (0xE0..0xE2) of size above 2.
int binn_iter_init(binn_iter* iter, const void* data, size_t len, int type);
int binn_iter_init(binn_iter* iter, binn* container, int type);

// Next key (copied, zero-terminated, into a 256-byte buffer when given) and
// value; 0 at the end, on damaged data, or when the iterator is not over an
// object. The value record points into the iterated bytes.
int binn_object_next(binn_iter* iter, char* pkey, binn* value);

// Frees an allocated record; clears any other.
void binn_free(binn* item);

struct binn_deleter {
  void operator()(binn* b) const { binn_free(b); }
};
using binn_handle = std::unique_ptr<binn, binn_deleter>;
