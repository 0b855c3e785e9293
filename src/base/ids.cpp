/*
 * Makes ids whose text order follows their time, and checks the length and characters of a given
 * id.
 */
#include "base/ids.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "foundation/fatal.h"
#include "platform/random.h"

namespace vesk {

std::string new_message_id() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  uint64_t stamp = static_cast<uint64_t>(ms.count()) & 0xffff'ffff'ffffULL;  // 48 bits: until the year 10889
  uint8_t chance[10];
  // Without chance two ids of one millisecond would be equal, so a failing random source ends in
  // Fatal.
  if (auto got = platform::random_bytes(chance, sizeof chance); !got)
    throw Fatal("cannot make a message id", got.error().text);
  // 12 digits of time, then 20 digits (80 bits) of chance.
  std::string id = fmt::format("{:012x}", stamp);
  // Padding each byte to two digits keeps the id at 32: byte 5 adds "05", not "5".
  for (uint8_t b : chance) id += fmt::format("{:02x}", b);
  return id;
}

bool is_message_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxMessageIdBytes) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vesk
