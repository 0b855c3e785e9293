// Bytes in: the first byte picks the psyche flag and how the rest splits into
// sender and body; the record's lines must stay well formed: each one starts
// with "<EVENT " or "<EVENT-PART ", ends with its close and holds no line end
// (nor any other control character but tab), whatever the sender and body.
// The JSON-lines object of the same message holds no control character at all
// and is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/text.h"
#include "message/event.h"
#include "message/event_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool psyche = data[0] & 1;
  size_t split = data[1] % (size - 1);
  std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string sender = rest.substr(0, std::min(split, rest.size()));
  std::string body = rest.substr(std::min(split, rest.size()));
  auto record = vesk::event_record("me", data[0] & 2 ? "me" : sender, body);
  if (!record) return 0;
  auto lines = vesk::record_lines(*record, psyche, 0x12345678);
  for (const auto& l : lines) {
    if (lines.size() > 1 && !vesk::starts_with(l, "<EVENT-PART seq=\"")) std::abort();
    if (!vesk::is_record_line(l)) std::abort();
  }
  // Cutting drops framing only; a valid UTF-8 record stays valid in every part.
  if (vesk::valid_utf8(*record))
    for (const auto& l : lines)
      if (!vesk::valid_utf8(l)) std::abort();
  if (auto object = vesk::json_record("me", data[0] & 2 ? "me" : sender, body)) {
    if (!vesk::valid_utf8(*object)) std::abort();
    for (size_t i = 0; i < object->size(); ++i)
      if (vesk::control_at(*object, i) != 0) std::abort();
  }
  (void)vesk::parse_fired_alarm(body);
  return 0;
}
