#include "base/ids.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <random>

namespace vesk {

std::string new_message_id() {
  // Made once per thread: setting one up costs more than the draws (it
  // probes the processor's random instructions), and it keeps no state a
  // fork could copy.
  thread_local std::random_device random;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  uint64_t stamp = static_cast<uint64_t>(ms.count()) & 0xffff'ffff'ffffULL;  // 48 bits: until the year 10889
  uint64_t high = (uint64_t{random()} << 32) | random();
  uint32_t low = random();
  // 12 digits of time, then 16 + 4 digits (80 bits) of chance.
  return fmt::format("{:012x}{:016x}{:04x}", stamp, high, low & 0xffff);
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
