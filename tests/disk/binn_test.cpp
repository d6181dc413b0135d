/*
 * Pins down the binn object format from three sides: the exact bytes a write produces, the values
 * read back from them, and what the reader does with damaged input. Most tests build an object
 * through binn_object_set, copy its encoded form out with bytes_of, and then compare it as hex
 * text or hand the copy to the reading calls. Those calls take either a pointer with a length or
 * the live record, and both forms are exercised. The damage tests start from one small object and
 * overwrite bytes at fixed offsets, so they depend on the layout that the writer tests establish.
 */
#include "binn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Gives two uppercase digits per byte with one space between bytes and none at the end, so
// expected values can be written as plain text. 0x4D becomes "4D" from its high half 4 and low
// half 13; zero bytes give an empty string.
std::string hex(const void* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// The result is an independent copy, so it still holds the old state after further sets on the
// same object. RefusedSets relies on that for its before and after comparison.
Bytes bytes_of(binn* obj) {
  const uint8_t* p = static_cast<const uint8_t*>(binn_ptr(obj));
  return Bytes(p, p + binn_size(obj));
}

binn_handle new_object() { return binn_handle(binn_object()); }

// --- golden bytes ----------------------------------------------------------

TEST(BinnWriter, EmptyObject) {
  auto obj = new_object();
  // The type byte, the total size and the item count. The size counts the whole object including
  // itself, so an empty object has size 3.
  EXPECT_EQ(hex(bytes_of(obj.get())), "E2 03 00");
}

TEST(BinnWriter, IntegersAreCompressed) {
  struct Case { int type; int64_t value; const char* bytes; };
  // The stored width follows the value, not the declared type, and non-negative values get an
  // unsigned type: 70000 passed as BINN_INT64 is stored under 60 in four bytes. Data is big-endian
  // two's complement, so -200 becomes FF 38. -3000000000 lies below the 32-bit minimum and keeps
  // eight bytes. For 504 the size is 3 header bytes + 1 key length + 2 key + 1 type + 2 data = 9.
  const Case cases[] = {
      {BINN_UINT16, 504, "E2 09 01 02 76 69 40 01 F8"},  // stays 16-bit
      {BINN_UINT16, 7, "E2 08 01 02 76 69 20 07"},
      {BINN_INT32, -5, "E2 08 01 02 76 69 21 FB"},
      {BINN_INT32, -200, "E2 09 01 02 76 69 41 FF 38"},
      {BINN_INT64, 70000, "E2 0B 01 02 76 69 60 00 01 11 70"},
      {BINN_INT64, -3000000000LL, "E2 0F 01 02 76 69 81 FF FF FF FF 4D 2F A2 00"},
      {BINN_UINT64, 5000000000LL, "E2 0F 01 02 76 69 80 00 00 00 01 2A 05 F2 00"},
  };
  for (const auto& c : cases) {
    auto obj = new_object();
    // The value is handed over by address, so the pointer must lead to a variable of the width
    // that the type names. The casts to const void* give the branches of the conditional below one
    // common type.
    const uint16_t u16 = static_cast<uint16_t>(c.value);
    const int32_t i32 = static_cast<int32_t>(c.value);
    const int64_t i64 = c.value;
    const void* p = c.type == BINN_UINT16 ? static_cast<const void*>(&u16)
                    : c.type == BINN_INT32 ? static_cast<const void*>(&i32)
                                           : static_cast<const void*>(&i64);
    ASSERT_EQ(binn_object_set(obj.get(), "vi", c.type, p, 0), 1);
    EXPECT_EQ(hex(bytes_of(obj.get())), c.bytes) << c.value;
  }
  // 8-bit types keep their type.
  auto obj = new_object();
  // A non-negative BINN_INT8 keeps the signed type 21, whereas 7 passed as BINN_UINT16 in the
  // table above ends up as the unsigned type 20.
  const int8_t small = 5;
  ASSERT_EQ(binn_object_set(obj.get(), "s", BINN_INT8, &small, 0), 1);
  EXPECT_EQ(hex(bytes_of(obj.get())), "E2 07 01 01 73 21 05");
}

TEST(BinnWriter, TextLengthSwitchesAt128) {
  // Both lengths make the whole object longer than 127 bytes, so the object's own size takes four
  // bytes in both rounds and the first item starts at offset 6. Only the width of the text length
  // differs.
  for (size_t len : {127u, 128u}) {
    auto obj = new_object();
    const std::string text(len, 'x');
    ASSERT_EQ(binn_object_set(obj.get(), "t", BINN_STRING, text.c_str(), 0), 1);
    Bytes b = bytes_of(obj.get());
    // Items start after type, 4-byte size and count: key length, key, type.
    ASSERT_GT(b.size(), 12u);
    EXPECT_EQ(hex(b.data() + 6, 3), "01 74 A0");
    if (len == 127) {
      EXPECT_EQ(hex(b.data() + 9, 1), "7F");
      EXPECT_EQ(b.size(), 6 + 3 + 1 + 127 + 1u);
    } else {
      // The top bit of the first byte marks the four-byte form and the remaining bits hold the
      // number: 0x80000000 + 128. The length leaves out the closing zero byte, which is stored all
      // the same and counted in the object's size.
      EXPECT_EQ(hex(b.data() + 9, 4), "80 00 00 80");
      EXPECT_EQ(b.size(), 6 + 3 + 4 + 128 + 1u);
    }
    EXPECT_EQ(b.back(), 0);
    EXPECT_STREQ(binn_object_str(b.data(), b.size(), "t"), text.c_str());
  }
}

TEST(BinnWriter, ContainerSizeSwitchesAt128) {
  // key "k" + blob: 1 + 1 + 1 + 4 + n bytes of data, plus 3 header bytes.
  auto small = new_object();
  // One buffer serves both cases: 117 bytes give 3 + 7 + 117 = 127, the largest total that fits a
  // one-byte size. One byte more makes 128, which forces the long size and adds three bytes, hence
  // 131, or 0x83.
  const std::string blob(118, 'b');
  ASSERT_EQ(binn_object_set(small.get(), "k", BINN_BLOB, blob.data(), 117), 1);
  Bytes b = bytes_of(small.get());
  EXPECT_EQ(b.size(), 127u);
  EXPECT_EQ(hex(b.data(), 3), "E2 7F 01");

  auto big = new_object();
  ASSERT_EQ(binn_object_set(big.get(), "k", BINN_BLOB, blob.data(), 118), 1);
  b = bytes_of(big.get());
  EXPECT_EQ(b.size(), 131u);  // the size now counts its own four bytes
  EXPECT_EQ(hex(b.data(), 6), "E2 80 00 00 83 01");
  EXPECT_EQ(binn_size(b.data(), b.size()), 131);

  // Item counts switch the same way.
  auto many = new_object();
  // The keys k0 to k127 are distinct, as a repeated key would be refused and the count would stay
  // below 128.
  for (int i = 0; i < 128; ++i) {
    const uint8_t v = static_cast<uint8_t>(i);
    ASSERT_EQ(binn_object_set(many.get(), ("k" + std::to_string(i)).c_str(), BINN_UINT8, &v, 0), 1);
  }
  b = bytes_of(many.get());
  // The count follows the type byte and the four-byte size, so it starts at offset 5. Being four
  // bytes wide itself, it moves the first item to offset 9; finding the last key below shows that
  // the reader follows that shift.
  EXPECT_EQ(hex(b.data() + 5, 4), "80 00 00 80");
  uint8_t v127 = 0;
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "k127", BINN_UINT8, &v127, nullptr), 1);
  EXPECT_EQ(v127, 127);
}

TEST(BinnWriter, RefusedSets) {
  auto obj = new_object();
  const uint32_t v = 1;
  ASSERT_EQ(binn_object_set(obj.get(), "Name", BINN_UINT32, &v, 0), 1);
  // Taken after one successful set, so the comparison further down shows that a refused set leaves
  // neither a partial item nor a changed size or count.
  const Bytes before = bytes_of(obj.get());

  // A key length is stored in one byte, so 255 is the longest key that can be written and 256 is
  // refused.
  const std::string key255(255, 'k'), key256(256, 'k');
  EXPECT_EQ(binn_object_set(obj.get(), "nAME", BINN_UINT32, &v, 0), 0);  // same key, other case
  EXPECT_EQ(binn_object_set(obj.get(), nullptr, BINN_UINT32, &v, 0), 0);
  EXPECT_EQ(binn_object_set(obj.get(), key256.c_str(), BINN_UINT32, &v, 0), 0);
  EXPECT_EQ(binn_object_set(obj.get(), "x", BINN_UINT32, nullptr, 0), 0);
  // A null text is refused only together with a non-zero size; with size 0 it is accepted as an
  // empty text, as the set of "empty" below shows.
  EXPECT_EQ(binn_object_set(obj.get(), "x", BINN_STRING, nullptr, 3), 0);
  EXPECT_EQ(binn_object_set(obj.get(), "x", 0x30, &v, 0), 0);  // bit 4 marks a two-byte type
  EXPECT_EQ(binn_object_set(obj.get(), "x", BINN_BLOB, "ab", -1), 0);
  const uint8_t not_container[] = {0xE2, 0x05, 0x00};  // claims 5 bytes, has 3
  EXPECT_EQ(binn_object_set(obj.get(), "x", BINN_OBJECT, not_container, 3), 0);
  EXPECT_EQ(bytes_of(obj.get()), before);

  // "Name2" begins with the existing "Name" and is still accepted, so the duplicate check compares
  // whole keys and not prefixes.
  EXPECT_EQ(binn_object_set(obj.get(), "Name2", BINN_UINT32, &v, 0), 1);
  EXPECT_EQ(binn_object_set(obj.get(), key255.c_str(), BINN_UINT32, &v, 0), 1);
  EXPECT_EQ(binn_object_set(obj.get(), "empty", BINN_STRING, nullptr, 0), 1);
  EXPECT_EQ(binn_object_set(obj.get(), "nil", BINN_NULL, nullptr, 0), 1);

  binn value;  // a read value is not a writable object
  EXPECT_EQ(binn_object_set(&value, "x", BINN_UINT32, &v, 0), 0);
}

// --- reading -----------------------------------------------------------------

TEST(BinnReader, IntegerConversionsCheckRanges) {
  auto obj = new_object();
  const uint8_t u200 = 200;
  const int64_t neg = -5, big = 70000;
  ASSERT_EQ(binn_object_set(obj.get(), "u", BINN_UINT8, &u200, 0), 1);
  ASSERT_EQ(binn_object_set(obj.get(), "n", BINN_INT64, &neg, 0), 1);
  ASSERT_EQ(binn_object_set(obj.get(), "b", BINN_INT64, &big, 0), 1);
  const Bytes b = bytes_of(obj.get());

  // Starts at a non-zero value so that the clearing can be seen. 200 exceeds the int8 maximum of
  // 127, so the read fails and leaves 0 behind.
  int8_t i8 = 9;
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "u", BINN_INT8, &i8, nullptr), 0);
  EXPECT_EQ(i8, 0);  // cleared
  uint64_t u64 = 0;
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "u", BINN_UINT64, &u64, nullptr), 1);
  EXPECT_EQ(u64, 200u);
  int16_t i16 = 0;
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "U", BINN_INT16, &i16, nullptr), 1);  // key case ignored
  EXPECT_EQ(i16, 200);

  uint32_t u32 = 1;
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "n", BINN_UINT32, &u32, nullptr), 0);
  int64_t i64 = 0;
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "n", BINN_INT64, &i64, nullptr), 1);
  EXPECT_EQ(i64, -5);
  // The item was written as BINN_INT64, but a read depends on whether the value fits the requested
  // type, and -5 fits int8.
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "n", BINN_INT8, &i8, nullptr), 1);
  EXPECT_EQ(i8, -5);

  uint16_t u16 = 1;
  // 70000 is above the uint16 maximum of 65535 but fits int32. The int32 read below borrows i64 as
  // a large enough destination, and only its return value is checked.
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "b", BINN_UINT16, &u16, nullptr), 0);
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "b", BINN_INT32, &i64, nullptr), 1);

  // Preset to a non-null pointer, so that a failed read can be seen to reset it.
  const char* text = "set";
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "u", BINN_STRING, &text, nullptr), 0);  // other family
  EXPECT_EQ(text, nullptr);
  double d = 1;
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "u", BINN_FLOAT64, &d, nullptr), 0);
}

TEST(BinnReader, ValuesOfEveryKindRoundTrip) {
  // Built and copied out first, because a nested object is added as finished bytes with their
  // size.
  auto inner = new_object();
  ASSERT_EQ(binn_object_set(inner.get(), "name", BINN_STRING, "f.txt", 0), 1);
  const Bytes inner_bytes = bytes_of(inner.get());

  auto obj = new_object();
  // The explicit length keeps the zero byte inside the content; without it the string would end
  // after "a".
  const std::string blob("a\0b\xff", 4);
  const uint64_t umax = UINT64_MAX;
  const int64_t imin = INT64_MIN;
  // Booleans are passed in and read back through int variables, not through bool.
  const int yes = 1, no = 0;
  const float f = 1.5f;
  const double d = -2.25;
  ASSERT_EQ(binn_object_set(obj.get(), "text", BINN_STRING, "h\xC3\xA9llo", 0), 1);
  ASSERT_EQ(binn_object_set(obj.get(), "blob", BINN_BLOB, blob.data(), 4), 1);
  ASSERT_EQ(binn_object_set(obj.get(), "umax", BINN_UINT64, &umax, 0), 1);
  ASSERT_EQ(binn_object_set(obj.get(), "imin", BINN_INT64, &imin, 0), 1);
  ASSERT_EQ(binn_object_set(obj.get(), "yes", BINN_BOOL, &yes, 0), 1);
  ASSERT_EQ(binn_object_set(obj.get(), "no", BINN_BOOL, &no, 0), 1);
  ASSERT_EQ(binn_object_set(obj.get(), "f", BINN_FLOAT32, &f, 0), 1);
  ASSERT_EQ(binn_object_set(obj.get(), "d", BINN_FLOAT64, &d, 0), 1);
  ASSERT_EQ(binn_object_set(obj.get(), "nil", BINN_NULL, nullptr, 0), 1);
  ASSERT_EQ(binn_object_set(obj.get(), "", BINN_STRING, "empty key", 0), 1);
  ASSERT_EQ(binn_object_set(obj.get(), "inner", BINN_OBJECT, inner_bytes.data(), static_cast<int>(inner_bytes.size())), 1);
  const Bytes b = bytes_of(obj.get());

  EXPECT_STREQ(binn_object_str(b.data(), b.size(), "text"), "h\xC3\xA9llo");
  EXPECT_STREQ(binn_object_str(obj.get(), "TEXT"), "h\xC3\xA9llo");  // record form
  EXPECT_STREQ(binn_object_str(b.data(), b.size(), ""), "empty key");
  EXPECT_EQ(binn_object_str(b.data(), b.size(), "blob"), nullptr);
  EXPECT_EQ(binn_object_str(b.data(), b.size(), "missing"), nullptr);

  const void* p = nullptr;
  int size = 0;
  // The size has to come back with the pointer, since a blob may contain zero bytes and its end
  // cannot be found by scanning.
  ASSERT_EQ(binn_object_get(b.data(), b.size(), "blob", BINN_BLOB, &p, &size), 1);
  EXPECT_EQ(std::string(static_cast<const char*>(p), static_cast<size_t>(size)), blob);

  uint64_t u = 0;
  int64_t i = 0;
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "umax", BINN_UINT64, &u, nullptr), 1);
  EXPECT_EQ(u, UINT64_MAX);
  // UINT64_MAX is above INT64_MAX, so reading it as signed fails instead of wrapping to -1.
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "umax", BINN_INT64, &i, nullptr), 0);
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "imin", BINN_INT64, &i, nullptr), 1);
  EXPECT_EQ(i, INT64_MIN);

  int flag = 5;
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "yes", BINN_BOOL, &flag, nullptr), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "no", BINN_BOOL, &flag, nullptr), 1);
  EXPECT_EQ(flag, 0);

  // 1.5 and -2.25 are exact in both float widths, so plain equality holds after widening and after
  // narrowing.
  double dd = 0;
  float ff = 0;
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "f", BINN_FLOAT64, &dd, nullptr), 1);
  EXPECT_EQ(dd, 1.5);
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "d", BINN_FLOAT32, &ff, nullptr), 1);
  EXPECT_EQ(ff, -2.25f);
  EXPECT_EQ(binn_object_get(b.data(), b.size(), "nil", BINN_NULL, nullptr, nullptr), 1);

  ASSERT_EQ(binn_object_get(b.data(), b.size(), "inner", BINN_OBJECT, &p, &size), 1);
  EXPECT_EQ(size, static_cast<int>(inner_bytes.size()));
  EXPECT_STREQ(binn_object_str(p, static_cast<size_t>(size), "name"), "f.txt");

  // Iteration gives every key in order, with typed values.
  binn_iter it;
  ASSERT_EQ(binn_iter_init(&it, b.data(), b.size(), BINN_OBJECT), 1);
  // The requested container type must match the one in the bytes. The init that follows sets the
  // iterator up again from the live record before it is used.
  EXPECT_EQ(binn_iter_init(&it, b.data(), b.size(), BINN_LIST), 0);
  ASSERT_EQ(binn_iter_init(&it, obj.get(), BINN_OBJECT), 1);
  // Room for the longest key of 255 bytes and its closing zero.
  char key[256];
  binn value;
  std::vector<std::string> keys;
  while (binn_object_next(&it, key, &value)) {
    keys.push_back(key);
    if (keys.back() == "yes") {
      EXPECT_EQ(value.type, BINN_BOOL);
    }
    if (keys.back() == "imin") {
      EXPECT_EQ(value.vint64, INT64_MIN);
    }
    if (keys.back() == "d") {
      EXPECT_EQ(value.vdouble, -2.25);
    }
    if (keys.back() == "inner") {
      EXPECT_EQ(value.type, BINN_OBJECT);
      // The value filled in by the iterator serves directly as the source for a lookup inside the
      // nested object.
      EXPECT_STREQ(binn_object_str(&value, "name"), "f.txt");
    }
  }
  const std::vector<std::string> want = {"text", "blob", "umax", "imin", "yes", "no", "f", "d", "nil", "", "inner"};
  EXPECT_EQ(keys, want);
  // value is a local variable and its fields are read after this call, so freeing must leave the
  // record itself in place.
  binn_free(&value);
  EXPECT_EQ(value.header, BINN_MAGIC);
  EXPECT_EQ(value.ptr, nullptr);
}

// --- damaged bytes -------------------------------------------------------------

// {"a": "x", "b": "hello"}
Bytes two_texts() {
  // The result is 19 bytes long. Offset 1 holds the size, 2 the count, 9 the length of key "b", 12
  // its text length and 18 the last zero byte. The tests below patch these positions, so changing
  // a key or text here means adjusting their offsets.
  auto obj = new_object();
  binn_object_set(obj.get(), "a", BINN_STRING, "x", 0);
  binn_object_set(obj.get(), "b", BINN_STRING, "hello", 0);
  return bytes_of(obj.get());
}

TEST(BinnReader, LastItemRunningPastTheContainerIsNotFound) {
  Bytes b = two_texts();
  ASSERT_EQ(hex(b), "E2 13 02 01 61 A0 01 78 00 01 62 A0 05 68 65 6C 6C 6F 00");
  b[12] = 0x06;  // "hello" now claims one byte more than the container holds
  // The first item lies before the damage and stays readable.
  EXPECT_STREQ(binn_object_str(b.data(), b.size(), "a"), "x");
  EXPECT_EQ(binn_object_str(b.data(), b.size(), "b"), nullptr);

  binn_iter it;
  char key[256];
  binn value;
  ASSERT_EQ(binn_iter_init(&it, b.data(), b.size(), BINN_OBJECT), 1);
  EXPECT_EQ(binn_object_next(&it, key, &value), 1);
  EXPECT_EQ(binn_object_next(&it, key, &value), 0);
  // Asking again after the failure must not resume or restart the iteration.
  EXPECT_EQ(binn_object_next(&it, key, &value), 0);
}

TEST(BinnReader, LyingHeadersNeverReadPastTheBytes) {
  const Bytes good = two_texts();
  // len is kept apart from the vector's size so that a case can present fewer bytes than its
  // header needs.
  struct Case { const char* what; Bytes bytes; size_t len; };
  std::vector<Case> cases;
  cases.push_back({"cut short", good, good.size() - 3});
  Bytes b = good;
  b[1] = 0x7F;  // size larger than the bytes
  cases.push_back({"size too large", b, b.size()});
  b = good;
  // The smallest possible object takes three bytes: type, size and count.
  b[1] = 0x02;  // size smaller than its own header
  cases.push_back({"size too small", b, b.size()});
  b = good;
  b[1] = 0x80;  // four-byte size cut off
  cases.push_back({"long size cut", b, 3});
  b = good;
  // 0xF0 is 240, so a key starting at offset 10 would run to offset 250 in a 19-byte object.
  b[9] = 0xF0;  // second key length past the end
  cases.push_back({"key too long", b, b.size()});
  b = good;
  b[18] = 'X';  // text without its zero byte
  cases.push_back({"unterminated text", b, b.size()});
  // The blob data would start at offset 10. Adding 0xFFFFFFFF to that in 32 bits wraps round to 9,
  // which would look like a position inside the object.
  b = {0xE2, 0x0B, 0x01, 0x01, 0x62, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};  // blob of 4 GB
  cases.push_back({"huge blob", b, b.size()});
  // The nested object starts at offset 5 and claims 0x40 = 64 bytes, while its parent has only
  // five left.
  b = {0xE2, 0x0A, 0x01, 0x01, 0x62, 0xE2, 0x40, 0x01, 0x00, 0x00};  // nested size beyond parent
  cases.push_back({"nested too large", b, b.size()});
  b = {0xE2, 0x07, 0x01, 0x01, 0x62, 0xF0, 0x01};  // two-byte type cut... then 1 data byte missing
  cases.push_back({"two-byte type", b, b.size()});

  for (const auto& c : cases) {
    // Copy into an exact-size heap block so that AddressSanitizer sees any overread.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.len ? c.len : 1]);
    std::memcpy(exact.get(), c.bytes.data(), c.len);
    // In each case the damage lies in the header or in item "b", so "b" must not be found under
    // any of the requested types.
    EXPECT_EQ(binn_object_str(exact.get(), c.len, "b"), nullptr) << c.what;
    const void* p = nullptr;
    int size = 0;
    EXPECT_EQ(binn_object_get(exact.get(), c.len, "b", BINN_BLOB, &p, &size), 0) << c.what;
    EXPECT_EQ(binn_object_get(exact.get(), c.len, "b", BINN_OBJECT, &p, &size), 0) << c.what;
    binn_iter it;
    char key[256];
    binn value;
    int items = 0;
    if (binn_iter_init(&it, exact.get(), c.len, BINN_OBJECT))
      while (binn_object_next(&it, key, &value)) ++items;
    // Item "a" may still be delivered where only the second item is damaged, but the damaged one
    // must not be counted.
    EXPECT_LE(items, 1) << c.what;
  }
  EXPECT_EQ(binn_size(good.data(), good.size() - 1), 0);
  EXPECT_EQ(binn_size(good.data(), good.size()), static_cast<int>(good.size()));
  // A0 is the text type, so these bytes are no container and have no container size.
  EXPECT_EQ(binn_size("\xA0\x01x", 3), 0);
}

TEST(BinnReader, CountLargerThanItemsEndsAtTheContainer) {
  Bytes b = two_texts();
  b[2] = 0x50;  // claims 80 items, holds 2
  // A key that is absent forces the search through all the items, so it has to stop at the end of
  // the container and not at the claimed count.
  EXPECT_EQ(binn_object_str(b.data(), b.size(), "zzz"), nullptr);
  binn_iter it;
  char key[256];
  binn value;
  ASSERT_EQ(binn_iter_init(&it, b.data(), b.size(), BINN_OBJECT), 1);
  int items = 0;
  while (binn_object_next(&it, key, &value)) ++items;
  EXPECT_EQ(items, 2);
}

}  // namespace
