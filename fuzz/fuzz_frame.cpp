// Wire bytes in: a frame decodes to valid UTF-8 text of the announced length
// or to nothing, and whatever a frame holds, every line the listener would
// write for it is one well-formed record line with no line end in it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/text.h"
#include "message/event.h"
#include "message/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto text = vesk::decode_frame(bytes);
  if (!text) return 0;
  if (!vesk::valid_utf8(*text) || vesk::encode_frame(*text) != bytes.substr(0, 4 + text->size())) std::abort();
  auto [sender, body] = vesk::split_reply_to(*text);
  for (bool psyche : {false, true}) {
    auto record = vesk::event_record("me", sender, body);
    if (!record) continue;
    for (const auto& line : vesk::record_lines(*record, psyche, 0x9e3779b9))
      if (!vesk::is_record_line(line)) std::abort();
  }
  return 0;
}
