/*
 * Makes message ids from four 32-bit random draws and checks candidate ids byte by byte against a
 * fixed ASCII set.
 */
#include "common/base/ids.h"

#include <fmt/format.h>

#include <random>

namespace vesk {

std::string new_random_id() {
  std::random_device random;
  std::string id;
  // Zero padding keeps each draw at eight digits: 0x2a gives 0000002a.
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<uint32_t>(random()));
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
