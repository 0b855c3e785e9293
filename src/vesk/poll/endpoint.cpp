/*
 * Opens a loopback listener and moves length-prefixed text frames over its connections.
 * bind_endpoint joins socket, address and registration into one endpoint; receive_one then accepts
 * a connection, has admit_peer check its owner before a byte is read, and reads one frame up to a
 * deadline. read_progress does the same reading in steps, keeping its state in the connection's
 * buffer, and frame_text decodes the finished buffer. A frame is a four-byte big-endian length
 * followed by that many bytes of UTF-8.
 */
#include "vesk/poll/endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/foundation/text.h"
#include "common/registry/registry.h"
#include "platform/socket_owner.h"
#include "vesk/poll/console.h"

namespace vesk {

// The steps depend on each other: the address can be read once the socket listens, and
// registration needs that address. Registering last means that a failed bind leaves no row behind.
Result<LoopbackEndpoint> bind_endpoint(const std::string& id, std::chrono::nanoseconds poll_interval,
                                       const fs::path& veskery) {
  platform::init_network();
  auto sock = platform::listen_loopback();
  if (!sock) return Error{fmt::format("Failed to bind TCP listener: {}", sock.error().text)};
  auto addr = platform::local_address(*sock);
  if (!addr) return Error{fmt::format("Failed to get local address: {}", addr.error().text)};
  auto row = Registration::acquire(id, *addr, veskery);
  if (!row) return Error{fmt::format("Failed to register address: {}", row.error().text)};
  LoopbackEndpoint ep(id, std::move(*sock), std::move(*addr), std::move(*row));
  ep.poll_interval_ms_ = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(poll_interval).count());
  return ep;
}

// One deadline covers header and text together. A failed read, an oversized length and invalid
// UTF-8 all give none, while a length of 0 gives an empty string.
std::optional<std::string> read_frame(const platform::Socket& conn, platform::Clock::time_point deadline) {
  unsigned char head[4];
  if (!platform::read_exact(conn, reinterpret_cast<char*>(head), 4, deadline)) return std::nullopt;
  uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  if (len > kMaxFrameBytes) return std::nullopt;  // "Message too large: {len} bytes"; never shown
  // Allocated after the limit check, so a header cannot demand more than kMaxFrameBytes.
  std::string text(len, '\0');
  if (len > 0 && !platform::read_exact(conn, text.data(), len, deadline)) return std::nullopt;
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

// Limits warnings to one per kRefusalWarningGap. None means stay silent; a number means warn now,
// and counts the refusals kept silent since the last warning. Four refusals, the middle two within
// the gap and the last after it, give 0, none, none, 2.
std::optional<uint64_t> note_refusal(RefusalLog& log, platform::Clock::time_point now) {
  if (log.last_warning && now - *log.last_warning < kRefusalWarningGap) {
    ++log.unreported;
    return std::nullopt;
  }
  // The gap runs from the last warning, not the last refusal, so a steady stream of refusals still
  // produces warnings.
  log.last_warning = now;
  return std::exchange(log.unreported, 0);
}

// A peer of the same user is admitted under either policy and a known other user under neither.
// The policy decides just the case where the owner cannot be determined.
bool admit_peer(const platform::Socket& conn, std::string_view listener_id, PeerPolicy policy, RefusalLog& log) {
  auto owner = platform::peer_owner(conn);
  if (owner && owner->same_user) return true;
  if (!owner && policy == PeerPolicy::not_other_users) return true;
  auto earlier = note_refusal(log, platform::Clock::now());
  // Tests for presence, not for zero: a 0 still warns, without the "more refused" suffix.
  if (!earlier) return false;
  std::string why = owner ? fmt::format("connection from {} (not this listener's user) closed unread", owner->user)
                          : fmt::format("connection closed unread: strict peers, and its owner cannot be "
                                        "determined ({})",
                                        owner.error().text);
  std::string more = *earlier ? fmt::format(" ({} more refused since the last warning)", *earlier) : "";
  print_warning(fmt::format("PEER_REFUSED:{} {}{}", listener_id, why, more));
  return false;
}

namespace {

// Bounds how far the buffer grows ahead of the bytes that have really arrived, whatever length the
// header announces.
constexpr size_t kReadChunk = 64 * 1024;

uint32_t announced_length(std::string_view head) {
  // Without the unsigned cast a byte from 0x80 up could turn negative where char is signed and
  // spoil the length.
  auto b = [&](size_t i) { return uint32_t{static_cast<unsigned char>(head[i])}; };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace

// Can be called again after incomplete, because all progress lies in c.bytes. The length is worked
// out anew on each pass: a header of 00 00 00 05 makes want 9.
FrameProgress read_progress(InboundConnection& c) {
  while (true) {
    size_t want = 4;  // the header first; its length then says how much more
    if (c.bytes.size() >= 4) {
      uint32_t len = announced_length(c.bytes);
      if (len > kMaxFrameBytes) return FrameProgress::failed;
      want = 4 + size_t{len};
      if (c.bytes.size() >= want) return FrameProgress::complete;
    }
    // Asking for no more than the rest of this frame leaves any later bytes in the socket.
    size_t n = std::min(want - c.bytes.size(), kReadChunk);
    size_t old = c.bytes.size();
    c.bytes.resize(old + n);
    auto got = platform::read_available(c.socket, c.bytes.data() + old, n);
    // Drops the unfilled tail before any return; otherwise its zero bytes would count as received
    // on the next pass.
    c.bytes.resize(old + (got && *got ? **got : 0));
    // Three outcomes are told apart: an error or a read of 0 bytes fails, an empty inner value
    // means nothing is available yet, and a positive count loops on.
    if (!got || (*got && **got == 0)) return FrameProgress::failed;
    if (!*got) return FrameProgress::incomplete;
  }
}

// Can give none even after read_progress reports complete, since the UTF-8 check happens in
// decode_frame.
std::optional<std::string> frame_text(const InboundConnection& c) { return decode_frame(c.bytes); }

// Best effort: the deadline is the present moment and the result is dropped, so the caller does
// not learn whether the byte went out.
void send_receipt(const platform::Socket& conn) {
  (void)platform::write_all(conn, std::string_view(&kReceiptByte, 1), platform::Clock::now());
}

std::optional<std::string> receive_one(LoopbackEndpoint& endpoint, PeerPolicy policy,
                                       std::chrono::milliseconds deadline) {
  auto conn = platform::accept_connection(endpoint.socket());
  if (!conn) return std::nullopt;
  if (!admit_peer(*conn, endpoint.id(), policy, endpoint.refusals())) return std::nullopt;
  // The time allowed starts here, after accepting and admitting the peer.
  return read_frame(*conn, platform::Clock::now() + deadline);
  // The connection closes here, whether the read succeeded or not.
}

std::optional<std::string> decode_frame(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  auto b = [&](size_t i) { return uint32_t{static_cast<unsigned char>(bytes[i])}; };
  uint32_t len = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // The size check above keeps the subtraction from wrapping. Bytes beyond the announced length
  // are ignored.
  if (len > kMaxFrameBytes || bytes.size() - 4 < len) return std::nullopt;
  std::string text(bytes.substr(4, len));
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

// Writes the length high byte first, so 258 bytes of text start with 00 00 01 02. The size is not
// checked here: text above kMaxFrameBytes is refused by the readers above.
std::string encode_frame(std::string_view text) {
  uint32_t len = static_cast<uint32_t>(text.size());
  std::string out;
  out.reserve(4 + text.size());
  out.push_back(static_cast<char>(len >> 24));
  out.push_back(static_cast<char>(len >> 16));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len));
  out.append(text);
  return out;
}

}  // namespace vesk
