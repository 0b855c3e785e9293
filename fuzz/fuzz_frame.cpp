// Wire bytes in: a frame decodes to valid UTF-8 text of the announced length or to nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base/text.h"
#include "vesk/poll/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto text = vesk::decode_frame(bytes);
  if (text && (!vesk::valid_utf8(*text) || vesk::encode_frame(*text) != bytes.substr(0, 4 + text->size())))
    std::abort();
  return 0;
}
