// Request parsing over arbitrary datagrams: whatever arrives, the handler
// sees a word of at most 80 bytes and arguments that lie within the
// datagram and are zero-terminated after their length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc.h"

namespace {

size_t g_size = 0;

int32_t check(const char* command, const zv::UdpAddr&, const char* args, size_t len, void*) {
  if (std::strlen(command) > 80) abort();
  if (len > g_size || args[len] != '\0') abort();
  volatile char sink = 0;
  for (size_t i = 0; i < len; ++i) sink = static_cast<char>(sink ^ args[i]);
  return 3;
}

const UrpcCommand kTable[] = {
    {"stop", check},        {"sync_now", check}, {"TIMEOUT", check}, {"sync_folder", check},
    {"", check},            {"x", nullptr},      {"x", check},       {nullptr, nullptr},
    {"after_end", check},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The request log line goes to both standard streams; keep it out of the
  // fuzzer's output (libFuzzer and the sanitizers keep their own handles).
  stdout = std::fopen("/dev/null", "w");
  stderr = std::fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_size = size;
  // An exact-size copy, so that any read past the datagram is caught.
  char* copy = static_cast<char*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  int32_t r = dispatch_datagram(copy, size, zv::UdpAddr{}, kTable, sizeof kTable / sizeof kTable[0], nullptr);
  if (r != 0 && r != 3) abort();
  std::free(copy);
  return 0;
}
