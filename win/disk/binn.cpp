/*
 * Builds, reads and walks the serialised containers that binn.h describes. Reads go through
 * parse_value, which locates one value and checks its bounds; find_key and binn_object_next step
 * from item to item with the end it reports, and copy_value converts what was found. Writes go the
 * other way: encode_value builds a whole item in a scratch string, binn_object_set appends it to
 * the record's buffer, and binn_ptr puts the header in front when the bytes are next wanted.
 * Texts, blobs and containers are returned as pointers into the source bytes, so those bytes must
 * outlive the results.
 */
#include "binn.h"

#include <cstring>
#include <new>
#include <string>

namespace {

constexpr uint32_t kMaxSize = 0x7FFFFFFF;  // largest 4-byte length, size or count

enum Family { FAM_NONE, FAM_NULL, FAM_INT, FAM_FLOAT, FAM_STRING, FAM_BLOB, FAM_BOOL, FAM_BINN };

// Conversions are allowed only inside one family. The grouping does not follow the storage bits:
// 0x83 has 8-byte storage but counts as text, and 0xA6 and 0xA7 have text storage but count as
// floats, so copy_value checks the storage or exact type as well.
Family family_of(int type) {
  switch (type) {
    case BINN_NULL: return FAM_NULL;
    case BINN_UINT8: case BINN_INT8: case BINN_UINT16: case BINN_INT16:
    case BINN_UINT32: case BINN_INT32: case BINN_UINT64: case BINN_INT64: return FAM_INT;
    case BINN_FLOAT32: case BINN_FLOAT64: case 0xA6: case 0xA7: return FAM_FLOAT;
    case 0x83: case 0xA0: case 0xA1: case 0xA2: case 0xA3: case 0xA4: return FAM_STRING;
    case BINN_BLOB: return FAM_BLOB;
    case BINN_BOOL: return FAM_BOOL;
    case BINN_LIST: case BINN_MAP: case BINN_OBJECT: return FAM_BINN;
    default: break;
  }
  if (type >= 0xB001 && type <= 0xB005) return FAM_STRING;
  if (type >= 0xD001 && type <= 0xD004) return FAM_BLOB;
  return FAM_NONE;
}

// A one-byte type must not have bit 4 set (that marks a two-byte type); a
// two-byte type must have it in its first byte.
bool valid_type_code(int type) {
  // BINN_BOOL is 0x80061, above the two-byte range, so it has to be accepted before the range
  // tests.
  if (type == BINN_BOOL) return true;
  if (type < 0) return false;
  if (type <= 0xFF) return (type & 0x10) == 0;
  if (type <= 0xFFFF) return ((type >> 8) & 0x10) != 0;
  return false;
}

// A two-byte type keeps its storage bits in the high byte: 0xB001 gives 0xB0 & 0xE0 = 0xA0, text.
// BINN_BOOL has no meaningful result here, which is why encode_value deals with it first.
int storage_of(int type) { return (type <= 0xFF ? type : type >> 8) & 0xE0; }

// Returns -1 for text, blob and container storage, whose length is part of the data.
int fixed_width(int storage) {
  switch (storage) {
    case 0x00: return 0;
    case 0x20: return 1;
    case 0x40: return 2;
    case 0x60: return 4;
    case 0x80: return 8;
    default: return -1;
  }
}

// Folds only A to Z, independent of locale; bytes of 0x80 and above must match exactly. Both sides
// must have n bytes, so callers compare the lengths first.
bool ascii_iequal(const uint8_t* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = a[i], y = static_cast<uint8_t>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// With n = 0 the result is 0, which is what types without data rely on.
uint64_t read_be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Writes only the low n bytes of v, so a sign-extended negative is cut to its two's complement
// form: -2 with n = 1 becomes FE.
void put_be(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Length, size or count: 1 byte below 128, else 4 bytes with the top bit set.
bool read_varsize(const uint8_t*& p, const uint8_t* end, uint32_t& value) {
  if (p >= end) return false;
  if (*p & 0x80) {
    if (end - p < 4) return false;
    value = static_cast<uint32_t>(read_be(p, 4)) & kMaxSize;
    p += 4;
  } else {
    value = *p++;
  }
  return true;
}

// v must not exceed kMaxSize, because the top bit is taken by the marker and a larger number would
// read back wrong.
void put_varsize(std::string& out, uint32_t v) {
  if (v < 128) out += static_cast<char>(v);
  else put_be(out, v | 0x80000000u, 4);
}

// One serialised value, located and bound-checked.
struct Value {
  int type = 0;
  int storage = 0;
  const uint8_t* start = nullptr;  // the type byte
  const uint8_t* data = nullptr;   // text/blob bytes, number bytes, or the container itself
  uint32_t len = 0;                // text/blob length, or container size
  uint32_t count = 0;              // container items
  const uint8_t* items = nullptr;  // first item of a container
  uint64_t raw = 0;                // fixed-width numbers, big-endian decoded
  const uint8_t* next = nullptr;   // first byte after the value
};

// Reads the value at p; false when any part of it would lie at or past end.
bool parse_value(const uint8_t* p, const uint8_t* end, Value& v) {
  if (p == nullptr || p >= end) return false;
  v = Value{};
  v.start = p;
  const uint8_t b0 = *p;
  const uint8_t* q = p + 1;
  v.type = b0;
  if (b0 & 0x10) {
    if (q >= end) return false;
    v.type = (b0 << 8) | *q++;
  }
  v.storage = b0 & 0xE0;
  // Measured after the type bytes, so a two-byte type has already used up its second byte.
  const size_t left = static_cast<size_t>(end - q);
  switch (v.storage) {
    case 0x00: case 0x20: case 0x40: case 0x60: case 0x80: {
      const int n = fixed_width(v.storage);
      if (left < static_cast<size_t>(n)) return false;
      v.data = q;
      v.raw = read_be(q, n);
      v.next = q + n;
      return true;
    }
    case 0xA0: {
      uint32_t len;
      if (!read_varsize(q, end, len)) return false;
      // The sum is done in size_t so that the largest length plus one cannot wrap in 32 bits. Only
      // room for the closing zero is checked here; text_terminated looks at its value.
      if (static_cast<size_t>(end - q) < static_cast<size_t>(len) + 1) return false;  // bytes + zero
      v.data = q;
      v.len = len;
      v.next = q + len + 1;
      return true;
    }
    case 0xC0: {
      if (left < 4) return false;
      // A blob length is always four plain bytes, with no marker bit to mask, unlike the lengths
      // that read_varsize handles.
      const uint32_t len = static_cast<uint32_t>(read_be(q, 4));
      q += 4;
      if (static_cast<size_t>(end - q) < len) return false;
      v.data = q;
      v.len = len;
      v.next = q + len;
      return true;
    }
    default: {  // container: size counts from the type byte on
      uint32_t size, count;
      if (!read_varsize(q, end, size) || !read_varsize(q, end, count)) return false;
      const size_t header = static_cast<size_t>(q - p);
      // The lower bound keeps items at or before next, so the item loops never start beyond their
      // own end. The upper bound keeps a nested container inside the one around it.
      if (size < header || size > static_cast<size_t>(end - p)) return false;
      v.data = p;
      v.len = size;
      v.count = count;
      v.items = q;
      v.next = p + size;
      return true;
    }
  }
}

// The serialised container at data, of the given type (0 = any container).
bool parse_container(const void* data, size_t len, int type, Value& c) {
  if (data == nullptr || len < 3) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (!parse_value(p, p + len, c) || c.storage != 0xE0) return false;
  if (c.type < BINN_LIST || c.type > BINN_OBJECT) return false;
  return type == 0 || c.type == type;
}

// Walks an object's items for a key; false at the end, after `count` items,
// or on damaged data.
bool find_key(const Value& obj, const char* key, Value& out) {
  const size_t keylen = std::strlen(key);
  const uint8_t* p = obj.items;
  const uint8_t* end = obj.next;
  for (uint32_t i = 0; i < obj.count; ++i) {
    if (p >= end) return false;
    const size_t klen = *p++;
    if (static_cast<size_t>(end - p) < klen) return false;
    const bool match = klen == keylen && ascii_iequal(p, key, klen);
    p += klen;
    if (!parse_value(p, end, out)) return false;
    if (match) return true;
    p = out.next;
  }
  return false;
}

// Flips the sign bit and subtracts it again. For 8 bits, FE ^ 80 = 7E and 7E - 80 = -2, while 05 ^
// 80 = 85 and 85 - 80 = 5. The bits of raw above the given width must be zero.
int64_t sign_extend(uint64_t raw, int bits) {
  const uint64_t m = uint64_t(1) << (bits - 1);
  if (bits == 64) return static_cast<int64_t>(raw);
  return static_cast<int64_t>((raw ^ m) - m);
}

bool is_signed_int(int type) { return type == BINN_INT8 || type == BINN_INT16 || type == BINN_INT32 || type == BINN_INT64; }

// Meant for integer types only, since anything not listed answers 64.
int int_bits(int type) {
  switch (type) {
    case BINN_UINT8: case BINN_INT8: return 8;
    case BINN_UINT16: case BINN_INT16: return 16;
    case BINN_UINT32: case BINN_INT32: return 32;
    default: return 64;
  }
}

// Bytes of the caller's variable for a wanted type.
size_t out_width(int type) {
  switch (family_of(type)) {
    case FAM_INT: return static_cast<size_t>(int_bits(type) / 8);
    case FAM_FLOAT: return type == BINN_FLOAT32 ? sizeof(float) : sizeof(double);
    case FAM_BOOL: return sizeof(int);
    case FAM_STRING: case FAM_BLOB: case FAM_BINN: return sizeof(void*);
    default: return 0;
  }
}

// An integer value as sign and magnitude, so that every range check is exact.
struct IntValue {
  bool negative;
  int64_t s;   // valid when negative
  uint64_t u;  // valid when not negative
};

IntValue int_of(const Value& v) {
  if (is_signed_int(v.type)) {
    const int64_t s = sign_extend(v.raw, int_bits(v.type));
    if (s < 0) return {true, s, 0};
    return {false, 0, static_cast<uint64_t>(s)};
  }
  return {false, 0, v.raw};
}

// Leaves pvalue untouched when the number does not fit. A stored 200 is refused for BINN_INT8,
// where the maximum is 127, but accepted for BINN_INT16 and BINN_UINT8; a negative is refused for
// each unsigned type. The memcpy calls spare the caller any alignment requirement.
bool store_int(const IntValue& iv, int type, void* pvalue) {
  const int bits = int_bits(type);
  if (is_signed_int(type)) {
    const int64_t min = bits == 64 ? INT64_MIN : -(int64_t(1) << (bits - 1));
    const uint64_t max = bits == 64 ? uint64_t(INT64_MAX) : (uint64_t(1) << (bits - 1)) - 1;
    if (iv.negative ? iv.s < min : iv.u > max) return false;
    const int64_t s = iv.negative ? iv.s : static_cast<int64_t>(iv.u);
    switch (bits) {
      case 8: { int8_t x = static_cast<int8_t>(s); std::memcpy(pvalue, &x, 1); break; }
      case 16: { int16_t x = static_cast<int16_t>(s); std::memcpy(pvalue, &x, 2); break; }
      case 32: { int32_t x = static_cast<int32_t>(s); std::memcpy(pvalue, &x, 4); break; }
      default: std::memcpy(pvalue, &s, 8); break;
    }
    return true;
  }
  const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
  if (iv.negative || iv.u > max) return false;
  switch (bits) {
    case 8: { uint8_t x = static_cast<uint8_t>(iv.u); std::memcpy(pvalue, &x, 1); break; }
    case 16: { uint16_t x = static_cast<uint16_t>(iv.u); std::memcpy(pvalue, &x, 2); break; }
    case 32: { uint32_t x = static_cast<uint32_t>(iv.u); std::memcpy(pvalue, &x, 4); break; }
    default: std::memcpy(pvalue, &iv.u, 8); break;
  }
  return true;
}

// true (0x01) and false (0x02) read back as the in-memory boolean.
int read_type(const Value& v) { return (v.type == BINN_TRUE || v.type == BINN_FALSE) ? BINN_BOOL : v.type; }

// A text's bytes must end in their zero, so that the returned pointer is a
// bounded C text.
bool text_terminated(const Value& v) { return v.storage == 0xA0 && v.data[v.len] == 0; }

// Writes to pvalue and psize only when it succeeds. psize is set for texts, blobs and containers
// alone; numbers, booleans and null leave it as it was.
bool copy_value(const Value& v, int type, void* pvalue, int* psize) {
  const int src = read_type(v);
  const Family fam = family_of(type);
  // Both sides are reduced to a family first, so a stored BINN_TRUE answers a request for
  // BINN_BOOL, while a number is never turned into a text or the reverse.
  if (fam == FAM_NONE || fam != family_of(src)) return false;
  switch (fam) {
    case FAM_NULL:
      return true;
    case FAM_INT:
      return pvalue != nullptr && store_int(int_of(v), type, pvalue);
    case FAM_FLOAT: {
      if (pvalue == nullptr) return false;
      double d;
      if (src == BINN_FLOAT32) {
        // The decoded number holds the IEEE bits in native order, so copying them over gives the
        // float without any arithmetic.
        const uint32_t bits = static_cast<uint32_t>(v.raw);
        float f;
        std::memcpy(&f, &bits, 4);
        d = f;
      } else if (src == BINN_FLOAT64) {
        std::memcpy(&d, &v.raw, 8);
      } else {
        return false;  // decimal texts are not converted
      }
      if (type == BINN_FLOAT32) {
        const float f = static_cast<float>(d);
        std::memcpy(pvalue, &f, sizeof f);
      } else if (type == BINN_FLOAT64) {
        std::memcpy(pvalue, &d, sizeof d);
      } else {
        return false;
      }
      return true;
    }
    case FAM_BOOL: {
      if (pvalue == nullptr) return false;
      const int b = v.type == BINN_TRUE ? 1 : 0;
      std::memcpy(pvalue, &b, sizeof b);
      return true;
    }
    case FAM_STRING:
    case FAM_BLOB:
    case FAM_BINN: {
      if (fam == FAM_STRING && !text_terminated(v)) return false;
      if (fam == FAM_BLOB && v.storage != 0xC0) return false;
      if (pvalue != nullptr) {
        // The caller receives the address inside the serialised bytes, not a copy.
        const void* ptr = v.data;
        std::memcpy(pvalue, &ptr, sizeof ptr);
      }
      if (psize) *psize = static_cast<int>(v.len);
      return true;
    }
    default:
      return false;
  }
}

// The caller's n-byte native number (n = 1, 2, 4 or 8), zero-extended.
uint64_t load_native(const void* p, int n) {
  switch (n) {
    case 1: { uint8_t x; std::memcpy(&x, p, 1); return x; }
    case 2: { uint16_t x; std::memcpy(&x, p, 2); return x; }
    case 4: { uint32_t x; std::memcpy(&x, p, 4); return x; }
    default: { uint64_t x; std::memcpy(&x, p, 8); return x; }
  }
}

// Encodes type and data of one value; false when it cannot be written.
bool encode_value(int type, const void* pvalue, int size, bool compress, std::string& out) {
  if (!valid_type_code(type) || size < 0) return false;
  if (type == BINN_BOOL) {
    if (pvalue == nullptr) return false;
    int b;
    std::memcpy(&b, pvalue, sizeof b);
    out += static_cast<char>(b ? BINN_TRUE : BINN_FALSE);
    return true;
  }
  const int storage = storage_of(type);
  if (pvalue == nullptr) {
    // Types without data need no pointer, and a text or blob may be null only when it is empty.
    // Past this point a null pvalue occurs in just those cases.
    const bool empty_ok = (storage == 0xA0 || storage == 0xC0) && size == 0;
    if (storage != 0x00 && !empty_ok) return false;
  }

  // One-byte integers are left out because nothing smaller exists. The choice goes by value, not
  // by declared sign: a BINN_INT32 of 300 is stored as BINN_UINT16, bytes 40 01 2C, and one of -2
  // as BINN_INT8, bytes 21 FE. Reading it back as BINN_INT32 still works because store_int checks
  // the value, not the stored type.
  if (family_of(type) == FAM_INT && int_bits(type) > 8 && compress) {
    const int bits = int_bits(type);
    const uint64_t raw = load_native(pvalue, bits / 8);
    IntValue iv{false, 0, raw};
    if (is_signed_int(type)) {
      const int64_t s = sign_extend(raw, bits);
      iv = s < 0 ? IntValue{true, s, 0} : IntValue{false, 0, static_cast<uint64_t>(s)};
    }
    // Stays the declared type when no smaller one fits, as for a BINN_INT64 beyond the 32-bit
    // range.
    int stored = type;
    if (iv.negative) {
      if (iv.s >= INT8_MIN) stored = BINN_INT8;
      else if (iv.s >= INT16_MIN) stored = BINN_INT16;
      else if (iv.s >= INT32_MIN) stored = BINN_INT32;
    } else {
      if (iv.u <= UINT8_MAX) stored = BINN_UINT8;
      else if (iv.u <= UINT16_MAX) stored = BINN_UINT16;
      else if (iv.u <= UINT32_MAX) stored = BINN_UINT32;
    }
    out += static_cast<char>(stored);
    put_be(out, iv.negative ? static_cast<uint64_t>(iv.s) : iv.u, int_bits(stored) / 8);
    return true;
  }

  if (storage == 0xE0) {
    // A nested container is copied as it stands, its own type byte included.
    Value c;
    const uint8_t* p = static_cast<const uint8_t*>(pvalue);
    // size only limits the reading; what gets copied is the length in the container's own header.
    // A size of 0 fails here, and so does a type byte other than the declared one.
    if (!parse_value(p, p + size, c) || c.type != type) return false;
    out.append(reinterpret_cast<const char*>(p), c.len);
    return true;
  }

  if (type > 0xFF) put_be(out, static_cast<uint64_t>(type), 2);
  else out += static_cast<char>(type);

  switch (storage) {
    case 0xA0: {
      // A text given with an explicit size may hold zero bytes, and they are stored and counted,
      // though a reader that treats the result as a C text stops at the first.
      const size_t len = size ? static_cast<size_t>(size) : (pvalue ? std::strlen(static_cast<const char*>(pvalue)) : 0);
      if (len > kMaxSize) return false;
      put_varsize(out, static_cast<uint32_t>(len));
      if (len) out.append(static_cast<const char*>(pvalue), len);
      out += '\0';
      return true;
    }
    case 0xC0:
      put_be(out, static_cast<uint32_t>(size), 4);
      if (size) out.append(static_cast<const char*>(pvalue), static_cast<size_t>(size));
      return true;
    default: {
      const int n = fixed_width(storage);
      put_be(out, n ? load_native(pvalue, n) : 0, n);  // native number, written big-endian
      return true;
    }
  }
}

bool is_record(const binn* b) { return b != nullptr && b->header == BINN_MAGIC; }

}  // namespace

// Returns null instead of throwing when memory runs out. The record starts dirty so that even an
// object without items gets its header on the first binn_ptr.
binn* binn_object() {
  binn* obj = new (std::nothrow) binn();
  if (obj == nullptr) return nullptr;
  try {
    obj->buffer.reserve(1024);  // an item record's texts and times
    obj->buffer.resize(BINN_HEADER_RESERVE);
  } catch (const std::bad_alloc&) {
    delete obj;
    return nullptr;
  }
  obj->allocated = true;
  obj->writable = true;
  obj->dirty = true;
  obj->type = BINN_OBJECT;
  return obj;
}

// Refusal leaves the object as it was: the item is completed in entry before the buffer is
// touched, and count rises only after the insert. That copy also allows pvalue to point into this
// object's own buffer.
int binn_object_set(binn* obj, const char* key, int type, const void* pvalue, int size) {
  if (!is_record(obj) || !obj->writable || obj->type != BINN_OBJECT || key == nullptr) return 0;
  const size_t klen = std::strlen(key);
  if (klen > BINN_MAX_KEY) return 0;
  if (obj->count >= static_cast<int>(kMaxSize)) return 0;

  // The items so far, read back through the bounded reader.
  Value items;
  // The items carry no header yet, so the fields find_key needs are filled in by hand from the
  // buffer and the count.
  items.items = obj->buffer.data() + BINN_HEADER_RESERVE;
  items.next = obj->buffer.data() + obj->buffer.size();
  items.count = static_cast<uint32_t>(obj->count);
  Value existing;
  if (find_key(items, key, existing)) return 0;

  try {
    // Kept between calls: records are built key by key on the hot paths.
    thread_local std::string entry;
    entry.clear();
    entry += static_cast<char>(klen);
    entry.append(key, klen);
    if (!encode_value(type, pvalue, size, !obj->disable_int_compression, entry)) return 0;
    // The whole container, with the largest header, must fit a 4-byte size.
    if (obj->buffer.size() + entry.size() > kMaxSize) return 0;
    obj->buffer.insert(obj->buffer.end(), entry.begin(), entry.end());
    if (entry.capacity() > 65536) std::string().swap(entry);  // a large value is not kept per thread
  } catch (const std::bad_alloc&) {
    return 0;
  }
  obj->count++;
  obj->dirty = true;
  // The insert may have moved the buffer, so pointers obtained earlier from binn_ptr or the
  // getters of this object must not be used any more.
  obj->ptr = nullptr;
  return 1;
}

// The header is written backwards so that it ends right before the items at offset 9, wherever it
// starts. An empty object puts E2 03 00 at offsets 6 to 8 and ptr at 6. For a record that is not
// writable, ptr is returned as it stands.
const void* binn_ptr(binn* item) {
  if (!is_record(item)) return nullptr;
  if (item->writable && item->dirty) {
    uint8_t* b = item->buffer.data();
    const uint32_t data_len = static_cast<uint32_t>(item->buffer.size() - BINN_HEADER_RESERVE);
    const uint32_t count = static_cast<uint32_t>(item->count);
    size_t pos;
    int count_bytes;
    if (count < 128) {
      b[8] = static_cast<uint8_t>(count);
      pos = 8;
      count_bytes = 1;
    } else {
      const uint32_t c = count | 0x80000000u;
      for (int i = 0; i < 4; ++i) b[5 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
      pos = 5;
      count_bytes = 4;
    }
    // The size includes its own field, so the short form is tried first. With 124 item bytes and a
    // one-byte count the total is 127 and fits one byte; with 125 it would be 128, so the
    // four-byte field is used and the total becomes 131.
    uint32_t total = data_len + 1 + 1 + static_cast<uint32_t>(count_bytes);
    if (total < 128) {
      b[--pos] = static_cast<uint8_t>(total);
    } else {
      total = data_len + 1 + 4 + static_cast<uint32_t>(count_bytes);
      const uint32_t s = total | 0x80000000u;
      pos -= 4;
      for (int i = 0; i < 4; ++i) b[pos + static_cast<size_t>(i)] = static_cast<uint8_t>(s >> (24 - 8 * i));
    }
    b[--pos] = static_cast<uint8_t>(item->type);
    item->ptr = b + pos;
    item->size = static_cast<int>(total);
    item->dirty = false;
  }
  return item->ptr;
}

int binn_size(binn* item) {
  if (!is_record(item)) return 0;
  // Called for its effect: it writes the header and sets size along with it.
  if (item->writable && item->dirty) binn_ptr(item);
  return item->size;
}

int binn_size(const void* data, size_t len) {
  Value c;
  if (!parse_container(data, len, 0, c) || c.len <= 2) return 0;
  return static_cast<int>(c.len);
}

// The outputs are cleared before any check, so a missing key, damaged data or a failed conversion
// leaves zeros rather than old contents.
int binn_object_get(const void* data, size_t len, const char* key, int type, void* pvalue, int* psize) {
  if (pvalue) std::memset(pvalue, 0, out_width(type));
  if (psize) *psize = 0;
  if (key == nullptr) return 0;
  Value obj, v;
  if (!parse_container(data, len, BINN_OBJECT, obj) || !find_key(obj, key, v)) return 0;
  if (copy_value(v, type, pvalue, psize)) return 1;
  if (pvalue) std::memset(pvalue, 0, out_width(type));
  if (psize) *psize = 0;
  return 0;
}

// May write the header into the record, so it changes obj even though it only looks up a key. It
// also works on a container record filled by binn_object_next, whose ptr is at the type byte.
int binn_object_get(binn* obj, const char* key, int type, void* pvalue, int* psize) {
  const void* p = binn_ptr(obj);
  const int size = binn_size(obj);
  if (p == nullptr || size <= 0) {
    if (pvalue) std::memset(pvalue, 0, out_width(type));
    if (psize) *psize = 0;
    return 0;
  }
  return binn_object_get(p, static_cast<size_t>(size), key, type, pvalue, psize);
}

// An empty text returns a pointer to its zero, so null means only that no text could be read for
// the key.
const char* binn_object_str(const void* data, size_t len, const char* key) {
  const char* text = nullptr;
  return binn_object_get(data, len, key, BINN_STRING, &text, nullptr) ? text : nullptr;
}

const char* binn_object_str(binn* obj, const char* key) {
  const char* text = nullptr;
  return binn_object_get(obj, key, BINN_STRING, &text, nullptr) ? text : nullptr;
}

// The iterator is reset first, so after a failure binn_object_next returns 0 at once. Unlike
// parse_container, a type of 0 is refused here.
int binn_iter_init(binn_iter* iter, const void* data, size_t len, int type) {
  if (iter == nullptr) return 0;
  *iter = binn_iter{};
  if (type < BINN_LIST || type > BINN_OBJECT) return 0;
  Value c;
  if (!parse_container(data, len, type, c) || c.len <= 2) return 0;
  iter->pnext = c.items;
  iter->plimit = c.next - 1;
  iter->count = static_cast<int>(c.count > kMaxSize ? kMaxSize : c.count);
  iter->current = 0;
  iter->type = type;
  return 1;
}

int binn_iter_init(binn_iter* iter, binn* container, int type) {
  const void* p = binn_ptr(container);
  const int size = binn_size(container);
  if (p == nullptr || size <= 0) {
    if (iter) *iter = binn_iter{};
    return 0;
  }
  return binn_iter_init(iter, p, static_cast<size_t>(size), type);
}

// pkey needs 256 bytes, for a key of up to 255 and its zero. Nothing is written to pkey or value
// until the whole item has passed its checks.
int binn_object_next(binn_iter* iter, char* pkey, binn* value) {
  if (iter == nullptr || iter->type != BINN_OBJECT || iter->pnext == nullptr) return 0;
  if (iter->current >= iter->count) return 0;
  const uint8_t* p = iter->pnext;
  const uint8_t* end = iter->plimit + 1;
  Value v;
  bool ok = p < end;
  size_t klen = 0;
  const uint8_t* key = nullptr;
  if (ok) {
    klen = *p++;
    ok = static_cast<size_t>(end - p) >= klen;
  }
  if (ok) {
    key = p;
    p += klen;
    // A text without its closing zero counts as damage, because value->ptr is handed out as a C
    // text.
    ok = parse_value(p, end, v) && (v.storage != 0xA0 || text_terminated(v));
  }
  if (!ok) {
    iter->current = iter->count;  // damaged: the iteration ends here
    return 0;
  }
  iter->current++;
  iter->pnext = v.next;
  if (pkey) {
    std::memcpy(pkey, key, klen);
    pkey[klen] = 0;
  }
  if (value) {
    // Resetting the record would lose the mark that it came from binn_object, and binn_free would
    // then clear it instead of deleting it.
    const bool allocated = value->allocated;
    *value = binn();
    value->allocated = allocated;
    value->type = read_type(v);
    if (v.storage == 0xE0) {
      value->ptr = v.data;
      value->size = static_cast<int>(v.len);
      value->count = static_cast<int>(v.count > kMaxSize ? kMaxSize : v.count);
    } else if (v.storage == 0xA0 || v.storage == 0xC0) {
      value->ptr = v.data;
      value->size = static_cast<int>(v.len);
    } else {
      value->ptr = v.data;
      const int bits = fixed_width(v.storage) * 8;
      // A BINN_FLOAT64 takes the last branch: its bits go into vuint64, which shares its storage
      // with vdouble.
      if (value->type == BINN_BOOL) value->vbool = v.type == BINN_TRUE ? 1 : 0;
      else if (is_signed_int(v.type)) value->vint64 = sign_extend(v.raw, bits);
      else if (v.type == BINN_FLOAT32) { const uint32_t b32 = static_cast<uint32_t>(v.raw); std::memcpy(&value->vfloat, &b32, 4); }
      else value->vuint64 = v.raw;
    }
  }
  return 1;
}

// After this an allocated record is gone, while any other is back in its initial state and can be
// used again, its buffer released.
void binn_free(binn* item) {
  if (!is_record(item)) return;
  if (item->allocated) {
    delete item;
    return;
  }
  *item = binn();
}

// The result is a copy, so it stays valid after the record is changed or freed.
std::string binn_bytes(binn* item) {
  if (item == nullptr) return {};
  const void* p = binn_ptr(item);
  const int n = binn_size(item);
  return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
