// The binn bytes of stored records spelled out by hand, for the golden-byte
// tests of item records and metadata streams: these helpers state the file
// format independently of the writer under test.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace zvtest {

std::string be32(uint32_t v);
// A length or count: one byte below 128, else four bytes with the top bit.
std::string binn_len(size_t n);
std::string binn_str_item(const std::string& key, const std::string& value);
std::string binn_blob_item(const std::string& key, const std::string& value);
std::string binn_u16_item(const std::string& key, uint16_t value);
// An object around serialised items.
std::string binn_object_bytes(const std::string& items, int count);

// Little-endian fields of fixed blocks.
void put_le(std::string& block, size_t offset, uint64_t value, int width);
uint64_t get_le(std::string_view block, size_t offset, int width = 8);

}  // namespace zvtest
