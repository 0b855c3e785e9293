// Message ids: what makes a message the same message wherever it is stored
// or written again. Every message gets one where it starts (the sender, the
// fired alarm, or the listener for a frame that carries none); stores are
// idempotent on it, and hosts drop a repeated record by it.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// 32 random lowercase hex digits (128 bits from the system's random source).
std::string new_random_id();

// Ids are 1 to 128 characters of A-Z, a-z, 0-9 and ".", "_", ":", "-": they
// travel in a frame's first line and in JSON, so nothing in them needs
// escaping.
inline constexpr size_t kMaxMessageIdBytes = 128;
bool is_message_id(std::string_view text);

}  // namespace vesk
