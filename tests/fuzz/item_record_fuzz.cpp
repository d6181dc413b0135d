// Item record readers over arbitrary bytes: the bytes as one item_record
// (FI_Fetch, FI_GetStrings) and as an item_state (FI_Split of both parts).
// A readable record must take its own file_info back unchanged (FI_Store).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "file_info_db.h"

namespace {

void check_record(std::string_view record) {
  item_strings strings;
  FI_GetStrings(record, &strings);
  auto fi = FI_Fetch(record);
  if (!fi) return;
  std::string copy(record);
  if (!FI_Store(copy, *fi) || copy != record) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_record(bytes);
  item_parts parts;
  FI_Split(bytes, &parts);
  if (parts.local_info && !parts.local_blob) abort();
  if (parts.remote_info && !parts.remote_blob) abort();
  if (parts.local_blob) check_record(*parts.local_blob);
  if (parts.remote_blob) check_record(*parts.remote_blob);
  return 0;
}
