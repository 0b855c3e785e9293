// Message ids: what makes a message the same message wherever it is stored
// or written again. Every message gets one where it starts (the sender, the
// fired alarm, or the listener for a frame that carries none); stores are
// idempotent on it, and hosts drop a repeated record by it.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// 32 lowercase hex digits: the first 12 are the milliseconds since the Unix
// epoch, the other 20 are random (80 bits from the system's random source).
// Ids made later sort later, so an index over them grows at its right edge:
// a burst of messages touches one or two of the spool index's pages, not one
// random page each.
std::string new_message_id();

// Ids are 1 to 128 characters of A-Z, a-z, 0-9 and ".", "_", ":", "-": they
// travel in a frame's first line and in JSON, so nothing in them needs
// escaping.
inline constexpr size_t kMaxMessageIdBytes = 128;
bool is_message_id(std::string_view text);

}  // namespace vesk
