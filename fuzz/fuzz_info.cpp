// info.json text in: a record that parses serialises to text that parses back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/veskery/info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = vesk::parse_info(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info) return 0;
  auto text = vesk::serialize_info(*info);
  if (!text) return 0;  // invalid UTF-8 inside strings cannot be written back
  auto again = vesk::parse_info(*text);
  if (!again || !(*again == *info)) std::abort();
  return 0;
}
